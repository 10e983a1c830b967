// Start-up helpers shared by both daemons.
#pragma once

// Whether set_uid/set_gid print their warnings (each daemon chooses).
extern int qm_daemon_warnings;

// Prints "Usage: <base name of argv0> [options]", "Options:" and the lines
// (up to a null) to standard error.
void print_usage(const char *argv0, const char *const *lines);
// A copy of an option's operand; without memory, perror(what) and status 1.
char *copy_operand(const char *text, const char *what);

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
