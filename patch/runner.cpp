#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "sources.h"

int execCmdArray(char *const *argv)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execvp(argv[0], argv);
        // _exit, not exit: the parent's exit handlers (zone locks, temporary
        // files) must not run in the child.
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}
