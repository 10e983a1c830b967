// Start-up helpers shared by both daemons: the inetd socket moved off the
// standard descriptors, and log files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "daemon.h"
#include "tmpdir.h"

namespace
{

// Runs fn in a child (it rearranges descriptors 0-2); its result is the exit status.
int in_child(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::string slurp_log(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

bool is_null(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

TEST(QuillmarkDaemon, InetdSocketLeavesTheStandardDescriptors)
{
    // inetd hands the connection on 0-2, or on 0-1 with standard error
    // going to some other socket (a log): only the connection is replaced.
    // A launcher that gave only descriptor 0 gets /dev/null on 1-2 as well,
    // so that no later socket lands there and takes diagnostics.
    enum { err_connection, err_log, only_0 };
    for (int c : {err_connection, err_log, only_0}) {
        int rc = in_child([&] {
            int conn[2], log[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, conn) ||
                socketpair(AF_UNIX, SOCK_STREAM, 0, log))
                return 1;
            dup2(conn[0], 0);
            dup2(conn[0], 1);
            dup2(c == err_log ? log[0] : conn[0], 2);
            close(conn[0]);
            close(log[0]);
            if (c == only_0) {
                close(1);
                close(2);
            }
            int sock = detach_inetd_socket();
            if (sock < 3 || !is_null(0) || !is_null(1) || is_null(2) == (c == err_log))
                return 2;
            // The moved descriptor is still the connection.
            if (write(sock, "x", 1) != 1)
                return 3;
            char b;
            return read(conn[1], &b, 1) == 1 && b == 'x' ? 0 : 4;
        });
        EXPECT_EQ(rc, 0) << "case " << c;
    }
}

TEST(QuillmarkDaemon, LogFilesArePrivateAndNeverThroughLinks)
{
    TempDir d;
    std::string open_ok = d.path + "/new.log";
    std::string link = d.path + "/link.log";
    symlink((d.path + "/target").c_str(), link.c_str());
    std::string shared = d.file("shared.log", "");
    chmod(shared.c_str(), 0666);
    std::string existing = d.file("existing.log", "");
    struct {
        std::string path;
        bool exclusive;
        bool used;
    } cases[] = {
        {open_ok, false, true},  {link, false, false},    {shared, false, false},
        {existing, false, true}, {existing, true, false},
    };
    for (auto &c : cases) {
        int rc = in_child([&] {
            int keep = dup(2);
            redirect_stderr(c.path.c_str(), c.exclusive);
            struct stat a, b;
            bool used = fstat(2, &a) == 0 && stat(c.path.c_str(), &b) == 0 && a.st_ino == b.st_ino;
            dup2(keep, 2);
            return used == c.used ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << c.path << " " << c.exclusive;
    }
    struct stat st;
    ASSERT_EQ(stat(open_ok.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((d.path + "/target").c_str(), F_OK), 0);
}

TEST(QuillmarkDaemon, LogFileTakesAClosedStandardError)
{
    // Started with standard error closed, the log opens on descriptor 2
    // itself: it must stay there, and detaching keeps it.
    TempDir d;
    std::string log = d.path + "/closed.log";
    int rc = in_child([&] {
        close(2);
        redirect_stderr(log.c_str(), false);
        if (write(2, "kept\n", 5) != 5)
            return 1;
        make_daemon_process(); // the parent ends with status 0 here
        return write(2, "detached\n", 9) == 9 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    // The detached child writes after its parent has gone; the bound only
    // ends a hung test.
    for (int i = 0; i < 3000 && slurp_log(log).find("detached") == std::string::npos; i++)
        usleep(10000);
    EXPECT_EQ(slurp_log(log), "kept\ndetached\n");
}

} // namespace
