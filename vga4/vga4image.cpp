// Plane copies between the screen and 1-bit pixmaps, PutImage, GetImage,
// CopyWindow and the backing-store hooks.
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "vga4/vga4blt.h"
#include "vga4/vga4planar.h"

namespace
{

// Eight source bits from x in frame-buffer order (bit 7 leftmost).
uint8_t fbByteOf(const uint8_t *row, int rowBytes, int x)
{
    // x may be negative or run past the row: the shift floors, o stays in 0..7, and bytes outside
    // the row read as 0. For x = -3, i is -1 and o is 5, so the result holds three zero pixels
    // followed by pixels 0 to 4 of the row.
    int i = x >> 3, o = x & 7;
    auto at = [&](int k) -> unsigned { return k >= 0 && k < rowBytes ? row[k] : 0u; };
    unsigned lsb = o ? (at(i) >> o | at(i + 1) << (8 - o)) & 0xFF : at(i);
    return vga4_bitflip[lsb];
}

// Rounds the width up to whole padding units and converts those to bytes. With padRoundUp 31,
// padPixelsLog2 5 and padBytesLog2 2, a width of 33 gives (64 >> 5) << 2 = 8 bytes.
int padBytes(int width, int depth)
{
    const PaddingInfo &p = PixmapWidthPaddingInfo[depth];
    return ((width + p.padRoundUp) >> p.padPixelsLog2) << p.padBytesLog2;
}

} // namespace

// Set/reset writes: the background where the source bit is 0, then the
// foreground where it is 1; planes outside the mask keep their bits.
void vga4CopyPlane1to4(DrawablePtr pSrc, DrawablePtr, int, RegionPtr prgnDst, DDXPointPtr pptSrc,
                       unsigned long planemask, unsigned long)
{
    // The source is taken as a pixmap without a test, so a window must not be passed. pptSrc[i] is
    // the source point for the top left corner of box i.
    PixmapPtr pix = reinterpret_cast<PixmapPtr>(pSrc);
    const uint8_t *bits = static_cast<const uint8_t *>(pix->devPrivate.ptr);
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    if (!nbox)
        return;
    unsigned pm4 = unsigned(planemask & 0xF);
    // In write mode 3 the byte written, ANDed with the bit mask register, picks the pixels that
    // take the set/reset colour, and the others come back from the latches. With the bit mask at
    // 0xFF the written byte alone decides.
    vga_gc(VGA_GC_MODE, 3);
    vga_gc(VGA_GC_ENABLE_SET_RESET, uint8_t(pm4));
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(pm4));
    vga_gc(VGA_GC_BIT_MASK, 0xFF);
    // One pass per colour means the set/reset register is loaded once per pass and not for each
    // byte. The two passes touch disjoint pixels, since one uses s and the other ~s under the same
    // edge mask.
    for (int pass = 0; pass < 2; pass++) {
        vga_gc(VGA_GC_SET_RESET, uint8_t((pass ? vga4_1to4_fg : vga4_1to4_bg) & 0xF));
        for (int i = 0; i < nbox; i++) {
            const BoxRec &b = pb[i];
            // ddx turns a destination x into a source x.
            int w = b.x2 - b.x1, ddx = pptSrc[i].x - b.x1;
            vga4Bytes by = vga4_bytes(b.x1, w);
            // Bytes touched per row. Pixels 5 to 18 need a left part (5 to 7), one middle byte (8
            // to 15) and a right part (16 to 18), so n is 3.
            int n = by.single ? 1 : (by.left ? 1 : 0) + by.middle + (by.right ? 1 : 0);
            for (int r = 0; r < b.y2 - b.y1; r++) {
                const uint8_t *row = bits + ptrdiff_t(pptSrc[i].y + r) * pix->devKind;
                fbp d0 = vga4_addr(vga4_info.fbBase, b.x1, b.y1 + r);
                for (int j = 0; j < n; j++) {
                    uint8_t edge = by.single                  ? by.mask
                                   : (j == 0 && by.left)      ? by.left
                                   : (j == n - 1 && by.right) ? by.right
                                                              : 0xFF;
                    // The source is sampled for the whole destination byte, including pixels left
                    // of the box. With b.x1 = 5 and a source x of 2, ddx is -3 and byte 0 samples
                    // from x = -3; pixel 5 then gets source pixel 2, and the edge mask drops
                    // pixels 0 to 4.
                    uint8_t s = fbByteOf(row, pix->devKind, (b.x1 & ~7) + 8 * j + ddx);
                    // The edge mask is applied after the inversion. Otherwise the background pass
                    // would paint the pixels outside the box, whose source bits may read as 0.
                    uint8_t m = uint8_t((pass ? s : ~s) & edge);
                    if (m)
                        vga4_setreset_byte(d0 + j, m);
                }
            }
        }
    }
    vga4_setreset_end();
}

// One screen plane into a bitmap under any raster op. Each source row is
// read in one pass and bit-reversed through the table; a destination byte is
// then two neighbouring converted bytes shifted together.
void vga4CopyPlane4to1(DrawablePtr, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                       DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane)
{
    // The destination has one plane, so bit 0 of the planemask alone decides whether anything is
    // written.
    if (!(planemask & 1))
        return;
    int plane;
    // The read map register takes a plane number, not a mask. A bitPlane that is not exactly one
    // of the four plane bits leaves the destination untouched.
    switch (bitPlane) {
    case 1:
        plane = 0;
        break;
    case 2:
        plane = 1;
        break;
    case 4:
        plane = 2;
        break;
    case 8:
        plane = 3;
        break;
    default:
        return;
    }
    PixmapPtr pix = reinterpret_cast<PixmapPtr>(pDst);
    uint8_t *bits = static_cast<uint8_t *>(pix->devPrivate.ptr);
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    if (!nbox)
        return;
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << plane));
    // Read map select takes effect in read mode 0. The mode register is not set here, so that mode
    // must already be in force.
    vga_gc(VGA_GC_READ_MAP, uint8_t(plane));
    // One zero byte before and after the row, for the shifts at its ends.
    uint8_t raw[VGA4_ROW_WORDS / 4 + 4], buf[VGA4_ROW_WORDS / 4 + 4];
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pb[i];
        int w = b.x2 - b.x1, sx = pptSrc[i].x;
        // Whole source bytes that cover the span: for sx = 6 and w = 5, pixels 6 to 10 lie in
        // bytes 0 and 1, so nSrc is 2.
        int first = sx >> 3, nSrc = ((sx + w - 1) >> 3) - first + 1;
        int d0 = b.x1 >> 3, nDst = ((b.x2 - 1) >> 3) - d0 + 1;
        // Source bit position, in the converted row, of destination byte 0's bit 0.
        int pos = (sx & 7) - (b.x1 & 7) + 8;
        // pos lies in 1..15 thanks to the added 8, so lo is 0 or 1, and 0 starts at the leading
        // zero byte. With sx = 6 and b.x1 = 3, pos is 11, sh 3 and lo 1: destination bit 3 comes
        // from bit 6 of buf[1], the first source pixel.
        int sh = pos & 7, lo = pos >> 3;
        // In the bitmap the leftmost pixel is bit 0. For x1 = 3 and x2 = 5 the masks are 0xF8 and
        // 0x1F; both ends share a byte, so they combine to 0x18, pixels 3 and 4.
        uint8_t firstMask = uint8_t(0xFF << (b.x1 & 7));
        uint8_t lastMask = uint8_t(0xFF >> (7 - ((b.x2 - 1) & 7)));
        if (nDst == 1)
            firstMask = lastMask = uint8_t(firstMask & lastMask);
        buf[0] = 0;
        // Set again for each box because nSrc changes, and a wider earlier box would leave old
        // data here.
        buf[nSrc + 1] = buf[nSrc + 2] = 0;
        for (int r = 0; r < b.y2 - b.y1; r++) {
            fb_rd_run(raw, vga4_addr(vga4_info.fbBase, 0, pptSrc[i].y + r) + ptrdiff_t(first),
                      size_t(nSrc));
            for (int j = 0; j < nSrc; j++)
                buf[j + 1] = vga4_bitflip[raw[j]];
            uint8_t *drow = bits + ptrdiff_t(b.y1 + r) * pix->devKind + d0;
            const uint8_t *s = buf + lo;
            for (int j = 0; j < nDst; j++, s++) {
                uint8_t v = sh ? uint8_t(s[0] >> sh | s[1] << (8 - sh)) : s[0];
                uint8_t m = j == 0 ? firstMask : j == nDst - 1 ? lastMask : 0xFF;
                uint8_t &d = drow[j];
                // The raster op works on the whole byte; the mask then puts back the destination
                // bits outside the box.
                uint8_t res = uint8_t(vga4_rop(alu, v, d));
                d = m == 0xFF ? res : uint8_t((res & m) | (d & ~m));
            }
        }
    }
}

void vga4CopyImagePlane(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                        DDXPointPtr pptSrc, unsigned long bitPlane)
{
    // The mask of all ones gets past the planemask test, so bitPlane alone selects what is copied.
    vga4CopyPlane4to1(pSrc, pDst, alu, prgnDst, pptSrc, ~0ul, bitPlane);
}

void vga4PutImage(DrawablePtr pDraw, GCPtr pGC, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits)
{
    if (w == 0 || h == 0)
        return;
    if (format == XYPixmap) {
        // Each plane is sent as an XYBitmap through the GC's own PutImage, with the planemask
        // narrowed to that plane. Foreground all ones and background 0 make the bitmap bits land
        // in the plane unchanged. The three GC values are saved here because the loop overwrites
        // them.
        unsigned long oldPm = pGC->planemask, oldFg = pGC->fgPixel, oldBg = pGC->bgPixel;
        GCValue v[3] = {~GCValue(0), 0, 0};
        DoChangeGC(pGC, GCForeground | GCBackground, v, 0);
        // Rows are padded to 32 bits, leftPad included: w = 30 with leftPad = 4 gives 34 bits,
        // hence 8 bytes per row.
        size_t perPlane = size_t(h) * size_t(((w + leftPad + 31) >> 5) * 4);
        // Plane data comes highest plane first. pBits advances in the loop header so that a plane
        // skipped by the mask still uses up its data.
        for (unsigned long bit = 1ul << (pGC->depth - 1); bit; bit >>= 1, pBits += perPlane) {
            if (!(oldPm & bit))
                continue;
            GCValue pm = bit;
            DoChangeGC(pGC, GCPlaneMask, &pm, 0);
            // Validation may replace the ops table, so it has to come after the change and before
            // pGC->ops is read.
            ValidateGC(pDraw, pGC);
            pGC->ops->PutImage(pDraw, pGC, 1, x, y, w, h, leftPad, XYBitmap, pBits);
        }
        GCValue back[3] = {oldPm, oldFg, oldBg};
        DoChangeGC(pGC, GCPlaneMask | GCForeground | GCBackground, back, 0);
        return;
    }
    PixmapRec pix;
    int d = format == ZPixmap ? depth : 1;
    // The client's data is wrapped in a pixmap header on the stack. leftPad counts towards its
    // width and is skipped below by serving as the source x.
    vga4_stack_pixmap(pix, pDraw->pScreen, d, d == 1 ? 1 : 4, w + leftPad, h,
                      padBytes(w + leftPad, d), pBits);
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    // Turns off exposure handling for the copy, as the source is a temporary pixmap. The flag must
    // be set back afterwards, because the GC outlives this call.
    priv->fExpose = FALSE;
    if (format == ZPixmap)
        (void)pGC->ops->CopyArea(&pix.drawable, pDraw, pGC, leftPad, 0, w, h, x, y);
    else
        (void)pGC->ops->CopyPlane(&pix.drawable, pDraw, pGC, leftPad, 0, w, h, x, y, 1);
    priv->fExpose = TRUE;
}

void vga4GetImage(DrawablePtr pDraw, int x, int y, int w, int h, unsigned format,
                  unsigned long planeMask, char *pdst)
{
    if (w == 0 || h == 0)
        return;
    if (pDraw->bitsPerPixel == 1) {
        mfbGetImage(pDraw, x, y, w, h, format, planeMask, pdst);
        return;
    }
    // The region is in image coordinates, starting at 0,0, while pt is the matching source point
    // with the drawable's origin added.
    BoxRec box = {0, 0, int16_t(w), int16_t(h)};
    RegionRec rgn;
    pixman_region_init_with_extents(&rgn, &box);
    DDXPointRec pt = {int16_t(x + pDraw->x), int16_t(y + pDraw->y)};
    PixmapRec pix;
    if (format == ZPixmap) {
        int kind = padBytes(w, pDraw->depth);
        vga4_stack_pixmap(pix, pDraw->pScreen, pDraw->depth, pDraw->bitsPerPixel, w, h, kind, pdst);
        // The blit leaves planes outside the mask as they were in the buffer, so the buffer is
        // zeroed first to make those planes read as 0.
        if ((planeMask & 0xF) != 0xF)
            std::memset(pdst, 0, size_t(h) * size_t(kind));
        vga4DoBitblt(pDraw, &pix.drawable, GXcopy, &rgn, &pt, planeMask, 0);
    } else if (pDraw->type == DRAWABLE_WINDOW) {
        vga4_stack_pixmap(pix, pDraw->pScreen, 1, 1, w, h, ((w + 31) >> 5) * 4, pdst);
        // planeMask serves as the plane selector here, so it must hold exactly one plane bit;
        // otherwise nothing is stored.
        vga4CopyImagePlane(pDraw, &pix.drawable, GXcopy, &rgn, &pt, planeMask);
    } else {
        // A packed pixmap: the plane comes from its own pixels.
        int plane = -1;
        for (int p = 0; p < 4; p++)
            if (planeMask == (1ul << p))
                plane = p;
        // With a mask that is not a single plane, pdst is left unwritten.
        if (plane >= 0) {
            PixmapPtr src = reinterpret_cast<PixmapPtr>(pDraw);
            const uint8_t *bits = static_cast<const uint8_t *>(src->devPrivate.ptr);
            int kind = ((w + 31) >> 5) * 4;
            for (int r = 0; r < h; r++) {
                uint8_t *out = reinterpret_cast<uint8_t *>(pdst) + ptrdiff_t(r) * kind;
                const uint8_t *row = bits + ptrdiff_t(pt.y + r) * src->devKind;
                for (int k = 0; k < w; k++) {
                    int px = pt.x + k;
                    uint8_t bit = uint8_t(1 << (k & 7));
                    // Two pixels share a byte, the even one in the low four bits. For px = 5 and
                    // plane 2 this tests bit 6 of row[2].
                    if (row[px >> 1] >> (4 * (px & 1) + plane) & 1)
                        out[k >> 3] |= bit;
                    else
                        out[k >> 3] &= uint8_t(~bit);
                }
            }
        }
    }
    pixman_region_fini(&rgn);
}

void vga4CopyWindow(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc)
{
    // Old origin minus new, so destination plus (dx, dy) gives the source. A window moved from x =
    // 100 to 130 has dx = -30: the region shifts right by 30, and each source point lies 30 to the
    // left of its box.
    int dx = ptOldOrg.x - pWin->drawable.x, dy = ptOldOrg.y - pWin->drawable.y;
    RegionRec rgn;
    pixman_region_init(&rgn);
    pixman_region_copy(&rgn, prgnSrc);
    pixman_region_translate(&rgn, -dx, -dy);
    // Clipping comes after the shift because borderClip describes the window at its new place.
    pixman_region_intersect(&rgn, &rgn, &pWin->borderClip);
    int n = pixman_region_not_empty(&rgn) ? REGION_NUM_RECTS(&rgn) : 0;
    DDXPointPtr pts =
        n ? static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n))) : nullptr;
    if (pts) {
        BoxPtr pb = REGION_RECTS(&rgn);
        for (int i = 0; i < n; i++)
            pts[i] = {int16_t(pb[i].x1 + dx), int16_t(pb[i].y1 + dy)};
        // The boxes are in screen coordinates and may cover the border and child windows, so the
        // copy goes through the root drawable.
        WindowPtr root = pWin;
        while (root->parent)
            root = root->parent;
        vga4DoBitblt(&root->drawable, &root->drawable, GXcopy, &rgn, pts, ~0ul, 0);
        Xfree(pts);
    }
    pixman_region_fini(&rgn);
}

namespace
{

// The region is in destination coordinates both ways: pixmap coordinates for a save, screen
// coordinates for a restore. With xorg = 100, saving a box at x 10 reads screen x 110, and
// restoring a box at x 110 reads pixmap x 10. If the point list cannot be allocated, nothing is
// copied.
void backingCopy(PixmapPtr pPixmap, RegionPtr prgn, int xorg, int yorg, bool save)
{
    int n = pixman_region_not_empty(prgn) ? REGION_NUM_RECTS(prgn) : 0;
    if (!n || !vga4ScreenDrawable)
        return;
    DDXPointPtr pts = static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n)));
    if (!pts)
        return;
    BoxPtr pb = REGION_RECTS(prgn);
    for (int i = 0; i < n; i++)
        pts[i] = save ? DDXPointRec{int16_t(pb[i].x1 + xorg), int16_t(pb[i].y1 + yorg)}
                      : DDXPointRec{int16_t(pb[i].x1 - xorg), int16_t(pb[i].y1 - yorg)};
    DrawablePtr screen = &vga4ScreenDrawable->drawable;
    if (save)
        vga4DoBitbltCopySP(screen, &pPixmap->drawable, GXcopy, prgn, pts, ~0ul, 0);
    else
        vga4DoBitbltCopyPS(&pPixmap->drawable, screen, GXcopy, prgn, pts, ~0ul, 0);
    Xfree(pts);
}

} // namespace

void vga4SaveAreas(PixmapPtr pPixmap, RegionPtr prgnSave, int xorg, int yorg, WindowPtr)
{
    backingCopy(pPixmap, prgnSave, xorg, yorg, true);
}

void vga4RestoreAreas(PixmapPtr pPixmap, RegionPtr prgnRestore, int xorg, int yorg, WindowPtr)
{
    backingCopy(pPixmap, prgnRestore, xorg, yorg, false);
}

// The initialiser goes by position, and save and restore have the same signature, so swapping them
// would still compile.
const miBSFuncRec vga4BSFuncRec = {vga4SaveAreas, vga4RestoreAreas, nullptr, nullptr, nullptr};
