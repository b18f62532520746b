// Temporary files and the binding of optional outside-library functions.
#include "zuv_i.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

// The file is created exclusively and then used through the very descriptor
// that creation returned; opening it again by name would let another process
// swap the name in between. The name is removed at once, so the file
// disappears when it is closed, however the process ends.
FILE* kwo_tmpfile(void)
{
    const char* dir = zuv_globals.tmp_path;
    if (!dir || !*dir) {
        kwo_debug("tmpfile()");
        return tmpfile();
    }

    std::string name = std::string(dir) + "/libZuV.tmp.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    kwo_debug("mkstemp, name=%s (unlinked)", name.c_str());
    unlink(name.c_str());

    FILE* file = fdopen(fd, "w+b");
    if (!file)
        close(fd);
    return file;
}

// Every outside function is linked in, so nothing is loaded at run time: each
// slot gets the linked function, or its stand-in where the library lacks it.
int kwo_open_dllibrary(int show_error_on_failure, const char* library_description,
                       const char* const library_names[], const kwo_dlfunction_info func_infos[],
                       kwo_dlptr selected_funcs[], kwo_dlhandle* pdl)
{
    (void)library_names;
    *pdl = nullptr;
    for (size_t i = 0; func_infos[i].name; ++i) {
        const kwo_dlptr func =
            func_infos[i].static_func ? func_infos[i].static_func : func_infos[i].stub_func;
        if (!func) {
            for (size_t j = 0; func_infos[j].name; ++j)
                selected_funcs[j] = nullptr;
            if (show_error_on_failure)
                kwo_fail("Unable to load %s (%s) function \"%s\". (Dynamic library support not "
                         "configured.)",
                         library_description, "static", func_infos[i].name);
            else
                kwo_report("Unable to load %s (%s) function \"%s\". (Dynamic library support "
                           "not configured.)",
                           library_description, "static", func_infos[i].name);
            return 1;
        }
        selected_funcs[i] = func;
    }
    return 0;
}

void kwo_close_dllibrary(kwo_dlhandle dl)
{
    (void)dl;
}
