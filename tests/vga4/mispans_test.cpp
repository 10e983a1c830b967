// Span clipping, dash stepping and line clipping against brute force.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "platform/display/mi.h"

namespace
{

// A random banded region of up to n rectangles inside 0..63 x 0..47.
void randomRegion(std::mt19937 &rng, RegionRec *r, int n)
{
    // The region is initialised here and never finished, so the caller owes a pixman_region_fini.
    pixman_region_init(r);
    for (int i = 0; i < n; i++) {
        int x = int(rng() % 60), y = int(rng() % 44);
        // The region is both source and destination, so it grows with each pass and pixman keeps
        // it banded. Origins lie in 0..59 by 0..43 and sizes in 1..20 by 1..10, so a box may end
        // as far out as x 79, y 53, both exclusive.
        pixman_region_union_rect(r, r, x, y, 1 + rng() % 20, 1 + rng() % 10);
    }
}

TEST(Vga4MiSpans, ClipSpansEqualsPixelMembership)
{
    unsigned seed = 1905;
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 300; iter++) {
        // A fresh region is built for each iteration, from 1 to 12 rectangles in turn, and
        // finished at the foot of the loop.
        RegionRec r;
        randomRegion(rng, &r, 1 + iter % 12);
        int n = 1 + int(rng() % 8);
        std::vector<DDXPointRec> pts(n);
        std::vector<int> widths(n);
        for (int i = 0; i < n; i++) {
            // Starts run from -8 to 71 and rows from -4 to 51, so spans begin left of, above,
            // inside and beyond the region.
            pts[i] = {int16_t(int(rng() % 80) - 8), int16_t(int(rng() % 56) - 4)};
            // Width 0 is among the inputs; such a span must vanish, as the check that each output
            // width is positive demands.
            widths[i] = int(rng() % 40);
        }
        int band = miFindMaxBand(&r);
        // Brute force of the widest band: boxes sharing y1.
        int nb, best = 0;
        pixman_box16_t *b = pixman_region_rectangles(&r, &nb);
        for (int i = 0; i < nb; i++) {
            // In a banded region the boxes of one band share y1 and no other band has it, so
            // counting equal y1 values gives the size of the band.
            int c = 0;
            for (int j = 0; j < nb; j++)
                c += b[j].y1 == b[i].y1;
            best = std::max(best, c);
        }
        ASSERT_EQ(band, best) << "seed " << seed << " iteration " << iter;
        // A span covers one row and so meets at most one band, which cuts it into at most band
        // pieces. That bounds the output at n * band entries.
        std::vector<DDXPointRec> outPts(size_t(n) * band + 1);
        std::vector<int> outW(size_t(n) * band + 1);
        int m = miClipSpans(&r, pts.data(), widths.data(), n, outPts.data(), outW.data(), FALSE);
        // Multisets keep duplicates: two input spans over the same pixel must yield it twice, and
        // a piece emitted once too often shows up as a difference. The order of the output is not
        // compared.
        std::multiset<std::pair<int, int>> got, want;
        for (int i = 0; i < m; i++) {
            ASSERT_GT(outW[i], 0);
            for (int x = outPts[i].x; x < outPts[i].x + outW[i]; x++)
                got.insert({x, outPts[i].y});
        }
        for (int i = 0; i < n; i++)
            for (int x = pts[i].x; x < pts[i].x + widths[i]; x++)
                if (pixman_region_contains_point(&r, x, pts[i].y, nullptr))
                    want.insert({x, pts[i].y});
        ASSERT_EQ(got, want) << "seed " << seed << " iteration " << iter;
        pixman_region_fini(&r);
    }
}

TEST(Vga4MiSpans, FindMaxBandOfEmptyAndOneBox)
{
    RegionRec r;
    pixman_region_init(&r);
    EXPECT_EQ(miFindMaxBand(&r), 0); // an empty region has no band
    pixman_box16_t one = {0, 0, 4, 4};
    // Replaces the contents with this single box, so the same region serves both checks and needs
    // one fini.
    pixman_region_reset(&r, &one);
    EXPECT_EQ(miFindMaxBand(&r), 1);
    pixman_region_fini(&r);
}

// Pixel-by-pixel model of a dash position.
void stepBrute(int dist, int *index, const unsigned char *dash, int n, int *offset)
{
    // The offset counts the pixels already used of the current dash and stays below its length.
    // With {3, 1} at index 0, offset 2, one step reaches 3 and gives index 1, offset 0; the next
    // uses up the 1 and returns to index 0.
    for (int i = 0; i < dist; i++)
        if (++*offset == dash[*index]) {
            *offset = 0;
            *index = (*index + 1) % n;
        }
}

TEST(Vga4MiSpans, StepDashEqualsPixelSteps)
{
    // The lists cover even and uneven lengths and 255, the largest a byte holds. The longest
    // pattern, {255, 1}, is 256 pixels, so distances near 700 wrap even that one more than twice.
    const std::vector<std::vector<unsigned char>> lists = {
        {4, 4}, {1, 1}, {3, 1, 2, 5}, {255, 1}, {7, 7, 7, 7, 1, 2}};
    for (const auto &l : lists)
        for (int start = 0; start < 12; start++)
            for (int dist = 0; dist < 700; dist += 1 + dist / 50) {
                // The brute-force model first walks to a start inside the pattern; both steppers
                // then set out from the same index and offset. The loop tries each distance up to
                // 50, after which the stride widens to save time.
                int i1 = 0, o1 = 0, i2 = 0, o2 = 0;
                stepBrute(start, &i1, l.data(), int(l.size()), &o1);
                i2 = i1;
                o2 = o1;
                miStepDash(dist, &i1, l.data(), int(l.size()), &o1);
                stepBrute(dist, &i2, l.data(), int(l.size()), &o2);
                ASSERT_EQ(i1, i2) << "list size " << l.size() << " start " << start << " dist "
                                  << dist;
                ASSERT_EQ(o1, o2) << "list size " << l.size() << " start " << start << " dist "
                                  << dist;
            }
    // A dash used up exactly moves on to the next one.
    const unsigned char d44[] = {4, 4};
    int index = 0, offset = 0;
    miStepDash(4, &index, d44, 2, &offset);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(offset, 0);
}

// The unbiased stepper as a line renderer runs it: e = e1 - major, pre-
// decremented by e1; a minor step when e >= 0 after adding e1.
std::vector<DDXPointRec> stepper(int x, int y, int e, int e1, int e2, int len, int sdx, int sdy,
                                 int axis)
{
    std::vector<DDXPointRec> out;
    // Cancels the first addition in the loop, so that the first test sees e exactly as it was
    // passed in.
    e -= e1;
    for (int i = 0; i < len; i++) {
        out.push_back({int16_t(x), int16_t(y)});
        e += e1;
        // A tie, e == 0, takes the minor step. For (0,0) to (4,2), e1 is 4, e2 is -4 and e is 0,
        // which gives (0,0), (1,1), (2,1), (3,2), (4,2).
        if (e >= 0) {
            if (axis == 0)
                y += sdy;
            else
                x += sdx;
            // The pass has already added e1, so adding e2 - e1 makes its total change e2.
            e += e2 - e1;
        }
        if (axis == 0)
            x += sdx;
        else
            y += sdy;
    }
    return out;
}

TEST(Vga4MiSpans, ClipLineEndsLieOnTheStepperAndContinueIt)
{
    unsigned seed = 77;
    std::mt19937 rng(seed);
    int visible = 0;
    for (int iter = 0; iter < 20000; iter++) {
        int x1 = int(rng() % 60) - 10, y1 = int(rng() % 60) - 10;
        int x2 = int(rng() % 60) - 10, y2 = int(rng() % 60) - 10;
        // A line of one point has no major axis to step along and is left out.
        if (x1 == x2 && y1 == y2)
            continue;
        BoxRec box = {int16_t(rng() % 30), int16_t(rng() % 30), 0, 0};
        box.x2 = int16_t(box.x1 + 1 + rng() % 25);
        box.y2 = int16_t(box.y1 + 1 + rng() % 25);
        int adx = std::abs(x2 - x1), ady = std::abs(y2 - y1);
        int sdx = x2 < x1 ? -1 : 1, sdy = y2 < y1 ? -1 : 1;
        // An exact diagonal counts as y-major, because the comparison is strict. The clipper and
        // the stepper are given the same axis.
        int axis = adx > ady ? 0 : 1;
        int major = axis == 0 ? adx : ady, minor = axis == 0 ? ady : adx;
        int e1 = 2 * minor, e2 = e1 - 2 * major, e = e1 - major;
        // Every pixel of the line, its end included.
        auto all = stepper(x1, y1, e, e1, e2, major + 1, sdx, sdy, axis);
        // The line is monotone in both directions and the box is convex, so the pixels inside form
        // one unbroken run. Its front and back are therefore the ends the clipper has to find.
        std::vector<DDXPointRec> inside;
        for (auto &p : all)
            if (p.x >= box.x1 && p.x < box.x2 && p.y >= box.y1 && p.y < box.y2)
                inside.push_back(p);
        // The same box with its far edges inclusive: x2 = 20 becomes 19. The clipper takes both
        // forms.
        BoxRec inc = {box.x1, box.y1, int16_t(box.x2 - 1), int16_t(box.y2 - 1)};
        DDXPointRec start = {int16_t(x1), int16_t(y1)}, p1 = start, p2 = {int16_t(x2), int16_t(y2)};
        int c1, c2;
        int vis = mfbClipLine(&box, inc, &start, &p1, &p2, adx, ady, sdx, sdy, axis, &c1, &c2);
        std::string where = "seed " + std::to_string(seed) + " iteration " + std::to_string(iter);
        ASSERT_EQ(vis, inside.empty() ? 0 : 1) << where;
        if (!vis)
            continue;
        visible++;
        ASSERT_EQ(p1.x, inside.front().x) << where;
        ASSERT_EQ(p1.y, inside.front().y) << where;
        ASSERT_EQ(p2.x, inside.back().x) << where;
        ASSERT_EQ(p2.y, inside.back().y) << where;
        // The clip flags must be set exactly when an end was moved, not merely when the line meets
        // an edge of the box.
        ASSERT_EQ(c1, inside.front().x != x1 || inside.front().y != y1) << where;
        ASSERT_EQ(c2, inside.back().x != x2 || inside.back().y != y2) << where;
        // The error term unwound to the clipped start continues the pattern.
        int cdx = std::abs(p1.x - x1), cdy = std::abs(p1.y - y1);
        // Each minor step so far cost e2 and each remaining major step e1. For (0,0) to (4,2)
        // clipped to start at (2,1), that is 0 + 1 * -4 + 1 * 4 = 0, the value the full walk has
        // at that pixel.
        int err = axis == 0 ? e + cdy * e2 + (cdx - cdy) * e1 : e + cdx * e2 + (cdy - cdx) * e1;
        int len = (axis == 0 ? std::abs(p2.x - p1.x) : std::abs(p2.y - p1.y)) + 1;
        auto piece = stepper(p1.x, p1.y, err, e1, e2, len, sdx, sdy, axis);
        ASSERT_EQ(piece.size(), inside.size()) << where;
        for (size_t i = 0; i < piece.size(); i++) {
            ASSERT_EQ(piece[i].x, inside[i].x) << where << " pixel " << i;
            ASSERT_EQ(piece[i].y, inside[i].y) << where << " pixel " << i;
        }
    }
    // Guards against a run that passes because hardly any line met its box.
    EXPECT_GT(visible, 3000);
}

TEST(Vga4MiSpans, ScratchBuffersFallBackToXallocAndRefuseOverflow)
{
    XallocFailAt(0);
    {
        // Eight elements just fit the built-in array, so nothing is allocated; nine, in the next
        // block, cost one allocation.
        miScratch<int, 8> small{8};
        EXPECT_EQ(small.ptr, small.local);
        EXPECT_EQ(XallocAttempts(), 0u);
    }
    {
        miScratch<int, 8> big{9};
        EXPECT_NE(big.ptr, nullptr);
        EXPECT_NE(big.ptr, big.local);
        EXPECT_EQ(XallocAttempts(), 1u);
    }
    // Makes the first allocation from here on fail. The later call with 0 lifts that and, as the
    // last check relies on, restarts the count of attempts.
    XallocFailAt(1);
    {
        miScratch<int, 8> failed{100};
        EXPECT_EQ(failed.ptr, nullptr); // cannot be had: the caller draws nothing
    }
    XallocFailAt(0);
    {
        // Counts whose byte size overflows, or passes 32 bits, never reach Xalloc.
        miScratch<int, 8> huge{1ull << 62};
        // Four-byte points: (2^31 + 1) * 4 is just over 2^33 and would shrink to 4 if cut to 32
        // bits. The 2^62 ints above come to 2^64 bytes, which wraps to 0 in 64 bits.
        miScratch<DDXPointRec, 8> wide{(1ull << 31) + 1};
        EXPECT_EQ(huge.ptr, nullptr);
        EXPECT_EQ(wide.ptr, nullptr);
        EXPECT_EQ(XallocAttempts(), 0u);
    }
}

TEST(Vga4MiSpans, ClipMasksMarkOutInAndPart)
{
    // Two boxes on rows 0 to 4 with a gap at x 20 to 24, so one row of a wide rectangle can be in,
    // out and in again.
    BoxRec boxes[] = {{10, 0, 20, 5}, {25, 0, 40, 5}};
    uint32_t m[5];
    EXPECT_EQ(cfb8ComputeClipMasks32(boxes, 2, 0, 0, 8, 5, m), rgnOUT);
    // The lowest mask bit is the leftmost pixel: bit k stands for x + k, and each row has its own
    // word.
    EXPECT_EQ(cfb8ComputeClipMasks32(boxes, 2, 11, 1, 8, 4, m), rgnIN);
    EXPECT_EQ(m[0], 0xFFu);
    EXPECT_EQ(cfb8ComputeClipMasks32(boxes, 2, 15, 0, 16, 5, m), rgnPART);
    EXPECT_EQ(m[0], 0x1Fu | (0xFFFFu & ~0x3FFu)); // x 15-19 and 25-30
    EXPECT_EQ(cfb8ComputeClipMasks32(boxes, 2, 15, 4, 16, 2, m), rgnPART);
    EXPECT_EQ(m[1], 0u); // row 5 is below both boxes
}

TEST(Vga4MiSpans, SharedTablesFollowTheirDefinitions)
{
    // For a fixed source bit, a raster function of d is 0, 1, d or not d, and each has the form (d
    // & a) ^ x. The all-zero and all-one words cover the four bit pairs; the mixed words show that
    // bits do not disturb each other.
    for (int alu = 0; alu < 16; alu++)
        for (uint32_t s : {0u, 0xFFFFFFFFu, 0x5A5A1234u})
            for (uint32_t d : {0u, 0xFFFFFFFFu, 0x0F0F8765u}) {
                const mergeRopRec &r = mergeRopBits[alu];
                uint32_t got = (d & ((s & r.ca1) ^ r.cx1)) ^ ((s & r.ca2) ^ r.cx2);
                ASSERT_EQ(got, uint32_t(cfbRop(alu, s, d))) << "alu " << alu;
            }
    for (int i = 0; i < 8; i++) {
        // Pixel k sits in nibble k, counted from the low end. For i = 3 the pixels from i on are
        // 0xFFFFF000 and those before it 0xFFF.
        uint32_t pixelsFrom = 0, pixelsBefore = 0;
        for (int k = 0; k < 8; k++)
            (k >= i ? pixelsFrom : pixelsBefore) |= 0xFu << (4 * k);
        EXPECT_EQ(cfb4startpartial[i], pixelsFrom);
        EXPECT_EQ(cfb4starttab[i], i ? pixelsFrom : 0u);
        EXPECT_EQ(cfb4endtab[i], i ? pixelsBefore : 0u);
        EXPECT_EQ(cfb4endpartial[i], i ? pixelsBefore : 0xFFFFFFFFu);
    }
    // Entry n has its low n bits set; the other table widens each bit of its index to a nibble, so
    // 0x81 gives nibbles 0 and 7.
    EXPECT_EQ(cfb4QuartetBitsTable[5], 0x1Fu);
    EXPECT_EQ(cfb4QuartetPixelMaskTable[0x81], 0xF000000Fu);
}

} // namespace
