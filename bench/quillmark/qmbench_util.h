// Helpers of the daemon load tools: paths in the build tree, an empty
// registry root, and a daemon started quietly.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qmbench
{

// The directory of the running tool (bin/bench in the build tree).
inline std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// A temporary root with the registry directory and the DTD; returns the root.
inline std::string empty_root(const char *tmpl_prefix)
{
    std::string tmpl = std::string("/tmp/") + tmpl_prefix + ".XXXXXX";
    std::string root = mkdtemp(tmpl.data());
    std::string reg = root + "/var/sadm/quillmark/registry";
    std::system(
        ("mkdir -p " + reg + " && cp " + exe_dir() + "/../../share/quillmark/quillmark.dtd " + reg)
            .c_str());
    return root;
}

// Starts the build's daemon `name` (or the program `path`, to compare
// builds) with `args`, its output discarded.
inline pid_t start_daemon(const char *name, const std::vector<std::string> &args,
                          const char *path = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::string bin = path ? path : exe_dir() + "/../" + name;
        std::vector<char *> argv{const_cast<char *>(name)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

} // namespace qmbench
