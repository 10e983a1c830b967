// Tables shared with screen modules, derived from their definitions at
// compile time, and the glyph clip masks.
#include <algorithm>
#include <array>

#include "platform/display/cfb.h"

namespace
{

// f(s, d) of raster function alu on single bits.
constexpr uint32_t ropBit(int alu, int s, int d)
{
    // The four bits of alu are the truth table, with f(0,0) highest and f(1,1) lowest. GXcopy is
    // 3, binary 0011, so the result is 1 exactly when s is 1.
    return uint32_t(alu >> (3 - (s << 1 | d)) & 1);
}
constexpr uint32_t word(uint32_t bit)
{
    return bit ? 0xFFFFFFFFu : 0;
}

constexpr std::array<mergeRopRec, 16> makeMergeRop()
{
    std::array<mergeRopRec, 16> t{};
    for (int alu = 0; alu < 16; alu++) {
        // new = (dst & A(src)) ^ B(src) with A(s) = f(s,0) ^ f(s,1), B(s) = f(s,0).
        uint32_t a0 = ropBit(alu, 0, 0) ^ ropBit(alu, 0, 1),
                 a1 = ropBit(alu, 1, 0) ^ ropBit(alu, 1, 1);
        uint32_t b0 = ropBit(alu, 0, 0), b1 = ropBit(alu, 1, 0);
        // Each pair encodes a function of the source as (src & first) ^ second, first for A and
        // then for B. GXxor gives A all ones and B equal to src, which reduces to dst ^ src.
        t[size_t(alu)] = {word(a0 ^ a1), word(a0), word(b0 ^ b1), word(b0)};
    }
    return t;
}

// Start masks cover pixels i to 7 and end masks cover 0 to i - 1. The partial flag changes entry 0
// alone, making it a full word instead of an empty one.
template <bool start, bool partial> constexpr std::array<uint32_t, 8> makeEdge()
{
    std::array<uint32_t, 8> t{};
    for (int i = 0; i < 8; i++) {
        // i stops at 7, so the shift reaches at most 28 and stays in range.
        uint32_t low = i ? (1u << (4 * i)) - 1 : 0; // pixels 0 .. i-1
        if (start)
            t[size_t(i)] = i ? ~low : (partial ? 0xFFFFFFFFu : 0);
        else
            t[size_t(i)] = i ? low : (partial ? 0xFFFFFFFFu : 0);
    }
    return t;
}

// Widens each bit k of the index to four bits at pixel k: 0x05 becomes 0x00000F0F.
constexpr std::array<uint32_t, 256> makeQuartetPixelMask()
{
    std::array<uint32_t, 256> t{};
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < 8; k++)
            if (b >> k & 1)
                t[size_t(b)] |= 0xFu << (4 * k);
    return t;
}

constexpr auto mergeRop = makeMergeRop();
constexpr auto startTab = makeEdge<true, false>(), endTab = makeEdge<false, false>();
constexpr auto startPartial = makeEdge<true, true>(), endPartial = makeEdge<false, true>();
constexpr auto quartetPixelMask = makeQuartetPixelMask();

static_assert(mergeRop[GXcopy].ca1 == 0 && mergeRop[GXcopy].cx1 == 0 &&
              mergeRop[GXcopy].ca2 == 0xFFFFFFFFu && mergeRop[GXcopy].cx2 == 0);
static_assert(startTab[3] == 0xFFFFF000u && endTab[3] == 0x00000FFFu && startTab[0] == 0 &&
              startPartial[0] == 0xFFFFFFFFu);

} // namespace

// The elements are listed one by one because a plain array cannot be initialised from a
// std::array.
const mergeRopRec mergeRopBits[16] = {mergeRop[0],  mergeRop[1],  mergeRop[2],  mergeRop[3],
                                      mergeRop[4],  mergeRop[5],  mergeRop[6],  mergeRop[7],
                                      mergeRop[8],  mergeRop[9],  mergeRop[10], mergeRop[11],
                                      mergeRop[12], mergeRop[13], mergeRop[14], mergeRop[15]};
const uint32_t cfb4starttab[8] = {startTab[0], startTab[1], startTab[2], startTab[3],
                                  startTab[4], startTab[5], startTab[6], startTab[7]};
const uint32_t cfb4endtab[8] = {endTab[0], endTab[1], endTab[2], endTab[3],
                                endTab[4], endTab[5], endTab[6], endTab[7]};
const uint32_t cfb4startpartial[8] = {startPartial[0], startPartial[1], startPartial[2],
                                      startPartial[3], startPartial[4], startPartial[5],
                                      startPartial[6], startPartial[7]};
const uint32_t cfb4endpartial[8] = {endPartial[0], endPartial[1], endPartial[2], endPartial[3],
                                    endPartial[4], endPartial[5], endPartial[6], endPartial[7]};
// Entry n has its low n bits set, for n from 0 to 8.
const uint32_t cfb4QuartetBitsTable[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
const uint32_t cfb4QuartetPixelMaskTable[256] = {
#define Q(b) quartetPixelMask[b]
#define Q8(b) Q(b), Q(b + 1), Q(b + 2), Q(b + 3), Q(b + 4), Q(b + 5), Q(b + 6), Q(b + 7)
#define Q64(b)                                                                                     \
    Q8(b), Q8(b + 8), Q8(b + 16), Q8(b + 24), Q8(b + 32), Q8(b + 40), Q8(b + 48), Q8(b + 56)
    Q64(0), Q64(64), Q64(128), Q64(192)
#undef Q64
#undef Q8
#undef Q
};

// Writes one mask per row, with bit 0 standing for column x, and reports whether the area is
// outside, inside or partly inside the boxes. clips needs room for h words; it is left untouched
// when w or h is not positive.
int cfb8ComputeClipMasks32(BoxPtr pBox, int numRects, int x, int y, int w, int h, uint32_t *clips)
{
    if (w <= 0 || h <= 0)
        return rgnOUT;
    // A row's mask is one word, so columns past the 32nd are ignored, also in the returned
    // verdict.
    w = std::min(w, 32);
    // Shifting a 32-bit value by 32 is undefined, so the full width is handled separately, here
    // and for hi below.
    uint32_t full = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
    bool any = false, all = true;
    for (int r = 0; r < h; r++) {
        uint32_t m = 0;
        int yy = y + r;
        for (int i = 0; i < numRects; i++) {
            const BoxRec &b = pBox[i];
            if (yy < b.y1 || yy >= b.y2)
                continue;
            int x1 = std::max(b.x1 - x, 0), x2 = std::min(b.x2 - x, w);
            if (x1 >= x2)
                continue;
            uint32_t hi = x2 == 32 ? 0xFFFFFFFFu : (1u << x2) - 1;
            // x1 is below x2 and so at most 31, which keeps this shift valid. A box covering
            // columns 2..5 gives 0x1F & ~0x3 = 0x1C; masks from several boxes on the row are
            // merged.
            m |= hi & ~((1u << x1) - 1);
        }
        clips[r] = m;
        any |= m != 0;
        all &= m == full;
    }
    return !any ? rgnOUT : all ? rgnIN : rgnPART;
}
