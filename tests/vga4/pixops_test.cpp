// The host's per-pixel pixmap operations against the protocol's rules
// written out directly, plus pattern padding and rotation, text and the mi
// plane copy.
#include <gtest/gtest.h>

#include <random>

#include "platform/display/mfb.h"
#include "platform/display/mi.h"
#include "tests/vga4/drawhost.h"

using namespace drawhost;

namespace
{

// C++ gives % the sign of its left operand, so the second addition lifts negative results back
// into 0..m-1: mod(-1, 3) is (-1 + 3) % 3 = 2. Pixels left of or above a pattern origin need this
// to land on the right tile or stipple cell.
int mod(int a, int m)
{
    return ((a % m) + m) % m;
}

// Each round fills the pixmap with noise, keeps a copy in before, draws one rectangle through the
// GC and recomputes all 480 pixels from the copy. The seed is fixed and printed on failure, so a
// failing round can be run again.
TEST(Vga4PixOps, FillStylesRopsAndPlaneMasksMatchTheRule)
{
    Screen scr;
    unsigned seed = 4242;
    std::mt19937 rng(seed);
    PixmapPtr dst = scr.s->CreatePixmap(scr.s, 40, 12, 4);
    PixmapPtr tile = scr.s->CreatePixmap(scr.s, 3, 2, 4);
    PixmapPtr stip = scr.s->CreatePixmap(scr.s, 5, 3, 1);
    ASSERT_TRUE(dst && tile && stip);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            cfbPutPixel(&tile->drawable, x, y, uint8_t(rng() & 0xF));
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            cfbPutPixel(&stip->drawable, x, y, uint8_t(rng() & 1));
    for (int iter = 0; iter < 400; iter++) {
        uint8_t before[12][40];
        // The assignment inside the call stores the same value in the snapshot and in the pixmap,
        // which keeps the two in step.
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 40; x++)
                cfbPutPixel(&dst->drawable, x, y, before[y][x] = uint8_t(rng() & 0xF));
        int alu = int(rng() % 16), fill = int(rng() % 4);
        // These are five bits wide, one more than the pixmap's depth, so the rounds also check
        // that a set bit 4 has no effect on what is drawn.
        unsigned long pm = rng() & 0x1F, fg = rng() & 0x1F, bg = rng() & 0x1F;
        // Origins run from -4 to 4, which covers patterns starting on either side of the pixmap's
        // corner.
        int ox = int(rng() % 9) - 4, oy = int(rng() % 9) - 4;
        GCPtr gc = gcFor(&dst->drawable,
                         GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle |
                             GCTile | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin,
                         {GCValue(alu), pm, fg, bg, GCValue(fill), reinterpret_cast<GCValue>(tile),
                          reinterpret_cast<GCValue>(stip), GCValue(ox), GCValue(oy)});
        ASSERT_TRUE(gc);
        // x runs from -5 to 34 and y from -3 to 8, so rectangles can hang over each edge of the
        // 40x12 pixmap. Width or height may also be 0, in which case nothing may change.
        xRectangle r = {int16_t(int(rng() % 40) - 5), int16_t(int(rng() % 12) - 3),
                        uint16_t(rng() % 30), uint16_t(rng() % 10)};
        gc->ops->PolyFillRect(&dst->drawable, gc, 1, &r);
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 40; x++) {
                // The expected value starts as the old pixel, so anything painted outside the
                // rectangle, or under a clear bit of a plain stipple, is caught.
                unsigned d = before[y][x], want = d;
                if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
                    bool paint = true;
                    unsigned long src = fg;
                    if (fill == FillTiled)
                        src = cfbGetPixel(&tile->drawable, mod(x - ox, 3), mod(y - oy, 2));
                    // The comparison relies on the two stippled styles having the highest fill
                    // style numbers. A clear stipple bit is skipped by FillStippled but takes the
                    // background under FillOpaqueStippled.
                    if (fill >= FillStippled) {
                        bool bit = cfbGetPixel(&stip->drawable, mod(x - ox, 5), mod(y - oy, 3));
                        paint = bit || fill == FillOpaqueStippled;
                        src = bit ? fg : bg;
                    }
                    // Planes clear in pm keep their old bits. With d = 0xA, a rop result of 0x5
                    // and pm = 0x3, the outcome is (0x5 & 0x3) | (0xA & ~0x3) = 0x9.
                    if (paint)
                        want = unsigned(((cfbRop(alu, src & 0xF, d) & pm) | (d & ~pm)) & 0xF);
                }
                ASSERT_EQ(cfbGetPixel(&dst->drawable, x, y), want)
                    << "seed " << seed << " iteration " << iter << " at " << x << "," << y
                    << " alu " << alu << " fill " << fill;
            }
        FreeGC(gc);
    }
    scr.s->DestroyPixmap(dst);
    scr.s->DestroyPixmap(tile);
    scr.s->DestroyPixmap(stip);
}

// Source and destination are the same pixmap here, so a copy that walks in the wrong direction
// would read pixels it has already overwritten.
TEST(Vga4PixOps, OverlappingCopiesReadTheSourceFirst)
{
    Screen scr;
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 32, 32, 4);
    GCPtr gc = gcFor(&p->drawable);
    // The shifts go right and down, left, and up, by one pixel and by eight. Each leaves part of
    // the 16x16 block overlapping its source.
    for (auto [dx, dy] : {std::pair{1, 1}, {-1, 0}, {0, -1}, {8, 0}, {0, -8}}) {
        // The pattern is written anew for each shift because the previous copy changed it.
        // Neighbours differ by 1 across and 3 down, so a slip of one pixel in either direction
        // shows up.
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                cfbPutPixel(&p->drawable, x, y, uint8_t((x + 3 * y) & 0xF));
        RegionPtr r =
            gc->ops->CopyArea(&p->drawable, &p->drawable, gc, 8, 8, 16, 16, 8 + dx, 8 + dy);
        EXPECT_EQ(r, nullptr); // wholly inside the pixmap: no exposures
        for (int j = 0; j < 16; j++)
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(cfbGetPixel(&p->drawable, 8 + dx + i, 8 + dy + j),
                          ((8 + i) + 3 * (8 + j)) & 0xF)
                    << "shift " << dx << "," << dy;
    }
    // A source partly outside the pixmap reports the part it could not give.
    RegionPtr r = gc->ops->CopyArea(&p->drawable, &p->drawable, gc, 28, 0, 8, 4, 0, 20);
    // Source columns 28..35 are requested from a 32 pixel wide pixmap, so only the first four
    // exist. The missing ones map to destination columns 4..7, hence extents 4 to 8, starting at
    // row 20.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->extents.x1, 4);
    EXPECT_EQ(r->extents.x2, 8);
    EXPECT_EQ(r->extents.y1, 20);
    scr.s->RegionDestroy(r);
    FreeGC(gc);
    scr.s->DestroyPixmap(p);
}

TEST(Vga4PixOps, ImagesRoundTripInEveryFormat)
{
    Screen scr;
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 20, 3, 4);
    // The two colours matter only to the XYBitmap step at the end; the other formats carry their
    // own pixel values.
    GCPtr gc = gcFor(&p->drawable, GCForeground | GCBackground, {0xC, 0x3});
    // ZPixmap with a left pad of 3: pixel i of the image is nibble i + 3.
    uint8_t z[3][12] = {}; // 23 pixels a row, padded to 32 bits
    // Each row holds the 3 pad pixels followed by the 20 visible ones. Even pixels go in the low
    // half of a byte and odd ones in the high half.
    for (int y = 0; y < 3; y++)
        for (int i = 0; i < 23; i++) {
            uint8_t v = uint8_t((i * 5 + y) & 0xF);
            z[y][i >> 1] |= uint8_t(i & 1 ? v << 4 : v);
        }
    gc->ops->PutImage(&p->drawable, gc, 4, 0, 0, 20, 3, 3, ZPixmap, reinterpret_cast<char *>(z));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(cfbGetPixel(&p->drawable, i, 1), ((i + 3) * 5 + 1) & 0xF);
    // GetImage Z with plane mask 0x3 clears planes 2-3; XYPixmap gives the
    // highest plane first, the leftmost pixel in bit 0.
    uint8_t back[3][12];
    // A returned row is 20 * 4 = 80 bits, rounded up to 96, which is why back has 12 bytes a row.
    scr.s->GetImage(&p->drawable, 0, 0, 20, 3, ZPixmap, 0x3, reinterpret_cast<char *>(back));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ((back[1][i >> 1] >> (4 * (i & 1))) & 0xF, ((i + 3) * 5 + 1) & 0x3);
    // The indices are plane, row and byte; 20 bits round up to 4 bytes. Plane 3 comes first, so
    // plane p is found at xy[3 - p].
    uint8_t xy[4][3][4];
    scr.s->GetImage(&p->drawable, 0, 0, 20, 3, XYPixmap, 0xF, reinterpret_cast<char *>(xy));
    for (int plane = 3; plane >= 0; plane--)
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(xy[3 - plane][2][i >> 3] >> (i & 7) & 1,
                      ((((i + 3) * 5 + 2) & 0xF) >> plane) & 1);
    // XYPixmap back in; then XYBitmap paints foreground on 1, background on 0.
    gc->ops->PutImage(&p->drawable, gc, 4, 0, 0, 20, 3, 0, XYPixmap, reinterpret_cast<char *>(xy));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(cfbGetPixel(&p->drawable, i, 2), ((i + 3) * 5 + 2) & 0xF);
    // 0x05 has bits 0 and 2 set. Drawn four wide at x = 1, it puts the foreground on pixels 1 and
    // 3 and the background on pixel 2.
    uint8_t bm[3][4] = {{0x05, 0, 0, 0}};
    gc->ops->PutImage(&p->drawable, gc, 1, 1, 0, 4, 1, 0, XYBitmap, reinterpret_cast<char *>(bm));
    EXPECT_EQ(cfbGetPixel(&p->drawable, 1, 0), 0xC);
    EXPECT_EQ(cfbGetPixel(&p->drawable, 2, 0), 0x3);
    EXPECT_EQ(cfbGetPixel(&p->drawable, 3, 0), 0xC);
    FreeGC(gc);
    scr.s->DestroyPixmap(p);
}

bool spansRead = false;
// Takes the place of the screen's GetSpans and only records that it was called, without writing to
// the caller's buffer.
void trapGetSpans(DrawablePtr, int, DDXPointPtr, int *, int, unsigned *)
{
    spansRead = true;
}

TEST(Vga4PixOps, PlaneCopiesAndMiCopyPlaneReadThroughGetImage)
{
    Screen scr;
    scr.s->GetSpans = trapGetSpans;
    PixmapPtr src = scr.s->CreatePixmap(scr.s, 16, 2, 4),
              dst = scr.s->CreatePixmap(scr.s, 16, 2, 4);
    // Source pixel i holds the value i, so every combination of planes occurs. The destination
    // starts at 9, which is neither colour of the GC, so a pixel left unpainted fails.
    for (int i = 0; i < 16; i++) {
        cfbPutPixel(&src->drawable, i, 0, uint8_t(i));
        cfbPutPixel(&dst->drawable, i, 0, 9);
    }
    GCPtr gc = gcFor(&dst->drawable, GCForeground | GCBackground, {4, 2});
    // Plane 0x2 is set in pixels 2, 3, 6, 7 and so on; those must become 4 and the rest 2.
    RegionPtr r = miCopyPlane(&src->drawable, &dst->drawable, gc, 0, 0, 16, 1, 0, 0, 0x2);
    EXPECT_EQ(r, nullptr);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(cfbGetPixel(&dst->drawable, i, 0), i & 2 ? 4 : 2) << i;
    // Had the plane been read through the screen's GetSpans, the trap would have set this flag.
    EXPECT_FALSE(spansRead);
    EXPECT_EQ(gc->fillStyle, FillSolid); // the GC is as it was
    // The host's own CopyPlane gives the same.
    for (int i = 0; i < 16; i++)
        cfbPutPixel(&dst->drawable, i, 1, 9);
    gc->ops->CopyPlane(&src->drawable, &dst->drawable, gc, 0, 0, 16, 1, 0, 1, 0x8);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(cfbGetPixel(&dst->drawable, i, 1), i & 8 ? 4 : 2) << i;
    FreeGC(gc);
    scr.s->DestroyPixmap(src);
    scr.s->DestroyPixmap(dst);
}

TEST(Vga4PixOps, PatternsPadAndRotate)
{
    Screen scr;
    PixmapPtr t = scr.s->CreatePixmap(scr.s, 2, 1, 4);
    cfbPutPixel(&t->drawable, 0, 0, 5);
    cfbPutPixel(&t->drawable, 1, 0, 7);
    // Two pixels of 4 bits fill 8 of the 32 bits in a word, so padding repeats them four times and
    // the width becomes 8. Pixel 6 then repeats pixel 0 and pixel 7 repeats pixel 1.
    cfb4PadPixmap(t);
    EXPECT_EQ(t->drawable.width, 8);
    EXPECT_EQ(cfbGetPixel(&t->drawable, 6, 0), 5);
    EXPECT_EQ(cfbGetPixel(&t->drawable, 7, 0), 7);
    PixmapPtr s = scr.s->CreatePixmap(scr.s, 8, 3, 1);
    cfbPutPixel(&s->drawable, 0, 0, 1);
    PixmapPtr rot = nullptr;
    // Rotating by 3 right and 1 down moves the single set bit from (0, 0) to (3, 1). After padding
    // from 8 to 32 it appears at x = 3, 11, 19 and 27.
    ASSERT_TRUE(mfbCopyRotatePixmap(s, &rot, 3, 1));
    EXPECT_EQ(rot->drawable.width, 32); // padded to 32 by repetition
    for (int x = 0; x < 32; x++)
        for (int y = 0; y < 3; y++)
            ASSERT_EQ(cfbGetPixel(&rot->drawable, x, y), (x - 3) % 8 == 0 && y == 1)
                << x << "," << y;
    PixmapPtr same = rot;
    ASSERT_TRUE(mfbCopyRotatePixmap(s, &rot, 0, 0));
    EXPECT_EQ(rot, same); // reused when it fits
    // 24 does not divide 32, so this width cannot be padded by whole repeats. The call must return
    // null and also clear rot, which is why rot is not in the cleanup list below.
    PixmapPtr odd = scr.s->CreatePixmap(scr.s, 24, 1, 1);
    EXPECT_EQ(mfbCopyRotatePixmap(odd, &rot, 0, 0), nullptr);
    EXPECT_EQ(rot, nullptr);
    for (PixmapPtr p : {t, s, odd})
        scr.s->DestroyPixmap(p);
}

// Source pixels equal their column and destination pixels equal 15 - y, so a wrong source point or
// a wrong row changes the result.
TEST(Vga4PixOps, DoBitbltAppliesRopAndPlaneMaskPerBox)
{
    Screen scr;
    PixmapPtr src = scr.s->CreatePixmap(scr.s, 16, 4, 4),
              dst = scr.s->CreatePixmap(scr.s, 16, 4, 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) {
            cfbPutPixel(&src->drawable, x, y, uint8_t(x));
            cfbPutPixel(&dst->drawable, x, y, uint8_t(15 - y));
        }
    RegionRec rgn;
    // The two boxes cover the same rows, 1 and 2, so they stay separate and are ordered left to
    // right.
    pixman_region_init_rect(&rgn, 2, 1, 4, 2);
    pixman_region_union_rect(&rgn, &rgn, 10, 1, 3, 2);
    DDXPointRec pts[] = {{0, 0}, {8, 2}}; // one source point per box, in region order
    cfb4DoBitblt(&src->drawable, &dst->drawable, GXxor, &rgn, pts, 0x5, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) {
            // For xor, applying the plane mask to the source equals applying it to the result. At
            // (11, 1) the source column is 9, 9 & 0x5 is 1, and 14 ^ 1 gives 15.
            unsigned d = 15 - y, want = d;
            if (y >= 1 && y < 3 && x >= 2 && x < 6)
                want = d ^ (unsigned(x - 2) & 0x5);
            if (y >= 1 && y < 3 && x >= 10 && x < 13)
                want = d ^ (unsigned(8 + x - 10) & 0x5);
            ASSERT_EQ(cfbGetPixel(&dst->drawable, x, y), want) << x << "," << y;
        }
    pixman_region_fini(&rgn);
    scr.s->DestroyPixmap(src);
    scr.s->DestroyPixmap(dst);
}

bool validated;
// Only notes that the screen asked for a source to be made valid; the test clears the flag just
// before the copy.
void noteSource(DrawablePtr, int, int, int, int)
{
    validated = true;
}

TEST(Vga4PixOps, BitmapsDrawThroughTheirOwnGCs)
{
    Screen scr;
    EXPECT_EQ(scr.s->SourceValidate, nullptr); // no layer asked for it
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, 40, 3, 1),
              other = scr.s->CreatePixmap(scr.s, 40, 3, 1);
    GCPtr gc = gcFor(&bm->drawable, GCFunction | GCForeground, {GXcopy, 1}); // values in bit order
    ASSERT_TRUE(gc);
    EXPECT_EQ(gc->ops, &mfbOps);
    EXPECT_EQ(gc->depth, 1);
    // This covers pixels 3..35 of row 1, so the run crosses from the first 32-bit word into the
    // second.
    xRectangle r = {3, 1, 33, 1};
    gc->ops->PolyFillRect(&bm->drawable, gc, 1, &r);
    // Spans and images of a bitmap: one bit a pixel, the leftmost in bit 0.
    DDXPointRec pt = {0, 1};
    int w = 40;
    // Both words start as all ones, so the zeros expected around the run must really have been
    // written.
    uint32_t spans[2] = {~0u, ~0u};
    mfbGetSpans(&bm->drawable, 40, &pt, &w, 1, spans);
    EXPECT_EQ(spans[0], 0xFFFFFFF8u);
    EXPECT_EQ(spans[1], 0xFu);
    uint8_t img[3][8];
    mfbGetImage(&bm->drawable, 0, 0, 40, 3, ZPixmap, 1, reinterpret_cast<char *>(img));
    EXPECT_EQ(img[1][0], 0xF8);
    EXPECT_EQ(img[1][4], 0x0F);
    EXPECT_EQ(img[0][1], 0);
    mfbGetImage(&bm->drawable, 0, 0, 40, 3, XYPixmap, 0, reinterpret_cast<char *>(img));
    EXPECT_EQ(img[1][0], 0); // plane 0 not asked for
    // A copy from another drawable asks the screen to make the source valid.
    scr.s->SourceValidate = noteSource;
    validated = false;
    RegionPtr e = gc->ops->CopyArea(&bm->drawable, &other->drawable, gc, 0, 0, 40, 3, 0, 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(validated);
    EXPECT_EQ(cfbGetPixel(&other->drawable, 3, 1), 1);
    FreeGC(gc);
    scr.s->DestroyPixmap(bm);
    scr.s->DestroyPixmap(other);
}

// The counter is global and shared with whatever else runs in the process, so its value is saved
// and put back. Past the maximum it restarts at 1, not 0.
TEST(Vga4PixOps, SerialNumbersStartAgainPast28Bits)
{
    unsigned long saved = globalSerialNumber;
    globalSerialNumber = MAX_SERIAL_NUM - 1;
    EXPECT_EQ(NEXT_SERIAL_NUMBER(), MAX_SERIAL_NUM);
    EXPECT_EQ(NEXT_SERIAL_NUMBER(), 1u);
    globalSerialNumber = saved;
}

TEST(Vga4PixOps, FontsAndTextExtents)
{
    Screen scr;
    FontPtr te = MakeTerminalFont8x8(), prop = MakeProportionalFont();
    ASSERT_TRUE(te && prop);
    EXPECT_TRUE(TERMINALFONT(te));
    EXPECT_FALSE(TERMINALFONT(prop));
    EXPECT_LE(FONTMAXBOUNDS(prop).rightSideBearing - FONTMINBOUNDS(prop).leftSideBearing, 32);
    EXPECT_LT(FONTMINBOUNDS(prop).leftSideBearing, 0);
    CharInfoPtr g[3];
    unsigned long n;
    const unsigned char s[] = {'W', 0x01, 'A'}; // 0x01 is not in the font
    prop->GetGlyphs(prop, 3, s, Linear8Bit, &n, g);
    ASSERT_EQ(n, 3u); // the default character stands in
    // The W is as wide as the widest ink span the font's bounds allow above.
    EXPECT_EQ(g[0]->metrics.rightSideBearing - g[0]->metrics.leftSideBearing, 32);
    ExtentInfoRec info;
    QueryGlyphExtents(prop, g, 2, &info);
    EXPECT_EQ(info.overallWidth, g[0]->metrics.characterWidth + g[1]->metrics.characterWidth);
    EXPECT_EQ(info.overallLeft, -2);
    // Text through the GC: the glyph's ink lands at origin + bearing.
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 40, 12, 4);
    GCPtr gc = gcFor(&p->drawable, GCForeground | GCFont, {3, reinterpret_cast<GCValue>(te)});
    char text[] = "A";
    // The call returns the pen position after the text: 4 plus an advance of 8.
    int end = gc->ops->PolyText8(&p->drawable, gc, 4, 7, 1, text);
    EXPECT_EQ(end, 12);
    CharInfoPtr a;
    te->GetGlyphs(te, 1, reinterpret_cast<const unsigned char *>("A"), Linear8Bit, &n, &a);
    // With the baseline at y = 7 the glyph's top row lands at y = 1. Bit 0 of each row byte is the
    // leftmost pixel.
    for (int r = 0; r < 8; r++)
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(cfbGetPixel(&p->drawable, 4 + i, 1 + r), (a->bits[r] >> i & 1) ? 3 : 0)
                << i << "," << r;
    // Image text also paints the glyph's box, so a pixel without ink reads as the background
    // rather than the 0 that was there.
    gc->ops->ImageText8(&p->drawable, gc, 20, 7, 1, text);
    EXPECT_EQ(cfbGetPixel(&p->drawable, 20 + 7, 1 + 7),
              (a->bits[7] >> 7 & 1) ? 3 : 1); // background 1
    FreeGC(gc);
    scr.s->DestroyPixmap(p);
    CloseFont(te);
    CloseFont(prop);
}

} // namespace
