// Stipple span fills: the rotated 32-pixel stipple through the set/reset
// write or plane passes, and a general filler for any stipple.
#include "vga4/vga4planar.h"
#include "vga4/vga4spans.h"

namespace
{

// Screen-order word of a rotated row: bit 31 - k is stipple pixel k.
uint32_t screenOrder(uint32_t r)
{
    // Each byte is mirrored and the byte order reversed, because the leftmost pixel is a plane
    // byte's high bit. Pixel 9 is bit 1 of the second byte, becomes bit 6 there and lands in bit
    // 22, which is 31 - 9.
    return uint32_t(vga4_bitflip[r & 0xFF]) << 24 | uint32_t(vga4_bitflip[r >> 8 & 0xFF]) << 16 |
           uint32_t(vga4_bitflip[r >> 16 & 0xFF]) << 8 | vga4_bitflip[r >> 24];
}
uint32_t rotl(uint32_t v, int n)
{
    // n must be 0 to 31. Zero is handled apart because a shift by 32 is undefined.
    return n ? v << n | v >> (32 - n) : v;
}

uint32_t rotatedRow(PixmapPtr rot, int y)
{
    // The row is picked by screen y with no origin subtracted, so the pixmap must already be
    // rotated to the pattern origin. vga4_mod keeps negative y valid: y = -3 with height 16 reads
    // row 13.
    const auto *row = static_cast<const uint8_t *>(rot->devPrivate.ptr) +
                      size_t(vga4_mod(y, rot->drawable.height)) * size_t(rot->devKind);
    return uint32_t(row[0]) | uint32_t(row[1]) << 8 | uint32_t(row[2]) << 16 |
           uint32_t(row[3]) << 24;
}

// Walks the destination bytes of a span: f(address, edge mask, stipple byte).
template <typename F> void eachByte(fbp p, const vga4Bytes &b, uint32_t s, F f)
{
    // Hands out the top byte and rotates, so after four bytes the pattern starts over. s is a
    // copy, which lets callers walk the same span again, plane by plane, from the same phase.
    auto next = [&] {
        uint8_t m = uint8_t(s >> 24);
        s = rotl(s, 8);
        return m;
    };
    if (b.single) {
        f(p, b.mask, next());
        return;
    }
    // left is 0 when the span starts on a byte boundary; that first byte then counts as a middle
    // one.
    if (b.left)
        f(p++, b.left, next());
    for (int j = 0; j < b.middle; j++)
        f(p++, uint8_t(0xFF), next());
    if (b.right)
        f(p, b.right, next());
}

uint8_t mergePlane(int alu, uint8_t src, uint8_t d, uint8_t m)
{
    // Bits outside m keep the old value. With GXinvert, d = 0xFF and m = 0x3C the result is 0xC3.
    return uint8_t((m & vga4_rop(alu, src, d)) | (~m & d));
}

} // namespace

void vga4Stipple32FS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit,
                     int *pwidthInit, int fSorted)
{
    PixmapPtr rot = cfb4GetGCPrivate(pGC)->pRotatedPixmap;
    // Without a rotated pixmap the general filler does the work from the GC's own stipple.
    if (!rot) {
        vga4StippleFS(pDrawable, pGC, nInit, pptInit, pwidthInit, fSorted);
        return;
    }
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    unsigned pm4 = unsigned(pGC->planemask & 0xF), fg = unsigned(pGC->fgPixel & 0xF);
    int alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    bool begun = false;
    for (int i = 0; i < c.n; i++) {
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y, n = c.widths.ptr[i];
        if (n <= 0)
            continue;
        // x & 24 picks the stipple byte under the first destination byte: x = 45 gives 8, so the
        // walk starts at stipple pixel 8. The low three bits of x are left to the edge mask.
        uint32_t s = rotl(screenOrder(rotatedRow(rot, y)), x & 24);
        vga4Bytes b = vga4_bytes(x, n);
        fbp p = vga4_addr(base, x, y);
        if (alu == GXcopy) {
            if (!begun)
                vga4_setreset_begin(fg, pm4), begun = true;
            // In write mode 3 the written byte selects the pixels that take the set/reset colour,
            // and the latches supply the rest. The read is needed even for whole bytes, since the
            // stipple may leave gaps in them.
            eachByte(p, b, s, [](fbp q, uint8_t m, uint8_t st) {
                (void)fb_rd(q);
                fb_wr(q, uint8_t(m & st));
            });
            continue;
        }
        for (int pl = 0; pl < 4; pl++) {
            if (!(pm4 >> pl & 1))
                continue;
            // Map Mask and Read Map must name the same plane, as the merge reads a byte and writes
            // it back.
            vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
            vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
            uint8_t colour = (fg >> pl & 1) ? 0xFF : 0x00;
            eachByte(p, b, s, [&](fbp q, uint8_t m, uint8_t st) {
                fb_wr(q, mergePlane(alu, colour, fb_rd(q), uint8_t(m & st)));
            });
        }
    }
    if (begun)
        vga4_setreset_end();
}

void vga4OpaqueStipple32FS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit,
                           int *pwidthInit, int fSorted)
{
    PixmapPtr rot = cfb4GetGCPrivate(pGC)->pRotatedPixmap;
    if (!rot) {
        vga4StippleFS(pDrawable, pGC, nInit, pptInit, pwidthInit, fSorted);
        return;
    }
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    unsigned fg = unsigned(pGC->fgPixel & 0xF), bg = unsigned(pGC->bgPixel & 0xF);
    int alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    bool begun = false;
    for (int i = 0; i < c.n; i++) {
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y, n = c.widths.ptr[i];
        if (n <= 0)
            continue;
        uint32_t s = rotl(screenOrder(rotatedRow(rot, y)), x & 24);
        vga4Bytes b = vga4_bytes(x, n);
        fbp p = vga4_addr(base, x, y);
        if (alu == GXcopy) {
            if (!begun) {
                vga4_setreset_begin(bg, pm4);
                // Mode 3 combines the written byte with the Bit Mask register, so it must be 0xFF
                // for the data alone to choose pixels.
                vga_gc(VGA_GC_BIT_MASK, 0xFF);
                begun = true;
            }
            // Background goes over the whole span first, then foreground where the stipple is set.
            // The second walk's read loads latches that already hold the background, so clear
            // stipple bits keep it.
            vga_gc(VGA_GC_SET_RESET, uint8_t(bg));
            eachByte(p, b, s, [](fbp q, uint8_t m, uint8_t) { vga4_setreset_byte(q, m); });
            vga_gc(VGA_GC_SET_RESET, uint8_t(fg));
            eachByte(p, b, s, [](fbp q, uint8_t m, uint8_t st) {
                (void)fb_rd(q);
                fb_wr(q, uint8_t(m & st));
            });
            continue;
        }
        for (int pl = 0; pl < 4; pl++) {
            if (!(pm4 >> pl & 1))
                continue;
            vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
            vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
            bool f = fg >> pl & 1, k = bg >> pl & 1;
            eachByte(p, b, s, [&](fbp q, uint8_t m, uint8_t st) {
                // The source depends on this plane's bit in both colours. With fg = 5 and bg = 3,
                // plane 0 is all ones, plane 1 the inverted stipple, plane 2 the stipple and plane
                // 3 zero. The merge uses m alone, because clear stipple bits are drawn too.
                uint8_t src = f && k ? 0xFF : !f && !k ? 0x00 : f ? st : uint8_t(~st);
                fb_wr(q, mergePlane(alu, src, fb_rd(q), m));
            });
        }
    }
    if (begun)
        vga4_setreset_end();
}

void vga4StippleFS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit,
                   int *pwidthInit, int fSorted)
{
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    uint32_t pm = vga4pfilldata[pm4];
    PixmapPtr st = pGC->stipple;
    if (!pm || !st)
        return;
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    int w = st->drawable.width, h = st->drawable.height;
    if (w <= 0 || h <= 0)
        return;
    // Moving the origin by whole stipple widths keeps the phase: patOrg.x = 10 with w = 8 gives an
    // offset of -6, and both are 2 modulo 8.
    int xorg = pDrawable->x + vga4_mod(pGC->patOrg.x, w) - w;
    int yorg = pDrawable->y + vga4_mod(pGC->patOrg.y, h) - h;
    uint32_t fgw = vga4pfilldata[pGC->fgPixel & 0xF], bgw = vga4pfilldata[pGC->bgPixel & 0xF];
    bool opaque = pGC->fillStyle == FillOpaqueStippled;
    int alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    const auto *bits = static_cast<const uint8_t *>(st->devPrivate.ptr);
    auto word = [&](const uint8_t *row, int k) {
        const uint8_t *q = row + 4 * k;
        return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    };
    int words = (w + 31) >> 5;
    for (int i = 0; i < c.n; i++) {
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y, n = c.widths.ptr[i];
        const uint8_t *row = bits + size_t(vga4_mod(y - yorg, h)) * size_t(st->devKind);
        while (n > 0) {
            int k = vga4_mod(x - xorg, w), s = x & 7;
            // A step stops at the end of the span, the stipple row or the destination byte, so len
            // is 1 to 8. With x = 13, xorg = 0, w = 10 and n = 20, k is 3, s is 5 and len is 3.
            int len = std::min({n, w - k, 8 - s});
            uint32_t v = word(row, k >> 5) >> (k & 31);
            // The piece may cross a stipple word: k = 30 with len = 5 takes two bits from this
            // word and three from the next. k & 31 is at least 25 here, so the shift stays below
            // 32.
            if ((k & 31) + len > 32 && (k >> 5) + 1 < words)
                v |= word(row, (k >> 5) + 1) << (32 - (k & 31));
            v &= cfb4QuartetBitsTable[len];
            // Stipple bits are widened to nibble masks and moved under the destination pixels.
            // Bits 101 with len = 3 and s = 5 give on = 0xF0F00000 and off = 0x0F000000.
            uint32_t on = cfb4QuartetPixelMaskTable[v] << (4 * s);
            uint32_t off = cfb4QuartetPixelMaskTable[~v & cfb4QuartetBitsTable[len]] << (4 * s);
            uint32_t cover = vga4_pixmask(s, len) & pm;
            fbp p = vga4_addr(base, x, y);
            uint32_t dst = vga4_read_pixels(p);
            uint32_t r = vga4_rop(alu, fgw, dst) & on;
            // Only an opaque fill runs the raster function on clear stipple pixels; otherwise they
            // keep dst.
            if (opaque)
                r |= vga4_rop(alu, bgw, dst) & off;
            else
                r |= dst & off;
            // Four planes are written, but cover leaves out those the plane mask protects, so they
            // get back the bits just read.
            vga4_write_planes(p, vga4_mux((dst & ~cover) | (r & cover)), 0xF);
            x += len;
            n -= len;
        }
    }
}
