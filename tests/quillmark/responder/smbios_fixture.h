// Builds SMBIOS tables for tests, in the kernel's export layout (entry point
// and table files) and as a single dump file that dmidecode reads.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Collects structures in table through add; the entry point and the end marker are worked out from
// them when the files are written. All structures must therefore be added before a write function
// is called.
struct SmbiosFixture {
    std::vector<uint8_t> table;
    // The count leaves out the end marker, which entry_point adds.
    uint16_t count = 0, next_handle = 0;

    // A structure with string fields at the given offsets of its formatted area.
    void add(uint8_t type, uint8_t length, std::vector<std::pair<int, std::string>> strings)
    {
        std::vector<uint8_t> s(length, 0);
        s[0] = type;
        s[1] = length;
        s[2] = static_cast<uint8_t>(next_handle & 0xff);
        s[3] = static_cast<uint8_t>(next_handle >> 8);
        next_handle++;
        std::vector<uint8_t> set;
        // A string field holds the number of its string, counted from 1, and 0 means none. Empty
        // text therefore takes no number: a system with an empty serial has 1, 2 and 3 in its
        // first three fields and 0 at offset 7.
        int index = 0;
        for (auto &[offset, text] : strings) {
            if (text.empty())
                continue;
            // The offset must lie within the structure's length, since nothing checks it here.
            s[static_cast<size_t>(offset)] = static_cast<uint8_t>(++index);
            set.insert(set.end(), text.begin(), text.end());
            set.push_back(0);
        }
        // The string area ends with an extra NUL after the last string's own. With no strings it
        // still needs two, so one is added here and one below.
        if (set.empty())
            set.push_back(0);
        set.push_back(0);
        table.insert(table.end(), s.begin(), s.end());
        table.insert(table.end(), set.begin(), set.end());
        count++;
    }
    void system(const std::string &maker, const std::string &product, const std::string &serial)
    {
        add(1, 27, {{4, maker}, {5, product}, {6, "1.0"}, {7, serial}});
    }
    void processor(const std::string &maker)
    {
        add(4, 42, {{4, "CPU0"}, {7, maker}, {0x10, "Model 1"}});
    }
    // The address is where a reader looks for the table: 0 when the table has its own file, 32 in
    // a dump.
    std::vector<uint8_t> entry_point(uint32_t address) const
    {
        std::vector<uint8_t> e(31, 0);
        // SMBIOS numbers are little-endian, so the low byte goes first.
        auto put16 = [&](size_t at, uint32_t v) {
            e[at] = v & 0xff;
            e[at + 1] = (v >> 8) & 0xff;
        };
        std::vector<uint8_t> t = finished();
        e[0] = '_';
        e[1] = 'S';
        e[2] = 'M';
        e[3] = '_';
        e[5] = 31;
        e[6] = 2;
        e[7] = 4;
        put16(8, 64);
        e[16] = '_';
        e[17] = 'D';
        e[18] = 'M';
        e[19] = 'I';
        e[20] = '_';
        // The length and the structure count below both include the end marker that finished()
        // appends.
        put16(22, static_cast<uint32_t>(t.size()));
        put16(24, address & 0xffff);
        put16(26, address >> 16);
        put16(28, static_cast<uint32_t>(count + 1));
        e[30] = 0x24;
        uint8_t sum = 0;
        // The inner checksum makes bytes 16 to 30 add up to zero modulo 256. It must be set before
        // the outer one, which covers all 31 bytes, this one included.
        for (size_t i = 16; i < 31; i++)
            sum = static_cast<uint8_t>(sum + e[i]);
        e[21] = static_cast<uint8_t>(e[21] - sum);
        sum = 0;
        for (size_t i = 0; i < 31; i++)
            sum = static_cast<uint8_t>(sum + e[i]);
        e[4] = static_cast<uint8_t>(-sum);
        return e;
    }
    std::vector<uint8_t> finished() const
    {
        std::vector<uint8_t> t = table;
        // The end-of-table structure: type 127, length 4, handle 0xfffe and the two NULs of an
        // empty string area.
        uint8_t end[] = {127, 4, 0xfe, 0xff, 0, 0};
        t.insert(t.end(), end, end + sizeof end);
        return t;
    }
    static void write(const std::string &path, const std::vector<uint8_t> &bytes)
    {
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // the function returns.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // <dir>/smbios_entry_point and <dir>/DMI
    void write_tables(const std::string &dir) const
    {
        write(dir + "/smbios_entry_point", entry_point(0));
        write(dir + "/DMI", finished());
    }
    void write_dump(const std::string &path) const
    {
        std::vector<uint8_t> d = entry_point(32);
        // The 31-byte entry point is padded by one byte so that the table starts at offset 32, the
        // address given above.
        d.resize(32, 0);
        std::vector<uint8_t> t = finished();
        d.insert(d.end(), t.begin(), t.end());
        write(path, d);
    }
};
