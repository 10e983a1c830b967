// Machine-independent screen layer of the display host.
#pragma once

#include <cstddef>

#include "platform/display/dix.h"

// Backing-store procedures a screen module hands to the mi layer.
struct miBSFuncRec {
    void (*SaveAreas)(PixmapPtr pPixmap, RegionPtr prgnSave, int xorg, int yorg, WindowPtr pWin);
    void (*RestoreAreas)(PixmapPtr pPixmap, RegionPtr prgnRestore, int xorg, int yorg,
                         WindowPtr pWin);
    void (*SetClipmaskRgn)(GCPtr pGC, RegionPtr pRgn);
    PixmapPtr (*GetImagePixmap)(void);
    PixmapPtr (*GetSpansPixmap)(void);
};

Bool miScreenInit(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                  int width, int rootDepth, int numDepths, DepthPtr depths, VisualID rootVisual,
                  int numVisuals, VisualPtr visuals, const miBSFuncRec *bsfuncs);
void miInitializeBackingStore(ScreenPtr pScreen, const miBSFuncRec *funcs);
// Paints the region (screen coordinates) in the window's background or
// border pixel through a GC on the root; draws nothing when memory runs out.
void miPaintWindow(WindowPtr pWin, RegionPtr pRegion, int what);

// Pointer layer: a software cursor whose sprite functions only record what
// they were asked to do (nothing is drawn), held in the miPointerScreenIndex
// private so that a layer above can wrap the sprite-function table.
struct CursorRec {
    int width, height;
    int xhot, yhot;
};
typedef CursorRec *CursorPtr;

struct miPointerSpriteFuncRec {
    Bool (*RealizeCursor)(ScreenPtr pScreen, CursorPtr pCursor);
    Bool (*UnrealizeCursor)(ScreenPtr pScreen, CursorPtr pCursor);
    void (*SetCursor)(ScreenPtr pScreen, CursorPtr pCursor, int x, int y);
    void (*MoveCursor)(ScreenPtr pScreen, int x, int y);
};

struct miPointerScreenFuncRec {
    Bool (*CursorOffScreen)(ScreenPtr *ppScreen, int *x, int *y);
    void (*CrossScreen)(ScreenPtr pScreen, Bool entering);
    void (*WarpCursor)(ScreenPtr pScreen, int x, int y);
};

struct miPointerScreenRec {
    const miPointerSpriteFuncRec *spriteFuncs;
    const miPointerScreenFuncRec *screenFuncs;
    Bool (*CloseScreen)(int index, ScreenPtr pScreen);
    CursorPtr cursor;
    int x, y;
    // What the recording sprite functions saw.
    unsigned long realized, unrealized, sets, moves;
    int spriteX, spriteY;
};
typedef miPointerScreenRec *miPointerScreenPtr;

extern int miPointerScreenIndex;
Bool miDCInitialize(ScreenPtr pScreen, const miPointerScreenFuncRec *screenFuncs);
miPointerScreenPtr miPointerScreen(ScreenPtr pScreen); // null before miDCInitialize
// Moves the pointer, kept on the screen, and tells the sprite functions.
void miPointerMove(ScreenPtr pScreen, int x, int y);
// Shows a cursor (null: hides it) at the pointer position.
void miPointerDisplayCursor(ScreenPtr pScreen, CursorPtr pCursor);

// ---- Drawing services -----------------------------------------------------

#include "platform/display/gc.h"

// The most boxes any one band of the region holds.
int miFindMaxBand(RegionPtr prgn);
// Clips spans to the region; returns the clipped count. The output arrays
// need room for n * miFindMaxBand(prgn) spans.
int miClipSpans(RegionPtr prgnDst, DDXPointPtr ppt, int *pwidth, int n, DDXPointPtr pptNew,
                int *pwidthNew, int fSorted);
// Advances a dash position (index, offset into that dash) by dist pixels; a
// dash used up exactly moves on to the next with offset 0.
void miStepDash(int dist, int *pDashIndex, const unsigned char *pDash, int numInDashList,
                int *pDashOffset);

void miPolyFillRect(DrawablePtr, GCPtr, int nrect, xRectangle *prect);
// exposed = destination rectangle minus what the source could supply, within
// the destination's clip; recorded, and returned when the GC asks for
// graphics exposures (the caller frees it), else null.
RegionPtr miHandleExposures(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy,
                            int width, int height, int dstx, int dsty, unsigned long plane);
// Reads the source through the screen's GetImage (ZPixmap), never GetSpans.
RegionPtr miCopyPlane(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int width,
                      int height, int dstx, int dsty, unsigned long bitPlane);
int miPolyText8(DrawablePtr, GCPtr, int x, int y, int count, char *chars);
int miPolyText16(DrawablePtr, GCPtr, int x, int y, int count, unsigned short *chars);
void miImageText8(DrawablePtr, GCPtr, int x, int y, int count, char *chars);
void miImageText16(DrawablePtr, GCPtr, int x, int y, int count, unsigned short *chars);

// Fallbacks: simple pixelisations sent as spans to the GC's FillSpans.
void miPolyPoint(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void miZeroLine(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void miWideLine(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void miWideDash(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void miPolySegment(DrawablePtr, GCPtr, int nseg, xSegment *pSegs);
void miPolyRectangle(DrawablePtr, GCPtr, int nrects, xRectangle *pRects);
void miZeroPolyArc(DrawablePtr, GCPtr, int narcs, xArc *parcs);
void miPolyArc(DrawablePtr, GCPtr, int narcs, xArc *parcs);
void miFillPolygon(DrawablePtr, GCPtr, int shape, int mode, int count, DDXPointPtr ppt);
void miPolyFillArc(DrawablePtr, GCPtr, int narcs, xArc *parcs);
void miPolyGlyphBlt(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                    void *pglyphBase);
void miImageGlyphBlt(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                     void *pglyphBase);
void miPushPixels(GCPtr, PixmapPtr pBitMap, DrawablePtr, int dx, int dy, int xOrg, int yOrg);

// Scratch memory for a drawing operation: the fixed buffer when the count
// fits, else Xalloc; the size is formed in 64 bits and refused on overflow.
// ptr is null when the memory cannot be had, and the operation draws nothing.
template <typename T, size_t N> struct miScratch {
    T local[N];
    T *ptr = nullptr;
    explicit miScratch(unsigned long long count)
    {
        if (count <= N) {
            ptr = local;
        } else if (count <= (~0ull >> 1) / sizeof(T) && count * sizeof(T) <= 0xFFFFFFFFull) {
            ptr = static_cast<T *>(Xalloc(static_cast<unsigned long>(count * sizeof(T))));
        }
    }
    ~miScratch()
    {
        if (ptr && ptr != local)
            Xfree(ptr);
    }
    miScratch(const miScratch &) = delete;
    miScratch &operator=(const miScratch &) = delete;
};
