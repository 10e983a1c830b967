// The blit machinery: the clip driver, the dispatcher and the workers that
// move pixels between the planar screen and packed or 1-bit pixmaps.
#pragma once

#include "platform/display/mi.h"
#include "vga4/vga4.h"

typedef void (*vga4BltWorker)(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                              DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane);

#pragma GCC visibility push(default)

extern unsigned long vga4_1to4_fg, vga4_1to4_bg;

RegionPtr vga4BitBlt(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int width,
                     int height, int dstx, int dsty, vga4BltWorker doBitBlt,
                     unsigned long bitPlane);
void vga4DoBitblt(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                  DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane);
void vga4DoBitbltCopySS(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                        unsigned long);
void vga4DoBitbltCopyPS(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                        unsigned long);
void vga4DoBitbltCopySP(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                        unsigned long);
void vga4DoBitbltGeneralSS(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                           unsigned long);
void vga4DoBitbltGeneralPS(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                           unsigned long);
void vga4DoBitbltGeneralSP(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                           unsigned long);
void vga4CopyPlane1to4(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                       unsigned long);
void vga4CopyPlane4to1(DrawablePtr, DrawablePtr, int, RegionPtr, DDXPointPtr, unsigned long,
                       unsigned long);
void vga4CopyImagePlane(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                        DDXPointPtr pptSrc, unsigned long bitPlane);

void vga4GetImage(DrawablePtr pDraw, int x, int y, int w, int h, unsigned format,
                  unsigned long planeMask, char *pdst);
void vga4CopyWindow(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc);
void vga4SaveAreas(PixmapPtr pPixmap, RegionPtr prgnSave, int xorg, int yorg, WindowPtr pWin);
void vga4RestoreAreas(PixmapPtr pPixmap, RegionPtr prgnRestore, int xorg, int yorg, WindowPtr pWin);
extern const miBSFuncRec vga4BSFuncRec;

#pragma GCC visibility pop

// ---- Helpers the workers share -------------------------------------------

// Row buffer of the pixmap workers: one word per frame-buffer byte of a row.
constexpr int VGA4_ROW_WORDS = 1280;

// The boxes of a region in the order a copy must take them so that no
// source pixel is overwritten before it is read, and whether rows run bottom
// to top. ok is false when the reordered lists cannot be had.
struct vga4BoxOrder {
    BoxPtr boxes = nullptr;
    DDXPointPtr pts = nullptr;
    int n = 0;
    bool upwards = false, leftwards = false, ok = true;
    BoxPtr ownBoxes = nullptr;
    DDXPointPtr ownPts = nullptr;
    vga4BoxOrder(RegionPtr rgn, DDXPointPtr ppt);
    ~vga4BoxOrder();
    vga4BoxOrder(const vga4BoxOrder &) = delete;
    vga4BoxOrder &operator=(const vga4BoxOrder &) = delete;
};

// Raster ops that never look at the source or the destination.
static inline bool vga4_rop_uses_src(int alu)
{
    return alu != GXclear && alu != GXset && alu != GXinvert && alu != GXnoop;
}
static inline bool vga4_rop_uses_dst(int alu)
{
    return alu != GXclear && alu != GXset && alu != GXcopy && alu != GXcopyInverted;
}

// Writes the plane bytes of one destination row (byte p of planes[i] =
// plane p of destination byte i) under the raster op, the plane mask and
// the row's edge masks.
void vga4_write_row(fbp row, int x, int w, const uint32_t *planes, int alu, unsigned pm4);

// A stack pixmap header over a caller's buffer (never registered).
void vga4_stack_pixmap(PixmapRec &pix, ScreenPtr pScreen, int depth, int bpp, int width, int height,
                       int devKind, void *bits);
