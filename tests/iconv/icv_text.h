// Reference encoders for building test and benchmark input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Encodes code points by shifting and masking alone, without rejecting surrogates or values above
// 0x10FFFF, so ucs4 can also build deliberately invalid input.
inline std::string utf8(uint32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

inline std::string ucs4(const std::vector<uint32_t> &cps, bool little_endian)
{
    std::string s;
    // Little-endian shifts run 0, 8, 16, 24 and big-endian ones 24, 16, 8, 0, so 0x20AC becomes AC
    // 20 00 00 or 00 00 20 AC.
    for (uint32_t c : cps)
        for (int i = 0; i < 4; i++)
            s += char(c >> (little_endian ? 8 * i : 24 - 8 * i));
    return s;
}
