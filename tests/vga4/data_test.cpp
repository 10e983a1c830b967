// The module's shared tables against their stated values, and the pixel
// addressing and span masks built from them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vga4/vga4.h"

namespace
{

TEST(Vga4Data, BitIndexAndBitFlip)
{
    // Pixel 0 of a byte is its leftmost pixel and sits in the top bit, so the mask for pixel i is
    // 0x80 >> i.
    const uint8_t bitindex[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(vga4_bitindex[i], bitindex[i]) << i;
    struct {
        // Hand-written pairs pin the direction of the flip; 0x12 is 00010010 and reads backwards
        // as 01001000, which is 0x48.
        uint8_t v, flipped;
    } flips[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0}, {0x12, 0x48},
                 {0xA5, 0xA5}, {0x03, 0xC0}, {0xFE, 0x7F}, {0xFF, 0xFF}};
    for (const auto &f : flips)
        EXPECT_EQ(vga4_bitflip[f.v], f.flipped) << int(f.v);
    // Covers the whole table: bit i of the index has to turn up at bit 7 - i of the entry.
    for (int v = 0; v < 256; v++)
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(vga4_bitflip[v] >> (7 - i) & 1, v >> i & 1) << v << " bit " << i;
}

TEST(Vga4Data, RowTables)
{
    struct {
        const int32_t *table;
        size_t entries, bytesPerLine;
    } cases[] = {{x_by_640.data(), x_by_640.size(), 80},
                 {x_by_800.data(), x_by_800.size(), 100},
                 {x_by_1024.data(), x_by_1024.size(), 128},
                 {x_by_1280.data(), x_by_1280.size(), 160}};
    for (const auto &c : cases) {
        // The 640 table is told apart by its address, because it alone is shorter: 520 rows
        // against 1032.
        EXPECT_EQ(c.entries, c.table == x_by_640.data() ? 520u : 1032u);
        for (size_t y = 0; y < c.entries; y++)
            ASSERT_EQ(c.table[y], int32_t(y * c.bytesPerLine)) << c.bytesPerLine << " row " << y;
    }
}

TEST(Vga4Data, RowTableChoice)
{
    // vga4InitResolution changes this global pointer, so the old value is kept and put back at the
    // end; otherwise later tests in the same process would run with the row table chosen here.
    const int32_t *before = vga4_mfactor;
    struct {
        int width;
        const int32_t *want;
    } cases[] = {{800, x_by_800.data()},   {1152, x_by_800.data()}, {1024, x_by_1024.data()},
                 {1280, x_by_1280.data()}, {0, x_by_1280.data()},   {640, x_by_640.data()}};
    for (const auto &c : cases) {
        vga4InitResolution(c.width);
        EXPECT_EQ(vga4_mfactor, c.want) << c.width;
    }
    // Pixel (9, 2) of an 800-pixel screen: bit 0x40 of byte 201.
    vga4InitResolution(800);
    EXPECT_EQ(vga4_mfactor[2] + (9 >> 3), 201);
    EXPECT_EQ(vga4_bitindex[9 & 7], 0x40);
    EXPECT_EQ(vga4_mfactor[1], 100);
    vga4_mfactor = before;
}

TEST(Vga4Data, MuxDemuxAndFill)
{
    // mux takes two 4-bit pixels and gives one byte per plane, with the low nibble's bit at bit 1
    // and the high nibble's at bit 0. 0x21 has plane 0 set in its low pixel (0x002) and plane 1 in
    // its high pixel (0x100), giving 0x102. demux turns a plane byte into eight nibbles, leftmost
    // pixel lowest: bits 5 and 0 of 0x21 become nibbles 2 and 7, giving 0x10000100.
    struct {
        uint8_t v;
        uint32_t mux, demux;
    } cases[] = {{0x00, 0x00000000, 0x00000000}, {0x01, 0x00000002, 0x10000000},
                 {0x21, 0x00000102, 0x10000100}, {0x10, 0x00000001, 0x00001000},
                 {0x80, 0x01000000, 0x00000001}, {0x0F, 0x02020202, 0x11110000},
                 {0xF0, 0x01010101, 0x00001111}, {0xFF, 0x03030303, 0x11111111},
                 {0x40, 0x00010000, 0x00000010}};
    for (const auto &c : cases) {
        EXPECT_EQ(mux_pixels_2_planes[c.v], c.mux) << int(c.v);
        EXPECT_EQ(demux_planes_2_pixels[c.v], c.demux) << int(c.v);
    }
    // Multiplying by 0x11111111 repeats the 4-bit colour in all eight nibbles of the word.
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(vga4pfilldata[i], i * 0x11111111u) << i;
    EXPECT_EQ(vga4pfilldata[5], 0x55555555u);
    EXPECT_EQ(vga4pfilldata[15], 0xFFFFFFFFu);

    // Demultiplexing four plane bytes and multiplexing the pixel word again
    // gives the same plane bytes back, as the plane merge relies on.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 10000; iter++) {
        uint8_t b[4];
        uint32_t dst = 0;
        for (int p = 0; p < 4; p++) {
            b[p] = uint8_t(rng());
            // Each demux entry uses only bit 0 of every nibble, so shifting by the plane number
            // keeps the four planes apart and the OR loses nothing.
            dst |= demux_planes_2_pixels[b[p]] << p;
        }
        // The low byte of dst holds the two leftmost pixels, so its pair of bits moves up by 6 to
        // the top of each plane byte, and the following bytes go to 4, 2 and 0.
        uint32_t planes =
            mux_pixels_2_planes[dst & 0xFF] << 6 | mux_pixels_2_planes[dst >> 8 & 0xFF] << 4 |
            mux_pixels_2_planes[dst >> 16 & 0xFF] << 2 | mux_pixels_2_planes[dst >> 24];
        for (int p = 0; p < 4; p++)
            ASSERT_EQ(planes >> (8 * p) & 0xFF, b[p]) << iter << " plane " << p;
        // Pixel k of the word is the pixel at plane bit 7 - k.
        int k = int(rng() % 8);
        uint32_t px = 0;
        for (int p = 0; p < 4; p++)
            px |= uint32_t(b[p] >> (7 - k) & 1) << p;
        ASSERT_EQ(dst >> (4 * k) & 0xF, px);
    }
}

// A span's masks and middle byte count, decomposed with the mask tables.
struct Span {
    // For a single-byte span left is the whole mask and the other two fields are 0. Otherwise a
    // zero left or right means that edge falls on a byte boundary and has no partial byte.
    uint32_t left, right;
    int middle;
    bool single;
};

// Splits w pixels from x into a left edge, whole bytes and a right edge. For x 6 and w 12, two
// pixels finish the first byte (0x03), one whole byte follows, and the last two pixels give 0xC0.
Span decompose(int x, int w)
{
    // A span inside one byte needs the partial tables, which hold 0xFF at index 0 where the others
    // hold 0. For x 2 and w 3 the masks 0x3F and 0xF8 meet in 0x38.
    if ((x & 7) + w <= 8)
        return {vga4startpartial[x & 7] & vga4endpartial[(x + w) & 7], 0, 0, true};
    uint32_t left = vga4starttab[x & 7], right = vga4endtab[(x + w) & 7];
    // Pixels used up by a left edge are taken off before dividing by 8; the shift then drops the
    // remainder, which the right mask covers.
    return {left, right, left ? (w - (8 - (x & 7))) >> 3 : w >> 3, false};
}

TEST(Vga4Data, MaskTablesAndSpanDecomposition)
{
    const uint32_t start[8] = {0, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    const uint32_t end[8] = {0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(vga4starttab[i], start[i]) << i;
        EXPECT_EQ(vga4endtab[i], end[i]) << i;
        // The partial tables differ from the edge tables only at index 0.
        EXPECT_EQ(vga4startpartial[i], i ? start[i] : 0xFFu) << i;
        EXPECT_EQ(vga4endpartial[i], i ? end[i] : 0xFFu) << i;
    }
    struct {
        int x, w;
        Span want;
    } cases[] = {{0, 8, {0xFF, 0, 0, true}},      {3, 5, {0x1F, 0, 0, true}},
                 {6, 12, {0x03, 0xC0, 1, false}}, {6, 6, {0x03, 0xF0, 0, false}},
                 {8, 16, {0, 0, 2, false}},       {2, 3, {0x38, 0, 0, true}},
                 {7, 1, {0x01, 0, 0, true}},      {5, 11, {0x07, 0, 1, false}}};
    for (const auto &c : cases) {
        Span s = decompose(c.x, c.w);
        EXPECT_EQ(s.single, c.want.single) << c.x << "+" << c.w;
        EXPECT_EQ(s.left, c.want.left) << c.x << "+" << c.w;
        EXPECT_EQ(s.right, c.want.right) << c.x << "+" << c.w;
        EXPECT_EQ(s.middle, c.want.middle) << c.x << "+" << c.w;
    }
    // Every decomposition covers exactly the span's pixels.
    for (int x = 0; x < 16; x++)
        for (int w = 1; w < 40; w++) {
            Span s = decompose(x, w);
            // The largest span ends at pixel 15 + 39 = 54, so 64 entries hold every byte that gets
            // marked.
            std::vector<bool> got(64, false);
            int byte = x >> 3;
            auto mark = [&](int b, uint32_t mask) {
                for (int k = 0; k < 8; k++)
                    if (mask & (0x80u >> k))
                        got[size_t(b * 8 + k)] = true;
            };
            if (s.single) {
                mark(byte, s.left);
            } else {
                // The byte index moves on only when there is a left edge; an aligned span starts
                // its whole bytes at the first byte.
                if (s.left)
                    mark(byte++, s.left);
                for (int m = 0; m < s.middle; m++)
                    mark(byte++, 0xFF);
                if (s.right)
                    mark(byte, s.right);
            }
            for (int p = 0; p < 64; p++)
                ASSERT_EQ(got[size_t(p)], p >= x && p < x + w) << x << "+" << w;
        }
}

} // namespace
