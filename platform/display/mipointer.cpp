/*
 * Keeps a pointer record for each screen in a devPrivates slot: clamped position, current cursor
 * and counts of sprite calls. miDCInitialize comes first; it attaches the record and wraps
 * CloseScreen, so that closing the screen frees it. miPointerMove and miPointerDisplayCursor then
 * update the record and call the dc functions through spriteFuncs, which just note what they were
 * asked to do.
 */
#include "platform/display/mi.h"
#include "platform/display/veltrane.h"

int miPointerScreenIndex = -1;

namespace
{

unsigned long pointerGeneration = 0;

// The index holds only for the server generation that allocated it, so after a reset this gives
// null until miDCInitialize runs again.
miPointerScreenPtr rec(ScreenPtr s)
{
    if (miPointerScreenIndex < 0 || pointerGeneration != serverGeneration)
        return nullptr;
    return static_cast<miPointerScreenPtr>(s->devPrivates[miPointerScreenIndex].ptr);
}

Bool dcRealize(ScreenPtr s, CursorPtr)
{
    rec(s)->realized++;
    return TRUE;
}
Bool dcUnrealize(ScreenPtr s, CursorPtr)
{
    rec(s)->unrealized++;
    return TRUE;
}
void dcSet(ScreenPtr s, CursorPtr, int x, int y)
{
    miPointerScreenPtr p = rec(s);
    p->sets++;
    p->spriteX = x;
    p->spriteY = y;
}
void dcMove(ScreenPtr s, int x, int y)
{
    miPointerScreenPtr p = rec(s);
    p->moves++;
    p->spriteX = x;
    p->spriteY = y;
}

const miPointerSpriteFuncRec dcSpriteFuncs = {dcRealize, dcUnrealize, dcSet, dcMove};

Bool pointerCloseScreen(int index, ScreenPtr s)
{
    miPointerScreenPtr p = rec(s);
    // The saved handler must be put back before the record holding it is freed; the call below
    // then continues the chain.
    s->CloseScreen = p->CloseScreen;
    s->devPrivates[miPointerScreenIndex].ptr = nullptr;
    Xfree(p);
    return s->CloseScreen ? s->CloseScreen(index, s) : TRUE;
}

// One screen: the pointer never leaves it.
Bool offScreen(ScreenPtr *, int *, int *)
{
    return FALSE;
}
void crossScreen(ScreenPtr, Bool) {}
void warp(ScreenPtr s, int x, int y)
{
    miPointerMove(s, x, y);
}

} // namespace

const miPointerScreenFuncRec veltranePointerScreenFuncs = {offScreen, crossScreen, warp};

Bool miDCInitialize(ScreenPtr pScreen, const miPointerScreenFuncRec *screenFuncs)
{
    if (pointerGeneration != serverGeneration) {
        miPointerScreenIndex = AllocateScreenPrivateIndex();
        if (miPointerScreenIndex < 0)
            return FALSE;
        // Set only after an index was obtained, so a failed allocation is tried again on the next
        // call.
        pointerGeneration = serverGeneration;
    }
    auto *p = static_cast<miPointerScreenPtr>(Xcalloc(sizeof(miPointerScreenRec)));
    if (!p)
        return FALSE;
    p->spriteFuncs = &dcSpriteFuncs;
    p->screenFuncs = screenFuncs;
    p->CloseScreen = pScreen->CloseScreen;
    pScreen->CloseScreen = pointerCloseScreen;
    pScreen->devPrivates[miPointerScreenIndex].ptr = p;
    return TRUE;
}

miPointerScreenPtr miPointerScreen(ScreenPtr pScreen)
{
    return rec(pScreen);
}

void miPointerMove(ScreenPtr pScreen, int x, int y)
{
    miPointerScreenPtr p = rec(pScreen);
    if (!p)
        return;
    // Clamps to the last pixel: with a width of 1024, x = 1500 becomes 1023. An unchanged result
    // makes no sprite call.
    x = x < 0 ? 0 : x >= pScreen->width ? pScreen->width - 1 : x;
    y = y < 0 ? 0 : y >= pScreen->height ? pScreen->height - 1 : y;
    if (x == p->x && y == p->y)
        return;
    p->x = x;
    p->y = y;
    p->spriteFuncs->MoveCursor(pScreen, x, y);
}

void miPointerDisplayCursor(ScreenPtr pScreen, CursorPtr pCursor)
{
    miPointerScreenPtr p = rec(pScreen);
    if (!p)
        return;
    if (pCursor && pCursor != p->cursor)
        p->spriteFuncs->RealizeCursor(pScreen, pCursor);
    p->cursor = pCursor;
    p->spriteFuncs->SetCursor(pScreen, pCursor, p->x, p->y);
}
