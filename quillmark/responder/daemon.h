// Start-up helpers shared by both daemons.
#pragma once

#include <functional>
#include <vector>

// Whether set_uid/set_gid print their warnings (each daemon chooses).
extern int qm_daemon_warnings;

// What the options both daemons take set.
struct daemon_options {
    int fork_it = 1;
    int inetd = 0;
    char *root = nullptr;
    char *user = nullptr;
    char *group = nullptr;
};

// Parses the command line with getopt and `optstring`. -f, -v (raising
// *verbose), -i, -r, -U, -G and -l (`exclusive_log` refuses an existing log
// file) are handled here; every other option goes to `own`, which returns
// false for one it does not take. A missing operand or an unknown option is
// reported and counted, and with any counted the usage text is printed and
// the program ends with their number as its status.
// The usage lines of a daemon's own options, by where they stand among
// those of the shared ones (-f -l -i ... -v ... -r ... -U -G).
struct daemon_usage {
    std::vector<const char *> before_v, before_r, after_r;
};

void parse_daemon_options(int argc, char **argv, const char *optstring, const daemon_usage &usage,
                          bool exclusive_log, int *verbose, daemon_options *o,
                          const std::function<bool(int option, const char *operand)> &own);
// The group, then the user, of the options, when given (set_gid, set_uid).
void drop_privileges(const daemon_options &o);

// Forks (the caller's process ends with status 0), starts a new session and
// puts /dev/null on standard input, output and error; a log file that -l put
// on standard error stays.
void make_daemon_process(void);
// Both stop the process (status 1) when the change cannot be made: a daemon
// asked to drop privileges never goes on with them.
void set_gid(const char *group);
void set_uid(const char *user);
// Opens a log file onto standard error: appended, never through a symbolic
// link, not readable or writable by others. `exclusive` refuses an existing file.
void redirect_stderr(const char *path, bool exclusive);
// Under inetd the socket arrives on descriptors 0-2: moves it to a private
// descriptor and puts /dev/null where it was, so no diagnostic can reach
// the peer. Returns the new descriptor.
int detach_inetd_socket(void);
