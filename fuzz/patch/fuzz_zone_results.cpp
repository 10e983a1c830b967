// Result lines from a non-global zone are outside input to the global
// instance: the readers must neither crash nor read out of bounds, must
// only touch patches the checklist named, and store comments free of
// control bytes but tab.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "tables.h"
#include "zonecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("results", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    Init();
    // Approved, package-less (named by an install checklist only) and
    // installed (named by none).
    const char *ids[] = {"100001-01", "100002-01", "100003-01"};
    for (int i = 0; i < 3; i++) {
        int p = get_or_create_patch(ids[i]);
        patch_type_a[p] = "YPS"[i];
    }
    int known = patch_num;
    int unlisted = get_patch("100003-01");
    int z = get_or_create_zone("z1");
    if (size > 0 && data[0] & 1)
        parse_local_zone_results(z, path.c_str());
    else
        parse_local_zone_results_to_remove(z, path.c_str());
    if (patch_num != known || patch_zone_type_a[unlisted] != '?' ||
        patch_comments_a[unlisted].num != 0)
        __builtin_trap();
    for (const int_list *l : {&zone_bad_patches_a[z], &zone_good_patches_a[z]})
        for (int i = 0; i < l->num; i++)
            if (l->v[i] < 0 || l->v[i] >= patch_num)
                __builtin_trap();
    for (int p = 0; p < patch_num; p++)
        for (int c = 0; c < patch_comments_a[p].num; c++)
            for (const unsigned char *s =
                     reinterpret_cast<const unsigned char *>(patch_comments_a[p].v[c]);
                 *s; s++)
                if ((*s < 0x20 && *s != '\t') || *s == 0x7f)
                    __builtin_trap();
    return 0;
}
