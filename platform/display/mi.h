// Machine-independent screen layer of the display host.
#pragma once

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
// Window painting goes through GCs, which later parts of the host bring.
void miPaintWindow(WindowPtr pWin, RegionPtr pRegion, int what);
