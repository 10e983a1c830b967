// Rectangle fills: clipping into boxes and the four box fillers.
#include <algorithm>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"

// Picks a filler by fill style and raster op, moves the rectangles to screen coordinates, clips
// them into a scratch array of boxes and passes the filler that array. The rectangles are moved in
// the caller's own array, so prect is changed on return.
void vga4PolyFillRect(DrawablePtr pDrawable, GCPtr pGC, int nrect, xRectangle *prect)
{
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    void (*fill)(DrawablePtr, GCPtr, int, BoxPtr);
    if (pGC->fillStyle == FillSolid) {
        fill = pGC->alu == GXcopy ? vga4FillRectSolidCopy : vga4FillRectSolidRop;
    } else if (pGC->alu == GXcopy && priv->pRotatedPixmap) {
        fill = pGC->fillStyle == FillTiled ? vga4FillRectTileCopy32 : vga4FillRectStippleCopy32;
    } else {
        // This must come before the translation below, because miPolyFillRect takes rectangles
        // relative to the drawable.
        miPolyFillRect(pDrawable, pGC, nrect, prect);
        return;
    }
    if (nrect <= 0)
        return;
    if (pDrawable->x || pDrawable->y)
        for (int i = 0; i < nrect; i++) {
            prect[i].x = int16_t(prect[i].x + pDrawable->x);
            prect[i].y = int16_t(prect[i].y + pDrawable->y);
        }
    RegionPtr clip = priv->pCompositeClip;
    int nclip = REGION_NUM_RECTS(clip);
    // Formed in 64 bits: a large request must not wrap into the local array.
    miScratch<BoxRec, 1024> room(static_cast<unsigned long long>(std::max(nclip, 0)) *
                                 static_cast<unsigned long long>(nrect));
    // A rectangle yields at most one box per clip box, so nclip * nrect entries are enough.
    // Without the memory nothing is drawn.
    if (!room.ptr)
        return;
    BoxPtr out = room.ptr;
    // Clips one rectangle to a box; the sums are formed in 32 bits.
    auto cut = [](const xRectangle &r, const BoxRec &b, BoxRec &o) {
        int x1 = std::max<int>(r.x, b.x1), y1 = std::max<int>(r.y, b.y1);
        // A rectangle at 30000 with width 40000 ends at 70000, which a 16-bit coordinate cannot
        // hold; taking the minimum with the box edge first brings it back into range.
        int x2 = std::min<int>(int(r.x) + int(r.width), b.x2);
        int y2 = std::min<int>(int(r.y) + int(r.height), b.y2);
        // Empty results, including rectangles that merely touch the box, are refused, and the
        // caller then reuses the same output slot.
        if (x1 >= x2 || y1 >= y2)
            return false;
        o = {int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
        return true;
    };
    // A region without data is a single rectangle, given by its extents.
    if (!clip->data) {
        for (int i = 0; i < nrect; i++)
            if (cut(prect[i], clip->extents, *out))
                out++;
    } else {
        BoxPtr boxes = REGION_RECTS(clip);
        for (int i = 0; i < nrect; i++) {
            BoxRec r;
            // Cutting to the extents first spares rectangles wholly outside the walk through the
            // clip boxes.
            if (!cut(prect[i], clip->extents, r))
                continue;
            xRectangle rr = {r.x1, r.y1, uint16_t(r.x2 - r.x1), uint16_t(r.y2 - r.y1)};
            for (int k = 0; k < nclip; k++)
                if (cut(rr, boxes[k], *out))
                    out++;
        }
    }
    // With nothing visible the filler is not called, and the display registers stay untouched.
    if (out != room.ptr)
        fill(pDrawable, pGC, int(out - room.ptr), room.ptr);
}

// Bit-mask write, column by column: the Bit Mask changes at most three times
// a box, and whole bytes take Set/Reset without a read.
void vga4FillRectSolidCopy(DrawablePtr pDrawable, GCPtr pGC, int nbox, BoxPtr pbox)
{
    (void)pDrawable;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    vga_gc(VGA_GC_SET_RESET, uint8_t(pGC->fgPixel & 0xF));
    vga_gc(VGA_GC_ENABLE_SET_RESET, uint8_t(pm4));
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(pm4));
    // The index port stays on Bit Mask during the loop, so a new mask costs one write to 0x3CF. A
    // vga_gc call inside the loop would select another register and send later masks there.
    vga_outb(0x3CE, VGA_GC_BIT_MASK);
    ptrdiff_t stride = vga4_mfactor[1];
    fbp base = vga4_info.fbBase;
    // A whole byte needs no latches: every bit comes from Set/Reset.
    auto column = [&](fbp p, int h, uint8_t mask) {
        vga_outb(0x3CF, mask);
        for (int y = 0; y < h; y++, p += stride) {
            // Bits outside the mask are written from the latches, so a partial byte must be read
            // first to keep its neighbouring pixels.
            if (mask != 0xFF)
                (void)fb_rd(p);
            fb_wr(p, 0);
        }
    };
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pbox[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        fbp p = vga4_addr(base, b.x1, b.y1);
        // Splits the span into edges and whole bytes: x1 = 5 with w = 14 gives left 0x07, one
        // middle byte and right 0xE0. A span within one byte sets single, and mask then covers
        // both edges.
        vga4Bytes d = vga4_bytes(b.x1, w);
        if (d.single) {
            column(p, h, d.mask);
            continue;
        }
        if (d.left)
            column(p++, h, d.left);
        if (d.middle) {
            vga_outb(0x3CF, 0xFF);
            fbp q = p;
            for (int y = 0; y < h; y++, q += stride)
                fb_fill(q, 0, size_t(d.middle));
            p += d.middle;
        }
        if (d.right)
            column(p, h, d.right);
    }
    // Bit Mask goes back first, while the index port still points at it; the vga_gc calls after it
    // move the index.
    vga_outb(0x3CF, 0xFF);
    vga_gc(VGA_GC_SET_RESET, 0);
    vga_gc(VGA_GC_ENABLE_SET_RESET, 0);
}

void vga4FillRectSolidRop(DrawablePtr pDrawable, GCPtr pGC, int nbox, BoxPtr pbox)
{
    (void)pDrawable;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    uint32_t pm = vga4pfilldata[pm4];
    unsigned fg = unsigned(pGC->fgPixel & 0xF);
    uint32_t colour = vga4pfilldata[fg];
    int alu = pGC->alu;
    ptrdiff_t stride = vga4_mfactor[1];
    fbp base = vga4_info.fbBase;
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pbox[i];
        int w = b.x2 - b.x1, s = b.x1 & 7;
        vga4Bytes d = vga4_bytes(b.x1, w);
        fbp row = vga4_addr(base, b.x1, b.y1);
        for (int y = b.y1; y < b.y2; y++, row += stride) {
            fbp p = row;
            if (d.single) {
                // An aligned span of eight pixels needs no merging with neighbours, so it takes
                // the whole-byte path, which gets the plane mask as pm4.
                if (d.mask == 0xFF)
                    vga4_whole_byte(p, alu, colour, pm4);
                else
                    vga4_merge_byte(p, alu, colour, vga4_pixmask(s, w) & pm);
                continue;
            }
            // With s = 5 the left edge holds three pixels, from position 5 to 7.
            if (d.left)
                vga4_merge_byte(p++, alu, colour, vga4_pixmask(s, 8 - s) & pm);
            vga4_plane_pass(p, size_t(d.middle), alu, fg, pm4);
            p += d.middle;
            // The right edge holds b.x2 & 7 pixels from position 0: x2 = 19 leaves three.
            if (d.right)
                vga4_merge_byte(p, alu, colour, vga4_pixmask(0, b.x2 & 7) & pm);
        }
    }
}

// Stipple rows through write mode 3: a stipple bit of 1 takes Set/Reset, a
// bit of 0 keeps the latched pixel.
void vga4FillRectStippleCopy32(DrawablePtr pDrawable, GCPtr pGC, int nbox, BoxPtr pbox)
{
    (void)pDrawable;
    PixmapPtr st = cfb4GetGCPrivate(pGC)->pRotatedPixmap;
    int sh = st->drawable.height;
    // Guards the modulo below against a height of 0.
    if (sh <= 0)
        return;
    bool opaque = pGC->fillStyle == FillOpaqueStippled;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    uint8_t fg = uint8_t(pGC->fgPixel & 0xF), bg = uint8_t(pGC->bgPixel & 0xF);
    vga_gc(VGA_GC_MODE, 3);
    // A transparent stipple uses one colour, so it is set once here. The opaque style switches
    // between bg and fg on every row instead.
    if (!opaque)
        vga_gc(VGA_GC_SET_RESET, fg);
    vga_gc(VGA_GC_ENABLE_SET_RESET, uint8_t(pm4));
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(pm4));
    ptrdiff_t stride = vga4_mfactor[1];
    fbp base = vga4_info.fbBase;
    auto *bits = static_cast<const uint8_t *>(st->devPrivate.ptr);
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pbox[i];
        int w = b.x2 - b.x1;
        vga4Bytes d = vga4_bytes(b.x1, w);
        // Adding sh keeps the row non-negative for a negative y: -3 % 8 is -3, which becomes row
        // 5.
        int sy = ((b.y1 % sh) + sh) % sh;
        fbp row = vga4_addr(base, b.x1, b.y1);
        for (int y = b.y1; y < b.y2; y++, row += stride) {
            // An opaque row takes two passes: bg over the whole span, then fg where the stipple
            // has a 1. The second pass latches the fresh background, so 0 bits keep it.
            if (opaque) {
                vga_gc(VGA_GC_SET_RESET, bg);
                fbp p = row;
                if (d.single) {
                    vga4_setreset_byte(p, d.mask);
                } else {
                    if (d.left)
                        vga4_setreset_byte(p++, d.left);
                    // A data byte of 0xFF takes every bit from Set/Reset, so no latch read is
                    // needed.
                    for (int k = 0; k < d.middle; k++)
                        fb_wr(p++, 0xFF);
                    if (d.right)
                        vga4_setreset_byte(p, d.right);
                }
                vga_gc(VGA_GC_SET_RESET, fg);
            }
            const uint8_t *r = bits + size_t(sy) * size_t(st->devKind);
            // Stipple bytes have their leftmost pixel in the low bit and the display has it in the
            // high bit, so the bytes are flipped. The first byte goes to the top, where next takes
            // from.
            uint32_t pat = uint32_t(vga4_bitflip[r[0]]) << 24 | uint32_t(vga4_bitflip[r[1]]) << 16 |
                           uint32_t(vga4_bitflip[r[2]]) << 8 | vga4_bitflip[r[3]];
            // Lines the 32-pixel pattern up with the screen: b.x1 = 21 gives 16, so the span
            // starts with the third byte. A rotation of 0 is skipped, since the shift by 32 would
            // be undefined.
            int rot = b.x1 & 0x18;
            if (rot)
                pat = pat << rot | pat >> (32 - rot);
            // Hands out the pattern byte by byte and rotates it, so it repeats every four bytes;
            // an edge byte uses up its turn too.
            auto next = [&pat] {
                uint8_t top = uint8_t(pat >> 24);
                pat = pat << 8 | pat >> 24;
                return top;
            };
            fbp p = row;
            if (d.single) {
                (void)fb_rd(p);
                // Masking the data is enough to clip an edge, since a 0 bit keeps the latched
                // pixel.
                fb_wr(p, next() & d.mask);
            } else {
                if (d.left) {
                    (void)fb_rd(p);
                    fb_wr(p++, next() & d.left);
                }
                for (int k = 0; k < d.middle; k++, p++) {
                    (void)fb_rd(p);
                    fb_wr(p, next());
                }
                if (d.right) {
                    (void)fb_rd(p);
                    fb_wr(p, next() & d.right);
                }
            }
            if (++sy == sh)
                sy = 0;
        }
    }
    // Ends the Set/Reset mode set up above, which later plain writes must not find active.
    vga4_setreset_end();
}

// Planar tile rows: each plane of the plane mask written straight from the
// row word's plane byte.
void vga4FillRectTileCopy32(DrawablePtr pDrawable, GCPtr pGC, int nbox, BoxPtr pbox)
{
    (void)pDrawable;
    PixmapPtr t = cfb4GetGCPrivate(pGC)->pRotatedPixmap;
    int th = t->drawable.height;
    if (th <= 0)
        return;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    ptrdiff_t stride = vga4_mfactor[1];
    fbp base = vga4_info.fbBase;
    auto *bits = static_cast<const uint8_t *>(t->devPrivate.ptr);
    // Merges in the CPU instead of the latches, so Read Map and Map Mask must select the same
    // plane, and data must be written unaltered.
    auto merge = [](fbp p, uint8_t pat, uint8_t m) {
        uint8_t old = fb_rd(p);
        fb_wr(p, uint8_t((pat & m) | (old & ~m)));
    };
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pbox[i];
        vga4Bytes d = vga4_bytes(b.x1, b.x2 - b.x1);
        int ty = ((b.y1 % th) + th) % th;
        fbp row = vga4_addr(base, b.x1, b.y1);
        for (int y = b.y1; y < b.y2; y++, row += stride) {
            // The row word has one byte per plane, so the tile repeats every eight pixels and
            // needs no rotation to match b.x1.
            const uint8_t *word = bits + size_t(ty) * size_t(t->devKind);
            for (int pl = 0; pl < 4; pl++) {
                if (!(pm4 >> pl & 1))
                    continue;
                // Both registers follow the plane: Map Mask confines the writes to it, and Read
                // Map makes merge read the bits it will put back.
                vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
                vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
                uint8_t pat = word[pl];
                fbp p = row;
                if (d.single) {
                    merge(p, pat, d.mask);
                    continue;
                }
                if (d.left)
                    merge(p++, pat, d.left);
                // Whole bytes are replaced outright, so the run is filled without reading it.
                if (d.middle)
                    fb_fill(p, pat, size_t(d.middle));
                p += d.middle;
                if (d.right)
                    merge(p, pat, d.right);
            }
            if (++ty == th)
                ty = 0;
        }
    }
}
