/* Loads a DLL that carries a static copy of the library and calls its
   function, which reports the version of that copy.
   Usage: dll-host DLL FUNCTION VERSION */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef const char* (*version_function)(void);

int main(int argc, char** argv) {
    HMODULE dll;
    version_function dll_version;
    const char* seen;
    if (argc != 4) {
        fputs("usage: dll-host DLL FUNCTION VERSION\n", stderr);
        return 2;
    }
    dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "dll-host: %s does not load (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    dll_version = (version_function)(void (*)(void))GetProcAddress(dll, argv[2]);
    if (dll_version == NULL) {
        fprintf(stderr, "dll-host: %s exports no %s\n", argv[1], argv[2]);
        return 2;
    }
    seen = dll_version();
    printf("DLL: tagcase %s\n", seen);
    if (strcmp(seen, argv[3]) != 0) {
        fprintf(stderr, "dll-host: the DLL ran tagcase %s, not %s\n", seen, argv[3]);
        return 1;
    }
    return 0;
}
