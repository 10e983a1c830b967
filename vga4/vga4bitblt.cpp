// The blit clip driver, the worker dispatch, CopyArea and CopyPlane, and the
// GXcopy workers between the screen and packed pixmaps.
#include <algorithm>
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/window.h"
#include "vga4/vga4blt.h"
#include "vga4/vga4planar.h"

// Copies rectangles between the four-plane screen and packed 4-bit pixmaps, eight pixels to a
// plane byte or pixel word. A request picks its worker from the kinds of its two drawables;
// vga4BitBlt then clips it to a region of destination boxes with one source point per box and
// calls that worker. The GXcopy workers move rows directly when both sides share an offset within
// a byte and shift them otherwise, masking partial ends. Plane selection lives in shared VGA
// registers, so it must precede the access it governs. The two globals carry CopyPlane's colours
// past the fixed worker signature.
unsigned long vga4_1to4_fg, vga4_1to4_bg;

namespace
{

bool isWindow(DrawablePtr d)
{
    return d->type == DRAWABLE_WINDOW;
}

// Box coordinates are 16 bits wide, so sums made in long are saturated here instead of wrapping:
// 33000 becomes 32767, not a negative edge.
BoxRec clampBox(long x1, long y1, long x2, long y2)
{
    auto c = [](long v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    return {c(x1), c(y1), c(x2), c(y2)};
}

} // namespace

// ---- Box order -------------------------------------------------------------

vga4BoxOrder::vga4BoxOrder(RegionPtr rgn, DDXPointPtr ppt)
{
    // The region's own arrays are borrowed until a reversal proves necessary, so both the region
    // and ppt must outlive this object.
    n = REGION_NUM_RECTS(rgn);
    boxes = REGION_RECTS(rgn);
    pts = ppt;
    if (n == 0)
        return;
    // The first box settles the direction for the whole list, which relies on all boxes being
    // displaced by the same amount. A source above its destination must go bottom row first, and a
    // source to the left must go right end first.
    upwards = ppt[0].y < boxes[0].y1;
    leftwards = ppt[0].x < boxes[0].x1;
    if (!upwards && !leftwards)
        return;
    ownBoxes = static_cast<BoxPtr>(Xalloc(sizeof(BoxRec) * unsigned(n)));
    ownPts =
        ownBoxes ? static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n))) : nullptr;
    if (!ownBoxes || !ownPts) {
        // The destructor still runs after this return and frees whichever of the two arrays was
        // obtained. Callers must test ok before using the list.
        ok = false;
        return;
    }
    // Bands in reverse when going up; boxes of a band in reverse when going left.
    int out = 0;
    // Copies one band to the output, keeping each box paired with its source point. With boxes 0
    // and 1 in the top band and 2 in the next, upwards gives 2,0,1, leftwards gives 1,0,2, and
    // both together give 2,1,0.
    auto emitBand = [&](int first, int last) {
        if (leftwards)
            for (int i = last; i >= first; i--)
                ownBoxes[out] = boxes[i], ownPts[out++] = ppt[i];
        else
            for (int i = first; i <= last; i++)
                ownBoxes[out] = boxes[i], ownPts[out++] = ppt[i];
    };
    if (upwards) {
        int end = n - 1;
        while (end >= 0) {
            int start = end;
            // A band is a run of boxes with the same y1; the region's sorted order makes its
            // members neighbours, so the scan can stop at the first different y1.
            while (start > 0 && boxes[start - 1].y1 == boxes[end].y1)
                start--;
            emitBand(start, end);
            end = start - 1;
        }
    } else {
        int start = 0;
        while (start < n) {
            int end = start;
            while (end + 1 < n && boxes[end + 1].y1 == boxes[start].y1)
                end++;
            emitBand(start, end);
            start = end + 1;
        }
    }
    boxes = ownBoxes;
    pts = ownPts;
}

vga4BoxOrder::~vga4BoxOrder()
{
    Xfree(ownBoxes);
    Xfree(ownPts);
}

// ---- Row writer -------------------------------------------------------------

void vga4_write_row(fbp row, int x, int w, const uint32_t *planes, int alu, unsigned pm4)
{
    vga4Bytes b = vga4_bytes(x, w);
    int n = b.single ? 1 : (b.left ? 1 : 0) + b.middle + (b.right ? 1 : 0);
    fbp p0 = row + ptrdiff_t(x >> 3);
    bool useDst = vga4_rop_uses_dst(alu);
    for (int pl = 0; pl < 4; pl++) {
        if (!(pm4 >> pl & 1))
            continue;
        vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
        vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
        for (int i = 0; i < n; i++) {
            uint8_t mask = 0xFF;
            if (b.single)
                mask = b.mask;
            else if (i == 0 && b.left)
                mask = b.left;
            else if (i == n - 1 && b.right)
                mask = b.right;
            uint8_t s = uint8_t(planes[i] >> (8 * pl));
            fbp q = p0 + i;
            // The frame buffer is read only if the raster op needs the old byte or the mask must
            // preserve part of it.
            if (mask == 0xFF && !useDst) {
                fb_wr(q, uint8_t(vga4_rop(alu, s, 0)));
            } else {
                uint8_t d = fb_rd(q);
                uint8_t r = uint8_t(vga4_rop(alu, s, d));
                fb_wr(q, uint8_t((r & mask) | (d & ~mask)));
            }
        }
    }
}

// The header borrows bits, so the caller's buffer must outlive every use of pix. It takes a fresh
// serial number so that a GC validated against another drawable is not mistaken for one validated
// against this one.
void vga4_stack_pixmap(PixmapRec &pix, ScreenPtr pScreen, int depth, int bpp, int width, int height,
                       int devKind, void *bits)
{
    std::memset(&pix, 0, sizeof pix);
    pix.drawable.type = DRAWABLE_PIXMAP;
    pix.drawable.class_ = 0;
    pix.drawable.depth = uint8_t(depth);
    pix.drawable.bitsPerPixel = uint8_t(bpp);
    pix.drawable.id = 0;
    pix.drawable.x = pix.drawable.y = 0;
    pix.drawable.width = uint16_t(width);
    pix.drawable.height = uint16_t(height);
    pix.drawable.pScreen = pScreen;
    pix.drawable.serialNumber = NEXT_SERIAL_NUMBER();
    pix.refcnt = 1;
    pix.devKind = devKind;
    pix.devPrivate.ptr = bits;
}

// ---- Clip driver -------------------------------------------------------------

RegionPtr vga4BitBlt(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int width,
                     int height, int dstx, int dsty, vga4BltWorker doBitBlt, unsigned long bitPlane)
{
    ScreenPtr pScreen = pDst->pScreen;
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    // miHandleExposures takes drawable-relative coordinates, so they are kept before the origins
    // are added.
    const int origSx = srcx, origSy = srcy, origDx = dstx, origDy = dsty;
    if (pSrc != pDst && pScreen->SourceValidate)
        pScreen->SourceValidate(pSrc, srcx, srcy, width, height);
    srcx += pSrc->x;
    srcy += pSrc->y;

    RegionPtr srcClip = nullptr, freeSrcClip = nullptr;
    // fastClip means that the source is limited by its bounds alone, as with a separate pixmap or
    // a window without a parent, so no source region is needed.
    bool fastClip = false;
    if (!isWindow(pSrc)) {
        if (pSrc == pDst && pGC->clientClipType == CT_NONE)
            srcClip = priv->pCompositeClip;
        else
            fastClip = true;
    } else if (pGC->subWindowMode == IncludeInferiors) {
        WindowPtr w = reinterpret_cast<WindowPtr>(pSrc);
        if (!w->parent)
            fastClip = true;
        else if (pSrc == pDst && pGC->clientClipType == CT_NONE)
            srcClip = priv->pCompositeClip;
        else
            srcClip = freeSrcClip = NotClippedByChildren(w);
        if (!fastClip && !srcClip)
            return nullptr;
    } else {
        srcClip = &reinterpret_cast<WindowPtr>(pSrc)->clipList;
    }

    // The addition is done in long and capped before it is narrowed: srcx 32000 with width 1000
    // gives 33000, stored as 32767.
    long x2 = long(srcx) + width, y2 = long(srcy) + height;
    if (x2 > 32767)
        x2 = 32767;
    if (y2 > 32767)
        y2 = 32767;
    BoxRec box = clampBox(srcx, srcy, x2, y2);
    bool fastExpose = false;
    RegionRec rgnDst;
    // Starts out empty so that release can finish it on every later path, including those where
    // clipping leaves nothing.
    pixman_region_init(&rgnDst);
    if (fastClip) {
        // Stays true as long as the requested rectangle lies inside the source bounds. Any
        // trimming below means part of the destination had no source, and then exposures have to
        // be worked out.
        fastExpose = true;
        BoxRec lim =
            clampBox(pSrc->x, pSrc->y, long(pSrc->x) + pSrc->width, long(pSrc->y) + pSrc->height);
        if (box.x1 < lim.x1)
            box.x1 = lim.x1, fastExpose = false;
        if (box.y1 < lim.y1)
            box.y1 = lim.y1, fastExpose = false;
        if (box.x2 > lim.x2)
            box.x2 = lim.x2, fastExpose = false;
        if (box.y2 > lim.y2)
            box.y2 = lim.y2, fastExpose = false;
    } else if (box.x1 < box.x2 && box.y1 < box.y2) {
        pixman_region_init_with_extents(&rgnDst, &box);
        pixman_region_intersect(&rgnDst, &rgnDst, srcClip);
    }

    dstx += pDst->x;
    dsty += pDst->y;
    auto release = [&] {
        pixman_region_fini(&rgnDst);
        if (freeSrcClip)
            pScreen->RegionDestroy(freeSrcClip);
    };
    if (isWindow(pDst) && !reinterpret_cast<WindowPtr>(pDst)->realized) {
        release();
        return nullptr;
    }
    // The displacement is source minus destination, so subtracting it maps source boxes to the
    // destination and adding it leads back. With srcx 10 and dstx 50, dx is -40: an edge at 10
    // moves to 50, and its source point is later found as 50 - 40 = 10.
    int dx = srcx - dstx, dy = srcy - dsty;
    RegionPtr comp = priv->pCompositeClip;
    if (fastClip) {
        box = clampBox(long(box.x1) - dx, long(box.y1) - dy, long(box.x2) - dx, long(box.y2) - dy);
        if (box.x1 < box.x2 && box.y1 < box.y2) {
            // One clip rectangle needs just a max/min intersection. If the result is empty, rgnDst
            // is not touched and remains the empty region set up earlier.
            if (REGION_NUM_RECTS(comp) == 1) {
                BoxPtr c = REGION_RECTS(comp);
                BoxRec r = {std::max(box.x1, c->x1), std::max(box.y1, c->y1),
                            std::min(box.x2, c->x2), std::min(box.y2, c->y2)};
                if (r.x1 < r.x2 && r.y1 < r.y2)
                    pixman_region_reset(&rgnDst, &r);
            } else {
                pixman_region_reset(&rgnDst, &box);
                pixman_region_intersect(&rgnDst, &rgnDst, comp);
            }
        }
    } else {
        pixman_region_translate(&rgnDst, -dx, -dy);
        pixman_region_intersect(&rgnDst, &rgnDst, comp);
    }

    int n = pixman_region_not_empty(&rgnDst) ? REGION_NUM_RECTS(&rgnDst) : 0;
    if (n && width && height) {
        // Workers expect one source point per box, in the region's own box order.
        DDXPointPtr pts = static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n)));
        if (!pts) {
            release();
            return nullptr;
        }
        BoxPtr pb = REGION_RECTS(&rgnDst);
        for (int i = 0; i < n; i++)
            pts[i] = {int16_t(pb[i].x1 + dx), int16_t(pb[i].y1 + dy)};
        doBitBlt(pSrc, pDst, pGC->alu, &rgnDst, pts, pGC->planemask, bitPlane);
        Xfree(pts);
    }
    RegionPtr exposed = nullptr;
    // Runs even when no box was drawn, since a fully obscured source still exposes the
    // destination. It is skipped when the GC wants no exposures or the source covered the whole
    // request.
    if (priv->fExpose && !fastExpose)
        exposed = miHandleExposures(pSrc, pDst, pGC, origSx, origSy, width, height, origDx, origDy,
                                    bitPlane);
    release();
    return exposed;
}

// ---- Dispatch and GC operations ------------------------------------------------

namespace
{

// Only the low four planemask bits matter on a four-plane screen, so 0xF and 0xFF both count as
// full. The copy workers ignore alu and planemask, which is why anything but a full GXcopy must
// take the general ones. Two pixmaps must be filtered out by the caller, as the first test would
// treat the destination as the screen.
vga4BltWorker chooseWorker(DrawablePtr pSrc, DrawablePtr pDst, int alu, unsigned long planemask)
{
    bool copy = alu == GXcopy && (planemask & 0xF) == 0xF;
    if (!isWindow(pSrc))
        return copy ? vga4DoBitbltCopyPS : vga4DoBitbltGeneralPS;
    if (!isWindow(pDst))
        return copy ? vga4DoBitbltCopySP : vga4DoBitbltGeneralSP;
    return copy ? vga4DoBitbltCopySS : vga4DoBitbltGeneralSS;
}

} // namespace

// For callers that have already clipped: prgnDst is in destination coordinates and pptSrc has one
// point for each of its boxes.
void vga4DoBitblt(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                  DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane)
{
    if (!isWindow(pSrc) && !isWindow(pDst)) {
        cfb4DoBitblt(pSrc, pDst, alu, prgnDst, pptSrc, planemask, bitPlane);
        return;
    }
    chooseWorker(pSrc, pDst, alu, planemask)(pSrc, pDst, alu, prgnDst, pptSrc, planemask, bitPlane);
}

RegionPtr vga4CopyArea(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                       int h, int dstx, int dsty)
{
    if (!isWindow(pSrc) && !isWindow(pDst))
        return cfb4CopyArea(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty);
    return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty,
                      chooseWorker(pSrc, pDst, pGC->alu, pGC->planemask), 0);
}

RegionPtr vga4CopyPlane(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane)
{
    // The 1-bit worker draws on the frame buffer only: a packed pixmap
    // destination of the same depth goes to mi like any other pair.
    if (pGC->alu == GXcopy && pSrc->bitsPerPixel == 1 && pDst->bitsPerPixel == 4 &&
        isWindow(pDst)) {
        // A 1-bit source has just plane 1. For another plane nothing is drawn, and only the
        // exposures are reported.
        if (bitPlane == 1) {
            vga4_1to4_fg = pGC->fgPixel;
            vga4_1to4_bg = pGC->bgPixel;
            return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, vga4CopyPlane1to4,
                              bitPlane);
        }
        return miHandleExposures(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, bitPlane);
    }
    // The plane worker copies the plane's bits as they are, which is what a
    // foreground of 1 and a background of 0 make of them; other colours go to mi.
    if (isWindow(pSrc) && pSrc->bitsPerPixel == 4 && pDst->bitsPerPixel == 1 &&
        (pGC->fgPixel & 1) == 1 && (pGC->bgPixel & 1) == 0)
        return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, vga4CopyPlane4to1,
                          bitPlane);
    return miCopyPlane(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, bitPlane);
}

// ---- GXcopy workers -------------------------------------------------------------

namespace
{

// The destination bytes of one box row: their count and the masks of the
// first and last (0xFF where that end is a whole byte; a one-byte row has its
// mask in both).
struct RowShape {
    int n;
    uint8_t first, last;
    // A whole end byte counts as neither leading nor trailing, so it joins the middle loop and is
    // written without a read. A one-byte row has no leading or trailing part and is handled apart
    // by its users.
    int leading() const { return n > 1 && first != 0xFF ? 1 : 0; }
    int trailing() const { return n > 1 && last != 0xFF ? 1 : 0; }
};

RowShape shapeOf(int x, int w)
{
    vga4Bytes b = vga4_bytes(x, w);
    if (b.single)
        return {1, b.mask, b.mask};
    return {(b.left ? 1 : 0) + b.middle + (b.right ? 1 : 0), uint8_t(b.left ? b.left : 0xFF),
            uint8_t(b.right ? b.right : 0xFF)};
}

// Source plane bytes in the order a row takes them: from the frame buffer
// (forwards or backwards) or from byte p of the row buffer's words.
struct FbBytes {
    fbp p;
    ptrdiff_t step;
    uint8_t next()
    {
        uint8_t v = fb_rd(p);
        p += step;
        return v;
    }
};
struct BufBytes {
    const uint32_t *w;
    int shift;
    uint8_t next() { return uint8_t(*w++ >> shift); }
};

// Whole bytes are written; partial ones merged with what the plane holds.
inline void putMasked(fbp d, uint8_t v, uint8_t mask)
{
    if (mask == 0xFF)
        fb_wr(d, v);
    else
        fb_wr(d, uint8_t((fb_rd(d) & ~mask) | (v & mask)));
}

// The middle of a misaligned row, one loop per shift amount. Left to right:
// each byte from the held source byte and the next one to its right.
template <int LS, class Src> void midForward(Src &s, fbp &d, int n, uint8_t &held)
{
    for (; n > 0; n--, ++d) {
        uint8_t nb = s.next();
        fb_wr(d, uint8_t(held << LS | nb >> (8 - LS)));
        held = nb;
    }
}
// Right to left: from the held byte to its right and the next one to the left.
template <int RS, class Src> void midBackward(Src &s, fbp &d, int n, uint8_t &held)
{
    for (; n > 0; n--, --d) {
        uint8_t nb = s.next();
        fb_wr(d, uint8_t(held >> RS | nb << (8 - RS)));
        held = nb;
    }
}
// Indexed by shift amount, so that each loop runs with a constant shift. Entry 0 is null because
// equal offsets take the aligned path and the shift is then 1 to 7.
template <class Src> using MidLoop = void (*)(Src &, fbp &, int, uint8_t &);
template <class Src>
constexpr MidLoop<Src> kForward[8] = {nullptr,
                                      midForward<1, Src>,
                                      midForward<2, Src>,
                                      midForward<3, Src>,
                                      midForward<4, Src>,
                                      midForward<5, Src>,
                                      midForward<6, Src>,
                                      midForward<7, Src>};
template <class Src>
constexpr MidLoop<Src> kBackward[8] = {nullptr,
                                       midBackward<1, Src>,
                                       midBackward<2, Src>,
                                       midBackward<3, Src>,
                                       midBackward<4, Src>,
                                       midBackward<5, Src>,
                                       midBackward<6, Src>,
                                       midBackward<7, Src>};

// One plane of a row whose source and destination bit offsets differ, left
// to right from destination byte d. The first source byte is preloaded when
// the source offset is the larger; the right edge reads one more source byte
// only when its mask reaches past what the held byte supplies.
template <class Src>
void shiftForward(Src s, fbp d, const RowShape &r, int srcOff, int dstOff, int lastPos)
{
    // The leftmost pixel is a byte's high bit. From offset 5 to offset 2, ls is 3 and the first
    // byte is held<<3 | next>>5. From 2 to 5, ls is 5 and held starts as 0; the zeros it supplies
    // fall left of the destination offset, where the mask drops them.
    int ls = srcOff > dstOff ? srcOff - dstOff : 8 - (dstOff - srcOff);
    uint8_t held = srcOff > dstOff ? s.next() : 0;
    auto one = [&](uint8_t mask, bool need) {
        uint8_t nb = need ? s.next() : 0;
        putMasked(d, uint8_t(held << ls | nb >> (8 - ls)), mask);
        held = nb;
        ++d;
    };
    if (r.n == 1) {
        // The held byte fills positions 0 to 7-ls. With ls 3, a row ending at position 4 needs no
        // further byte, while one ending at 5 does. Reading without this test could step past the
        // last source byte.
        one(r.first, lastPos > 7 - ls);
        return;
    }
    if (r.leading())
        one(r.first, true);
    kForward<Src>[ls](s, d, r.n - r.leading() - r.trailing(), held);
    if (r.trailing())
        one(r.last, lastPos > 7 - ls);
}

// The same right to left from the last destination byte d, the offsets being
// those of the rows' last pixels; the last source byte is preloaded when the
// destination's is the larger.
template <class Src>
void shiftBackward(Src s, fbp d, const RowShape &r, int srcEnd, int dstEnd, int firstPos)
{
    // Mirror of the forward case: with the last pixels at source offset 2 and destination offset
    // 6, rs is 4 and the held byte moves right by 4. The held byte covers positions rs to 7, so
    // another is read only when the row starts left of rs.
    int rs = dstEnd > srcEnd ? dstEnd - srcEnd : 8 - (srcEnd - dstEnd);
    uint8_t held = dstEnd > srcEnd ? s.next() : 0;
    auto one = [&](uint8_t mask, bool need) {
        uint8_t nb = need ? s.next() : 0;
        putMasked(d, uint8_t(held >> rs | nb << (8 - rs)), mask);
        held = nb;
        --d;
    };
    if (r.n == 1) {
        one(r.first, firstPos < rs);
        return;
    }
    if (r.trailing())
        one(r.last, true);
    kBackward<Src>[rs](s, d, r.n - r.leading() - r.trailing(), held);
    if (r.leading())
        one(r.first, firstPos < rs);
}

// Map Mask picks the planes a write reaches, Read Map Select the one a read returns. Pass reads as
// true whenever a masked byte may be merged, or the old bits would come from the wrong plane.
inline void selectPlane(int pl, bool reads)
{
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
    if (reads)
        vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
}

// Equal bit offsets on the screen: the edge columns plane by plane over all
// rows, the middle block through the latches, a string move per row.
void copyColumns(fbp s0, fbp d0, ptrdiff_t stride, int h, vga4Bytes b, bool leftwards)
{
    // One whole byte a row is a middle block of one byte.
    if (b.single && b.mask == 0xFF)
        b = {false, 0, 0, 0, 1};
    auto edge = [&](int off, uint8_t mask) {
        for (int pl = 0; pl < 4; pl++) {
            selectPlane(pl, true);
            fbp s = s0 + off, d = d0 + off;
            for (int k = 0; k < h; k++, s += stride, d += stride)
                putMasked(d, fb_rd(s), mask);
        }
    };
    if (b.single) {
        edge(0, b.mask);
        return;
    }
    int mid0 = b.left ? 1 : 0;
    auto middle = [&] {
        if (!b.middle)
            return;
        // In write mode 1 a read loads the latches from all four planes and the write stores them,
        // so one move carries whole pixels. Mode 0 must be restored afterwards because the edges
        // write processor data.
        vga_gc(VGA_GC_MODE, 1);
        vga_seq(VGA_SEQ_MAP_MASK, 0xF);
        fbp s = s0 + mid0, d = d0 + mid0;
        for (int k = 0; k < h; k++, s += stride, d += stride)
            fb_move(d, s, size_t(b.middle), leftwards);
        vga_gc(VGA_GC_MODE, 0);
    };
    // Moving right, the right end goes first, so no source byte is overwritten
    // before it is read.
    if (leftwards) {
        if (b.right)
            edge(mid0 + b.middle, b.right);
        middle();
        if (b.left)
            edge(0, b.left);
    } else {
        if (b.left)
            edge(0, b.left);
        middle();
        if (b.right)
            edge(mid0 + b.middle, b.right);
    }
}

// Copying through memcpy avoids assuming that the row is aligned for 32-bit access.
uint32_t loadWord(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
void storeWord(uint8_t *p, uint32_t w)
{
    std::memcpy(p, &w, 4);
}

// Four plane bytes (byte p = plane p) as a pixel word.
inline uint32_t demux4(uint32_t planes)
{
    return demux_planes_2_pixels[planes & 0xFF] | demux_planes_2_pixels[planes >> 8 & 0xFF] << 1 |
           demux_planes_2_pixels[planes >> 16 & 0xFF] << 2 |
           demux_planes_2_pixels[planes >> 24] << 3;
}

// n frame-buffer bytes from p, rows apart by stride, read plane by plane into
// the bytes of buf's words (one Read Map Select per plane).
void readPlanes(uint32_t *buf, fbp p, ptrdiff_t along, ptrdiff_t stride, int n)
{
    std::memset(buf, 0, sizeof(uint32_t) * size_t(n));
    for (int pl = 0; pl < 4; pl++) {
        vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
        fbp q = p;
        for (int i = 0; i < n; i++, q += along + stride)
            buf[i] |= uint32_t(fb_rd(q)) << (8 * pl);
    }
}

struct PixRows {
    uint8_t *bits;
    int devKind;
    uint8_t *row(int y) const { return bits + ptrdiff_t(y) * devKind; }
    // A word holds eight 4-bit pixels, so word i spans the same pixels as frame-buffer byte i of a
    // row, and x >> 3 indexes both.
    uint32_t word(int y, int i) const { return loadWord(row(y) + 4 * i); }
};

PixRows rowsOf(DrawablePtr d)
{
    PixmapPtr pix = reinterpret_cast<PixmapPtr>(d);
    return {static_cast<uint8_t *>(pix->devPrivate.ptr), pix->devKind};
}

// Rows of a column taken in chunks that fit the row buffer.
template <class F> void inChunks(int h, F &&f)
{
    for (int k0 = 0; k0 < h; k0 += VGA4_ROW_WORDS)
        f(k0, std::min(VGA4_ROW_WORDS, h - k0));
}

} // namespace

// Screen to screen, all planes, in the overlap order of the box list.
void vga4DoBitbltCopySS(DrawablePtr, DrawablePtr, int, RegionPtr prgnDst, DDXPointPtr pptSrc,
                        unsigned long, unsigned long)
{
    vga4BoxOrder ord(prgnDst, pptSrc);
    if (!ord.ok || ord.n == 0)
        return;
    fbp base = vga4_info.fbBase;
    // Going up, each box starts at its last row and steps backwards, so rows still to be read are
    // not overwritten.
    ptrdiff_t stride = ptrdiff_t(vga4_mfactor[1]) * (ord.upwards ? -1 : 1);
    for (int i = 0; i < ord.n; i++) {
        const BoxRec &b = ord.boxes[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int sx = ord.pts[i].x, sy = ord.pts[i].y, r0 = ord.upwards ? h - 1 : 0;
        fbp srow = vga4_addr(base, 0, sy + r0), drow = vga4_addr(base, 0, b.y1 + r0);
        int srcOff = sx & 7, dstOff = b.x1 & 7;
        if (srcOff == dstOff) {
            copyColumns(srow + ptrdiff_t(sx >> 3), drow + ptrdiff_t(b.x1 >> 3), stride, h,
                        vga4_bytes(b.x1, w), ord.leftwards);
            continue;
        }
        RowShape shape = shapeOf(b.x1, w);
        // Right-to-left shifting lines up the rows' last pixels, so it needs their offsets rather
        // than those of the first pixels.
        int srcEnd = (sx + w - 1) & 7, dstEnd = (b.x1 + w - 1) & 7;
        for (int k = 0; k < h; k++, srow += stride, drow += stride)
            for (int pl = 0; pl < 4; pl++) {
                selectPlane(pl, true);
                if (ord.leftwards)
                    shiftBackward(FbBytes{srow + ptrdiff_t((sx + w - 1) >> 3), -1},
                                  drow + ptrdiff_t((b.x1 + w - 1) >> 3), shape, srcEnd, dstEnd,
                                  dstOff);
                else
                    shiftForward(FbBytes{srow + ptrdiff_t(sx >> 3), 1}, drow + ptrdiff_t(b.x1 >> 3),
                                 shape, srcOff, dstOff, dstEnd);
            }
    }
}

// Packed pixmap to screen: pixel words multiplexed into the row buffer, then
// written plane by plane.
void vga4DoBitbltCopyPS(DrawablePtr pSrc, DrawablePtr, int, RegionPtr prgnDst, DDXPointPtr pptSrc,
                        unsigned long, unsigned long)
{
    PixRows src = rowsOf(pSrc);
    // Source memory and screen do not overlap, so the region's boxes are taken in their own order
    // without vga4BoxOrder.
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    fbp base = vga4_info.fbBase;
    ptrdiff_t stride = ptrdiff_t(vga4_mfactor[1]);
    uint32_t buf[VGA4_ROW_WORDS + 1];
    // Holds the whole middle bytes of one aligned row for a single plane: 320 bytes, or 2560
    // pixels.
    uint8_t planeRow[VGA4_ROW_WORDS / 4];
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pb[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int sx = pptSrc[i].x, sy = pptSrc[i].y, srcOff = sx & 7, dstOff = b.x1 & 7;
        fbp d0 = vga4_addr(base, b.x1, b.y1);
        if (srcOff == dstOff) {
            vga4Bytes by = vga4_bytes(b.x1, w);
            int w0 = sx >> 3;
            // An edge is one word wide and runs down the box, so buf is indexed by row here.
            // Converting a chunk first lets each plane be selected once per chunk instead of once
            // per row.
            auto edge = [&](int off, uint8_t mask) {
                inChunks(h, [&](int k0, int n) {
                    for (int k = 0; k < n; k++)
                        buf[k] = vga4_mux(src.word(sy + k0 + k, w0 + off));
                    for (int pl = 0; pl < 4; pl++) {
                        selectPlane(pl, true);
                        fbp d = d0 + off + ptrdiff_t(k0) * stride;
                        for (int k = 0; k < n; k++, d += stride)
                            putMasked(d, uint8_t(buf[k] >> (8 * pl)), mask);
                    }
                });
            };
            if (by.single) {
                edge(0, by.mask);
                continue;
            }
            int mid0 = by.left ? 1 : 0;
            if (by.left)
                edge(0, by.left);
            if (by.middle) {
                fbp d = d0 + mid0;
                for (int k = 0; k < h; k++, d += stride) {
                    for (int j = 0; j < by.middle; j++)
                        buf[j] = vga4_mux(src.word(sy + k, w0 + mid0 + j));
                    for (int pl = 0; pl < 4; pl++) {
                        // Whole bytes are written without a read, so Read Map Select is left
                        // alone.
                        vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
                        for (int j = 0; j < by.middle; j++)
                            planeRow[j] = uint8_t(buf[j] >> (8 * pl));
                        fb_wr_run(d, planeRow, size_t(by.middle));
                    }
                }
            }
            if (by.right)
                edge(mid0 + by.middle, by.right);
            continue;
        }
        RowShape shape = shapeOf(b.x1, w);
        // Both masks being 0xFF means no byte of the row is merged, and the read plane need not be
        // selected.
        bool partial = shape.first != 0xFF || shape.last != 0xFF;
        int w0 = sx >> 3, nSrc = ((sx + w - 1) >> 3) - w0 + 1, dstEnd = (b.x1 + w - 1) & 7;
        for (int k = 0; k < h; k++, d0 += stride) {
            for (int j = 0; j < nSrc; j++)
                buf[j] = vga4_mux(src.word(sy + k, w0 + j));
            buf[nSrc] = 0;
            for (int pl = 0; pl < 4; pl++) {
                selectPlane(pl, partial);
                shiftForward(BufBytes{buf, 8 * pl}, d0, shape, srcOff, dstOff, dstEnd);
            }
        }
    }
}

// Screen to packed pixmap: each plane read in one sequential pass into the
// bytes of the row buffer's words, which are then turned into pixel words.
void vga4DoBitbltCopySP(DrawablePtr, DrawablePtr pDst, int, RegionPtr prgnDst, DDXPointPtr pptSrc,
                        unsigned long, unsigned long)
{
    PixRows dst = rowsOf(pDst);
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    fbp base = vga4_info.fbBase;
    ptrdiff_t stride = ptrdiff_t(vga4_mfactor[1]);
    uint32_t buf[VGA4_ROW_WORDS + 2];
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pb[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int sx = pptSrc[i].x, sy = pptSrc[i].y, srcOff = sx & 7, dstOff = b.x1 & 7;
        int dw0 = b.x1 >> 3, nDst = ((b.x2 - 1) >> 3) - dw0 + 1;
        // For x1=3 and x2=20 the row spans three words: the first mask covers 5 pixels from offset
        // 3, the last covers 4 from offset 0. A one-word row uses the first mask for both of its
        // ends, which is why the width is limited to w.
        uint32_t firstMask = vga4_pixmask(dstOff, std::min(8 - dstOff, w));
        uint32_t lastMask = nDst == 1 ? firstMask : vga4_pixmask(0, ((b.x2 - 1) & 7) + 1);
        // A partial word keeps the pixmap's pixels outside the mask; a full mask skips the load.
        auto put = [&](int y, int j, uint32_t v, uint32_t m) {
            uint8_t *p = dst.row(y) + 4 * (dw0 + j);
            if (m != ~0u)
                v = (v & m) | (loadWord(p) & ~m);
            storeWord(p, v);
        };
        fbp s0 = vga4_addr(base, sx, sy);
        if (srcOff == dstOff) {
            vga4Bytes by = vga4_bytes(b.x1, w);
            auto edge = [&](int off, uint32_t mask) {
                inChunks(h, [&](int k0, int n) {
                    readPlanes(buf, s0 + off + ptrdiff_t(k0) * stride, 0, stride, n);
                    for (int k = 0; k < n; k++)
                        put(b.y1 + k0 + k, off, demux4(buf[k]), mask);
                });
            };
            if (by.single) {
                edge(0, firstMask);
                continue;
            }
            int mid0 = by.left ? 1 : 0;
            if (by.left)
                edge(0, firstMask);
            if (by.middle) {
                fbp s = s0 + mid0;
                for (int k = 0; k < h; k++, s += stride) {
                    readPlanes(buf, s, 1, 0, by.middle);
                    for (int j = 0; j < by.middle; j++)
                        put(b.y1 + k, mid0 + j, demux4(buf[j]), ~0u);
                }
            }
            if (by.right)
                edge(mid0 + by.middle, lastMask);
            continue;
        }
        // Pixel word j of the destination row from the held source word and the
        // next, shifted by whole pixels.
        int nSrc = ((sx + w - 1) >> 3) - (sx >> 3) + 1;
        // Same rule as in shiftForward, but the leftmost pixel sits in a word's low bits, so
        // moving left is a right shift. From offset 5 to 2, dpx is 3 and the word is held>>12 |
        // next<<20. dpx is 1 to 7, which keeps both shifts between 4 and 28.
        int dpx = srcOff > dstOff ? srcOff - dstOff : 8 - (dstOff - srcOff);
        for (int k = 0; k < h; k++, s0 += stride) {
            readPlanes(buf, s0, 1, 0, nSrc);
            for (int j = 0; j < nSrc; j++)
                buf[j] = demux4(buf[j]);
            // The loop below fetches a next word for each destination word, needed or not, so it
            // can run past the last one read. With sx=5, x1=2, w=3 there is one source word; it is
            // preloaded and the next fetch gets this zero.
            buf[nSrc] = buf[nSrc + 1] = 0;
            const uint32_t *s = buf;
            uint32_t held = srcOff > dstOff ? *s++ : 0;
            for (int j = 0; j < nDst; j++) {
                uint32_t nb = *s++;
                put(b.y1 + k, j, held >> (4 * dpx) | nb << (32 - 4 * dpx),
                    j == 0          ? firstMask
                    : j == nDst - 1 ? lastMask
                                    : ~0u);
                held = nb;
            }
        }
    }
}
