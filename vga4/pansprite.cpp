// The panning sprite layer: sits between the pointer layer and the sprite
// functions, watches every cursor position and, when the cursor leaves the
// visible view of a larger virtual screen, moves the view just far enough
// through the CRTC start address and the horizontal pixel panning.
#include "platform/display/mi.h"
#include "vga4/pansprite.h"
#include "vga4/vga4.h"

// Wraps the pointer layer's sprite functions for a screen, so cursor calls go first to the wrapped
// functions and then, when panning is enabled, to UpdateVirtualScreen. That function keeps the
// view position in the per-screen record and calls the record's pan routine only when the view has
// moved. vga4PanningRoutine turns such a position into VGA register writes.
// PanningSpriteInitialize must run before the other hooks, since they all find their record
// through the screen private index it allocates.
int PanningSpriteScreenIndex = -1;
unsigned long PanningSpriteGeneration = 0;

namespace
{

PanningSpriteScreenRec *recOf(ScreenPtr pScreen)
{
    return static_cast<PanningSpriteScreenRec *>(
        pScreen->devPrivates[PanningSpriteScreenIndex].ptr);
}

} // namespace

// Each axis moves independently, and only as far as puts the cursor on the view's edge. With a
// 640-wide view at 0, x = 700 gives 0 + 700 - 640 + 1 = 61, so the view covers 61 to 700. Nothing
// is clamped to the virtual size here: the view stays inside it only while the cursor does.
void UpdateVirtualScreen(PanningSpriteScreenRec *rec, int x, int y)
{
    int vx = rec->viewX, vy = rec->viewY;
    rec->cursorX = x;
    rec->cursorY = y;
    if (x < vx)
        rec->viewX = x;
    else if (x >= vx + rec->visibleWidth)
        rec->viewX = vx + x - (vx + rec->visibleWidth) + 1;
    if (y < vy)
        rec->viewY = y;
    else if (y >= vy + rec->visibleHeight)
        rec->viewY = vy + y - (vy + rec->visibleHeight) + 1;
    if (rec->viewX != vx || rec->viewY != vy)
        rec->panRoutine(rec->viewX, rec->viewY);
}

Bool PanningSpriteRealizeCursor(ScreenPtr pScreen, CursorPtr pCursor)
{
    recOf(pScreen)->spriteFuncs->RealizeCursor(pScreen, pCursor);
    return TRUE;
}

Bool PanningSpriteUnrealizeCursor(ScreenPtr pScreen, CursorPtr pCursor)
{
    recOf(pScreen)->spriteFuncs->UnrealizeCursor(pScreen, pCursor);
    return TRUE;
}

void PanningSpriteSetCursor(ScreenPtr pScreen, CursorPtr pCursor, int x, int y)
{
    PanningSpriteScreenRec *rec = recOf(pScreen);
    rec->spriteFuncs->SetCursor(pScreen, pCursor, x, y);
    // A null cursor carries no position worth following, so the view stays put.
    if (pCursor && rec->enabled)
        UpdateVirtualScreen(rec, x, y);
}

void PanningSpriteMoveCursor(ScreenPtr pScreen, int x, int y)
{
    PanningSpriteScreenRec *rec = recOf(pScreen);
    rec->spriteFuncs->MoveCursor(pScreen, x, y);
    if (rec->enabled)
        UpdateVirtualScreen(rec, x, y);
}

const miPointerSpriteFuncRec PanningSpriteFuncs = {PanningSpriteRealizeCursor,
                                                   PanningSpriteUnrealizeCursor,
                                                   PanningSpriteSetCursor, PanningSpriteMoveCursor};

Bool PanningSpriteCloseScreen(int index, ScreenPtr pScreen)
{
    PanningSpriteScreenRec *rec = recOf(pScreen);
    // Both wrapped pointers are put back before the record holding them is freed; the chained call
    // below then reads the restored one from the screen.
    pScreen->CloseScreen = rec->CloseScreen;
    if (miPointerScreenPtr ptr = miPointerScreen(pScreen))
        ptr->spriteFuncs = rec->spriteFuncs;
    pScreen->devPrivates[PanningSpriteScreenIndex].ptr = nullptr;
    Xfree(rec);
    return pScreen->CloseScreen ? pScreen->CloseScreen(index, pScreen) : TRUE;
}

Bool PanningSpriteInitialize(ScreenPtr pScreen, const miPointerScreenFuncRec *screenFuncs,
                             int visibleWidth, int visibleHeight, int virtualWidth,
                             int virtualHeight, void (*panRoutine)(int x, int y))
{
    // Private indexes last for one server generation, so the first screen of each generation
    // allocates a new one and later screens share it.
    if (PanningSpriteGeneration != serverGeneration) {
        PanningSpriteScreenIndex = AllocateScreenPrivateIndex();
        if (PanningSpriteScreenIndex < 0)
            return FALSE;
        PanningSpriteGeneration = serverGeneration;
    }
    auto *rec = static_cast<PanningSpriteScreenRec *>(Xcalloc(sizeof(PanningSpriteScreenRec)));
    if (!rec)
        return FALSE;
    // With equal sizes or no pan routine the layer is still installed, but only passes calls
    // through.
    rec->enabled = !(visibleWidth == virtualWidth && visibleHeight == virtualHeight) && panRoutine;
    if (rec->enabled) {
        rec->visibleWidth = visibleWidth;
        rec->visibleHeight = visibleHeight;
        rec->virtualWidth = virtualWidth;
        rec->virtualHeight = virtualHeight;
        rec->panRoutine = panRoutine;
    }
    pScreen->devPrivates[PanningSpriteScreenIndex].ptr = rec;
    if (!miDCInitialize(pScreen, screenFuncs)) {
        pScreen->devPrivates[PanningSpriteScreenIndex].ptr = nullptr;
        Xfree(rec);
        return FALSE;
    }
    // Saved after miDCInitialize, so that closing unwinds this layer first.
    rec->CloseScreen = pScreen->CloseScreen;
    pScreen->CloseScreen = PanningSpriteCloseScreen;
    miPointerScreenPtr ptr = miPointerScreen(pScreen);
    rec->spriteFuncs = ptr->spriteFuncs;
    ptr->spriteFuncs = &PanningSpriteFuncs;
    return TRUE;
}

void vga4PanningRoutine(int x, int y)
{
    // Eight pixels share a byte address, so x = 61 gives byte 7 and shift 5.
    int start = (x >> 3) + y * vga4_info.bytesPerLine, shift = x & 7;
    if (start == vga4_start_addr && shift == vga4_shift)
        return;
    vga4_start_addr = start;
    vga4_shift = shift;
    vga_crtc(0x0C, uint8_t(start >> 8));
    vga_crtc(0x0D, uint8_t(start));
    // Bounded: without a retrace the shift is still set.
    vga4_wait_retrace();
    (void)vga_inb(0x3DA);
    // The status read above resets the attribute controller to expect an index. 0x33 selects
    // register 0x13, pixel panning, with bit 5 set to keep the display on.
    vga_outb(0x3C0, 0x33);
    vga_outb(0x3C0, uint8_t(shift));
}
