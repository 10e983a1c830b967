// Per-pixel drawing for the host's depth-4 and depth-1 layers. Slow and
// plain on purpose: every operation is the protocol's rule applied pixel by
// pixel, so the module's fast paths have something simple to be held against.
#include <algorithm>
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"

namespace
{

// Indexed by screen number. Window pixels are reached through these hooks, while pixmap pixels are
// read from memory. Until hooks are set the entries are null, so window reads give 0 and writes
// are dropped.
cfbWindowPixelHooks windowHooks[MAXSCREENS];

int depthMask(const DrawableRec *d)
{
    return d->depth == 1 ? 1 : 0xF;
}

// C++ remainders take the sign of the dividend, so -1 % 8 is -1; this returns 7, which lets a
// pattern continue to the left of and above its origin. m must be positive.
int floorMod(int a, int m)
{
    int r = a % m;
    return r < 0 ? r + m : r;
}

// Pixel drawing under the GC's raster function and plane mask.
void paint(DrawablePtr d, GCPtr gc, int x, int y, unsigned long src)
{
    // Bits outside pm keep their old value. With plane mask 0x3, a result of 0xA over a
    // destination of 0x5 stores 0x6: the low two bits come from the result, the rest from the
    // destination.
    unsigned long m = depthMask(d), pm = gc->planemask & m;
    unsigned long dst = cfbGetPixel(d, x, y);
    unsigned long r = cfbRop(gc->alu, src & m, dst);
    cfbPutPixel(d, x, y, uint8_t(((r & pm) | (dst & ~pm)) & m));
}

// The fill style's source for pixel (x, y); false when the pixel is left alone.
bool patternPixel(DrawablePtr d, GCPtr gc, int x, int y, unsigned long *src)
{
    switch (gc->fillStyle) {
    case FillTiled: {
        PixmapPtr t = gc->tile.pixmap;
        // A missing or empty tile falls back to the foreground, which also keeps a zero size out
        // of floorMod. Otherwise the tile is anchored at patOrg plus the drawable's origin: with
        // that sum at 10 and a tile 8 wide, x = 7 reads tile column 5.
        if (!t || !t->drawable.width || !t->drawable.height) {
            *src = gc->fgPixel;
            return true;
        }
        *src = cfbGetPixel(&t->drawable, floorMod(x - (gc->patOrg.x + d->x), t->drawable.width),
                           floorMod(y - (gc->patOrg.y + d->y), t->drawable.height));
        return true;
    }
    case FillStippled:
    case FillOpaqueStippled: {
        PixmapPtr s = gc->stipple;
        bool bit = true;
        // Without a usable stipple, bit stays true and the fill is solid foreground.
        if (s && s->drawable.width && s->drawable.height)
            bit = cfbGetPixel(&s->drawable, floorMod(x - (gc->patOrg.x + d->x), s->drawable.width),
                              floorMod(y - (gc->patOrg.y + d->y), s->drawable.height));
        // Clear bits are where the two stipple styles differ: opaque paints the background, and
        // plain stippling returns false so the caller skips the pixel.
        if (bit)
            *src = gc->fgPixel;
        else if (gc->fillStyle == FillOpaqueStippled)
            *src = gc->bgPixel;
        else
            return false;
        return true;
    }
    default:
        *src = gc->fgPixel;
        return true;
    }
}

// The clip is the one left by the last cfb4ValidateGC, so the GC must have been validated for the
// drawable being drawn. It is null before the first validation.
RegionPtr compositeClip(GCPtr gc)
{
    return cfb4GetGCPrivate(gc)->pCompositeClip;
}

// Calls fn(x1, x2) for each piece of row y, x .. x + w - 1 inside the region.
template <typename F> void forClippedRun(RegionPtr clip, int x, int y, int w, F fn)
{
    if (!clip || w <= 0)
        return;
    int n = REGION_NUM_RECTS(clip);
    if (REGION_NIL(clip))
        return;
    BoxPtr b = REGION_RECTS(clip);
    for (int i = 0; i < n; i++) {
        if (y < b[i].y1 || y >= b[i].y2)
            continue;
        // Both ends are half-open. A run at x = 2 of width 10 against a box spanning 5..8 calls
        // fn(5, 8), which covers pixels 5, 6 and 7.
        int x1 = std::max<int>(x, b[i].x1), x2 = std::min<int>(x + w, b[i].x2);
        if (x1 < x2)
            fn(x1, x2);
    }
}

// Pixel of a packed image row: depth 4 packs 8 pixels a word, depth 1 32.
unsigned long imagePixel(const uint8_t *row, int x, int bpp)
{
    // The lowest bit is the leftmost pixel: x = 10 is bit 2 of byte 1.
    if (bpp == 1)
        return row[x >> 3] >> (x & 7) & 1;
    // Even pixels sit in the low half of a byte and odd ones in the high half, so x = 3 is the
    // upper half of byte 1.
    return x & 1 ? row[x >> 1] >> 4 : row[x >> 1] & 0xF;
}
// Must use the same bit order as imagePixel. The rest of the byte is preserved, so callers
// building a fresh row clear it first.
void setImagePixel(uint8_t *row, int x, int bpp, unsigned long v)
{
    if (bpp == 1) {
        row[x >> 3] = uint8_t((row[x >> 3] & ~(1 << (x & 7))) | (v & 1) << (x & 7));
    } else if (x & 1) {
        row[x >> 1] = uint8_t((row[x >> 1] & 0x0F) | (v & 0xF) << 4);
    } else {
        row[x >> 1] = uint8_t((row[x >> 1] & 0xF0) | (v & 0xF));
    }
}
// Rows are padded to whole 32-bit words: nine 4-bit pixels need 36 bits, which rounds up to two
// words, or 8 bytes. A width of 0 gives 0.
int rowBytes(int width, int bpp)
{
    return int(((long(width) * bpp + 31) >> 5) << 2);
}

// The part of the source that a copy may read, in source pixel space.
RegionPtr sourceVisible(DrawablePtr src, GCPtr gc)
{
    // Whichever branch is taken, the caller owns the returned region and must destroy it. It may
    // be null when memory runs out.
    if (src->type == DRAWABLE_WINDOW) {
        auto *w = reinterpret_cast<WindowPtr>(src);
        if (gc->subWindowMode == IncludeInferiors)
            return NotClippedByChildren(w);
        // Copied because copyThrough clips and moves the region in place, which would otherwise
        // corrupt the window's clipList.
        RegionPtr r = cfbRegionCreate(nullptr);
        if (r)
            pixman_region_copy(r, &w->clipList);
        return r;
    }
    BoxRec b = {0, 0, int16_t(src->width), int16_t(src->height)};
    return cfbRegionCreate(&b);
}

// A copy from src to dst through fn(srcPixel, &value) -> paints; pixels the
// source cannot supply are left alone and reported as exposures.
template <typename F>
RegionPtr copyThrough(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w, int h,
                      int dstx, int dsty, unsigned long plane, F fn)
{
    // Runs before any source pixel is read, and takes coordinates relative to the drawable, so the
    // origins are not added yet.
    if (src != dst && src->pScreen->SourceValidate)
        src->pScreen->SourceValidate(src, srcx, srcy, w, h);
    if (w > 0 && h > 0) {
        int sx = srcx + src->x, sy = srcy + src->y, dx = dstx + dst->x, dy = dsty + dst->y;
        RegionPtr rgn = sourceVisible(src, gc);
        // The product is formed in 64 bits so that a large w times h cannot overflow an int before
        // the buffer is sized.
        miScratch<uint8_t, 4096> snap{static_cast<unsigned long long>(w) * unsigned(h)};
        // If either allocation failed nothing is painted, but the exposure step below still runs.
        if (rgn && snap.ptr) {
            // Region boxes hold 16-bit coordinates. Clamping turns an edge at 40000 into 32767,
            // where a bare cast would wrap it to -25536.
            BoxRec sb = {int16_t(std::clamp(sx, -32768, 32767)),
                         int16_t(std::clamp(sy, -32768, 32767)),
                         int16_t(std::clamp(sx + w, -32768, 32767)),
                         int16_t(std::clamp(sy + h, -32768, 32767))};
            RegionRec box;
            pixman_region_init_with_extents(&box, &sb);
            pixman_region_intersect(rgn, rgn, &box);
            pixman_region_fini(&box);
            // The whole rectangle is saved before the first paint, so overlapping copies within
            // one drawable read the original pixels. Positions outside the source read as 0, and
            // the region keeps them from being painted.
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++)
                    snap.ptr[size_t(j) * w + i] = cfbGetPixel(src, sx + i, sy + j);
            // The order matters: the region is limited in source space first, then moved to the
            // destination, and only there does it meet the composite clip. A copy from sx = 10 to
            // dx = 25 moves it by 15.
            pixman_region_translate(rgn, dx - sx, dy - sy);
            pixman_region_intersect(rgn, rgn, compositeClip(gc));
            int n;
            pixman_box16_t *b = pixman_region_rectangles(rgn, &n);
            for (int k = 0; k < n; k++)
                for (int y = b[k].y1; y < b[k].y2; y++)
                    for (int x = b[k].x1; x < b[k].x2; x++) {
                        // The region was cut to the source rectangle before it was moved, so x -
                        // dx and y - dy stay within the snapshot.
                        unsigned long v;
                        if (fn(snap.ptr[size_t(y - dy) * w + (x - dx)], &v))
                            paint(dst, gc, x, y, v);
                    }
        }
        cfbRegionDestroy(rgn);
    }
    // Exposures are worked out even for an empty copy, from the caller's original coordinates.
    if (!cfb4GetGCPrivate(gc)->fExpose)
        return nullptr;
    return miHandleExposures(src, dst, gc, srcx, srcy, w, h, dstx, dsty, plane);
}

} // namespace

// The hooks are copied, so the caller's structure need not outlive the call. Passing null removes
// them.
void cfbSetWindowPixelHooks(ScreenPtr pScreen, const cfbWindowPixelHooks *hooks)
{
    windowHooks[pScreen->myNum] = hooks ? *hooks : cfbWindowPixelHooks{};
}

// Windows are addressed in screen coordinates and checked against the screen, not the window's own
// bounds, so clipping is up to the caller. Pixmaps use their own coordinates. Anything out of
// range reads as 0.
uint8_t cfbGetPixel(DrawablePtr d, int x, int y)
{
    if (d->type == DRAWABLE_WINDOW) {
        ScreenPtr s = d->pScreen;
        const cfbWindowPixelHooks &h = windowHooks[s->myNum];
        if (!h.get || x < 0 || y < 0 || x >= s->width || y >= s->height)
            return 0;
        return h.get(s, x, y);
    }
    auto *p = reinterpret_cast<PixmapPtr>(d);
    if (x < 0 || y < 0 || x >= d->width || y >= d->height)
        return 0;
    const uint8_t *row = static_cast<const uint8_t *>(p->devPrivate.ptr) + size_t(y) * p->devKind;
    return uint8_t(imagePixel(row, x, d->bitsPerPixel));
}

// Mirrors cfbGetPixel's coordinates and bounds, dropping writes that fall outside. No clip, raster
// function or plane mask is applied here; paint and cfb4DoBitblt handle the last two themselves.
void cfbPutPixel(DrawablePtr d, int x, int y, uint8_t v)
{
    if (d->type == DRAWABLE_WINDOW) {
        ScreenPtr s = d->pScreen;
        const cfbWindowPixelHooks &h = windowHooks[s->myNum];
        if (h.put && x >= 0 && y >= 0 && x < s->width && y < s->height)
            h.put(s, x, y, v & 0xF);
        return;
    }
    auto *p = reinterpret_cast<PixmapPtr>(d);
    if (x < 0 || y < 0 || x >= d->width || y >= d->height)
        return;
    uint8_t *row = static_cast<uint8_t *>(p->devPrivate.ptr) + size_t(y) * p->devKind;
    setImagePixel(row, x, d->bitsPerPixel, v);
}

void cfb4FillSpans(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth, int fSorted)
{
    RegionPtr clip = compositeClip(gc);
    if (!clip || n <= 0)
        return;
    // A span can be cut into as many pieces as the clip's widest band has boxes: ten spans against
    // a band of three need room for 30.
    unsigned long long max = static_cast<unsigned long long>(n) * miFindMaxBand(clip);
    miScratch<DDXPointRec, 256> pts{max};
    miScratch<int, 256> widths{max};
    if (!pts.ptr || !widths.ptr)
        return;
    // Spans arrive in the same coordinates as the clip, so no drawable origin is added.
    int m = miClipSpans(clip, ppt, pwidth, n, pts.ptr, widths.ptr, fSorted);
    for (int i = 0; i < m; i++)
        for (int x = pts.ptr[i].x; x < pts.ptr[i].x + widths.ptr[i]; x++) {
            unsigned long v;
            if (patternPixel(d, gc, x, pts.ptr[i].y, &v))
                paint(d, gc, x, pts.ptr[i].y, v);
        }
}

void cfb4SetSpans(DrawablePtr d, GCPtr gc, char *psrc, DDXPointPtr ppt, int *pwidth, int n,
                  int fSorted)
{
    (void)fSorted;
    int bpp = d->bitsPerPixel;
    auto *src = reinterpret_cast<const uint8_t *>(psrc);
    for (int i = 0; i < n; i++) {
        int x0 = ppt[i].x;
        // x - x0 indexes the data from the span's unclipped start, so a span cut on the left still
        // takes the right pixels.
        forClippedRun(compositeClip(gc), x0, ppt[i].y, pwidth[i], [&](int x1, int x2) {
            for (int x = x1; x < x2; x++)
                paint(d, gc, x, ppt[i].y, imagePixel(src, x - x0, bpp));
        });
        // Advances by the full padded row even when the span was wholly clipped. A negative width
        // counts as no data.
        src += rowBytes(std::max(pwidth[i], 0), bpp);
    }
}

void cfb4PutImage(DrawablePtr d, GCPtr gc, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits)
{
    if (w <= 0 || h <= 0 || leftPad < 0)
        return;
    auto *bits = reinterpret_cast<const uint8_t *>(pBits);
    int ox = x + d->x, oy = y + d->y;
    // ZPixmap data is packed at the image's depth, while both XY formats store one bit per pixel.
    int bpp = format == ZPixmap ? (depth == 1 ? 1 : 4) : 1;
    int stride = rowBytes(w + leftPad, bpp);
    size_t planeBytes = size_t(stride) * h;
    for (int j = 0; j < h; j++)
        forClippedRun(compositeClip(gc), ox, oy + j, w, [&](int x1, int x2) {
            for (int px = x1; px < x2; px++) {
                // leftPad skips unused pixels at the start of each row: with ox = 10 and leftPad =
                // 3, px = 12 reads image pixel 5.
                int i = px - ox + leftPad;
                unsigned long v = 0;
                if (format == XYBitmap) {
                    v = imagePixel(bits + size_t(j) * stride, i, 1) ? gc->fgPixel : gc->bgPixel;
                } else if (format == XYPixmap) {
                    // Planes are stored one whole block after another, highest first, so at depth
                    // 4 block 0 supplies bit 3 and block 3 supplies bit 0.
                    for (int p = depth - 1, k = 0; p >= 0; p--, k++)
                        v |= imagePixel(bits + planeBytes * k + size_t(j) * stride, i, 1) << p;
                } else {
                    v = imagePixel(bits + size_t(j) * stride, i, bpp);
                }
                paint(d, gc, px, oy + j, v);
            }
        });
}

void cfb4PolyPoint(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt)
{
    int px = 0, py = 0;
    for (int i = 0; i < npt; i++) {
        int x = ppt[i].x, y = ppt[i].y;
        // px and py hold the summed position without the drawable's origin, so offsets accumulate:
        // x values 5, 2, 2 draw at 5, 7 and 9. The first point is always absolute.
        if (mode == CoordModePrevious && i > 0)
            x += px, y += py;
        px = x;
        py = y;
        // A run of width 1 serves as the clip test for a single point.
        forClippedRun(compositeClip(gc), x + d->x, y + d->y, 1,
                      [&](int x1, int) { paint(d, gc, x1, y + d->y, gc->fgPixel); });
    }
}

void cfb4GetSpans(DrawablePtr d, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                  unsigned int *pdst)
{
    (void)wMax;
    if (d->bitsPerPixel == 1) {
        mfbGetSpans(d, wMax, ppt, pwidth, nspans, pdst);
        return;
    }
    auto *out = reinterpret_cast<uint8_t *>(pdst);
    for (int i = 0; i < nspans; i++) {
        // Each span starts on a 32-bit boundary, and clearing its row first leaves zeros in the
        // padding.
        int w = std::max(pwidth[i], 0), bytes = rowBytes(w, 4);
        std::memset(out, 0, size_t(bytes));
        for (int k = 0; k < w; k++)
            setImagePixel(out, k, 4, cfbGetPixel(d, ppt[i].x + k, ppt[i].y));
        out += bytes;
    }
}

// The one-bit counterpart of cfb4GetSpans, which hands over here. Span positions are used as
// given, with no drawable origin added.
void mfbGetSpans(DrawablePtr d, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                 unsigned int *pdst)
{
    (void)wMax;
    auto *out = reinterpret_cast<uint8_t *>(pdst);
    for (int i = 0; i < nspans; i++) {
        int w = std::max(pwidth[i], 0), bytes = rowBytes(w, 1);
        std::memset(out, 0, size_t(bytes));
        for (int k = 0; k < w; k++)
            setImagePixel(out, k, 1, cfbGetPixel(d, ppt[i].x + k, ppt[i].y) & 1);
        out += bytes;
    }
}

void cfb4GetImage(DrawablePtr d, int sx, int sy, int w, int h, unsigned format,
                  unsigned long planeMask, char *pdst)
{
    if (w <= 0 || h <= 0)
        return;
    if (d->bitsPerPixel == 1) {
        mfbGetImage(d, sx, sy, w, h, format, planeMask, pdst);
        return;
    }
    auto *out = reinterpret_cast<uint8_t *>(pdst);
    int x0 = sx + d->x, y0 = sy + d->y;
    // Planes outside planeMask come back as zero bits; the layout and size stay the same, unlike
    // the plane blocks below.
    if (format == ZPixmap) {
        int stride = rowBytes(w, 4);
        for (int j = 0; j < h; j++) {
            uint8_t *row = out + size_t(j) * stride;
            std::memset(row, 0, size_t(stride));
            for (int i = 0; i < w; i++)
                setImagePixel(row, i, 4, cfbGetPixel(d, x0 + i, y0 + j) & planeMask);
        }
        return;
    }
    // XYPixmap: a block per plane of the mask, the highest plane first, each
    // taken from the packed pixels.
    int stride = rowBytes(w, 1);
    for (int p = d->depth - 1; p >= 0; p--) {
        // An unrequested plane takes no space, because out does not advance for it. Mask 0x5
        // yields two blocks, plane 2 and then plane 0.
        if (!(planeMask >> p & 1))
            continue;
        for (int j = 0; j < h; j++) {
            uint8_t *row = out + size_t(j) * stride;
            std::memset(row, 0, size_t(stride));
            for (int i = 0; i < w; i++)
                setImagePixel(row, i, 1, cfbGetPixel(d, x0 + i, y0 + j) >> p & 1);
        }
        out += size_t(stride) * h;
    }
}

// If planeMask lacks bit 0 the rows are still written, as all zeros.
void mfbGetImage(DrawablePtr d, int sx, int sy, int w, int h, unsigned format,
                 unsigned long planeMask, char *pdst)
{
    (void)format; // one plane: both formats are the same bitmap
    if (w <= 0 || h <= 0)
        return;
    auto *out = reinterpret_cast<uint8_t *>(pdst);
    int stride = rowBytes(w, 1);
    for (int j = 0; j < h; j++) {
        uint8_t *row = out + size_t(j) * stride;
        std::memset(row, 0, size_t(stride));
        for (int i = 0; i < w; i++)
            setImagePixel(row, i, 1, cfbGetPixel(d, sx + d->x + i, sy + d->y + j) & planeMask & 1);
    }
}

RegionPtr cfb4CopyArea(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w, int h,
                       int dstx, int dsty)
{
    return copyThrough(src, dst, gc, srcx, srcy, w, h, dstx, dsty, 0,
                       [](uint8_t s, unsigned long *v) {
                           *v = s;
                           return true;
                       });
}

// Turns the chosen source bit into foreground or background before painting. A bad plane returns
// null with nothing drawn or exposed: 6 has two bits set, and 16 is out of range at depth 4.
RegionPtr cfb4CopyPlane(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane)
{
    // Exactly one plane of the source's depth, as the protocol requires.
    if (!bitPlane || (bitPlane & (bitPlane - 1)) || bitPlane >> src->depth)
        return nullptr;
    return copyThrough(src, dst, gc, srcx, srcy, w, h, dstx, dsty, bitPlane,
                       [gc, bitPlane](uint8_t s, unsigned long *v) {
                           *v = s & bitPlane ? gc->fgPixel : gc->bgPixel;
                           return true;
                       });
}

// Works without a GC, so the caller passes a region that is already clipped. pptSrc[k] is the
// source position of rectangle k's top left corner, which requires one point per rectangle in the
// region's own order.
void cfb4DoBitblt(DrawablePtr src, DrawablePtr dst, int alu, RegionPtr prgnDst, DDXPointPtr pptSrc,
                  unsigned long planemask, unsigned long bitPlane)
{
    (void)bitPlane;
    int n = REGION_NUM_RECTS(prgnDst);
    if (REGION_NIL(prgnDst))
        return;
    BoxPtr b = REGION_RECTS(prgnDst);
    unsigned long long area = 0;
    for (int k = 0; k < n; k++)
        area += static_cast<unsigned long long>(b[k].x2 - b[k].x1) * (b[k].y2 - b[k].y1);
    // Every source pixel is read before any is written, so overlap is harmless.
    miScratch<uint8_t, 4096> snap{area};
    if (!snap.ptr)
        return;
    size_t at = 0;
    for (int k = 0; k < n; k++)
        for (int y = b[k].y1; y < b[k].y2; y++)
            for (int x = b[k].x1; x < b[k].x2; x++)
                snap.ptr[at++] =
                    cfbGetPixel(src, pptSrc[k].x + (x - b[k].x1), pptSrc[k].y + (y - b[k].y1));
    unsigned long m = depthMask(dst), pm = planemask & m;
    // The second pass must visit rectangles, rows and columns in exactly the order of the first,
    // since at is the only link between a saved pixel and its destination.
    at = 0;
    for (int k = 0; k < n; k++)
        for (int y = b[k].y1; y < b[k].y2; y++)
            for (int x = b[k].x1; x < b[k].x2; x++) {
                unsigned long d = cfbGetPixel(dst, x, y), r = cfbRop(alu, snap.ptr[at++], d);
                cfbPutPixel(dst, x, y, uint8_t(((r & pm) | (d & ~pm)) & m));
            }
}

// dx and dy lead from the new position back to the old. A window moved from x = 10 to 30 has dx =
// -20, so the region shifts by +20 and each source point is found by adding -20 again.
void cfb4CopyWindow(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc)
{
    int dx = ptOldOrg.x - pWin->drawable.x, dy = ptOldOrg.y - pWin->drawable.y;
    RegionRec rgn;
    pixman_region_init(&rgn);
    pixman_region_copy(&rgn, prgnSrc);
    pixman_region_translate(&rgn, -dx, -dy);
    // Keeps the copy within what the window may show at its new place.
    pixman_region_intersect(&rgn, &rgn, &pWin->borderClip);
    int n;
    pixman_box16_t *b = pixman_region_rectangles(&rgn, &n);
    miScratch<DDXPointRec, 64> pts{static_cast<unsigned long long>(n)};
    if (n && pts.ptr) {
        for (int k = 0; k < n; k++)
            pts.ptr[k] = {int16_t(b[k].x1 + dx), int16_t(b[k].y1 + dy)};
        // The copy goes through the root because the pixels may lie anywhere on the screen, using
        // screen coordinates at both ends.
        WindowPtr root = WindowTable[pWin->drawable.pScreen->myNum];
        cfb4DoBitblt(&root->drawable, &root->drawable, GXcopy, &rgn, pts.ptr, ~0ul, 0);
    }
    pixman_region_fini(&rgn);
}
