/* The plug-in in C: links the static library in and exports one function of
   its own, which reports the version of the copy it calls. */
#include <tagcase/tagcase.h>

const char* plugin_c_library_version(void);

const char* plugin_c_library_version(void) {
    return tagcase_version();
}
