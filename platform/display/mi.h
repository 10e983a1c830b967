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
miPointerScreenPtr miPointerScreen(ScreenPtr pScreen);  // null before miDCInitialize
// Moves the pointer, kept on the screen, and tells the sprite functions.
void miPointerMove(ScreenPtr pScreen, int x, int y);
// Shows a cursor (null: hides it) at the pointer position.
void miPointerDisplayCursor(ScreenPtr pScreen, CursorPtr pCursor);
