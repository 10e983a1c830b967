// The window tree and its clip lists. Every change recomputes the clips of
// the whole screen from the root (trees here are small), compares them with
// what they were, and paints and records what became visible.
#include "platform/display/window.h"

#include <algorithm>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"

namespace
{

// Entries hold plain drawable pointers, so freeWindow removes those of a window before its memory
// goes.
std::vector<ExposureRecord> exposureLog;

// A backed window's store: a pixmap of its size and what of it holds saved
// pixels (window coordinates).
struct Backing {
    PixmapPtr pixmap;
    RegionRec saved;
};

// Saved pixels are lost with the store. Calling this for a window without one does nothing, which
// lets freeWindow call it unconditionally.
void dropBacking(WindowPtr w)
{
    auto *b = static_cast<Backing *>(w->backStorage);
    if (!b)
        return;
    w->drawable.pScreen->DestroyPixmap(b->pixmap);
    pixman_region_fini(&b->saved);
    delete b;
    w->backStorage = nullptr;
}

// What a backed window loses from view goes to its store, before anything
// is drawn over it (screen regions in window coordinates, with the origin).
void saveObscured(WindowPtr w, RegionPtr oldClip)
{
    auto *b = static_cast<Backing *>(w->backStorage);
    const miBSFuncRec *bs = w->drawable.pScreen->backingStoreFuncs;
    if (!b || !bs || !bs->SaveAreas)
        return;
    RegionRec lost;
    pixman_region_init(&lost);
    // lost is what was in the old clip and is not in the new one. An unmapped window has an empty
    // new clip, so its whole visible area is saved.
    pixman_region_subtract(&lost, oldClip, &w->clipList);
    pixman_region_translate(&lost, -w->drawable.x, -w->drawable.y);
    if (pixman_region_not_empty(&lost)) {
        bs->SaveAreas(b->pixmap, &lost, w->drawable.x, w->drawable.y, w);
        // Only areas actually saved are added, and restoreExposed removes what it brings back, so
        // saved matches what the store holds for parts out of view.
        pixman_region_union(&b->saved, &b->saved, &lost);
    }
    pixman_region_fini(&lost);
}

// Of what becomes visible, the saved part comes back from the store (screen
// coordinates) and is taken out of what must be painted and exposed.
void restoreExposed(WindowPtr w, RegionPtr exposed)
{
    auto *b = static_cast<Backing *>(w->backStorage);
    const miBSFuncRec *bs = w->drawable.pScreen->backingStoreFuncs;
    if (!b || !bs || !bs->RestoreAreas)
        return;
    RegionRec back;
    pixman_region_init(&back);
    // The saved region is in window coordinates and exposed is on the screen, so a copy is shifted
    // by the window's current origin before the two are intersected. The saved pixels thus follow
    // a window that has moved.
    pixman_region_copy(&back, &b->saved);
    pixman_region_translate(&back, w->drawable.x, w->drawable.y);
    pixman_region_intersect(&back, &back, exposed);
    if (pixman_region_not_empty(&back)) {
        bs->RestoreAreas(b->pixmap, &back, w->drawable.x, w->drawable.y, w);
        // The caller paints and logs what is left in exposed, so restored pixels are neither
        // overpainted with background nor reported.
        pixman_region_subtract(exposed, exposed, &back);
        pixman_region_translate(&back, -w->drawable.x, -w->drawable.y);
        pixman_region_subtract(&b->saved, &b->saved, &back);
    }
    pixman_region_fini(&back);
}

// Region boxes hold 16-bit coordinates. Limiting the value keeps a far edge at the border of the
// range, so 33000 becomes 32767 where a plain cast would wrap to a negative number.
int16_t clamp16(long v)
{
    return int16_t(std::clamp(v, -32768l, 32767l));
}

// Returns an unmapped window with empty regions, no parent and no size; the caller fills in the
// geometry and then calls setSizes. On failure the privates made so far are released.
WindowPtr allocWindow(ScreenPtr pScreen)
{
    auto *w = static_cast<WindowPtr>(Xcalloc(sizeof(WindowRec)));
    if (!w)
        return nullptr;
    for (int i = 0; i < kMaxPrivates; i++)
        if (pScreen->windowPrivateSizes[i]) {
            // Slots whose registered size is 0 stay null, and freeWindow tests the same sizes to
            // know which slots to free.
            w->devPrivates[i].ptr = Xcalloc(pScreen->windowPrivateSizes[i]);
            if (!w->devPrivates[i].ptr) {
                for (int j = 0; j < i; j++)
                    Xfree(w->devPrivates[j].ptr);
                Xfree(w);
                return nullptr;
            }
        }
    for (RegionPtr r : {&w->clipList, &w->borderClip, &w->winSize, &w->borderSize})
        pixman_region_init(r);
    w->drawable.type = DRAWABLE_WINDOW;
    w->drawable.pScreen = pScreen;
    w->drawable.id = FakeClientID(0);
    w->drawable.serialNumber = NEXT_SERIAL_NUMBER();
    return w;
}

// Frees this window alone. It must already be out of the tree or be going with it, since neither
// parent nor siblings are updated here.
void freeWindow(WindowPtr w)
{
    dropBacking(w);
    for (RegionPtr r : {&w->clipList, &w->borderClip, &w->winSize, &w->borderSize})
        pixman_region_fini(r);
    for (int i = 0; i < kMaxPrivates; i++)
        if (w->drawable.pScreen->windowPrivateSizes[i])
            Xfree(w->devPrivates[i].ptr);
    std::erase_if(exposureLog, [w](const ExposureRecord &e) { return e.drawable == &w->drawable; });
    Xfree(w);
}

// Derives both outlines from the drawable's screen position, so it must run after each change of
// position. At (10, 20) with size 100x50 and border 2, winSize is 10,20 to 110,70 and borderSize
// is 8,18 to 112,72, the far edges not included.
void setSizes(WindowPtr w)
{
    const DrawableRec &d = w->drawable;
    int bw = w->borderWidth;
    pixman_box16_t in = {clamp16(d.x), clamp16(d.y), clamp16(long(d.x) + d.width),
                         clamp16(long(d.y) + d.height)};
    pixman_box16_t out = {clamp16(long(d.x) - bw), clamp16(long(d.y) - bw),
                          clamp16(long(d.x) + d.width + bw), clamp16(long(d.y) + d.height + bw)};
    pixman_region_reset(&w->winSize, &in);
    pixman_region_reset(&w->borderSize, &out);
}

// Parents come before their children, and siblings follow from top to bottom.
void preorder(WindowPtr w, std::vector<WindowPtr> &out)
{
    out.push_back(w);
    for (WindowPtr c = w->firstChild; c; c = c->nextSib)
        preorder(c, out);
}

// Reaches the whole subtree, since a mapped child of an unmapped window cannot be seen either. The
// children's mapped flags are kept, so they show again along with their ancestor.
void clearClips(WindowPtr w)
{
    pixman_region_clear(&w->clipList);
    pixman_region_clear(&w->borderClip);
    w->realized = w->viewable = FALSE;
    for (WindowPtr c = w->firstChild; c; c = c->nextSib)
        clearClips(c);
}

// avail: what this window may show, already without the parts of siblings
// stacked above it and outside its parent.
void clipTree(WindowPtr w, RegionPtr avail)
{
    w->realized = w->viewable = TRUE;
    // borderClip still includes the parts covered by children; only clipList leaves them out.
    pixman_region_intersect(&w->borderClip, &w->borderSize, avail);
    RegionRec inner, covered, childAvail;
    pixman_region_init(&inner);
    pixman_region_init(&covered);
    pixman_region_init(&childAvail);
    pixman_region_intersect(&inner, &w->winSize, avail);
    for (WindowPtr c = w->firstChild; c; c = c->nextSib) {
        if (!c->mapped) {
            clearClips(c);
            continue;
        }
        // Children are visited from the top of the stack, so covered holds the outlines of those
        // above. With two children at 0 to 50 and 30 to 80, the upper gets 0 to 50 and the lower
        // only 50 to 80.
        pixman_region_subtract(&childAvail, &inner, &covered);
        clipTree(c, &childAvail);
        // A child hides its full outline, border included. Unmapped children are skipped above and
        // hide nothing.
        pixman_region_union(&covered, &covered, &c->borderSize);
    }
    pixman_region_subtract(&w->clipList, &inner, &covered);
    pixman_region_fini(&inner);
    pixman_region_fini(&covered);
    pixman_region_fini(&childAvail);
}

// The clips of one window before a change. The pointer serves to find the record again and is
// compared, not followed.
struct Snapshot {
    WindowPtr w;
    RegionRec clip, border;
};

// Runs change(), then recomputes the clips and exposes what became visible.
// moved: the window whose subtree change() moved by (dx, dy), if any; its
// old borderClip goes to the screen's CopyWindow.
template <typename F>
void reclip(ScreenPtr pScreen, F change, WindowPtr moved = nullptr, int dx = 0, int dy = 0)
{
    WindowPtr root = WindowTable[pScreen->myNum];
    std::vector<WindowPtr> before;
    if (root)
        preorder(root, before);
    std::vector<Snapshot> old(before.size());
    // The old clips must be copied before change() runs, because clipTree overwrites them in
    // place.
    for (size_t i = 0; i < before.size(); i++) {
        old[i].w = before[i];
        pixman_region_init(&old[i].clip);
        pixman_region_init(&old[i].border);
        pixman_region_copy(&old[i].clip, &before[i]->clipList);
        pixman_region_copy(&old[i].border, &before[i]->borderClip);
    }
    RegionRec movedOldBorder;
    pixman_region_init(&movedOldBorder);
    if (moved)
        pixman_region_copy(&movedOldBorder, &moved->borderClip);
    std::vector<WindowPtr> movedSet;
    if (moved)
        preorder(moved, movedSet);

    change();

    root = WindowTable[pScreen->myNum];
    std::vector<WindowPtr> after;
    if (root) {
        preorder(root, after);
        RegionRec screenRgn;
        pixman_box16_t sb = {0, 0, clamp16(pScreen->width), clamp16(pScreen->height)};
        pixman_region_init_with_extents(&screenRgn, &sb);
        clipTree(root, &screenRgn);
        pixman_region_fini(&screenRgn);
    }
    // Gives null for a window that was not in the tree before the change.
    auto snapshotOf = [&](WindowPtr w) -> Snapshot * {
        for (auto &s : old)
            if (s.w == w)
                return &s;
        return nullptr;
    };
    for (WindowPtr w : after) {
        Snapshot *s = snapshotOf(w);
        bool isMoved = std::find(movedSet.begin(), movedSet.end(), w) != movedSet.end();
        // A new serial number tells users of the drawable that what they derived from its clip or
        // position is out of date. A moved window gets one even if its clips happen to be equal.
        if (!s || isMoved || !pixman_region_equal(&s->clip, &w->clipList) ||
            !pixman_region_equal(&s->border, &w->borderClip))
            w->drawable.serialNumber = NEXT_SERIAL_NUMBER();
    }
    // Stores are filled while the screen still shows the old state.
    for (WindowPtr w : after) {
        Snapshot *s = snapshotOf(w);
        bool isMoved = std::find(movedSet.begin(), movedSet.end(), w) != movedSet.end();
        if (s && !isMoved)
            saveObscured(w, &s->clip);
    }
    // The copy runs before any painting: it reads the old place on the screen.
    if (moved && moved->viewable && pScreen->CopyWindow) {
        // The origin before the move: a window now at x 110 after dx 10 was at 100. The clips are
        // already the new ones, while the region passed along is the old one at the old place.
        DDXPointRec oldOrg = {int16_t(moved->drawable.x - dx), int16_t(moved->drawable.y - dy)};
        pScreen->CopyWindow(moved, oldOrg, &movedOldBorder);
    }
    RegionRec kept, exposed, ring, oldRing;
    for (RegionPtr r : {&kept, &exposed, &ring, &oldRing})
        pixman_region_init(r);
    for (WindowPtr w : after) {
        if (!w->viewable)
            continue;
        Snapshot *s = snapshotOf(w);
        bool isMoved = std::find(movedSet.begin(), movedSet.end(), w) != movedSet.end();
        pixman_region_clear(&kept);
        pixman_region_clear(&oldRing);
        if (s) {
            // kept is what already shows correct pixels: the old clip, which for a moved window is
            // shifted further down to where the copy put it.
            pixman_region_copy(&kept, &s->clip);
            // The ring is the visible border: borderClip without the interior.
            RegionRec oldIn;
            // The old interior, needed to separate the border from the rest of the old borderClip.
            // The window's position is already the new one, so the shift is taken off again for a
            // moved window.
            pixman_box16_t oi = {
                clamp16(long(w->drawable.x) - (isMoved ? dx : 0)),
                clamp16(long(w->drawable.y) - (isMoved ? dy : 0)),
                clamp16(long(w->drawable.x) - (isMoved ? dx : 0) + w->drawable.width),
                clamp16(long(w->drawable.y) - (isMoved ? dy : 0) + w->drawable.height)};
            pixman_region_init_with_extents(&oldIn, &oi);
            pixman_region_subtract(&oldRing, &s->border, &oldIn);
            pixman_region_fini(&oldIn);
            if (isMoved) {
                if (!pScreen->CopyWindow)
                    pixman_region_clear(&kept);
                pixman_region_translate(&kept, dx, dy);
                pixman_region_translate(&oldRing, dx, dy);
            }
        }
        // Only newly visible parts remain. The store gets the first chance to fill them, and the
        // rest is painted with background and logged.
        pixman_region_subtract(&exposed, &w->clipList, &kept);
        restoreExposed(w, &exposed);
        if (pixman_region_not_empty(&exposed)) {
            if (pScreen->PaintWindowBackground)
                pScreen->PaintWindowBackground(w, &exposed, PW_BACKGROUND);
            RecordExposure(&w->drawable, false, &exposed);
        }
        if (w->borderWidth) {
            pixman_region_subtract(&ring, &w->borderClip, &w->winSize);
            // Border that was visible before is taken out, so just its newly visible parts are
            // painted. Border areas are not logged as exposures.
            pixman_region_subtract(&ring, &ring, &oldRing);
            if (pixman_region_not_empty(&ring) && pScreen->PaintWindowBorder)
                pScreen->PaintWindowBorder(w, &ring, PW_BORDER);
        }
    }
    for (RegionPtr r : {&kept, &exposed, &ring, &oldRing, &movedOldBorder})
        pixman_region_fini(r);
    for (auto &s : old) {
        pixman_region_fini(&s.clip);
        pixman_region_fini(&s.border);
    }
}

// Requires a parent, so it is not for the root. The parent pointer stays set, which lets
// RestackWindow link the window in again under the same parent.
void unlink(WindowPtr w)
{
    WindowPtr p = w->parent;
    if (w->prevSib)
        w->prevSib->nextSib = w->nextSib;
    else
        p->firstChild = w->nextSib;
    if (w->nextSib)
        w->nextSib->prevSib = w->prevSib;
    else
        p->lastChild = w->prevSib;
    w->nextSib = w->prevSib = nullptr;
}

// Puts w just before `before` in its parent's list (null: at the bottom).
void linkBefore(WindowPtr w, WindowPtr before)
{
    // The first child is the top of the stack, so earlier in the list means higher. w must already
    // have its parent set and be in no list.
    WindowPtr p = w->parent;
    w->nextSib = before;
    w->prevSib = before ? before->prevSib : p->lastChild;
    if (w->prevSib)
        w->prevSib->nextSib = w;
    else
        p->firstChild = w;
    if (before)
        before->prevSib = w;
    else
        p->lastChild = w;
}

void freeSubtree(WindowPtr w)
{
    for (WindowPtr c = w->firstChild; c;) {
        // The sibling pointer is read first because the child's memory is gone after the call.
        // Children go before their parent.
        WindowPtr next = c->nextSib;
        freeSubtree(c);
        c = next;
    }
    freeWindow(w);
}

// Only screen positions and outlines change. A child's origin is relative to its parent and stays
// valid when the parent moves.
void translateSubtree(WindowPtr w, int dx, int dy)
{
    w->drawable.x = int16_t(w->drawable.x + dx);
    w->drawable.y = int16_t(w->drawable.y + dy);
    setSizes(w);
    for (WindowPtr c = w->firstChild; c; c = c->nextSib)
        translateSubtree(c, dx, dy);
}

} // namespace

WindowPtr CreateRootWindow(ScreenPtr pScreen)
{
    WindowPtr w = allocWindow(pScreen);
    if (!w)
        return nullptr;
    DrawableRec &d = w->drawable;
    d.depth = pScreen->rootDepth ? pScreen->rootDepth : 4;
    // Depths 2 to 4 use 4 bits per pixel, and larger ones 8. Windows made below the root inherit
    // both values.
    d.bitsPerPixel = d.depth == 1 ? 1 : d.depth <= 4 ? 4 : 8;
    d.width = uint16_t(pScreen->width);
    d.height = uint16_t(pScreen->height);
    w->mapped = TRUE;
    w->backgroundPixel = pScreen->blackPixel;
    w->borderPixel = pScreen->whitePixel;
    setSizes(w);
    // The screen is already cleared; the root shows without being painted.
    pixman_region_copy(&w->clipList, &w->winSize);
    pixman_region_copy(&w->borderClip, &w->winSize);
    w->realized = w->viewable = TRUE;
    // From here reclip finds the tree through this table, so the root must be entered before any
    // child is mapped.
    WindowTable[pScreen->myNum] = w;
    return w;
}

WindowPtr CreateWindow(WindowPtr pParent, int x, int y, int width, int height, int borderWidth,
                       Pixel background, Pixel border)
{
    // Sizes must be positive and fit the signed 16-bit coordinates of the regions. The borderless
    // case, width 0, is allowed.
    if (!pParent || width <= 0 || height <= 0 || width > 32767 || height > 32767 ||
        borderWidth < 0 || borderWidth > 32767)
        return nullptr;
    WindowPtr w = allocWindow(pParent->drawable.pScreen);
    if (!w)
        return nullptr;
    DrawableRec &d = w->drawable;
    d.depth = pParent->drawable.depth;
    d.bitsPerPixel = pParent->drawable.bitsPerPixel;
    d.width = uint16_t(width);
    d.height = uint16_t(height);
    // x and y name the outer corner of the border, whereas origin is the interior's corner: x 10
    // with a border of 2 gives 12.
    w->origin = {clamp16(long(x) + borderWidth), clamp16(long(y) + borderWidth)};
    d.x = clamp16(long(pParent->drawable.x) + w->origin.x);
    d.y = clamp16(long(pParent->drawable.y) + w->origin.y);
    w->borderWidth = uint16_t(borderWidth);
    w->backgroundPixel = background;
    w->borderPixel = border;
    w->parent = pParent;
    setSizes(w);
    // No clips are recomputed, because an unmapped window takes nothing from its siblings until
    // MapWindow.
    linkBefore(w, pParent->firstChild); // new windows start on top
    return w;
}

void MapWindow(WindowPtr pWin)
{
    if (!pWin || pWin->mapped)
        return;
    reclip(pWin->drawable.pScreen, [&] { pWin->mapped = TRUE; });
}

void UnmapWindow(WindowPtr pWin)
{
    // The root cannot be unmapped. A window that is not mapped is left alone, without a needless
    // pass over the tree.
    if (!pWin || !pWin->mapped || !pWin->parent)
        return;
    reclip(pWin->drawable.pScreen, [&] { pWin->mapped = FALSE; });
}

void MoveWindow(WindowPtr pWin, int x, int y)
{
    if (!pWin || !pWin->parent)
        return;
    int ox = clamp16(long(x) + pWin->borderWidth), oy = clamp16(long(y) + pWin->borderWidth);
    // The distance is taken from the clamped target, so the copy and the shifted regions agree
    // with where the window really ends up. A zero distance ends here with no repaint.
    int dx = ox - pWin->origin.x, dy = oy - pWin->origin.y;
    if (!dx && !dy)
        return;
    reclip(
        pWin->drawable.pScreen,
        [&] {
            pWin->origin = {int16_t(ox), int16_t(oy)};
            translateSubtree(pWin, dx, dy);
        },
        pWin->viewable ? pWin : nullptr, dx, dy);
}

void RestackWindow(WindowPtr pWin, int mode, WindowPtr sibling)
{
    if (!pWin || !pWin->parent || pWin == sibling)
        return;
    // Stacking order exists only among children of one parent, so a sibling from elsewhere is
    // refused.
    if (sibling && sibling->parent != pWin->parent)
        return;
    reclip(pWin->drawable.pScreen, [&] {
        unlink(pWin);
        // The neighbours are read after unlink, so pWin cannot be picked as its own neighbour.
        // Without a sibling, Above puts the window on top and the other mode puts it at the
        // bottom.
        if (mode == Above)
            linkBefore(pWin, sibling ? sibling : pWin->parent->firstChild);
        else
            linkBefore(pWin, sibling ? sibling->nextSib : nullptr);
    });
}

void DeleteWindow(WindowPtr pWin)
{
    if (!pWin)
        return;
    if (!pWin->parent) {
        DeleteRootWindow(pWin->drawable.pScreen);
        return;
    }
    // The window leaves the tree first, so what it covered is exposed in the windows beneath. The
    // memory goes only after reclip, which still compares pointers to the old windows.
    reclip(pWin->drawable.pScreen, [&] { unlink(pWin); });
    freeSubtree(pWin);
}

void DeleteRootWindow(ScreenPtr pScreen)
{
    WindowPtr root = WindowTable[pScreen->myNum];
    if (!root)
        return;
    // The table entry is cleared before the tree is freed. Nothing is repainted or exposed, as no
    // window remains on the screen.
    WindowTable[pScreen->myNum] = nullptr;
    freeSubtree(root);
}

// Gives the visible interior including the parts under children, which clipList lacks. The caller
// owns the region and must finish and free it; null means out of memory.
RegionPtr NotClippedByChildren(WindowPtr pWin)
{
    auto *r = static_cast<RegionPtr>(Xalloc(sizeof(RegionRec)));
    if (!r)
        return nullptr;
    pixman_region_init(r);
    pixman_region_intersect(r, &pWin->borderClip, &pWin->winSize);
    return r;
}

const std::vector<ExposureRecord> &ExposureLog()
{
    // This is the live log, not a copy, so later changes and the freeing of windows alter what the
    // caller sees.
    return exposureLog;
}
void ClearExposureLog()
{
    exposureLog.clear();
}

void RecordExposure(DrawablePtr pDraw, bool graphics, RegionPtr pRegion)
{
    if (!pRegion || !pixman_region_not_empty(pRegion))
        return;
    ExposureRecord e{pDraw, graphics, {}};
    int n;
    pixman_box16_t *b = pixman_region_rectangles(pRegion, &n);
    // The boxes are copied because the array belongs to the region, which the caller may change or
    // finish afterwards.
    e.boxes.assign(b, b + n);
    exposureLog.push_back(std::move(e));
}

bool SetBackingStore(WindowPtr pWin, bool on)
{
    // Turning the store on twice keeps the existing one with its saved pixels.
    if (!on || pWin->backStorage) {
        if (!on)
            dropBacking(pWin);
        return true;
    }
    ScreenPtr s = pWin->drawable.pScreen;
    PixmapPtr p =
        s->CreatePixmap(s, pWin->drawable.width, pWin->drawable.height, pWin->drawable.depth);
    if (!p)
        return false;
    auto *b = new Backing{p, {}};
    // The store starts with nothing saved. Parts already hidden at this time are still painted and
    // exposed when they appear, and only later losses are kept.
    pixman_region_init(&b->saved);
    pWin->backStorage = b;
    return true;
}
