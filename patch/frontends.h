// Front-ends and sub-commands that main and the dispatcher reach.
#pragma once

// main calls this when the last part of argv[0] is "fixinstall", passes the arguments on unchanged
// and returns the result as the exit status.
int fixinstall_main(int argc, char **argv);
int fixremove_main(int argc, char **argv);
int local_zones_check_cmd(const char *root, char **args, int count);
int local_zones_check_to_remove_cmd(const char *root, char **args, int count);
int all_zones_report_cmd(const char *root, const char *dir);
int check_spool_cmd(const char *root, const char *dir);
int spool_cmd(const char *root, const char *dir);

int fixorder_dispatch(int argc, char **argv);
