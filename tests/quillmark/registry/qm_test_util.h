// Test helpers: temporary registry roots, records, child processes.
#ifndef TESTS_QUILLMARK_REGISTRY_QM_TEST_UTIL_H
#define TESTS_QUILLMARK_REGISTRY_QM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quillmark/registry/qmhelper.h"

namespace qmtest
{

inline constexpr uid_t kNobody = 65534;

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A root directory with the registry directory and the DTD in it.
struct TempRoot {
    std::string root, dir, file, dtd;
    explicit TempRoot(bool with_dtd = true)
    {
        char tmpl[] = "/tmp/qmreg-test.XXXXXX";
        root = mkdtemp(tmpl);
        chmod(root.c_str(), 0755); // other uids must reach the registry
        std::string p = root;
        for (const char *part : {"/var", "/sadm", "/quillmark", "/registry"}) {
            p += part;
            mkdir(p.c_str(), 0755);
        }
        dir = p;
        file = dir + "/quillmark.xml";
        dtd = dir + "/quillmark.dtd";
        if (with_dtd)
            install_dtd();
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    ~TempRoot()
    {
        nftw(
            root.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    void install_dtd() const { spit(dtd, slurp(QM_TEST_DTD)); }
};

// Copies a value into a fixed field; a value that fills the field stays
// unterminated, as a careless caller would leave it.
template <size_t N> void put(char (&dst)[N], std::string_view v)
{
    size_t n = v.size() < N ? v.size() : N;
    memcpy(dst, v.data(), n);
    if (n < N)
        dst[n] = '\0';
}

inline qm_t make_record(std::string_view product_urn = "urn:prod:test", std::string_view urn = "")
{
    qm_t r{};
    put(r.instance_urn, urn);
    put(r.product_name, "Test Product");
    put(r.product_version, "1.0");
    put(r.product_urn, product_urn);
    put(r.product_parent, "Test Suite");
    put(r.product_vendor, "Example");
    put(r.platform_arch, "i386");
    put(r.container, "global");
    put(r.source, "test");
    return r;
}

inline int update_id(qm_env_t *env, const std::string &urn, const char *id)
{
    qm_t u{};
    put(u.instance_urn, urn);
    put(u.product_defined_inst_id, id);
    return qm_update(&u, env);
}

// xmllint is the independent judge of every file the library writes.
inline bool xmllint_valid(const std::string &file)
{
    std::string cmd = "xmllint --noout --valid '" + file + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs fn in a child process and returns what it returned, or a value below
// -40000 when the child did not report.
inline int run_child(const std::function<int()> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        return -40001;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int rc = fn();
        if (write(p[1], &rc, sizeof rc) != sizeof rc)
            _exit(1);
        _exit(0);
    }
    close(p[1]);
    int rc = -40003;
    if (read(p[0], &rc, sizeof rc) != sizeof rc)
        rc = -40004;
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return rc;
}

// Runs fn in a child under the given uid (and the same gid).
inline int run_as(uid_t uid, const std::function<int()> &fn)
{
    return run_child([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            return -40002;
        return fn();
    });
}

// Writes a registry with `count` records owned by `uid` of one product.
inline void write_registry(const TempRoot &t, int count, int uid, std::string_view product_urn)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE registry SYSTEM \"" +
                    t.dtd + "\">\n<registry urn=\"urn:qm:prefilled\" version=\"1.1.4\">";
    for (int i = 0; i < count; ++i) {
        s += "<quillmark><instance_urn>urn:qm:pre-" + std::to_string(i) +
             "</instance_urn><product_name>P</product_name><product_version>1</product_version>"
             "<product_urn>" +
             std::string(product_urn) +
             "</product_urn><product_parent_urn/><product_parent>S</product_parent>"
             "<product_defined_inst_id/><product_vendor>V</product_vendor>"
             "<platform_arch>i386</platform_arch><timestamp>2026-01-01 00:00:00 GMT</timestamp>"
             "<container>global</container><source>test</source><installer_uid>" +
             std::to_string(uid) + "</installer_uid></quillmark>";
    }
    s += "</registry>\n";
    spit(t.file, s);
    chmod(t.file.c_str(), 0600);
}

} // namespace qmtest

#endif
