/*
 * Answers identity queries about system items, the host id, device-tree properties and PROM
 * options, either from the running system or from a directory tree. fixture_root makes that choice
 * anew in each query, and an empty string means the system. The root must stay the same between
 * qm_prom_open and the calls that use its descriptor: with a root set the descriptor is a
 * directory for openat, otherwise a device for ioctl. File contents mostly arrive through
 * read_file, which bounds them, and qm_si_item hands its text out through put.
 */
#include "sysinfo.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::string fixture_root;

// Reads a small file whole; false when it cannot be read.
bool read_file(const std::string &path, std::string &out, size_t limit = 65536)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < limit)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    // The limit is tested before each append, so one read can overshoot it: with a limit of 256, a
    // 4096-byte read is appended whole and then cut to 256.
    if (out.size() > limit)
        out.resize(limit);
    return n >= 0;
}

// Returns the full size even when the copy is cut, so a caller can detect truncation: "sparc" with
// count 4 stores "spa" and returns 6. A null buffer or a count of zero or less only measures.
long put(const std::string &text, char *buf, long count)
{
    if (buf && count > 0) {
        size_t n = text.size() < static_cast<size_t>(count - 1) ? text.size()
                                                                : static_cast<size_t>(count - 1);
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<long>(text.size() + 1);
}

bool system_item(int item, std::string &text)
{
    struct utsname u;
    if (uname(&u) != 0)
        return false;
    switch (item) {
    case QM_SI_SYSNAME:
        text = u.sysname;
        return true;
    case QM_SI_HOSTNAME:
        text = u.nodename;
        return true;
    case QM_SI_RELEASE:
        text = u.release;
        return true;
    case QM_SI_VERSION:
        text = u.version;
        return true;
    case QM_SI_MACHINE:
        text = u.machine;
        return true;
    case QM_SI_PLATFORM:
        text = u.machine;
        return true;
    // For "i686", skipping two characters leaves "86", so any i?86 name matches.
    case QM_SI_ARCHITECTURE:
        // Both x86 widths report the family name the identity code expects.
        if (!strcmp(u.machine, "x86_64") || (u.machine[0] == 'i' && !strcmp(u.machine + 2, "86")))
            text = "i386";
        else
            text = u.machine;
        return true;
    case QM_SI_HW_PROVIDER:
        if (!read_file("/sys/class/dmi/id/sys_vendor", text, 256))
            return false;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return true;
    }
    return false;
}

} // namespace

void qm_platform_set_root(const char *dir)
{
    fixture_root = dir ? dir : "";
}

// The pointer refers to fixture_root's own storage and is good only until the next
// qm_platform_set_root.
const char *qm_platform_root(void)
{
    return fixture_root.empty() ? nullptr : fixture_root.c_str();
}

long qm_si_item(int item, char *buf, long count)
{
    std::string text;
    if (!fixture_root.empty()) {
        if (!read_file(fixture_root + "/sysinfo/" + std::to_string(item), text, 4096))
            return -1;
        // Only one newline is dropped, so a fixture can still carry other trailing whitespace.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
    } else if (!system_item(item, text)) {
        return -1;
    }
    return put(text, buf, count);
}

unsigned long qm_gethostid(void)
{
    // An unreadable file and text that is not hexadecimal both give 0.
    if (!fixture_root.empty()) {
        std::string text;
        return read_file(fixture_root + "/hostid", text, 64)
                   ? strtoul(text.c_str(), nullptr, 16) & 0xffffffffUL
                   : 0;
    }
    // The C library sign-extends a 32-bit id into a long.
    return static_cast<unsigned long>(gethostid()) & 0xffffffffUL;
}

int qm_prom_root_property(const char *name, char *buf, size_t size)
{
    if (strchr(name, '/'))
        return -1;
    std::string dir = fixture_root.empty() ? "/proc/device-tree/" : fixture_root + "/device-tree/";
    std::string text;
    // Passing size as the limit keeps the copy within buf. A longer property is cut, and no NUL is
    // added.
    if (!read_file(dir + name, text, size))
        return -1;
    memcpy(buf, text.data(), text.size());
    return static_cast<int>(text.size());
}

// The PROM device's option request: a length-prefixed name in, text out.
struct qm_prom_request {
    unsigned int size;
    char data[8192];
};
// _IOWR encodes the structure's size in the request number, so resizing data changes both codes.
#define QM_PROM_GET_OPTION _IOWR('O', 1, struct qm_prom_request)
#define QM_PROM_NEXT _IOWR('O', 4, struct qm_prom_request)

int qm_prom_open(const char *device)
{
    if (!fixture_root.empty())
        return open((fixture_root + "/openprom").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return open(device, O_RDONLY | O_CLOEXEC);
}

int qm_prom_next_node(int fd, int node)
{
    // Fixture nodes simply count upwards; there is no last node.
    if (!fixture_root.empty())
        return node + 1;
    qm_prom_request req{};
    req.size = sizeof(int);
    memcpy(req.data, &node, sizeof node);
    if (ioctl(fd, QM_PROM_NEXT, &req) < 0)
        return -1;
    int next;
    memcpy(&next, req.data, sizeof next);
    return next;
}

int qm_prom_get_option(int fd, const char *name, char *buf, size_t size)
{
    // A zero size would make size - 1 wrap below.
    if (size == 0)
        return -1;
    std::string text;
    if (!fixture_root.empty()) {
        if (strchr(name, '/'))
            return -1;
        int ofd = openat(fd, name, O_RDONLY | O_CLOEXEC);
        if (ofd < 0)
            return -1;
        char tmp[8192];
        ssize_t n = read(ofd, tmp, sizeof tmp);
        close(ofd);
        if (n < 0)
            return -1;
        text.assign(tmp, static_cast<size_t>(n));
    } else {
        qm_prom_request req{};
        // The zeroed request and the limit of 8191 bytes keep the name NUL-terminated.
        size_t nl = strnlen(name, sizeof req.data - 1);
        memcpy(req.data, name, nl);
        req.size = static_cast<unsigned>(size < sizeof req.data ? size : sizeof req.data);
        if (ioctl(fd, QM_PROM_GET_OPTION, &req) < 0)
            return -1;
        text.assign(req.data, strnlen(req.data, sizeof req.data));
    }
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

// Ignores a negative descriptor, so the result of a failed open may be passed.
void qm_prom_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
