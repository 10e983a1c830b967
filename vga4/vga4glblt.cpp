// Glyphs through the set/reset write: each glyph row is turned into screen
// bit order once and written as a shifted 32-bit value, one latch-loading
// read before each byte written.
#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"

namespace
{

// Glyph-bit order (pixel i in bit i) to screen order (leftmost pixel in the
// most significant bit).
uint32_t reversed(uint32_t v)
{
    // The lowest byte ends up on top with its bits flipped, so pixels 0 and 1 (value 3) become
    // 0xC0000000.
    return uint32_t(vga4_bitflip[v & 0xFF]) << 24 | uint32_t(vga4_bitflip[v >> 8 & 0xFF]) << 16 |
           uint32_t(vga4_bitflip[v >> 16 & 0xFF]) << 8 | vga4_bitflip[v >> 24];
}

// Writes the screen-order row v from pixel x of the row at p. Bytes without
// a bit to draw are not touched: a glyph clipped at the left edge of the
// screen starts before the frame buffer, and only its visible bits are set.
void writeRow(fbp p, int x, uint32_t v)
{
    int s = x & 7;
    // The first byte takes the top 8 - s bits of the row, placed from pixel s on. With s = 3 that
    // is v >> 27, five pixels, and the shift below by 5 brings the next pixel to the top.
    uint8_t b = uint8_t(v >> (24 + s));
    v <<= 8 - s;
    for (;;) {
        if (b) {
            (void)fb_rd(p);
            // The read just before loads the latches, from which the pixels without a bit in b
            // keep their old colour.
            fb_wr(p, b);
        }
        // Stops as soon as no set bits are left, so an empty tail costs no access; a shifted
        // 32-pixel row reaches five bytes at most.
        if (!v)
            break;
        ++p;
        b = uint8_t(v >> 24);
        v <<= 8;
    }
}

void begin(GCPtr pGC)
{
    // Callers must pair this with vga4_setreset_end once their rows are written.
    vga4_setreset_begin(unsigned(pGC->fgPixel), unsigned(pGC->planemask & 0xF));
}

// Decides the path of a run: out draws nothing, part goes through per-glyph masks, in is written
// without further clip tests.
enum class Clip { out, part, in };

// The run's bounding box (screen coordinates, origin at x, y) against the
// composite clip.
Clip clipOf(GCPtr pGC, int x, int y, unsigned n, CharInfoPtr *ppci)
{
    FontPtr f = pGC->font;
    // Every glyph's ink counts: a glyph after a narrow one may reach left of
    // the first one's, or right of the last one's.
    int x1 = 0, x2 = 0;
    int at = 0;
    for (unsigned i = 0; i < n; at += ppci[i]->metrics.characterWidth, i++) {
        // A second glyph with left bearing -6 after an advance of 4 reaches to -2, left of the
        // run's origin.
        x1 = std::min(x1, at + ppci[i]->metrics.leftSideBearing);
        x2 = std::max(x2, at + ppci[i]->metrics.rightSideBearing);
    }
    BoxRec box;
    // Box coordinates are 16 bits wide, so the sums are limited first; a wrapped value could place
    // a run on the wrong side of the clip.
    box.x1 = int16_t(std::max(x + x1, -32768));
    box.x2 = int16_t(std::min(x + x2, 32767));
    box.y1 = int16_t(std::max(y - FONTMAXBOUNDS(f).ascent, -32768));
    box.y2 = int16_t(std::min(y + FONTMAXBOUNDS(f).descent, 32767));
    RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
    const BoxRec &e = clip->extents;
    // Boxes exclude their right and bottom edges, so merely touching the extents counts as
    // outside.
    if (REGION_NIL(clip) || box.x1 >= e.x2 || box.x2 <= e.x1 || box.y1 >= e.y2 || box.y2 <= e.y1)
        return Clip::out;
    // With a single rectangle the extents are the region, and the comparison settles the matter
    // without calling RectIn.
    if (REGION_NUM_RECTS(clip) == 1)
        return box.x1 >= e.x1 && box.x2 <= e.x2 && box.y1 >= e.y1 && box.y2 <= e.y2 ? Clip::in
                                                                                    : Clip::part;
    switch (pGC->pScreen->RectIn(clip, &box)) {
    case rgnOUT:
        return Clip::out;
    case rgnIN:
        return Clip::in;
    default:
        return Clip::part;
    }
}

// Draws a run that is partly hidden. Each glyph is tested against the clip boxes and drawn whole,
// through row masks, or not at all.
void polyGlyphBltClipped(GCPtr pGC, int x, int y, unsigned n, CharInfoPtr *ppci)
{
    FontPtr f = pGC->font;
    int maxAscent = FONTMAXBOUNDS(f).ascent, maxDescent = FONTMAXBOUNDS(f).descent;
    RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
    BoxPtr b = REGION_RECTS(clip), end = b + REGION_NUM_RECTS(clip);
    while (b < end && b->y2 <= y - maxAscent)
        b++;
    if (b == end || b->y1 >= y + maxDescent)
        return;
    int top = b->y1;
    // Drops boxes of the first band that end left of any possible ink. It stops at the next band,
    // whose boxes may start further left again.
    while (b < end && b->y1 == top && b->x2 <= x + FONTMINBOUNDS(f).leftSideBearing)
        b++;
    if (b == end)
        return;
    int rows = maxAscent + maxDescent;
    if (rows <= 0)
        return;
    // One mask word per row of the tallest possible glyph. If the space cannot be had, nothing is
    // drawn.
    miScratch<uint32_t, 128> masks(static_cast<unsigned long long>(rows));
    if (!masks.ptr)
        return;
    bool begun = false;
    fbp base = vga4_info.fbBase;
    // The advance sits in the loop header so that skipped glyphs still move the position for the
    // next one.
    for (unsigned i = 0; i < n; x += ppci[i]->metrics.characterWidth, i++) {
        const CharInfoRec *ci = ppci[i];
        const xCharInfo &m = ci->metrics;
        int h = m.ascent + m.descent;
        if (h <= 0 || !ci->bits)
            continue;
        int xg = x + m.leftSideBearing, yg = y - m.ascent;
        int w = m.rightSideBearing - m.leftSideBearing;
        const uint32_t *src = ci->bits;
        switch (cfb8ComputeClipMasks32(b, int(end - b), xg, yg, w, std::min(h, rows), masks.ptr)) {
        case 0:
            continue;
        case 2:
            // Glyph rows and masks are both in glyph-bit order here, so the AND must come before
            // the reversal below.
            for (int r = 0; r < std::min(h, rows); r++)
                masks.ptr[r] &= ci->bits[r];
            src = masks.ptr;
            h = std::min(h, rows);
            break;
        default:
            break;
        }
        // Begun at the first visible glyph, so a run that is hidden after all leaves the registers
        // untouched.
        if (!begun)
            begin(pGC), begun = true;
        for (int r = 0; r < h; r++)
            if (src[r])
                writeRow(vga4_addr(base, xg, yg + r), xg, reversed(src[r]));
    }
    if (begun)
        vga4_setreset_end();
}

} // namespace

// Paints the background rectangle first and then the glyphs over it, both through the GC's own
// operations.
void vga4ImageGlyphBlt(DrawablePtr pDrawable, GCPtr pGC, int x, int y, unsigned nglyph,
                       CharInfoPtr *ppci, void *pglyphBase)
{
    if (nglyph == 0 || static_cast<int>(nglyph) < 0)
        return;
    ExtentInfoRec info;
    QueryGlyphExtents(pGC->font, ppci, nglyph, &info);
    xRectangle r;
    int w = info.overallWidth;
    // A negative total advance means the text runs leftwards: x = 100 and w = -24 give a rectangle
    // from 76 with width 24.
    r.x = int16_t(w < 0 ? x + w : x);
    r.width = uint16_t(w < 0 ? -w : w);
    r.y = int16_t(y - FONTASCENT(pGC->font));
    r.height = uint16_t(FONTASCENT(pGC->font) + FONTDESCENT(pGC->font));
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    unsigned long fg = pGC->fgPixel;
    // The fill draws in the foreground colour, so the background is lent to it for this call. xor_
    // is derived from the same pixel and has to change with it; both are restored before the
    // glyphs are drawn.
    pGC->fgPixel = pGC->bgPixel;
    priv->xor_ = vga4pfilldata[pGC->bgPixel & 0xF];
    if (r.width && r.height)
        pGC->ops->PolyFillRect(pDrawable, pGC, 1, &r);
    pGC->fgPixel = fg;
    priv->xor_ = vga4pfilldata[fg & 0xF];
    pGC->ops->PolyGlyphBlt(pDrawable, pGC, x, y, nglyph, ppci, pglyphBase);
}

void vga4PolyGlyphBlt(DrawablePtr pDrawable, GCPtr pGC, int x, int y, unsigned nglyph,
                      CharInfoPtr *ppci, void *)
{
    if (nglyph == 0 || static_cast<int>(nglyph) < 0)
        return;
    // Glyph positions arrive relative to the drawable, while the clip and the frame-buffer address
    // use screen coordinates.
    x += pDrawable->x;
    y += pDrawable->y;
    switch (clipOf(pGC, x, y, nglyph, ppci)) {
    case Clip::out:
        return;
    case Clip::part:
        polyGlyphBltClipped(pGC, x, y, nglyph, ppci);
        return;
    case Clip::in:
        break;
    }
    fbp base = vga4_info.fbBase;
    begin(pGC);
    for (unsigned i = 0; i < nglyph; x += ppci[i]->metrics.characterWidth, i++) {
        const CharInfoRec *ci = ppci[i];
        const xCharInfo &m = ci->metrics;
        int h = m.ascent + m.descent;
        if (h <= 0 || !ci->bits)
            continue;
        int xg = x + m.leftSideBearing, yg = y - m.ascent;
        for (int r = 0; r < h; r++)
            writeRow(vga4_addr(base, xg, yg + r), xg, reversed(ci->bits[r]));
    }
    vga4_setreset_end();
}

// Relies on the equal cells of a terminal font: one top line and one width serve the whole run,
// which lets neighbouring glyphs share a row word.
void vga4TEPolyGlyphBlt(DrawablePtr pDrawable, GCPtr pGC, int x, int y, unsigned nglyph,
                        CharInfoPtr *ppci, void *)
{
    if (nglyph == 0 || static_cast<int>(nglyph) < 0)
        return;
    x += pDrawable->x;
    y += pDrawable->y;
    switch (clipOf(pGC, x, y, nglyph, ppci)) {
    case Clip::out:
        return;
    case Clip::part:
        polyGlyphBltClipped(pGC, x, y, nglyph, ppci);
        return;
    case Clip::in:
        break;
    }
    FontPtr f = pGC->font;
    int h = FONTMAXBOUNDS(f).ascent + FONTMAXBOUNDS(f).descent;
    if (h <= 0)
        return;
    int top = y - FONTMAXBOUNDS(f).ascent, w = FONTMAXBOUNDS(f).characterWidth;
    fbp base = vga4_info.fbBase;
    begin(pGC);
    for (unsigned i = 0; i < nglyph;) {
        int s = x & 7;
        unsigned g = 1;
        // Adds cells while the shifted row stays within 32 bits. With w = 8 and x & 7 = 3, three
        // cells end at 27 and a fourth would end at 35, so g is 3; on a byte boundary it is 4.
        while (g < 4 && i + g < nglyph && s + int(g + 1) * w <= 32)
            g++;
        for (int r = 0; r < h; r++) {
            uint32_t word = 0;
            for (unsigned j = 0; j < g; j++) {
                const CharInfoRec *ci = ppci[i + j];
                // A glyph without bits, or with fewer rows than the font's tallest, leaves its
                // cell blank in this row.
                if (ci->bits && r < ci->metrics.ascent + ci->metrics.descent)
                    word |= ci->bits[r] << (int(j) * w);
            }
            writeRow(vga4_addr(base, x, top + r), x, reversed(word));
        }
        // Moving by whole cells changes x & 7 when the width is not a multiple of 8, so the group
        // size is worked out afresh for the next word.
        x += int(g) * w;
        i += g;
    }
    vga4_setreset_end();
}
