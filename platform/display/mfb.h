// The host's depth-1 layer: bitmaps are rows of 32-bit words, the leftmost
// pixel in the least significant bit.
#pragma once

#include "platform/display/gc.h"

Bool mfbCreateGC(GCPtr pGC);
extern GCOps mfbOps;
void mfbGetSpans(DrawablePtr pDraw, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                 unsigned int *pdst);
// XYPixmap or ZPixmap of a bitmap: one bit a pixel, rows padded to 32 bits;
// planeMask bit 0 clear gives zeros.
void mfbGetImage(DrawablePtr pDraw, int sx, int sy, int w, int h, unsigned format,
                 unsigned long planeMask, char *pdst);
// A copy of the bitmap padded to 32 pixels wide (narrower widths that divide
// 32 are repeated), rotated so that pixel (x, y) of the result is source pixel
// ((x - xrot) mod w, (y - yrot) mod h). Reuses *ppRotated when it fits; null
// when a copy cannot be made or the width does not divide 32.
PixmapPtr mfbCopyRotatePixmap(PixmapPtr pSrc, PixmapPtr *ppRotated, int xrot, int yrot);

// Outcodes of a point against an inclusive box.
enum { OUT_LEFT = 8, OUT_RIGHT = 4, OUT_ABOVE = 2, OUT_BELOW = 1 };
// Clips the zero-width line from *ppt1 to *ppt2 to the inclusive box boxinc.
// The clipped ends are pixels of the unclipped line's unbiased Bresenham path
// (axis 0: x major, error term 2*minor - major, a minor step when the term is
// not negative), so a stepper started at the clipped start with the unwound
// error term continues the same pattern. pptStart is the unclipped start.
// Returns 1 when some pixel is inside; *pclip1 / *pclip2 tell whether the
// start / end moved.
int mfbClipLine(BoxPtr pbox, BoxRec boxinc, DDXPointPtr pptStart, DDXPointPtr ppt1,
                DDXPointPtr ppt2, int adx, int ady, int signdx, int signdy, int axis, int *pclip1,
                int *pclip2);
