#include "daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int qm_daemon_warnings;

// Whether -l put a log file on standard error, which a daemon keeps.
static bool stderr_is_log;

namespace
{

void print_usage(const char *argv0, const daemon_usage &own)
{
    const char *base = strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    fprintf(stderr, "Usage: %s [options]\n", base);
    fprintf(stderr, "Options:\n");
    fputs("  -f                     do not fork() from the calling shell\n", stderr);
    fputs("  -l logfile             redirect stderr to specified file\n", stderr);
    fputs("  -i                     run under control of inetd(1M)\n", stderr);
    for (const char *line : own.before_v)
        fputs(line, stderr);
    fputs("  -v                     provide verbose output\n", stderr);
    for (const char *line : own.before_r)
        fputs(line, stderr);
    fputs("  -r alt_root_dir        look for Quillmark Registry under specified dir\n", stderr);
    for (const char *line : own.after_r)
        fputs(line, stderr);
    fputs("  -U user                setuid to specified user\n", stderr);
    fputs("  -G group               setgid to specified group\n", stderr);
}

char *copy_operand(const char *text, const char *what)
{
    char *copy = strdup(text);
    if (!copy) {
        perror(what);
        exit(1);
    }
    return copy;
}

} // namespace

void parse_daemon_options(int argc, char **argv, const char *optstring, const daemon_usage &usage,
                          bool exclusive_log, int *verbose, daemon_options *o,
                          const std::function<bool(int option, const char *operand)> &own)
{
    // The daemons' own messages, and no reordering of the arguments.
    std::string options = std::string("+:") + optstring;
    int errors = 0;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, options.c_str())) != -1) {
        switch (c) {
        case 'f':
            o->fork_it = 0;
            break;
        case 'v':
            ++*verbose;
            break;
        case 'i':
            o->inetd = 1;
            break;
        case 'r':
            o->root = copy_operand(optarg, "malloc(registry_location)");
            break;
        case 'U':
            o->user = copy_operand(optarg, "malloc(uid)");
            break;
        case 'G':
            o->group = copy_operand(optarg, "malloc(gid)");
            break;
        case 'l':
            redirect_stderr(optarg, exclusive_log);
            break;
        case ':':
            fprintf(stderr, "Option -%c requires an operand\n", optopt);
            errors++;
            break;
        default:
            if (c == '?' || !own(c, optarg)) {
                fprintf(stderr, "Unrecognized option: -%c\n", c == '?' ? optopt : c);
                errors++;
            }
            break;
        }
    }
    if (errors) {
        print_usage(argv[0], usage);
        exit(errors);
    }
}

void drop_privileges(const daemon_options &o)
{
    if (o.group)
        set_gid(o.group);
    if (o.user)
        set_uid(o.user);
}

void make_daemon_process(void)
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid > 0)
        exit(0);
    setsid();
    signal(SIGHUP, SIG_IGN);
    // Let go of the caller's terminal or pipes: a caller that reads our
    // output (`qmresponder | cat`, `x=$(qmfinder)`) would otherwise wait for
    // the daemon to end.
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    dup2(null, 0);
    dup2(null, 1);
    if (!stderr_is_log)
        dup2(null, 2);
    if (null > 2)
        close(null);
}

void set_gid(const char *group)
{
    if (!group) {
        if (qm_daemon_warnings)
            fprintf(stderr, "WARNING: no group specified\n");
        return;
    }
    struct group *gr = getgrnam(group);
    if (!gr) {
        fprintf(stderr, "WARNING: no such group exists: %s\n", group);
        exit(1);
    }
    gid_t gid = gr->gr_gid;
    // Root's supplementary groups must not survive the change.
    if (geteuid() == 0 && setgroups(1, &gid) < 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(gid) < 0 || getgid() != gid || getegid() != gid) {
        perror("setgid");
        exit(1);
    }
}

void set_uid(const char *user)
{
    if (!user) {
        if (qm_daemon_warnings)
            fprintf(stderr, "WARNING: no user specified\n");
        return;
    }
    struct passwd *pw = getpwnam(user);
    if (!pw) {
        fprintf(stderr, "WARNING: no such user exists: %s\n", user);
        exit(1);
    }
    uid_t uid = pw->pw_uid;
    if (geteuid() == 0 && uid != 0) {
        gid_t gid = getegid();
        if (setgroups(1, &gid) < 0) {
            perror("setgroups");
            exit(1);
        }
    }
    if (setuid(uid) < 0 || getuid() != uid || geteuid() != uid) {
        perror("setuid");
        exit(1);
    }
    if (uid != 0 && setuid(0) == 0) {
        fprintf(stderr, "setuid: privileges could not be dropped\n");
        exit(1);
    }
}

void redirect_stderr(const char *path, bool exclusive)
{
    int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    int fd = open(path, flags, 0600);
    if (fd < 1) {
        fprintf(stderr, "Unable to open log file: %s\n", path);
        if (fd == 0)
            close(fd);
        return;
    }
    // An existing log that others may write is left as it is but not used.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH)) {
        fprintf(stderr, "Unable to open log file: %s\n", path);
        close(fd);
        return;
    }
    // Opened on a closed standard error, the log already is descriptor 2;
    // like a duplicate it must outlive exec.
    if (fd == 2) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, 2);
        close(fd);
    }
    stderr_is_log = true;
}

// True when fd is the very socket that `conn` describes.
static bool is_connection(int fd, const struct stat &conn)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == conn.st_dev &&
           st.st_ino == conn.st_ino;
}

int detach_inetd_socket(void)
{
    struct stat conn;
    bool known = fstat(0, &conn) == 0 && S_ISSOCK(conn.st_mode);
    int sock = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (sock < 0)
        return 0;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return sock;
    dup2(null, 0);
    // Only the connection itself is replaced: a standard error that the
    // launcher pointed elsewhere (a log socket, say) keeps its diagnostics.
    // One left closed gets /dev/null too, or the next socket would land there.
    for (int fd = 1; fd <= 2; fd++)
        if (fd != null && ((known && is_connection(fd, conn)) || fcntl(fd, F_GETFD) < 0))
            dup2(null, fd);
    if (null > 2)
        close(null);
    else
        fcntl(null, F_SETFD, 0);
    return sock;
}
