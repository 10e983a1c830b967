// Drives the removal back-end runs until the fixremove front-end exists:
// loads ROOT's package database, asks to remove the given installed
// patches, runs the removal analysis and then the all-zones run (when
// zones exist) or the one-zone run. Usage: removal-driver ROOT [-a] ID...
#include <cstdio>
#include <cstring>
#include <string>

#include "analysis.h"
#include "backend.h"
#include "loaders.h"
#include "sys_paths.h"
#include "tables.h"
#include "zones.h"

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 3)
        return 2;
    Init();
    std::string root = strcmp(argv[1], "/") == 0 ? "" : argv[1];
    new_patch_arg(sys_path(SP_FIXREMOVE));
    set_zone_root(root.c_str());
    if (pkgdir_2_mem((root + "/var/sadm/pkg").c_str(), "???"))
        return 1;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "-a")) {
            dry_run = 1;
            continue;
        }
        int p = get_patch(argv[i]);
        if (p >= 0 && patch_type_a[p] != 'V')
            patch_type_a[p] = 'D';
    }
    single_zone_mode_off();
    removal_analysis();
    if (in_global_zone() && non_global_zones_exist())
        return all_zones_patch_removing(root.c_str()) ? 1 : 0;
    return one_zone_patch_removing(root.c_str()) ? 1 : 0;
}
