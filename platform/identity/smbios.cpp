/*
 * Loads the SMBIOS table into memory, indexes its structures once, and answers lookups by type or
 * handle from that index. smb_open must succeed first. The structures and strings handed out are
 * not copies of the data but pointers into the loaded table, so they are valid only until
 * smb_close.
 */
#include "smbios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sysinfo.h"

// The pointers in structs refer to the bytes of table, so table must not change once index_table
// has run.
struct smb_tables {
    std::vector<uint8_t> table;
    std::vector<smb_struct> structs;
};

namespace
{

bool read_all(const std::string &path, std::vector<uint8_t> &out, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buf[4096];
    ssize_t n;
    out.clear();
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
        // The test follows the insert, so out may pass the limit by less than one buffer before
        // the read is given up and reported as failed.
        if (out.size() > limit)
            break;
    }
    close(fd);
    return n >= 0 && out.size() <= limit;
}

// Splits the table into structures; stops at the end-of-table type or at
// the first structure that would run past the data.
void index_table(smb_tables *t)
{
    const uint8_t *p = t->table.data(), *end = p + t->table.size();
    while (end - p >= 4) {
        smb_struct s{};
        s.type = p[0];
        s.length = p[1];
        // Little-endian: the bytes 0x34 0x12 give handle 0x1234.
        s.handle = static_cast<uint16_t>(p[2] | (p[3] << 8));
        // The length counts the 4-byte header itself, so a smaller value is malformed.
        if (s.length < 4 || end - p < s.length)
            break;
        s.formatted = p;
        const uint8_t *q = p + s.length;
        // The string set ends with two NULs.
        while (end - q >= 2 && !(q[0] == 0 && q[1] == 0))
            q++;
        if (end - q < 2)
            break;
        s.strings = reinterpret_cast<const char *>(p + s.length);
        // For "Acme\0Box\0\0" q stops at the NUL after "Box". strings_end lies just past that NUL,
        // and the next structure starts at q + 2, after the second one.
        s.strings_end = reinterpret_cast<const char *>(q + 1);
        t->structs.push_back(s);
        // The end marker is itself indexed before the loop stops.
        if (s.type == 127)
            break;
        p = q + 2;
    }
}

const char *string_at(const smb_struct &s, int offset)
{
    // Offset 0 means the type has no such field. An offset at or past the length is a field that a
    // shorter structure does not carry.
    if (offset <= 0 || offset >= s.length)
        return "";
    // String numbers count from 1, and 0 means no string. For number 2 in "Acme\0Box\0" the loop
    // advances once, by 4 + 1 bytes, to "Box"; a number beyond the set gives "".
    int index = s.formatted[offset];
    if (index == 0)
        return "";
    const char *str = s.strings;
    for (int i = 1; i < index; i++) {
        str += strnlen(str, static_cast<size_t>(s.strings_end - str)) + 1;
        if (str >= s.strings_end)
            return "";
    }
    return str < s.strings_end ? str : "";
}

} // namespace

smb_tables *smb_open(const char *dir, int version, int flags)
{
    (void)version;
    (void)flags;
    std::string d;
    if (dir)
        d = dir;
    else if (qm_platform_root())
        d = std::string(qm_platform_root()) + "/smbios";
    else
        d = QM_SMBIOS_DIR;
    std::vector<uint8_t> entry;
    if (!read_all(d + "/smbios_entry_point", entry, 64))
        return nullptr;
    // Either entry point format will do. It serves only as a check, since the structures are taken
    // from the whole DMI file.
    bool v3 = entry.size() >= 24 && !memcmp(entry.data(), "_SM3_", 5);
    bool v2 = entry.size() >= 31 && !memcmp(entry.data(), "_SM_", 4);
    if (!v2 && !v3)
        return nullptr;
    auto *t = new smb_tables;
    if (!read_all(d + "/DMI", t->table, 1 << 20)) {
        delete t;
        return nullptr;
    }
    index_table(t);
    return t;
}

void smb_close(smb_tables *t)
{
    delete t;
}

int smb_lookup_type(smb_tables *t, int type, smb_struct *out)
{
    for (const auto &s : t->structs)
        if (s.type == type) {
            *out = s;
            return s.handle;
        }
    // Handles are 16 bits wide, so -1 cannot be mistaken for one.
    return -1;
}

int smb_lookup_handle(smb_tables *t, int handle, smb_struct *out)
{
    for (const auto &s : t->structs)
        if (s.handle == handle) {
            *out = s;
            return s.handle;
        }
    return -1;
}

int smb_find_system(smb_tables *t, smb_struct *out)
{
    return smb_lookup_type(t, QM_SMB_TYPE_SYSTEM, out);
}

int smb_common_strings(smb_tables *t, int handle, smb_common *out)
{
    smb_struct s;
    if (smb_lookup_handle(t, handle, &s) < 0)
        return -1;
    // Offsets of the strings in each structure's formatted area.
    int m = 0, p = 0, v = 0, n = 0;
    switch (s.type) {
    case QM_SMB_TYPE_SYSTEM:
        m = 4;
        p = 5;
        v = 6;
        n = 7;
        break;
    case QM_SMB_TYPE_BASEBOARD:
        m = 4;
        p = 5;
        v = 6;
        n = 7;
        break;
    // p stays 0, so the product comes out empty: byte 5 of a chassis structure is its type, not a
    // string number.
    case QM_SMB_TYPE_CHASSIS:
        m = 4;
        v = 6;
        n = 7;
        break;
    case QM_SMB_TYPE_PROCESSOR:
        m = 7;
        v = 0x10;
        n = 0x20;
        break;
    default:
        // Other types fail and leave *out untouched.
        return -1;
    }
    out->manufacturer = string_at(s, m);
    out->product = string_at(s, p);
    out->version = string_at(s, v);
    out->serial = string_at(s, n);
    return 0;
}

void smb_each(smb_tables *t, void (*fn)(const smb_struct &s, void *arg), void *arg)
{
    for (const auto &s : t->structs)
        fn(s, arg);
}
