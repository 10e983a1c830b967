/*
 * Picks a command by argv[1], runs it with the arguments that follow and passes its status back,
 * by return or by exit. The two front-ends get argv moved on by one, so the command word stands
 * where a program name would when they scan their options. The report commands take their
 * arguments by position, most after a check of the count, and share one mapping from loader
 * results to an exit status.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontends.h"
#include "loaders.h"
#include "msg.h"
#include "reports.h"
#include "zones.h"

#ifndef FIXORDER_VERSION
#define FIXORDER_VERSION "1.0"
#endif

namespace
{

[[noreturn]] void usage()
{
    fputs(_("USAGE: fixorder command [command arguments]\n"), stderr);
    exit(1);
}

void need(int argc, int a, int b = -1)
{
    if (argc != a && argc != b)
        usage();
}

// REPORT_INCOMPLETE becomes status 1 with no message here; another non-zero result is taken as
// input that could not be opened.
int checked_run(int r, const char *input)
{
    if (r == REPORT_INCOMPLETE)
        return 1;
    if (r != 0) {
        fprintf(stderr, _("Cannot open input %s\n"), input);
        exit(1);
    }
    return 0;
}

} // namespace

int fixorder_dispatch(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const char *cmd = argv[1];
    if (!strcmp(cmd, "ver")) {
        fprintf(stderr, "fixorder %s (built %s)\n", FIXORDER_VERSION, __DATE__);
        return 0;
    }
    if (!strcmp(cmd, "fixinstall"))
        return fixinstall_main(argc - 1, argv + 1);
    if (!strcmp(cmd, "fixremove"))
        return fixremove_main(argc - 1, argv + 1);
    if (!strcmp(cmd, "global_zone"))
        exit(current_zone_id() == 0 ? 0 : 1);
    // Non-zero only when the results could not be written: the global
    // side must see that as a failed check.
    if (!strcmp(cmd, "local_zone_patches_check"))
        return local_zones_check_cmd(argc > 2 ? argv[2] : "/", argv + 3, argc > 3 ? argc - 3 : 0);
    if (!strcmp(cmd, "local_zone_patches_check_to_remove"))
        return local_zones_check_to_remove_cmd(argc > 2 ? argv[2] : "/", argv + 3,
                                               argc > 3 ? argc - 3 : 0);
    if (!strcmp(cmd, "all_zones_report")) {
        need(argc, 4);
        return all_zones_report_cmd(argv[2], argv[3]);
    }
    if (!strcmp(cmd, "check")) {
        need(argc, 4);
        return checked_run(check_patches(argv[2], argv[3]), argv[2]);
    }
    if (!strcmp(cmd, "report")) {
        need(argc, 4);
        return checked_run(report_patches(argv[2], argv[3]), argv[2]);
    }
    if (!strcmp(cmd, "check_spool") || !strcmp(cmd, "spool")) {
        // The directory is the last argument in both forms; with three words in argv the root is
        // "".
        need(argc, 3, 4);
        const char *root = argc == 4 ? argv[2] : "";
        const char *dir = argv[argc - 1];
        return !strcmp(cmd, "spool") ? spool_cmd(root, dir) : check_spool_cmd(root, dir);
    }
    if (!strcmp(cmd, "pdb")) {
        need(argc, 3);
        return checked_run(pdb(argv[2]), argv[2]);
    }
    fprintf(stderr, _("USAGE: Unknown command %s\n"), cmd);
    exit(1);
}
