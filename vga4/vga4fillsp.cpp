// Solid span fills, SetSpans and the screen's GetSpans on the planar frame
// buffer.
#include <algorithm>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"
#include "vga4/vga4spans.h"

// Cuts horizontal runs of 4-bit pixels at byte boundaries, because one frame-buffer address covers
// eight pixels spread over four planes: partial bytes at the ends are merged with what is there,
// and whole bytes between them go in bulk. The solid fills take runs already clipped by
// vga4ClippedSpans, while vga4SetSpans walks the clip boxes itself and hands the visible pieces to
// vga4SetScanline. vga4GetSpans goes the other way and packs plane bytes back into pixels, eight
// to a 32-bit word. A fill that has called vga4_setreset_begin must reach vga4_setreset_end before
// it returns.
void vga4SolidFSCopy(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit,
                     int *pwidthInit, int fSorted)
{
    (void)pDrawable;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    if (!pm4)
        return;
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    bool begun = false;
    fbp base = vga4_info.fbBase;
    for (int i = 0; i < c.n; i++) {
        int w = c.widths.ptr[i];
        if (w <= 0)
            continue;
        // The set/reset state is loaded at the first span with something to draw, so a list of
        // empty spans leaves the registers alone and needs no matching end.
        if (!begun) {
            vga4_setreset_begin(unsigned(pGC->fgPixel), pm4);
            begun = true;
        }
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y;
        fbp p = vga4_addr(base, x, y);
        vga4Bytes b = vga4_bytes(x, w);
        if (b.single) {
            vga4_setreset_byte(p, b.mask);
            continue;
        }
        if (b.left)
            vga4_setreset_byte(p++, b.left);
        if (b.middle) {
            // 0xFF selects all eight pixels of a byte, so the middle can be filled as one run
            // without the per-byte merge the ends need.
            fb_fill(p, 0xFF, size_t(b.middle));
            p += b.middle;
        }
        if (b.right)
            vga4_setreset_byte(p, b.right);
    }
    if (begun)
        vga4_setreset_end();
}

// Serves the raster operations other than plain copy, where the result may depend on the old
// pixels. Partial bytes are merged pixel by pixel, and the whole bytes between them go through
// vga4_plane_pass.
void vga4SolidFS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit, int *pwidthInit,
                 int fSorted)
{
    (void)pDrawable;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    uint32_t pm = vga4pfilldata[pm4];
    if (!pm)
        return;
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    unsigned fg = unsigned(pGC->fgPixel & 0xF);
    uint32_t colour = vga4pfilldata[fg];
    int alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    for (int i = 0; i < c.n; i++) {
        int w = c.widths.ptr[i];
        if (w <= 0)
            continue;
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y;
        fbp p = vga4_addr(base, x, y);
        // For x = 5 and w = 14 the run covers pixels 5 to 18: three pixels in the left byte (5 to
        // 7), one middle byte (8 to 15) and three in the right byte (16 to 18).
        vga4Bytes b = vga4_bytes(x, w);
        if (b.single) {
            // A run of exactly eight aligned pixels needs no pixel mask, so the plane mask alone
            // limits the write.
            if (b.mask == 0xFF)
                vga4_whole_byte(p, alu, colour, pm4);
            else
                vga4_merge_byte(p, alu, colour, vga4_pixmask(x & 7, w) & pm);
            continue;
        }
        if (b.left)
            vga4_merge_byte(p++, alu, colour, vga4_pixmask(x & 7, 8 - (x & 7)) & pm);
        vga4_plane_pass(p, size_t(b.middle), alu, fg, pm4);
        p += b.middle;
        // (x + w) & 7 is the number of pixels in the last byte; in the example above, 19 & 7 = 3,
        // counted from pixel 0.
        if (b.right)
            vga4_merge_byte(p, alu, colour, vga4_pixmask(0, (x + w) & 7) & pm);
    }
}

// ---- SetSpans ---------------------------------------------------------------

namespace
{

// Merge-rop words with the plane mask folded in.
struct MergeRop {
    uint32_t a1, x1, a2, x2;
    MergeRop(int alu, uint32_t pm)
    {
        const mergeRopRec &m = mergeRopBits[alu & 0xF];
        // Where a plane is masked out, a1, a2 and x2 become 0 and x1 becomes 1, so apply() yields
        // (dst & 1) ^ 0, which is dst. Protected planes thus survive whichever operation was
        // chosen.
        a1 = m.ca1 & pm;
        x1 = m.cx1 | ~pm;
        a2 = m.ca2 & pm;
        x2 = m.cx2 & pm;
    }
    uint32_t apply(uint32_t src, uint32_t dst) const
    {
        return (dst & ((src & a1) ^ x1)) ^ ((src & a2) ^ x2);
    }
    uint32_t apply(uint32_t src, uint32_t dst, uint32_t m) const
    {
        // The same trick by pixel: outside m the AND term is forced to ones and the XOR term to
        // zeros, so those bits of dst come back unchanged.
        return (dst & (((src & a1) ^ x1) | ~m)) ^ (((src & a2) ^ x2) & m);
    }
};

// Source pixels of one destination byte: pixel k is source pixel i0 + k.
// Only source pixels first..last (inclusive) are taken; the others are 0.
uint32_t gather(const uint32_t *src, long i0, long first, long last)
{
    // With all eight pixels in range, two words at most are combined. For i0 = 5, src[0] >> 20
    // supplies pixels 5 to 7 and src[1] << 12 supplies pixels 8 to 12.
    if (i0 >= first && i0 + 7 <= last) {
        long word = i0 >> 3;
        int sh = int(i0 & 7);
        // An aligned start must return here, since the shift by 32 - 4 * sh would otherwise be by
        // 32, which is undefined.
        if (!sh)
            return src[word];
        return src[word] >> (4 * sh) | src[word + 1] << (32 - 4 * sh);
    }
    uint32_t out = 0;
    for (int k = 0; k < 8; k++) {
        long i = i0 + k;
        // i0 can be negative when the span starts inside a byte. Skipping by index keeps the reads
        // within the words that hold the span.
        if (i < first || i > last)
            continue;
        out |= (src[i >> 3] >> (4 * (i & 7)) & 0xF) << (4 * k);
    }
    return out;
}

constexpr int kPlaneGroups = 1280; // one scan line of the widest mode, and more

} // namespace

// Writes the pixels xStart up to but not including xEnd of line y. psrc holds the pixel for
// xOrigin in its lowest nibble, so a clipped piece passes the origin of its whole span and still
// finds its own pixels.
void vga4SetScanline(int y, int xOrigin, int xStart, int xEnd, const uint32_t *psrc, int alu,
                     fbp fbBase, unsigned long planemask)
{
    int w = xEnd - xStart;
    if (w <= 0)
        return;
    unsigned pm4 = unsigned(planemask & 0xF);
    uint32_t pm = vga4pfilldata[pm4];
    MergeRop mr(alu, pm);
    fbp p = vga4_addr(fbBase, xStart, y);
    long first = xStart - xOrigin, last = first + w - 1;
    // With xOrigin = 10 and xStart = 13 the byte starts at pixel 8, so i0 is -2 while first is 3;
    // pixel 5 of that byte is then source pixel 3.
    long i0 = long(xStart & ~7) - xOrigin; // source pixel of the first byte's pixel 0
    vga4Bytes b = vga4_bytes(xStart, w);
    // Read, merge and write back one partial byte. All four planes may be written because the
    // merge has already put the old bits into the masked planes and the pixels outside m.
    auto edge = [&](fbp q, long at, uint32_t m) {
        uint32_t src = gather(psrc, at, first, last);
        uint32_t dst = vga4_read_pixels(q);
        vga4_write_planes(q, vga4_mux(mr.apply(src, dst, m)), 0xF);
    };
    if (b.single) {
        uint32_t src = gather(psrc, i0, first, last);
        if (b.mask == 0xFF) {
            // A copy needs no read of the old pixels, and the write is limited to the planes in
            // pm4, which leaves the others as they are.
            uint32_t v = alu == GXcopy ? src : mr.apply(src, vga4_read_pixels(p));
            vga4_write_planes(p, vga4_mux(v), pm4);
        } else {
            edge(p, i0, vga4_pixmask(xStart & 7, w));
        }
        return;
    }
    if (b.left) {
        edge(p++, i0, vga4_pixmask(xStart & 7, 8 - (xStart & 7)));
        i0 += 8;
    }
    if (alu != GXcopy) {
        // Other operations need the old pixels, so these bytes are read and written one at a time.
        for (int k = 0; k < b.middle; k++, p++, i0 += 8) {
            uint32_t dst = vga4_read_pixels(p);
            vga4_write_planes(p, vga4_mux(mr.apply(gather(psrc, i0, first, last), dst)), 0xF);
        }
    } else {
        // The run's plane bytes first, then each plane written in one go.
        uint32_t groups[kPlaneGroups];
        for (int done = 0; done < b.middle;) {
            // Long runs are split to fit the stack buffers: 3000 bytes would go as 1280, 1280 and
            // 440.
            int n = std::min(b.middle - done, kPlaneGroups);
            for (int k = 0; k < n; k++, i0 += 8)
                groups[k] = vga4_mux(gather(psrc, i0, first, last));
            // Byte pl of a group belongs to plane pl. Going plane by plane sets the map mask once
            // per plane and chunk instead of once per byte, and planes outside the mask are
            // skipped.
            for (int pl = 0; pl < 4; pl++) {
                if (!(pm4 >> pl & 1))
                    continue;
                uint8_t plane[kPlaneGroups];
                for (int k = 0; k < n; k++)
                    plane[k] = uint8_t(groups[k] >> (8 * pl));
                vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
                fb_wr_run(p, plane, size_t(n));
            }
            p += n;
            done += n;
        }
    }
    if (b.right)
        edge(p, i0, vga4_pixmask(0, xEnd & 7));
}

// Points are screen coordinates already; no drawable origin is added. Clip boxes are taken as
// ordered by y and then x, which is what permits the early exits in both loops.
void vga4SetSpans(DrawablePtr pDrawable, GCPtr pGC, char *pcharsrc, DDXPointPtr ppt, int *pwidth,
                  int nspans, int fSorted)
{
    RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
    if (!clip || REGION_NIL(clip))
        return;
    int nbox = REGION_NUM_RECTS(clip);
    BoxPtr boxes = REGION_RECTS(clip), end = boxes + nbox;
    int yMax = pDrawable->y + pDrawable->height;
    auto *psrc = reinterpret_cast<const uint32_t *>(pcharsrc);
    fbp base = vga4_info.fbBase;
    BoxPtr from = boxes;
    for (int i = 0; i < nspans; i++) {
        int x = ppt[i].x, y = ppt[i].y, w = pwidth[i];
        const uint32_t *src = psrc;
        // Source rows are padded to 32-bit words, so 13 pixels take 2 words. The step comes before
        // any skip, so that a span that is empty or clipped away does not shift the data of the
        // next one.
        psrc += (std::max(w, 0) + 7) >> 3;
        if (w <= 0)
            continue;
        long xe = long(x) + w;
        if (fSorted) {
            if (y >= yMax)
                break;
            // Sorted spans do not go back up, so boxes that end above this line are dropped for
            // the rest of the list as well.
            while (from < end && from->y2 <= y)
                from++;
            for (BoxPtr pb = from; pb < end; pb++) {
                if (pb->y1 > y || pb->x1 >= xe)
                    break;
                if (pb->x2 > x)
                    vga4SetScanline(y, x, std::max<int>(pb->x1, x), int(std::min<long>(pb->x2, xe)),
                                    src, pGC->alu, base, pGC->planemask);
                // This box reaches the end of the span, so no later box can add to it.
                if (pb->x2 >= xe)
                    break;
            }
        } else {
            // Unsorted spans may return to an earlier line, so this one is skipped without ending
            // the list, and the boxes are searched from the first again.
            if (y < 0 || y >= yMax)
                continue;
            for (BoxPtr pb = boxes; pb < end; pb++) {
                if (pb->y2 <= y)
                    continue;
                if (pb->y1 > y)
                    break;
                if (pb->x1 < xe && x < pb->x2)
                    vga4SetScanline(y, x, std::max<int>(pb->x1, x), int(std::min<long>(pb->x2, xe)),
                                    src, pGC->alu, base, pGC->planemask);
            }
        }
    }
}

// ---- GetSpans -----------------------------------------------------------------

namespace
{

// Places count pixels of word v (pixel 0 in nibble 0) at output pixel pos;
// other output nibbles keep their values.
void place(uint32_t *out, long pos, uint32_t v, int count)
{
    uint32_t m = vga4_pixmask(0, count);
    v &= m;
    long word = pos >> 3;
    int sh = int(pos & 7);
    out[word] = (out[word] & ~(m << (4 * sh))) | v << (4 * sh);
    // A group that crosses a word boundary puts its remainder in the next word. With pos = 6 and
    // count = 8, two pixels fill nibbles 6 and 7 and the other six go to nibbles 0 to 5 of the
    // next word. Testing sh first also rules out a shift by 32.
    if (sh && sh + count > 8) {
        int r = 32 - 4 * sh;
        out[word + 1] = (out[word + 1] & ~(m >> r)) | v >> r;
    }
}

} // namespace

void vga4GetSpans(DrawablePtr pDrawable, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                  unsigned int *pdstStart)
{
    if (pDrawable->bitsPerPixel == 1) {
        mfbGetSpans(pDrawable, wMax, ppt, pwidth, nspans, pdstStart);
        return;
    }
    if (pDrawable->bitsPerPixel != 4)
        FatalError("vga4GetSpans: invalid depth\n");
    if (pDrawable->type != DRAWABLE_WINDOW) {
        // Pixmaps live in memory, not in the frame buffer.
        cfb4GetSpans(pDrawable, wMax, ppt, pwidth, nspans, pdstStart);
        return;
    }
    fbp base = vga4_info.fbBase;
    uint32_t *out = pdstStart;
    // Quick path for one pixel: the shift brings it down to nibble 0, by 20 bits for x = 13.
    if (nspans == 1 && pwidth[0] == 1) {
        int x = ppt[0].x;
        *out = vga4_read_pixels(vga4_addr(base, x, ppt[0].y)) >> (4 * (x & 7));
        return;
    }
    long lineEnd = long(vga4_info.bytesPerLine) * 8;
    for (int i = 0; i < nspans; i++) {
        int x = ppt[i].x, y = ppt[i].y;
        long xe = std::min<long>(long(x) + pwidth[i], lineEnd);
        long w = xe - x;
        if (w <= 0) {
            out += (std::max(pwidth[i], 0) + 7) >> 3;
            continue;
        }
        fbp p = vga4_addr(base, x, y);
        int s = x & 7;
        if (s + w <= 8) {
            place(out, 0, vga4_read_pixels(p) >> (4 * s), int(w));
            out += 1;
            continue;
        }
        long pos = 0;
        // After a partial first byte, pos is no longer a multiple of 8, so the following groups
        // straddle output words. For x = 5 and w = 14, pos becomes 3, one middle byte follows, and
        // 19 & 7 = 3 pixels remain for the end.
        if (s) {
            place(out, 0, vga4_read_pixels(p++) >> (4 * s), 8 - s);
            pos = 8 - s;
        }
        long middle = (w - pos) >> 3;
        for (long done = 0; done < middle;) {
            int n = int(std::min<long>(middle - done, kPlaneGroups));
            uint8_t plane[4][kPlaneGroups];
            for (int pl = 0; pl < 4; pl++) {
                // Processor reads return one plane at a time. Fetching a whole run per plane means
                // four register writes per chunk; the loop below then gives plane pl's bits
                // position pl in each nibble.
                vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
                fb_rd_run(plane[pl], p, size_t(n));
            }
            for (int k = 0; k < n; k++, pos += 8)
                place(out, pos,
                      demux_planes_2_pixels[plane[0][k]] | demux_planes_2_pixels[plane[1][k]] << 1 |
                          demux_planes_2_pixels[plane[2][k]] << 2 |
                          demux_planes_2_pixels[plane[3][k]] << 3,
                      8);
            p += n;
            done += n;
        }
        if (xe & 7)
            place(out, pos, vga4_read_pixels(p), int(xe & 7));
        out += (w + 7) >> 3;
    }
}
