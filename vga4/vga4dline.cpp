// Dashed zero-width lines: every visible piece, axis-parallel or not, goes
// through the dashing Bresenham stepper, clipped box by box.
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4line.h"
#include "vga4/vga4planar.h"

// Draws len pixels from (x, y), one dash at a time. Entries with an even index are on; odd ones
// are skipped, or drawn in bg for a double dash. The dash position is read from pdashIndex and
// pdashOffset and written back, so that the next call can carry on the pattern.
void vga4BresD(unsigned long fg, unsigned long bg, int alu, unsigned long planemask,
               int *pdashIndex, const unsigned char *pDash, int numInDashList, int *pdashOffset,
               int isDoubleDash, int signdx, int signdy, int axis, int x, int y, int e, int e1,
               int e2, int len)
{
    int index = *pdashIndex;
    // With a dash of 8 and an offset of 3, five pixels remain. If len is 4, run is 4 and remaining
    // drops to 1, so the offset handed back is 7.
    int remaining = pDash[index] - *pdashOffset;
    int run = remaining;
    if (remaining >= len) {
        run = len;
        remaining -= len;
    }
    unsigned pm4 = unsigned(planemask & 0xF);
    bool copy = alu == GXcopy;
    uint32_t fgw = vga4pfilldata[fg & 0xF], bgw = vga4pfilldata[bg & 0xF];
    uint32_t pm = vga4pfilldata[pm4];
    fbp base = vga4_info.fbBase;
    if (copy) {
        // In write mode 3 the byte written acts as the bit mask and the colour comes from
        // Set/Reset, so a pixel costs one latch read and one write.
        vga_gc(VGA_GC_MODE, 3);
        vga_gc(VGA_GC_ENABLE_SET_RESET, uint8_t(pm4));
        vga_seq(VGA_SEQ_MAP_MASK, uint8_t(pm4));
    }
    // The loop adds e1 before it tests the sign, so e is kept one e1 behind. A diagonal step then
    // needs just the difference e2 - e1 on top.
    e -= e1;
    e2 -= e1;
    for (;;) {
        len -= run;
        bool on = !(index & 1);
        bool draw = on || isDoubleDash;
        // The colour register is set once per dash rather than per pixel. A run of 0 occurs when
        // the previous call ended exactly at the end of a dash.
        if (draw && copy && run > 0)
            vga_gc(VGA_GC_SET_RESET, uint8_t((on ? fg : bg) & 0xF));
        // Undrawn dashes go through the same steps, since position and error term must advance
        // across the gap.
        for (; run > 0; run--) {
            if (draw) {
                fbp p = vga4_addr(base, x, y);
                if (copy) {
                    (void)fb_rd(p);
                    fb_wr(p, vga4_bitindex[size_t(x & 7)]);
                } else {
                    vga4_merge_byte(p, alu, on ? fgw : bgw, vga4_pixmask(x & 7, 1) & pm);
                }
            }
            e += e1;
            if (e >= 0) {
                if (axis == 0)
                    y += signdy;
                else
                    x += signdx;
                e += e2;
            }
            if (axis == 0)
                x += signdx;
            else
                y += signdy;
        }
        // Leaves before the index moves on, so a line ending with its dash reports an offset equal
        // to the dash length rather than the start of the next dash.
        if (len <= 0)
            break;
        if (++index == numInDashList)
            index = 0;
        remaining = pDash[index];
        run = remaining;
        if (remaining >= len) {
            run = len;
            remaining -= len;
        }
    }
    if (copy)
        vga4_setreset_end();
    *pdashIndex = index;
    *pdashOffset = pDash[index] - remaining;
}

namespace
{

// The GC's dash list as the stepper walks it: an odd list is drawn as the
// list twice over, so that on and off alternate as the protocol has it.
struct DashList {
    // Room is requested for an odd list alone; an even list is used in place, so the GC's dashes
    // must outlive this object.
    miScratch<unsigned char, 512> store;
    const unsigned char *dash = nullptr;
    int n = 0;
    explicit DashList(GCPtr pGC) : store((pGC->numInDashList & 1) ? 2ull * pGC->numInDashList : 0)
    {
        n = pGC->numInDashList;
        dash = pGC->dash;
        if (!(n & 1) || !store.ptr)
            return;
        // A list of 3, 1, 2 becomes 3, 1, 2, 3, 1, 2: the second 3 gets index 3, which is odd and
        // therefore off.
        std::memcpy(store.ptr, pGC->dash, size_t(n));
        std::memcpy(store.ptr + n, pGC->dash, size_t(n));
        dash = store.ptr;
        n *= 2;
    }
};

// Holds what does not change during a request: the dash list, the clip boxes and the pattern's
// starting position. Lines carry their own index and offset.
struct Dasher {
    GCPtr gc;
    DashList dl;
    BoxPtr boxes;
    int nbox;
    int startIndex = 0, startOffset = 0;
    bool ok;
    explicit Dasher(GCPtr pGC) : gc(pGC), dl(pGC)
    {
        RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
        nbox = REGION_NUM_RECTS(clip);
        boxes = REGION_RECTS(clip);
        ok = dl.dash && dl.n > 0;
        // Turns the GC's dash offset into a list position: for dashes 4, 2 and offset 5 the start
        // is index 1, offset 1.
        if (ok)
            miStepDash(pGC->dashOffset, &startIndex, dl.dash, dl.n, &startOffset);
    }
    void bres(int *index, int *offset, int x, int y, const vga4Bres &b, int e, int len) const
    {
        vga4BresD(gc->fgPixel, gc->bgPixel, gc->alu, gc->planemask, index, dl.dash, dl.n, offset,
                  gc->lineStyle == LineDoubleDash, b.signdx, b.signdy, b.axis, x, y, e, b.e1, b.e2,
                  len);
    }
    // Draws the line from a dash position; true when one box held all of it
    // (the position then advanced by the stepper).
    bool line(int x1, int y1, int x2, int y2, bool capLast, int *index, int *offset) const
    {
        vga4Bres b = vga4_bres_setup(x1, y1, x2, y2);
        for (int i = 0; i < nbox; i++) {
            const BoxRec &box = boxes[i];
            int c1 = vga4_outcode(box, x1, y1), c2 = vga4_outcode(box, x2, y2);
            // An unclipped line advances the caller's position directly. b.len leaves out the end
            // pixel, which capLast adds.
            if (!(c1 | c2)) {
                bres(index, offset, x1, y1, b, b.e, b.len + (capLast ? 1 : 0));
                return true;
            }
            // Both ends lie beyond the same side of the box, so nothing can be visible in it.
            if (c1 & c2)
                continue;
            vga4Piece piece;
            if (!vga4_clip_piece(box, b, x1, y1, x2, y2, capLast, &piece))
                continue;
            // Pieces work on copies of the position, because each box must start from the dash at
            // the line's first point. Stepping over the skipped pixels keeps the pattern in phase
            // with the unclipped line.
            int pi = *index, po = *offset;
            if (piece.skipped)
                miStepDash(piece.skipped, &pi, dl.dash, dl.n, &po);
            bres(&pi, &po, piece.x, piece.y, b, piece.e, piece.len);
        }
        return false;
    }
};

} // namespace

// Runs the dash pattern through all the joined segments. Segments leave out their end pixel, as
// the next one starts there; the last pixel of the whole line is settled after the loop.
void vga4LineSD(DrawablePtr pDrawable, GCPtr pGC, int mode, int npt, DDXPointPtr ppt)
{
    if (npt < 2)
        return;
    Dasher d(pGC);
    if (!d.ok)
        return;
    int index = d.startIndex, offset = d.startOffset;
    int ox = pDrawable->x, oy = pDrawable->y;
    int x1 = ppt[0].x + ox, y1 = ppt[0].y + oy;
    int xfirst = x1, yfirst = y1, x2 = x1, y2 = y1;
    for (int i = 1; i < npt; i++) {
        if (mode == CoordModePrevious) {
            // x1 and y1 already include the drawable's origin, so it is not added again.
            x2 = x1 + ppt[i].x;
            y2 = y1 + ppt[i].y;
        } else {
            x2 = ppt[i].x + ox;
            y2 = ppt[i].y + oy;
        }
        // On false the position was not advanced, so the full segment length is stepped here,
        // visible or not; otherwise the next segment would start out of phase.
        if (!d.line(x1, y1, x2, y2, false, &index, &offset)) {
            vga4Bres b = vga4_bres_setup(x1, y1, x2, y2);
            miStepDash(b.len, &index, d.dl.dash, d.dl.n, &offset);
        }
        x1 = x2;
        y1 = y2;
    }
    if (pGC->capStyle == CapNotLast)
        return;
    // A dash used up exactly at the end: the end pixel falls in the next one.
    if (offset == d.dl.dash[index]) {
        if (++index == d.dl.n)
            index = 0;
        offset = 0;
    }
    bool on = !(index & 1);
    if (!on && pGC->lineStyle == LineOnOffDash)
        return;
    // A closed path ends on the pixel it began with, and plotting it again would apply the raster
    // op twice: with GXxor it would vanish. Two equal points make an empty segment, so npt > 2
    // lets their single pixel through.
    if (x2 == xfirst && y2 == yfirst && npt > 2)
        return;
    // Boxes of a region do not overlap, so the first one holding the pixel settles it.
    for (int i = 0; i < d.nbox; i++)
        if (!vga4_outcode(d.boxes[i], x2, y2)) {
            vga4_line_pixel(on ? pGC->fgPixel : pGC->bgPixel, pGC->alu, pGC->planemask, x2, y2);
            return;
        }
}

void vga4SegmentSD(DrawablePtr pDrawable, GCPtr pGC, int nseg, xSegment *pSegs)
{
    Dasher d(pGC);
    if (!d.ok)
        return;
    int ox = pDrawable->x, oy = pDrawable->y;
    bool capLast = pGC->capStyle != CapNotLast;
    for (int i = 0; i < nseg; i++) {
        // Segments are independent, so the pattern restarts for each of them; the position that
        // line() leaves behind is dropped.
        int index = d.startIndex, offset = d.startOffset;
        d.line(pSegs[i].x1 + ox, pSegs[i].y1 + oy, pSegs[i].x2 + ox, pSegs[i].y2 + oy, capLast,
               &index, &offset);
    }
}
