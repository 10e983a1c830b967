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

PixmapPtr cfb4CreatePixmap(ScreenPtr pScreen, int width, int height, int depth);
Bool cfb4DestroyPixmap(PixmapPtr pPixmap);
