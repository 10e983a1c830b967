// Placeholder sequencer program images. The real programs come with the chip
// family and are not part of this project; these stand-ins have the real
// sizes and entry points, and the chip model recognises them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace seqimage
{

constexpr std::size_t kStandardSize = 1972; // 493 instructions
constexpr std::size_t kSwappingSize = 2156; // 539 instructions

constexpr std::uint32_t tag(const char (&s)[5])
{
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

constexpr std::uint32_t splitmix32(std::uint32_t x)
{
    x += 0x9e3779b9u;
    x = (x ^ (x >> 16)) * 0x85ebca6bu;
    x = (x ^ (x >> 13)) * 0xc2b2ae35u;
    return x ^ (x >> 16);
}

// Instruction numbers of the entry points: idle loop 0, start-link 1,
// Siostr3 2, Sio204 3, ATN timer 4, IdleLoop0 6, expander break.
constexpr bool is_entry(bool swapping, std::uint32_t i)
{
    return i == 0 || i == 1 || i == 2 || i == 3 || i == 4 || i == 6 ||
           i == (swapping ? 153u : 148u);
}

constexpr std::uint32_t word(bool swapping, std::uint32_t i)
{
    if (is_entry(swapping, i))
        return 0xE0000000u | ((i * 4) << 16) | i;
    return splitmix32((swapping ? tag("W160") : tag("S160")) + i);
}

constexpr std::uint8_t byte_at(bool swapping, std::size_t offset)
{
    return std::uint8_t(word(swapping, std::uint32_t(offset / 4)) >> (8 * (offset % 4)));
}

constexpr std::size_t size(bool swapping)
{
    return swapping ? kSwappingSize : kStandardSize;
}

} // namespace seqimage
