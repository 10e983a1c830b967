/*
 * Looks up each path id by position in the build-time table.
 */
#include "sys_paths.h"
#include "sys_paths_defaults.h"

static_assert(sizeof(sys_path_defaults) / sizeof(sys_path_defaults[0]) == SP_COUNT);

const char *sys_path(sys_path_id id)
{
    return sys_path_defaults[id];
}
