// A private Xvfb for oracle tests: started on a display it picks itself
// (-displayfd), stopped by its pid; `missing` when Xvfb is not installed.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace xvfb
{

inline bool on_path(const char *prog)
{
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string f = (dir.empty() ? "." : dir) + "/" + prog;
        if (access(f.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// A private Xvfb on a display it picks itself; stopped by its pid.
class Xvfb
{
  public:
    Display *dpy = nullptr;
    bool missing = false; // not installed: the comparison is skipped
    std::string why_not;

    explicit Xvfb(const char *screen = "320x240x8")
    {
        if (!on_path("Xvfb")) {
            missing = true;
            why_not = "Xvfb is not installed (package xvfb): the oracle comparison is skipped";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            why_not = "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Goes with this process even when a failed check aborts it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten",
                   "tcp", "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            why_not = "fork failed";
            return;
        }
        std::string num;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                break;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            num += c;
        }
        close(fds[0]);
        if (num.empty()) {
            why_not = "Xvfb did not report a display";
            return;
        }
        dpy = XOpenDisplay((":" + num).c_str());
        if (!dpy)
            why_not = "cannot connect to Xvfb on :" + num;
    }

    ~Xvfb()
    {
        if (dpy)
            XCloseDisplay(dpy);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

} // namespace xvfb
