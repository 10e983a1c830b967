// Points and solid zero-width lines on the planar frame buffer: axis-parallel
// runs go to the run writers, sloped lines to an unbiased Bresenham stepper,
// each clipped box by box against the composite clip.
#include <algorithm>
#include <cstdlib>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "vga4/vga4line.h"
#include "vga4/vga4planar.h"

// Plots one pixel in screen coordinates under any raster op. Nothing is clipped here; the caller
// must have done that.
void vga4_line_pixel(unsigned long fg, int alu, unsigned long planemask, int x, int y)
{
    uint32_t pm = vga4pfilldata[planemask & 0xF];
    vga4_merge_byte(vga4_addr(vga4_info.fbBase, x, y), alu, vga4pfilldata[fg & 0xF],
                    vga4_pixmask(x & 7, 1) & pm);
}

// Boxes are half open, so x2 and y2 already count as outside. Zero means inside, and two codes
// with a bit in common mean that both ends lie beyond the same side.
int vga4_outcode(const BoxRec &b, int x, int y)
{
    int c = 0;
    if (x < b.x1)
        c |= OUT_LEFT;
    else if (x >= b.x2)
        c |= OUT_RIGHT;
    if (y < b.y1)
        c |= OUT_ABOVE;
    else if (y >= b.y2)
        c |= OUT_BELOW;
    return c;
}

void vga4PolyPoint(DrawablePtr pDrawable, GCPtr pGC, int mode, int npt, DDXPointPtr ppt)
{
    int alu = pGC->alu;
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    if (alu == GXnoop || vga4pfilldata[pm4] == 0 || npt <= 0)
        return;
    // Turns relative points into absolute ones in the caller's array: x values 10, 5, 5 become 10,
    // 15, 20. It is done once, before the box loop, because repeating it for each box would add
    // the offsets again.
    if (mode == CoordModePrevious)
        for (int i = 1; i < npt; i++) {
            ppt[i].x = int16_t(ppt[i].x + ppt[i - 1].x);
            ppt[i].y = int16_t(ppt[i].y + ppt[i - 1].y);
        }
    RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
    int nbox = REGION_NUM_RECTS(clip);
    BoxPtr box = REGION_RECTS(clip);
    int ox = pDrawable->x, oy = pDrawable->y;
    fbp base = vga4_info.fbBase;
    // begun delays the register set-up until a point survives clipping, so a fully clipped request
    // does not touch the set/reset state.
    bool copy = alu == GXcopy, begun = false;
    uint32_t colour = vga4pfilldata[pGC->fgPixel & 0xF], pm = vga4pfilldata[pm4];
    // The boxes of a region do not overlap, so a listed point is drawn at most once. Ops such as
    // xor depend on this.
    for (; nbox > 0; nbox--, box++)
        for (int i = 0; i < npt; i++) {
            int x = ppt[i].x + ox, y = ppt[i].y + oy;
            if (x < box->x1 || x >= box->x2 || y < box->y1 || y >= box->y2)
                continue;
            fbp p = vga4_addr(base, x, y);
            if (!copy) {
                vga4_merge_byte(p, alu, colour, vga4_pixmask(x & 7, 1) & pm);
                continue;
            }
            if (!begun) {
                vga4_setreset_begin(unsigned(pGC->fgPixel), pm4);
                vga_gc(VGA_GC_BIT_MASK, 0xFF);
                begun = true;
            }
            (void)fb_rd(p);
            // The read just before loads the latches, which supply the seven neighbouring pixels;
            // without it they would take stale latch data.
            fb_wr(p, vga4_bitindex[size_t(x & 7)]);
        }
    if (begun)
        vga4_setreset_end();
}

// Draws len pixels rightwards from x in screen coordinates, already clipped. GXcopy goes through
// set/reset, and other ops merge the partial bytes and hand the middle to vga4_plane_pass.
void vga4HorzS(unsigned long fg, int alu, unsigned long planemask, int x, int y, int len)
{
    if (len <= 0)
        return;
    unsigned pm4 = unsigned(planemask & 0xF);
    fbp p = vga4_addr(vga4_info.fbBase, x, y);
    vga4Bytes b = vga4_bytes(x, len);
    if (alu == GXcopy) {
        vga4_setreset_begin(unsigned(fg), pm4);
        if (b.single) {
            vga4_setreset_byte(p, b.mask);
        } else {
            if (b.left)
                vga4_setreset_byte(p++, b.left);
            // Whole bytes keep nothing of the old pixels, so the latches need no loading and a
            // plain fill will do.
            if (b.middle)
                fb_fill(p, 0xFF, size_t(b.middle));
            p += b.middle;
            if (b.right)
                vga4_setreset_byte(p, b.right);
        }
        vga4_setreset_end();
        return;
    }
    uint32_t colour = vga4pfilldata[fg & 0xF], pm = vga4pfilldata[pm4];
    if (b.single) {
        vga4_merge_byte(p, alu, colour, vga4_pixmask(x & 7, len) & pm);
        return;
    }
    // For x = 6 and len = 12 the left byte takes 2 pixels, the middle is one byte and the right
    // byte takes (6 + 12) & 7 = 2.
    if (b.left)
        vga4_merge_byte(p++, alu, colour, vga4_pixmask(x & 7, 8 - (x & 7)) & pm);
    vga4_plane_pass(p, size_t(b.middle), alu, unsigned(fg & 0xF), pm4);
    p += b.middle;
    if (b.right)
        vga4_merge_byte(p, alu, colour, vga4_pixmask(0, (x + len) & 7) & pm);
}

// Draws len pixels downwards from y, already clipped. The column stays within one bit position, so
// the bit or mask is worked out once and the address moves by the stride.
void vga4VertS(unsigned long fg, int alu, unsigned long planemask, int x, int y, int len)
{
    if (len <= 0)
        return;
    unsigned pm4 = unsigned(planemask & 0xF);
    fbp p = vga4_addr(vga4_info.fbBase, x, y);
    ptrdiff_t stride = vga4_info.bytesPerLine;
    if (alu == GXcopy) {
        vga4_setreset_begin(unsigned(fg), pm4);
        uint8_t bit = vga4_bitindex[size_t(x & 7)];
        for (; len > 0; len--, p += stride) {
            (void)fb_rd(p);
            fb_wr(p, bit);
        }
        vga4_setreset_end();
        return;
    }
    uint32_t colour = vga4pfilldata[fg & 0xF], mask = vga4_pixmask(x & 7, 1) & vga4pfilldata[pm4];
    for (; len > 0; len--, p += stride)
        vga4_merge_byte(p, alu, colour, mask);
}

// The GXcopy stepper. It keeps a byte address and a bit instead of coordinates, and plots before
// stepping, so len is the number of pixels and (x, y) is the first one.
void vga4BresSC(unsigned long fg, int alu, unsigned long planemask, int signdx, int signdy,
                int axis, int x, int y, int e, int e1, int e2, int len)
{
    (void)alu;
    if (len <= 0)
        return;
    unsigned pm4 = unsigned(planemask & 0xF);
    fbp p = vga4_addr(vga4_info.fbBase, x, y);
    uint8_t bit = uint8_t(0x80 >> (x & 7));
    ptrdiff_t ystep = signdy < 0 ? -ptrdiff_t(vga4_info.bytesPerLine) : vga4_info.bytesPerLine;
    vga4_setreset_begin(unsigned(fg), pm4);
    e -= e1;
    e2 -= e1;
    // Bit 0x80 is the leftmost pixel. When the shift pushes the bit out of the byte it becomes 0,
    // and the walk goes on at the near end of the next or previous byte.
    auto xstep = [&] {
        if (signdx > 0) {
            bit = uint8_t(bit >> 1);
            if (!bit)
                bit = 0x80, ++p;
        } else {
            bit = uint8_t(bit << 1);
            if (!bit)
                bit = 0x01, --p;
        }
    };
    for (; len > 0; len--) {
        (void)fb_rd(p);
        fb_wr(p, bit);
        e += e1;
        if (e >= 0) {
            if (axis == 0)
                p += ystep;
            else
                xstep();
            e += e2;
        }
        if (axis == 0)
            xstep();
        else
            p += ystep;
    }
    vga4_setreset_end();
}

// Same stepping as vga4BresSC and the same pixels, but for any raster op; it keeps coordinates and
// works out the address for each pixel.
void vga4BresS(unsigned long fg, int alu, unsigned long planemask, int signdx, int signdy, int axis,
               int x, int y, int e, int e1, int e2, int len)
{
    if (len <= 0)
        return;
    uint32_t colour = vga4pfilldata[fg & 0xF], pm = vga4pfilldata[planemask & 0xF];
    e -= e1;
    e2 -= e1;
    for (; len > 0; len--) {
        vga4_merge_byte(vga4_addr(vga4_info.fbBase, x, y), alu, colour,
                        vga4_pixmask(x & 7, 1) & pm);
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
}

// Axis 0 steps along x, axis 1 along y, and equal distances go to axis 1. len leaves out the end
// point, so a caller that wants it adds 1. For a distance of 3 by 3, e = 3, e1 = 6 and e2 = 0,
// which makes both coordinates move at each step.
vga4Bres vga4_bres_setup(int x1, int y1, int x2, int y2)
{
    vga4Bres b{};
    b.adx = std::abs(x2 - x1);
    b.ady = std::abs(y2 - y1);
    b.signdx = x2 < x1 ? -1 : 1;
    b.signdy = y2 < y1 ? -1 : 1;
    if (b.adx > b.ady) {
        b.axis = 0;
        b.e1 = 2 * b.ady;
        b.e2 = b.e1 - 2 * b.adx;
        b.e = b.e1 - b.adx;
        b.len = b.adx;
    } else {
        b.axis = 1;
        b.e1 = 2 * b.adx;
        b.e2 = b.e1 - 2 * b.ady;
        b.e = b.e1 - b.ady;
        b.len = b.ady;
    }
    return b;
}

// Finds the part of a sloped line inside one box. b must come from the whole line's end points, so
// that the piece lights the same pixels as the unclipped line would. Returns false, with out
// unwritten, if no pixel is left.
bool vga4_clip_piece(const BoxRec &box, const vga4Bres &b, int x1, int y1, int x2, int y2,
                     bool capLast, vga4Piece *out)
{
    BoxRec inc = box;
    // The inner limits are inclusive, unlike those of the half-open box.
    inc.x2 = int16_t(inc.x2 - 1);
    inc.y2 = int16_t(inc.y2 - 1);
    DDXPointRec start = {int16_t(x1), int16_t(y1)}, p1 = start, p2 = {int16_t(x2), int16_t(y2)};
    int clip1 = 0, clip2 = 0;
    BoxRec bx = box;
    if (mfbClipLine(&bx, inc, &start, &p1, &p2, b.adx, b.ady, b.signdx, b.signdy, b.axis, &clip1,
                    &clip2) != 1)
        return false;
    int len = b.axis == 0 ? std::abs(p2.x - p1.x) : std::abs(p2.y - p1.y);
    // If the far end was cut off, the last pixel inside the box is an ordinary one and must be
    // drawn. If it was not, that pixel is the line's own end point, and capLast decides.
    if (clip2 || capLast)
        len += 1;
    if (len <= 0)
        return false;
    int err = b.e;
    int clipdx = std::abs(p1.x - x1), clipdy = std::abs(p1.y - y1);
    if (clip1) {
        if (b.axis == 0)
            err += clipdy * b.e2 + (clipdx - clipdy) * b.e1;
        else
            err += clipdx * b.e2 + (clipdy - clipdx) * b.e1;
    }
    out->x = p1.x;
    out->y = p1.y;
    out->e = err;
    out->len = len;
    out->skipped = b.axis == 0 ? clipdx : clipdy;
    return true;
}

namespace
{

using Bres = decltype(&vga4BresS);

// Holds what one request needs from its GC. boxes points into the composite clip and is not owned,
// so the clip must not change while a Liner is in use.
struct Liner {
    unsigned long fg, pm;
    int alu;
    Bres bres;
    BoxPtr boxes;
    int nbox;
    explicit Liner(GCPtr pGC)
        : fg(pGC->fgPixel), pm(pGC->planemask), alu(pGC->alu),
          bres(pGC->alu == GXcopy ? vga4BresSC : vga4BresS)
    {
        RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
        nbox = REGION_NUM_RECTS(clip);
        boxes = REGION_RECTS(clip);
    }

    // [y1, y2) at column x.
    void vertical(int x, int y1, int y2) const
    {
        BoxPtr b = boxes, end = boxes + nbox;
        // Relies on the order of region boxes: bands run from top to bottom, so boxes that end
        // above the span can be skipped and the walk can stop at the first one that starts below
        // it.
        while (b < end && b->y2 <= y1)
            b++;
        for (; b < end && b->y1 < y2; b++) {
            if (x < b->x1 || x >= b->x2)
                continue;
            int t1 = std::max(y1, int(b->y1)), t2 = std::min(y2, int(b->y2));
            if (t1 < t2)
                vga4VertS(fg, alu, pm, x, t1, t2 - t1);
        }
    }
    // [x1, x2) on row y: only the band that holds the row.
    void horizontal(int x1, int x2, int y) const
    {
        BoxPtr b = boxes, end = boxes + nbox;
        while (b < end && b->y2 <= y)
            b++;
        if (b == end || b->y1 > y)
            return;
        // Boxes in a band share y1 and are sorted by x, so the first one that starts at or beyond
        // x2 ends the search.
        int top = b->y1;
        for (; b < end && b->y1 == top; b++) {
            if (b->x2 <= x1)
                continue;
            if (b->x1 >= x2)
                break;
            int t1 = std::max(x1, int(b->x1)), t2 = std::min(x2, int(b->x2));
            if (t1 < t2)
                vga4HorzS(fg, alu, pm, t1, y, t2 - t1);
        }
    }
    void sloped(int x1, int y1, int x2, int y2, bool capLast) const
    {
        // Set up from the unclipped end points and used for each box, so that pieces in
        // neighbouring boxes join without a jog.
        vga4Bres b = vga4_bres_setup(x1, y1, x2, y2);
        for (int i = 0; i < nbox; i++) {
            const BoxRec &box = boxes[i];
            int c1 = vga4_outcode(box, x1, y1), c2 = vga4_outcode(box, x2, y2);
            // Both ends inside this box: the line is drawn whole, and no other box can hold part
            // of it.
            if (!(c1 | c2)) {
                bres(fg, alu, pm, b.signdx, b.signdy, b.axis, x1, y1, b.e, b.e1, b.e2,
                     b.len + (capLast ? 1 : 0));
                return;
            }
            // Both ends beyond the same side of the box, so no pixel can be inside. Other lines
            // may still miss it, and vga4_clip_piece finds that out.
            if (c1 & c2)
                continue;
            vga4Piece piece;
            if (vga4_clip_piece(box, b, x1, y1, x2, y2, capLast, &piece))
                bres(fg, alu, pm, b.signdx, b.signdy, b.axis, piece.x, piece.y, piece.e, b.e1, b.e2,
                     piece.len);
        }
    }
    // The first box that holds the pixel gets it.
    void pixel(int x, int y) const
    {
        for (int i = 0; i < nbox; i++)
            if (!vga4_outcode(boxes[i], x, y)) {
                vga4_line_pixel(fg, alu, pm, x, y);
                return;
            }
    }
};

} // namespace

// Each segment leaves out its end point, which the next one draws as its start. Joints are thus
// plotted once, as ops such as xor need.
void vga4LineSS(DrawablePtr pDrawable, GCPtr pGC, int mode, int npt, DDXPointPtr ppt)
{
    if (npt <= 0)
        return;
    Liner l(pGC);
    int ox = pDrawable->x, oy = pDrawable->y;
    int x1 = ppt[0].x + ox, y1 = ppt[0].y + oy;
    int xfirst = x1, yfirst = y1;
    int x2 = x1, y2 = y1;
    for (int i = 1; i < npt; i++) {
        // x1 and y1 already contain the drawable's origin, so a relative point is added without
        // it. Unlike vga4PolyPoint, this leaves ppt unchanged.
        if (mode == CoordModePrevious) {
            x2 = x1 + ppt[i].x;
            y2 = y1 + ppt[i].y;
        } else {
            x2 = ppt[i].x + ox;
            y2 = ppt[i].y + oy;
        }
        // The range runs upwards in y, so a segment drawn backwards is shifted by one to keep its
        // start and drop its end: y from 10 to 4 covers rows 5 to 10.
        if (x1 == x2) {
            if (y1 > y2)
                l.vertical(x1, y2 + 1, y1 + 1);
            else
                l.vertical(x1, y1, y2);
        } else if (y1 == y2) {
            if (x1 > x2)
                l.horizontal(x2 + 1, x1 + 1, y1);
            else
                l.horizontal(x1, x2, y1);
        } else {
            l.sloped(x1, y1, x2, y2, false);
        }
        x1 = x2;
        y1 = y2;
    }
    // Draws the final end point that the segments left out. A path that returns to its first point
    // has it already. With two equal points the one segment was empty, so npt == 2 lets the single
    // pixel through.
    if (pGC->capStyle != CapNotLast && (x2 != xfirst || y2 != yfirst || npt == 2))
        l.pixel(x2, y2);
}

// Segments are independent, so each one deals with its own end point. For straight ones cap widens
// the range: y from 10 to 4 covers rows 4 to 10 with it and 5 to 10 without. A segment of no
// length draws one pixel, or none with CapNotLast.
void vga4SegmentSS(DrawablePtr pDrawable, GCPtr pGC, int nseg, xSegment *pSegs)
{
    Liner l(pGC);
    int ox = pDrawable->x, oy = pDrawable->y;
    bool capLast = pGC->capStyle != CapNotLast;
    int cap = capLast ? 1 : 0;
    for (int i = 0; i < nseg; i++) {
        int x1 = pSegs[i].x1 + ox, y1 = pSegs[i].y1 + oy;
        int x2 = pSegs[i].x2 + ox, y2 = pSegs[i].y2 + oy;
        if (x1 == x2) {
            if (y1 > y2)
                l.vertical(x1, y2 + 1 - cap, y1 + 1);
            else
                l.vertical(x1, y1, y2 + cap);
        } else if (y1 == y2) {
            if (x1 > x2)
                l.horizontal(x2 + 1 - cap, x1 + 1, y1);
            else
                l.horizontal(x1, x2 + cap, y1);
        } else {
            l.sloped(x1, y1, x2, y2, capLast);
        }
    }
}
