/*
 * Defines five of the declared front-ends as plain refusals: each writes a message naming its
 * command to stderr and ends the process with status 1, so control does not come back to the
 * caller.
 */
#include <cstdio>
#include <cstdlib>

#include "frontends.h"
#include "msg.h"

[[noreturn]] static int pending(const char *what)
{
    fprintf(stderr, _("%s is not available in this build of fixorder.\n"), what);
    exit(1);
}

int fixinstall_main(int, char **) { return pending("fixinstall"); }
int fixremove_main(int, char **) { return pending("fixremove"); }
int local_zones_check_cmd(const char *, char **, int) { return pending("local_zone_patches_check"); }
int local_zones_check_to_remove_cmd(const char *, char **, int)
{
    return pending("local_zone_patches_check_to_remove");
}
int all_zones_report_cmd(const char *, const char *) { return pending("all_zones_report"); }
