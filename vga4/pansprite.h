// The panning sprite layer and the hardware pan routine.
#pragma once

#include "platform/display/mi.h"

struct PanningSpriteScreenRec {
    Bool enabled; // visible and virtual sizes differ and a pan routine was given
    Bool (*CloseScreen)(int index, ScreenPtr pScreen);
    const miPointerSpriteFuncRec *spriteFuncs; // the wrapped ones
    int visibleWidth, visibleHeight, virtualWidth, virtualHeight;
    int viewX, viewY;     // virtual-screen position of the view's top-left corner
    int cursorX, cursorY; // the last cursor position seen
    void (*panRoutine)(int x, int y);
};

#pragma GCC visibility push(default)
extern int PanningSpriteScreenIndex;
extern unsigned long PanningSpriteGeneration;
extern const miPointerSpriteFuncRec PanningSpriteFuncs;
Bool PanningSpriteInitialize(ScreenPtr pScreen, const miPointerScreenFuncRec *screenFuncs,
                             int visibleWidth, int visibleHeight, int virtualWidth,
                             int virtualHeight, void (*panRoutine)(int x, int y));
Bool PanningSpriteCloseScreen(int index, ScreenPtr pScreen);
Bool PanningSpriteRealizeCursor(ScreenPtr pScreen, CursorPtr pCursor);
Bool PanningSpriteUnrealizeCursor(ScreenPtr pScreen, CursorPtr pCursor);
void PanningSpriteSetCursor(ScreenPtr pScreen, CursorPtr pCursor, int x, int y);
void PanningSpriteMoveCursor(ScreenPtr pScreen, int x, int y);
void UpdateVirtualScreen(PanningSpriteScreenRec *rec, int x, int y);
void vga4PanningRoutine(int x, int y);
#pragma GCC visibility pop
