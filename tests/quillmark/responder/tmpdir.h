// A temporary directory for one test, removed with its contents.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/qmtest.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string p = path + "/" + name;
        std::system(("mkdir -p \"$(dirname '" + p + "')\"").c_str());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Runs a shell command and returns what it printed.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
