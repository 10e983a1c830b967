// Stands in for the programs fixorder runs by path, chosen by the name it
// is started under: the install and removal back-ends and pkgstate.
//
// Contract it models and checks: one line per run is appended to
// /var/log/fake-backend.log of the root it runs in (program, zone from the
// zone marker or "global", whether SIGINT is ignored, the arguments with
// the values after -P, -k and -x masked). /etc/fake-backend.rc there says
// what to do, one rule a line, optionally led by a program name:
//   status [operand] N   exit N (when that operand was passed)
//   skip ID              write ID into the -Y file
//   print TEXT           print TEXT on standard output
//   copy FROM TO         replace file TO by a copy of FROM (an install or
//                        removal that changes the package database)
// A back-end given "-M DIR" (not a URL) exits 99 when DIR is no directory or an operand
// is neither DIR/NAME nor DIR/NAME.jar, and 98 when its -Y file is missing.
// pkgstate exits 1 (no diskless client) unless a rule says otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Options of the back-ends that take a value.
bool takes_value(const std::string &a)
{
    static const char *const with[] = {"-R", "-M", "-Y", "-z", "-l", "-B",
                                       "-P", "-k", "-x", "-S", "-C"};
    for (const char *w : with)
        if (a == w)
            return true;
    return false;
}

bool secret(const std::string &a)
{
    return a == "-P" || a == "-k" || a == "-x";
}

std::string zone_name()
{
    std::ifstream f("/etc/orvane/zone-root");
    std::string line;
    if (!std::getline(f, line))
        return "global";
    return line.substr(0, line.find(':'));
}

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string prog = argv[0];
    prog = prog.substr(prog.rfind('/') + 1);
    struct sigaction sa {
    };
    sigaction(SIGINT, nullptr, &sa);
    bool ignored = sa.sa_handler == SIG_IGN;

    std::vector<std::string> args(argv + 1, argv + argc), operands;
    std::string dir, skip_file;
    bool have_dir = false, have_skip = false;
    std::string line = prog + " " + zone_name() + (ignored ? " sigint=ignored" : " sigint=default");
    for (size_t i = 0; i < args.size(); i++) {
        line.append(" ").append(i > 0 && secret(args[i - 1]) ? "***" : args[i].c_str());
        if (args[i].size() == 2 && args[i][0] == '-') {
            if (takes_value(args[i]) && i + 1 < args.size()) {
                if (args[i] == "-M") {
                    dir = args[i + 1];
                    have_dir = true;
                } else if (args[i] == "-Y") {
                    skip_file = args[i + 1];
                    have_skip = true;
                }
                line.append(" ").append(secret(args[i]) ? "***" : args[i + 1].c_str());
                i++;
            }
            continue;
        }
        operands.push_back(args[i]);
    }
    mkdir("/var/log", 0755);
    {
        std::ofstream log("/var/log/fake-backend.log", std::ios::app);
        log << line << "\n";
    }

    int status = prog == "pkgstate" ? 1 : 0;
    if (prog != "pkgstate") {
        if (have_skip && !exists(skip_file))
            return 98;
        bool url = dir.compare(0, 5, "http:") == 0 || dir.compare(0, 6, "https:") == 0;
        if (have_dir && !url) {
            if (!is_dir(dir))
                return 99;
            for (const std::string &op : operands)
                if (op.find('/') != std::string::npos ||
                    (!exists(dir + "/" + op) && !exists(dir + "/" + op + ".jar")))
                    return 99;
        }
    }
    std::ifstream rc("/etc/fake-backend.rc");
    std::string rule;
    while (std::getline(rc, rule)) {
        std::istringstream in(rule);
        std::string word;
        in >> word;
        if (word == "fixinstall" || word == "fixremove" || word == "pkgstate") {
            if (word != prog)
                continue;
            in >> word;
        }
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (word == "status") {
            std::istringstream r(rest);
            std::string a, b;
            r >> a >> b;
            if (b.empty())
                status = atoi(a.c_str());
            else
                for (const std::string &op : operands)
                    if (op == a)
                        status = atoi(b.c_str());
        } else if (word == "skip" && have_skip) {
            std::ofstream s(skip_file, std::ios::app);
            s << rest << "\n";
        } else if (word == "print") {
            printf("%s\n", rest.c_str());
        } else if (word == "copy") {
            std::istringstream r(rest);
            std::string from, to;
            r >> from >> to;
            std::ifstream in_file(from, std::ios::binary);
            std::ofstream out_file(to, std::ios::binary | std::ios::trunc);
            out_file << in_file.rdbuf();
        }
    }
    return status;
}
