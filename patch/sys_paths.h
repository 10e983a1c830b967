// Every fixed path of the program comes from here. The product links the
// plain constants; unit tests link a version that can put a prefix in front
// of the data paths. There is no runtime override in the product.
#pragma once

enum sys_path_id {
    SP_PKGDB,       // the running system's package database, "/var/sadm/pkg/"
    SP_MNTTAB,      // "/etc/mnttab"
    SP_PROC_MOUNTS, // "/proc/self/mounts", used where the mount table is absent
    SP_FSTYPES,     // "/etc/dfs/fstypes"
    SP_VARTMP,      // "/var/tmp"
    SP_UNZIP,       // "/usr/bin/unzip"
    SP_CP,          // "/usr/bin/cp"
    SP_PKGSTATE,    // "/usr/bin/pkgstate"
    SP_FIXORDER,    // "/usr/lib/patch/fixorder"
    SP_FIXINSTALL,  // "/usr/lib/patch/fixinstall"
    SP_FIXREMOVE,   // "/usr/lib/patch/fixremove"
    SP_COUNT
};

const char *sys_path(sys_path_id id);
