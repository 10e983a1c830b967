// Installed-package and patchinfo metadata of any shape: the loaders must
// neither crash nor read out of bounds, and the tables stay consistent.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "loaders.h"
#include "tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("pkginfo", 0);
    static FILE *sink = fopen("/dev/null", "w");
    if (fd < 0 || !sink)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    Init();
    FILE *saved = stderr;
    stderr = sink;
    pkginfo_2_mem(path.c_str(), "???");
    patchinfo_2_mem(path.c_str(), 'I');
    stderr = saved;
    for (int p = 0; p < patch_num; p++) {
        for (int i = 0; i < require_a[p].num; i++)
            if (require_a[p].v[i] < 0 || require_a[p].v[i] >= patch_num)
                __builtin_trap();
        if (get_patch(patch_id_a[p]) != p)
            __builtin_trap();
    }
    return 0;
}
