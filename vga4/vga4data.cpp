// Tables shared by the renderers; all but vga4_mfactor are constant.
#include "vga4/vga4.h"

namespace
{

// Builds a table of row offsets at compile time: entry y is the byte offset of scan line y, and
// entry 1 is therefore the stride, which the fillers read from it.
template <size_t N> constexpr std::array<int32_t, N> rows(int32_t bytesPerLine)
{
    std::array<int32_t, N> t{};
    for (size_t y = 0; y < N; y++)
        t[y] = int32_t(y) * bytesPerLine;
    return t;
}

} // namespace

// Indexed by x & 7; pixel 0 of a byte is its top bit.
constexpr std::array<uint8_t, 8> vga4_bitindex = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Mirrors the bits of a byte, so 0x13 becomes 0xC8. The stipple filler needs it to turn bitmap
// order into display order.
constexpr std::array<uint8_t, 256> vga4_bitflip = [] {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; v++) {
        int r = 0;
        for (int i = 0; i < 8; i++)
            r |= (v >> i & 1) << (7 - i);
        t[v] = uint8_t(r);
    }
    return t;
}();

// One byte of a plane holds eight pixels, so a line of 640 pixels takes 80 bytes.
constexpr std::array<int32_t, VGA4_ROWS_640> x_by_640 = rows<VGA4_ROWS_640>(80);
constexpr std::array<int32_t, VGA4_ROWS_WIDE> x_by_800 = rows<VGA4_ROWS_WIDE>(100);
constexpr std::array<int32_t, VGA4_ROWS_WIDE> x_by_1024 = rows<VGA4_ROWS_WIDE>(128);
constexpr std::array<int32_t, VGA4_ROWS_WIDE> x_by_1280 = rows<VGA4_ROWS_WIDE>(160);

// Points at the table for the current line width; changing it changes the stride of the renderers
// that read it.
const int32_t *vga4_mfactor = x_by_640.data();

// Tells the tables apart by address: anything but the 640 table counts as wide.
int vga4_mfactor_rows()
{
    return vga4_mfactor == x_by_640.data() ? VGA4_ROWS_640 : VGA4_ROWS_WIDE;
}

// Two packed pixels (left in the low nibble) to their bits in each plane byte.
constexpr std::array<uint32_t, 256> mux_pixels_2_planes = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; v++) {
        // The left pixel goes to bit 1 and the right one to bit 0 of each plane byte. For 0x21,
        // left is 1 and right is 2, which sets bit 1 of plane 0 and bit 0 of plane 1: 0x102.
        uint32_t l = v & 0xF, r = v >> 4, e = 0;
        for (int p = 0; p < 4; p++)
            e |= ((l >> p & 1) << 1 | (r >> p & 1)) << (8 * p);
        t[v] = e;
    }
    return t;
}();

// One plane byte to a pixel word with that plane's bit in each nibble.
constexpr std::array<uint32_t, 256> demux_planes_2_pixels = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t e = 0;
        for (int k = 0; k < 8; k++)
            e |= (v >> (7 - k) & 1) << (4 * k);
        t[v] = e;
    }
    return t;
}();

// Repeats a 4-bit value in all eight nibbles; no carry can occur since the value is at most 15.
constexpr std::array<uint32_t, 16> vga4pfilldata = [] {
    std::array<uint32_t, 16> t{};
    for (uint32_t i = 0; i < 16; i++)
        t[i] = i * 0x11111111u;
    return t;
}();

// In the start and end tables entry 0 is empty, as an aligned edge has no partial byte. The
// partial tables below hold 0xFF there instead, so that two of them can be ANDed within one byte:
// start 2 and end 5 give 0x3F & 0xF8 = 0x38.
constexpr std::array<uint32_t, 8> vga4starttab = {0, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr std::array<uint32_t, 8> vga4endtab = {0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr std::array<uint32_t, 8> vga4startpartial = {0xFF, 0x7F, 0x3F, 0x1F,
                                                      0x0F, 0x07, 0x03, 0x01};
constexpr std::array<uint32_t, 8> vga4endpartial = {0xFF, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

// Pins down the pixel and plane order, which the two conversion tables must share.
static_assert(mux_pixels_2_planes[0x01] == 0x00000002 && mux_pixels_2_planes[0x21] == 0x00000102);
static_assert(demux_planes_2_pixels[0x80] == 0x00000001 &&
              demux_planes_2_pixels[0x01] == 0x10000000);
