/*
 * Supplies file paths and an allocation counter that tests can steer: a prefix goes in front of
 * some paths, and one chosen allocation can be reported as failing.
 */
#include "seams.h"

#include "memory.h"
#include "sys_paths.h"
#include "sys_paths_defaults.h"

static std::string prefix;
static std::string paths[SP_COUNT];
static long fail_at, counted;

void test_set_sys_prefix(const std::string &dir)
{
    prefix = dir;
}

const char *sys_path(sys_path_id id)
{
    switch (id) {
    case SP_PKGDB:
    case SP_MNTTAB:
    case SP_PROC_MOUNTS:
    case SP_FSTYPES:
    case SP_VARTMP:
        if (!prefix.empty() && id != SP_PROC_MOUNTS) {
            // The static array keeps the joined string alive for the caller; asking for the same
            // id again rewrites it.
            paths[id] = prefix + sys_path_defaults[id];
            return paths[id].c_str();
        }
        return sys_path_defaults[id];
    default:
        return sys_path_defaults[id];
    }
}

void memory_fail_at(long n)
{
    fail_at = n;
    counted = 0;
}

long memory_count()
{
    return counted;
}

bool memory_fault_now()
{
    counted++;
    return fail_at > 0 && counted == fail_at;
}
