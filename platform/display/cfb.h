// The host's packed-pixel layer: visuals, the depth-4 screen set-up and its
// privates, default colormap procedures, pixmaps.
#pragma once

#include "platform/display/dix.h"

extern int cfb4ScreenPrivateIndex;
extern int cfbScreenFuncPrivateIndex;
extern int cfb4GCPrivateIndex;
extern int cfb4WindowPrivateIndex;

Bool cfbSetVisualTypes(int depth, int visuals, int bitsPerRGB);
Bool cfbSetDefaultVisual(int class_, int depth);
// sizes: bit d-1 set for each depth d that gets visuals.
Bool cfbInitVisuals(VisualPtr *visualp, DepthPtr *depthp, int *nvisualp, int *ndepthp,
                    int *rootDepthp, VisualID *defaultVisp, unsigned long sizes, int bitsPerRGB);

Bool cfb4SetupScreen(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                     int width);
Bool cfb4AllocatePrivates(ScreenPtr pScreen, int *window_index, int *gc_index);
Bool cfb4CloseScreen(int index, ScreenPtr pScreen);

Bool cfbCreateColormap(ColormapPtr pmap);
void cfbDestroyColormap(ColormapPtr pmap);
void cfbResolveColor(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual);

// Regions made with Xalloc, as the screen's RegionCreate makes them.
RegionPtr cfbRegionCreate(BoxPtr rect); // empty when rect is null
void cfbRegionDestroy(RegionPtr r);

PixmapPtr cfb4CreatePixmap(ScreenPtr pScreen, int width, int height, int depth);
Bool cfb4DestroyPixmap(PixmapPtr pPixmap);

// ---- GCs on depth-4 drawables -------------------------------------------

#include "platform/display/gc.h"

// The GC private at cfb4GCPrivateIndex. Screen modules read and write it:
// the composite clip (owned when freeCompClip is set), the one-box flag,
// the reduced raster op, the expose flag that copies consult before they
// report exposures, the fill word (xor_, a pixel word of the colour being
// filled) and the rotated tile or stipple.
struct cfb4PrivGCRec {
    unsigned char rop;
    unsigned char oneRect;
    unsigned char freeCompClip;
    unsigned char fExpose;
    unsigned long xor_, and_;
    RegionPtr pCompositeClip;
    PixmapPtr pRotatedPixmap;
};
typedef cfb4PrivGCRec *cfb4PrivGCPtr;
inline cfb4PrivGCPtr cfb4GetGCPrivate(GCPtr pGC)
{
    return static_cast<cfb4PrivGCPtr>(pGC->devPrivates[cfb4GCPrivateIndex].ptr);
}

Bool cfb4CreateGC(GCPtr pGC);
void cfb4ValidateGC(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable);
void cfb4DestroyGC(GCPtr pGC);
void cfb4ChangeGC(GCPtr pGC, unsigned long mask);
void cfb4CopyGC(GCPtr src, unsigned long mask, GCPtr dst);
void cfb4ChangeClip(GCPtr pGC, int type, void *pvalue, int nrects);
void cfb4DestroyClip(GCPtr pGC);
void cfb4CopyClip(GCPtr dst, GCPtr src);
// The host's tables stay writable: screen modules patch their copy slots.
extern GCOps cfb4NonTEOps;
extern GCFuncs cfb4GCFuncs;
// A private copy of ops with its marker set to 1; null when memory runs out.
GCOps *cfb4CreateOps(GCOps *prototype);
void cfb4DestroyOps(GCOps *ops); // frees private tables only

// Pixmaps: a copy (null on failure), padding of a pattern row to 32 bits
// (a narrower width is repeated across the word; wider patterns are left).
PixmapPtr cfb4CopyPixmap(PixmapPtr pSrc);
void cfb4PadPixmap(PixmapPtr pPixmap);
void cfbPadPixmap(PixmapPtr pPixmap);

// Copy workers' shape: destination region (drawable coordinates), one source
// point per box.
void cfb4DoBitblt(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                  DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane);
RegionPtr cfb4CopyArea(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                       int h, int dstx, int dsty);
RegionPtr cfb4CopyPlane(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane);

// Per-pixel operations of cfb4NonTEOps.
void cfb4FillSpans(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void cfb4SetSpans(DrawablePtr, GCPtr, char *psrc, DDXPointPtr ppt, int *pwidth, int n, int fSorted);
void cfb4PutImage(DrawablePtr, GCPtr, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits);
void cfb4PolyPoint(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
// Span reader for depth-4 drawables (and depth 1): packed output, each span
// starting on a 32-bit word.
void cfb4GetSpans(DrawablePtr pDraw, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                  unsigned int *pdst);
void cfb4GetImage(DrawablePtr pDraw, int sx, int sy, int w, int h, unsigned format,
                  unsigned long planeMask, char *pdst);
void cfb4CopyWindow(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc);

// Pixels of drawables. Pixmaps are memory; window pixels belong to whatever
// holds the screen's frame buffer, reached through these hooks (null hooks:
// windows read 0 and ignore writes).
struct cfbWindowPixelHooks {
    uint8_t (*get)(ScreenPtr pScreen, int x, int y);
    void (*put)(ScreenPtr pScreen, int x, int y, uint8_t v);
};
void cfbSetWindowPixelHooks(ScreenPtr pScreen, const cfbWindowPixelHooks *hooks);
// (x, y) in the drawable's pixel space: pixmap coordinates, or screen
// coordinates for windows. Outside the drawable's storage: 0 / ignored.
uint8_t cfbGetPixel(DrawablePtr pDraw, int x, int y);
void cfbPutPixel(DrawablePtr pDraw, int x, int y, uint8_t v);
// The X raster function of src and dst, bitwise.
inline unsigned long cfbRop(int alu, unsigned long src, unsigned long dst)
{
    unsigned long r = 0;
    if (alu & 1)
        r |= src & dst;
    if (alu & 2)
        r |= src & ~dst;
    if (alu & 4)
        r |= ~src & dst;
    if (alu & 8)
        r |= ~src & ~dst;
    return r;
}
// Host GC procedures for a screen whose module draws nothing itself yet:
// CreateGC, GetSpans, GetImage, CopyWindow, where still null.
void cfb4InstallHostScreenProcs(ScreenPtr pScreen);

// ---- Shared tables --------------------------------------------------------

// Merge-rop words: new = (dst & ((src & ca1) ^ cx1)) ^ ((src & ca2) ^ cx2).
struct mergeRopRec {
    uint32_t ca1, cx1, ca2, cx2;
};
extern const mergeRopRec mergeRopBits[16];
// Pixel-word masks of 8 packed 4-bit pixels (pixel k in nibble k), by x & 7:
// starttab/endtab are 0 when there is no partial word; the partial forms give
// the whole word instead.
extern const uint32_t cfb4starttab[8], cfb4endtab[8], cfb4startpartial[8], cfb4endpartial[8];
extern const uint32_t cfb4QuartetBitsTable[9];        // entry n: the low n bits set
extern const uint32_t cfb4QuartetPixelMaskTable[256]; // nibble k all ones where bit k is set
// Glyph clip masks: one word per row of h rows, bit i = pixel x + i, for the
// boxes given; 0 when nothing is inside, 1 when all of it, 2 when part.
int cfb8ComputeClipMasks32(BoxPtr pBox, int numRects, int x, int y, int w, int h, uint32_t *clips);
