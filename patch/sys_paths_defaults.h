// Build-time defaults of the fixed paths; a packager may relocate them
// through the CMake cache, never at run time.
#pragma once
#ifndef FIXORDER_PATCH_LIBDIR
#define FIXORDER_PATCH_LIBDIR "/usr/lib/patch"
#endif
#ifndef FIXORDER_BINDIR
#define FIXORDER_BINDIR "/usr/bin"
#endif

static const char *const sys_path_defaults[] = {
    "/var/sadm/pkg/",
    "/etc/mnttab",
    "/proc/self/mounts",
    "/etc/dfs/fstypes",
    "/var/tmp",
    FIXORDER_BINDIR "/unzip",
    FIXORDER_BINDIR "/cp",
    FIXORDER_BINDIR "/pkgstate",
    FIXORDER_PATCH_LIBDIR "/fixorder",
    FIXORDER_PATCH_LIBDIR "/fixinstall",
    FIXORDER_PATCH_LIBDIR "/fixremove",
};
