/* A host linked to the shared library that loads a plug-in carrying a
   static copy of another version: each must run its own copy.
   Usage: plugin-host PLUGIN FUNCTION PLUGIN_VERSION */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <tagcase/tagcase.h>

typedef const char* (*version_function)(void);

int main(int argc, char** argv) {
    void* plugin;
    version_function plugin_version;
    const char* seen;
    if (argc != 4) {
        fputs("usage: plugin-host PLUGIN FUNCTION PLUGIN_VERSION\n", stderr);
        return 2;
    }
    /* The host's copy is in use before the plug-in arrives. */
    printf("host: tagcase %s\n", tagcase_version());
    plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "plugin-host: %s\n", dlerror());
        return 2;
    }
    /* POSIX's way to turn dlsym's object pointer into a function pointer. */
    *(void**)&plugin_version = dlsym(plugin, argv[2]);
    if (plugin_version == NULL) {
        fprintf(stderr, "plugin-host: %s\n", dlerror());
        return 2;
    }
    seen = plugin_version();
    printf("plug-in: tagcase %s\n", seen);
    if (strcmp(seen, argv[3]) != 0 || strcmp(tagcase_version(), TAGCASE_VERSION_STRING) != 0) {
        fprintf(stderr, "plugin-host: the plug-in ran tagcase %s, not its own %s; the host ran %s\n", seen,
                argv[3], tagcase_version());
        return 1;
    }
    return 0;
}
