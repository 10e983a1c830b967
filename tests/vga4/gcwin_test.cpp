// GCs and windows of the display host: change masks, validation order,
// defaults, clip lists against a brute-force model, exposures, and
// allocation failures.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include <cstring>

#include "tests/vga4/drawhost.h"

using namespace drawhost;

namespace
{

// Records what the GC procedures were told, then does the host's work.
struct Calls {
    // These are file-wide, so a test assigns calls = {} before the step it wants to observe.
    // lastChanges holds the mask of the latest validation only, while changed gathers the masks of
    // all changes since the reset.
    std::vector<std::string> log;
    unsigned long lastChanges = 0, changed = 0;
} calls;

void spyValidate(GCPtr gc, unsigned long changes, DrawablePtr d)
{
    calls.log.push_back("validate");
    calls.lastChanges = changes;
    // The serial number and changes are still the old ones while validating.
    calls.log.push_back(gc->stateChanges == changes ? "changes-pending" : "changes-cleared");
    cfb4ValidateGC(gc, changes, d);
}
void spyChange(GCPtr gc, unsigned long mask)
{
    // Masks are ORed together, so the result is the same whether ChangeGC reports its bits in one
    // call or in several.
    calls.changed |= mask;
    cfb4ChangeGC(gc, mask);
}
// Only validation and change are intercepted; the other entries go straight to the cfb4
// procedures, so a GC with this table behaves as usual.
GCFuncs spyFuncs = {spyValidate,    spyChange,       cfb4CopyGC,   cfb4DestroyGC,
                    cfb4ChangeClip, cfb4DestroyClip, cfb4CopyClip, {nullptr}};

TEST(Vga4Gc, DefaultsFollowTheProtocol)
{
    Screen scr;
    ASSERT_TRUE(scr.root);
    GCPtr gc = gcFor(&scr.root->drawable, GCForeground, {6});
    ASSERT_TRUE(gc);
    EXPECT_EQ(gc->alu, GXcopy);
    EXPECT_EQ(gc->planemask, ~0ul);
    EXPECT_EQ(gc->bgPixel, 1u);
    EXPECT_EQ(gc->lineStyle, LineSolid);
    EXPECT_EQ(gc->capStyle, CapButt);
    EXPECT_EQ(gc->fillStyle, FillSolid);
    EXPECT_EQ(gc->graphicsExposures, 1);
    EXPECT_EQ(gc->numInDashList, 2);
    EXPECT_EQ(gc->dash[0], 4);
    EXPECT_EQ(gc->dash[1], 4);
    ASSERT_TRUE(gc->font);
    EXPECT_TRUE(TERMINALFONT(gc->font));
    // The default tile is a real pixmap in the foreground; the stipple all ones.
    EXPECT_FALSE(gc->tileIsPixel);
    ASSERT_TRUE(gc->tile.pixmap);
    EXPECT_EQ(gc->tile.pixmap->drawable.depth, 4);
    EXPECT_EQ(cfbGetPixel(&gc->tile.pixmap->drawable, 0, 0), 6);
    ASSERT_TRUE(gc->stipple);
    EXPECT_EQ(gc->stipple->drawable.depth, 1);
    EXPECT_EQ(cfbGetPixel(&gc->stipple->drawable, 0, 0), 1);
    // Filling tiled with the default tile paints the foreground.
    GCValue tiled = FillTiled;
    // The new fill style reaches the drawing procedures only through validation, so ValidateGC has
    // to come between this change and the fill.
    ChangeGC(gc, GCFillStyle, &tiled);
    ValidateGC(&scr.root->drawable, gc);
    xRectangle r = {2, 2, 3, 1};
    gc->ops->PolyFillRect(&scr.root->drawable, gc, 1, &r);
    // The rectangle starts at x 2 and is 3 wide, so it covers 2-4. Pixel 5 is the first one past
    // it and keeps the root's background, 1.
    EXPECT_EQ(fb[2][2], 6);
    EXPECT_EQ(fb[2][4], 6);
    EXPECT_EQ(fb[2][5], 1);
    FreeGC(gc);
}

TEST(Vga4Gc, ChangeMasksAndValueChecks)
{
    Screen scr;
    GCPtr gc = gcFor(&scr.root->drawable);
    ASSERT_TRUE(gc);
    // Installed after gcFor has built the GC, so the spies see only what the test does from here
    // on.
    gc->funcs = &spyFuncs;
    PixmapPtr bitmap = scr.s->CreatePixmap(scr.s, 8, 8, 1);
    PixmapPtr pix4 = scr.s->CreatePixmap(scr.s, 8, 8, 4);
    // vals follows the mask bits from the lowest up, whatever order the mask is written in: the
    // dash offset comes before the dash list. applied holds the bits taken before the first
    // refused value, so a line style followed by cap 4 returns BadValue but still leaves
    // GCLineStyle changed.
    struct Case {
        const char *what;
        unsigned long mask;
        std::vector<GCValue> vals;
        int status;
        unsigned long applied;
    } cases[] = {
        {"function and foreground",
         GCFunction | GCForeground,
         {GXxor, 5},
         Success,
         GCFunction | GCForeground},
        {"function out of range", GCFunction, {16}, BadValue, 0},
        {"line style, then a bad cap",
         GCLineStyle | GCCapStyle,
         {LineOnOffDash, 4},
         BadValue,
         GCLineStyle},
        {"fill style", GCFillStyle, {FillOpaqueStippled}, Success, GCFillStyle},
        {"bad fill style", GCFillStyle, {4}, BadValue, 0},
        {"stipple of depth 4", GCStipple, {reinterpret_cast<GCValue>(pix4)}, BadMatch, 0},
        {"tile of depth 1", GCTile, {reinterpret_cast<GCValue>(bitmap)}, BadMatch, 0},
        {"tile and stipple",
         GCTile | GCStipple,
         {reinterpret_cast<GCValue>(pix4), reinterpret_cast<GCValue>(bitmap)},
         Success,
         GCTile | GCStipple},
        {"subwindow mode 2", GCSubwindowMode, {2}, BadValue, 0},
        {"graphics exposures", GCGraphicsExposures, {0}, Success, GCGraphicsExposures},
        {"dash list 0", GCDashList, {0}, BadValue, 0},
        {"dash offset 1, list 3",
         GCDashList | GCDashOffset,
         {1, 3},
         Success,
         GCDashList | GCDashOffset},
        {"clip mask of depth 4", GCClipMask, {reinterpret_cast<GCValue>(pix4)}, BadMatch, 0},
        {"arc mode", GCArcMode, {ArcChord}, Success, GCArcMode},
        {"a bit past the last", 1ul << 23, {0}, BadValue, 0},
    };
    for (const auto &c : cases) {
        // Validating clears stateChanges, so that after the call it holds this case's bits alone
        // and not those of earlier cases.
        ValidateGC(&scr.root->drawable, gc);
        calls = {};
        int status = ChangeGC(gc, c.mask, c.vals.data());
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(gc->stateChanges, c.applied) << c.what;
        EXPECT_EQ(calls.changed, c.applied) << c.what;
        // The change bit is expected after refused calls too, so the GC counts as needing
        // validation even where applied is 0.
        EXPECT_TRUE(gc->serialNumber & GC_CHANGE_SERIAL_BIT) << c.what;
    }
    // The cases share one GC, so these values are what the whole table leaves behind: each
    // accepted value must have outlived the refused ones after it.
    EXPECT_EQ(gc->alu, GXxor);
    EXPECT_EQ(gc->fgPixel, 5u);
    EXPECT_EQ(gc->lineStyle, LineOnOffDash);
    EXPECT_EQ(gc->capStyle, CapButt); // the bad value left it alone
    EXPECT_EQ(gc->tile.pixmap, pix4);
    EXPECT_EQ(gc->stipple, bitmap);
    EXPECT_EQ(gc->dash[0], 3);
    EXPECT_EQ(gc->dashOffset, 1);
    // Validation: the procedure sees the pending changes, then the GC takes
    // the drawable's serial number and clears them.
    GCValue pmfg[] = {0x3, 7};
    // The plane mask's bit is below the foreground's, so 0x3 is the plane mask and 7 the
    // foreground, although the mask names them the other way round.
    ChangeGC(gc, GCForeground | GCPlaneMask, pmfg);
    calls = {};
    ValidateGC(&scr.root->drawable, gc);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"validate", "changes-pending"}));
    EXPECT_EQ(calls.lastChanges, GCPlaneMask | GCForeground);
    EXPECT_EQ(gc->stateChanges, 0u);
    EXPECT_EQ(gc->serialNumber, scr.root->drawable.serialNumber);
    scr.s->DestroyPixmap(bitmap);
    scr.s->DestroyPixmap(pix4);
    FreeGC(gc); // the GC still holds the pixmaps: no double free, no leak
}

TEST(Vga4Gc, DashesCopiesAndClipRects)
{
    Screen scr;
    GCPtr a = gcFor(&scr.root->drawable), b = gcFor(&scr.root->drawable);
    ASSERT_TRUE(a && b);
    const uint8_t odd[] = {1, 2, 3};
    EXPECT_EQ(SetDashes(a, 2, 3, odd), Success);
    EXPECT_EQ(a->numInDashList, 6); // an odd list is its pattern twice
    EXPECT_EQ(a->dash[3], 1);
    EXPECT_EQ(a->dash[5], 3);
    // A dash of length 0 is refused, and so is a list with no entries at all.
    const uint8_t zero[] = {2, 0};
    EXPECT_EQ(SetDashes(a, 0, 2, zero), BadValue);
    EXPECT_EQ(SetDashes(a, 0, 0, zero), BadValue);
    xRectangle rects[] = {{10, 10, 5, 5}, {0, 0, 2, 2}};
    ASSERT_EQ(SetClipRects(a, 3, 4, 2, rects, Unsorted), Success);
    EXPECT_EQ(a->clientClipType, CT_REGION);
    EXPECT_EQ(a->stateChanges & (GCClipMask | GCClipXOrigin | GCClipYOrigin),
              GCClipMask | GCClipXOrigin | GCClipYOrigin);
    ASSERT_EQ(CopyGC(a, b, GCDashList | GCDashOffset | GCClipMask | GCClipXOrigin | GCClipYOrigin),
              Success);
    EXPECT_EQ(b->numInDashList, 6);
    EXPECT_EQ(b->dashOffset, 2);
    EXPECT_EQ(b->clipOrg.x, 3);
    ASSERT_EQ(b->clientClipType, CT_REGION);
    EXPECT_NE(b->clientClip, a->clientClip); // a copy, not shared
    ValidateGC(&scr.root->drawable, b);
    // The composite clip: the client clip moved by the clip origin.
    RegionPtr comp = cfb4GetGCPrivate(b)->pCompositeClip;
    // With clip origin (3, 4) the first box covers x 13-17, y 14-18 and the second x 3-4, y 4-5.
    // So (13, 14) and (4, 5) are a first and a last pixel, while (10, 10) would be inside only if
    // the origin were ignored.
    EXPECT_TRUE(pixman_region_contains_point(comp, 13, 14, nullptr));
    EXPECT_FALSE(pixman_region_contains_point(comp, 10, 10, nullptr));
    EXPECT_TRUE(pixman_region_contains_point(comp, 4, 5, nullptr));
    // Two boxes that do not touch cannot be handled as a single rectangle.
    EXPECT_FALSE(cfb4GetGCPrivate(b)->oneRect);
    FreeGC(a);
    FreeGC(b);
}

// Which window owns screen pixel (x, y): the interior it is in, walking down
// the stack from the root, and the top-level border it lies in.
struct Owner {
    // Stays null when the pixel lies on a border.
    WindowPtr interior = nullptr;
    std::vector<WindowPtr> borderOf; // windows whose borderClip holds the pixel
};

bool inRect(int x, int y, int x1, int y1, int w, int h)
{
    return x >= x1 && y >= y1 && x < x1 + w && y < y1 + h;
}

// Siblings are linked from the top down, so the first mapped child whose outer rectangle holds the
// pixel hides those after it. The walk goes on into that child only if the pixel is inside its
// border. With a border of 2, a window at x 10 and 8 wide takes pixels 8-19, of which 10-17 are
// interior.
Owner owner(WindowPtr root, int x, int y)
{
    Owner o;
    WindowPtr w = root;
    o.borderOf.push_back(root);
    for (;;) {
        WindowPtr hit = nullptr;
        for (WindowPtr c = w->firstChild; c; c = c->nextSib) {
            // Skipping an unmapped window also skips its whole subtree, as the walk then never
            // gets below it.
            if (!c->mapped)
                continue;
            int bw = c->borderWidth;
            if (inRect(x, y, c->drawable.x - bw, c->drawable.y - bw, c->drawable.width + 2 * bw,
                       c->drawable.height + 2 * bw)) {
                hit = c;
                break;
            }
        }
        if (!hit) {
            o.interior = w;
            return o;
        }
        // Added before the interior test, so a window is listed for its border and its inside
        // alike, and the last entry is the deepest window at the pixel.
        o.borderOf.push_back(hit);
        if (!inRect(x, y, hit->drawable.x, hit->drawable.y, hit->drawable.width,
                    hit->drawable.height))
            return o; // on hit's border: nobody's interior
        w = hit;
    }
}

// Compares both clip regions of each window with the model at every screen pixel. A failed ASSERT
// here returns from this function only, so the calling test runs on to its own checks.
void checkClips(WindowPtr root, std::vector<WindowPtr> &wins, const std::string &where)
{
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            Owner o = owner(root, x, y);
            for (WindowPtr w : wins) {
                bool inClip = pixman_region_contains_point(&w->clipList, x, y, nullptr);
                bool inBorder = pixman_region_contains_point(&w->borderClip, x, y, nullptr);
                bool wantBorder =
                    std::find(o.borderOf.begin(), o.borderOf.end(), w) != o.borderOf.end();
                // A window shows only where every ancestor is mapped.
                bool shown = true;
                // The window itself is included in this walk, so one that is unmapped, or has an
                // unmapped ancestor, must have both regions empty.
                for (WindowPtr a = w; a; a = a->parent)
                    shown &= a->mapped != 0;
                ASSERT_EQ(inClip, shown && o.interior == w)
                    << where << " clipList of window " << (w - wins[0]) << " at " << x << "," << y;
                ASSERT_EQ(inBorder, shown && wantBorder)
                    << where << " borderClip at " << x << "," << y;
            }
        }
}

TEST(Vga4Window, ClipListsAfterMapMoveRestackMatchBruteForce)
{
    unsigned seed = 2604;
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; round++) {
        Screen scr;
        std::vector<WindowPtr> wins = {scr.root};
        for (int i = 0; i < 6; i++) {
            // Any window so far can be the parent, so trees of differing depth arise. Offsets from
            // -5 push windows over their parent's left and top edges. The backgrounds 2-7 differ
            // from one another and from the border's 15, so a pixel tells which window painted it.
            WindowPtr parent = wins[rng() % wins.size()];
            WindowPtr w =
                CreateWindow(parent, int(rng() % 40) - 5, int(rng() % 30) - 5, 4 + int(rng() % 30),
                             4 + int(rng() % 20), int(rng() % 3), Pixel(2 + i), 15);
            ASSERT_TRUE(w);
            wins.push_back(w);
        }
        for (int step = 0; step < 40; step++) {
            // Index 0 is the root, which is never mapped, moved or restacked here.
            WindowPtr w = wins[1 + rng() % (wins.size() - 1)];
            unsigned long serial = w->drawable.serialNumber;
            // The old clip has to be a copy, since the operation changes the window's region in
            // place. The region must be initialised before it is copied into, and is released at
            // the end of the step.
            RegionRec before;
            pixman_region_init(&before);
            pixman_region_copy(&before, &w->clipList);
            std::string what;
            switch (rng() % 5) {
            case 0:
                MapWindow(w);
                what = "map";
                break;
            case 1:
                UnmapWindow(w);
                what = "unmap";
                break;
            case 2:
                MoveWindow(w, int(rng() % 50) - 10, int(rng() % 40) - 10);
                what = "move";
                break;
            case 3:
                RestackWindow(w, Above);
                what = "raise";
                break;
            default:
                RestackWindow(w, Below);
                what = "lower";
                break;
            }
            std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                " step " + std::to_string(step) + " " + what;
            checkClips(scr.root, wins, where);
            // Checked in one direction only: a new serial without a changed clip is allowed. The
            // reverse is not, because a GC validated against the old serial would go on using its
            // old composite clip.
            if (!pixman_region_equal(&before, &w->clipList)) {
                EXPECT_NE(w->drawable.serialNumber, serial)
                    << where << ": a changed clip needs a new serial";
            }
            pixman_region_fini(&before);
            // What is shown is what each window painted: its background.
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // The deepest window listed decides the colour: if it is also the interior
                    // owner the pixel shows its background, otherwise its border. The screen is
                    // not cleared between steps, so each operation must itself repaint all that it
                    // uncovers.
                    Owner o = owner(scr.root, x, y);
                    WindowPtr last = o.borderOf.back();
                    Pixel want = o.interior == last ? last->backgroundPixel : last->borderPixel;
                    ASSERT_EQ(fb[y][x], want) << where << " pixel " << x << "," << y;
                }
        }
    }
}

// A fill of a whole window through a GC with a client clip reaches exactly
// the pixels the brute-force model gives: the window's own (ClipByChildren)
// or its visible interior with its children (IncludeInferiors), within the
// clip rectangles moved by the window origin and the clip origin.
TEST(Vga4Window, CompositeClipsMatchBruteForce)
{
    unsigned seed = 1911;
    std::mt19937 rng(seed);
    for (int round = 0; round < 40; round++) {
        Screen scr;
        std::vector<WindowPtr> wins = {scr.root};
        for (int i = 0; i < 6; i++) {
            WindowPtr parent = wins[rng() % wins.size()];
            // Background and border are both 1, so the fill's 9 cannot be mistaken for anything a
            // window painted.
            WindowPtr w =
                CreateWindow(parent, int(rng() % 40) - 5, int(rng() % 30) - 5, 4 + int(rng() % 30),
                             4 + int(rng() % 20), int(rng() % 3), 1, 1);
            // About one window in five stays unmapped. Such a window, or one below it, can be the
            // target, and the fill must then reach nothing.
            if (rng() % 5)
                MapWindow(w);
            wins.push_back(w);
        }
        WindowPtr w = wins[rng() % wins.size()];
        bool include = rng() % 2;
        std::vector<xRectangle> rects;
        // Makes 0-3 rectangles, some of which may have no width or height.
        for (int i = 0, n = int(rng() % 4); i < n; i++)
            rects.push_back({int16_t(int(rng() % 40) - 8), int16_t(int(rng() % 30) - 8),
                             uint16_t(rng() % 30), uint16_t(rng() % 20)});
        bool clipped = rng() % 2;
        int cx = int(rng() % 7) - 3, cy = int(rng() % 7) - 3;
        // The bool serves as the subwindow mode: false is ClipByChildren, true is
        // IncludeInferiors.
        GCPtr gc = gcFor(&w->drawable, GCForeground | GCSubwindowMode, {9, GCValue(include)});
        ASSERT_TRUE(gc);
        if (clipped) {
            ASSERT_EQ(SetClipRects(gc, cx, cy, int(rects.size()), rects.data(), Unsorted), Success);
        }
        ValidateGC(&w->drawable, gc);
        // Wipes the picture after all mapping and validation, so a 9 found later can come only
        // from the fill below.
        std::memset(fb, 1, sizeof fb);
        // Starts left of and above the window, so it is the composite clip and not the request
        // that must stop the fill at those edges.
        xRectangle all = {-10, -10, 200, 200};
        gc->ops->PolyFillRect(&w->drawable, gc, 1, &all);
        std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                Owner o = owner(scr.root, x, y);
                bool shown = true;
                for (WindowPtr a = w; a; a = a->parent)
                    shown &= a->mapped != 0;
                bool inInterior = inRect(x, y, w->drawable.x, w->drawable.y, w->drawable.width,
                                         w->drawable.height);
                bool mine = o.interior == w;
                // Climbs from the pixel's owner towards the root. If w is met on the way, the
                // pixel belongs to w or to one of its descendants.
                if (include && inInterior)
                    for (WindowPtr a = o.interior; a && !mine; a = a->parent)
                        mine = a == w;
                // A border pixel has no interior owner, so the climb above finds nothing, but
                // borderOf still lists the windows passed on the way down. inInterior is needed as
                // well, since w's own border is listed there too and must not be filled.
                if (include && inInterior && !mine) // on a child's border
                    mine = std::find(o.borderOf.begin(), o.borderOf.end(), w) != o.borderOf.end();
                bool want = shown && inInterior && mine;
                if (clipped) {
                    // Rectangles count from the window's origin plus the clip origin: window x 10,
                    // cx -2 and r.x 3 start at 11. An empty list leaves this false everywhere, so
                    // a GC clipped to no rectangles must draw nothing.
                    bool in = false;
                    for (auto &r : rects)
                        in |= inRect(x, y, w->drawable.x + cx + r.x, w->drawable.y + cy + r.y,
                                     r.width, r.height);
                    want &= in;
                }
                ASSERT_EQ(fb[y][x] == 9, want)
                    << where << " at " << x << "," << y << (include ? " include" : "");
            }
        FreeGC(gc);
    }
}

TEST(Vga4Window, ExposuresOfMapUnmapAndMove)
{
    Screen scr;
    WindowPtr a = CreateWindow(scr.root, 10, 10, 20, 10, 0, 3, 0);
    WindowPtr b = CreateWindow(scr.root, 20, 15, 20, 10, 0, 4, 0);
    ASSERT_TRUE(a && b);
    // Joins the boxes logged for one drawable, leaving graphics exposures out. The caller owns the
    // region returned and must call pixman_region_fini on it. The log keeps growing, so it is
    // cleared before each step that is looked at separately.
    auto exposed = [](DrawablePtr d) {
        RegionRec r;
        pixman_region_init(&r);
        for (auto &e : ExposureLog())
            if (e.drawable == d && !e.graphics)
                for (auto &bx : e.boxes)
                    pixman_region_union_rect(&r, &r, bx.x1, bx.y1, bx.x2 - bx.x1, bx.y2 - bx.y1);
        return r;
    };
    MapWindow(a);
    RegionRec ea = exposed(&a->drawable);
    // Window a covers x 10-29 and y 10-19. The box ends are exclusive, so y2 is 20.
    EXPECT_EQ(pixman_region_n_rects(&ea), 1);
    EXPECT_EQ(ea.extents.x1, 10);
    EXPECT_EQ(ea.extents.y2, 20);
    pixman_region_fini(&ea);
    ClearExposureLog();
    MapWindow(b); // b is on top: a loses its corner, nothing of a is exposed
    RegionRec ea2 = exposed(&a->drawable);
    EXPECT_FALSE(pixman_region_not_empty(&ea2));
    pixman_region_fini(&ea2);
    ClearExposureLog();
    UnmapWindow(b); // a gets its corner back: x 20-29, y 15-19
    RegionRec ea3 = exposed(&a->drawable);
    EXPECT_EQ(ea3.extents.x1, 20);
    EXPECT_EQ(ea3.extents.y1, 15);
    EXPECT_EQ(ea3.extents.x2, 30);
    EXPECT_EQ(ea3.extents.y2, 20);
    pixman_region_fini(&ea3);
    // A move copies what stays visible and exposes only the rest.
    fb[12][12] = 9; // a mark inside a
    ClearExposureLog();
    // The window goes 3 to the right, so the mark at x 12 must turn up at 15. Window b is unmapped
    // by now, so nothing hides any part of a, before or after the move.
    MoveWindow(a, 13, 10);
    EXPECT_EQ(fb[12][15], 9); // the mark moved with the window
    RegionRec ea4 = exposed(&a->drawable);
    EXPECT_FALSE(pixman_region_not_empty(&ea4)); // all of a was visible before
    pixman_region_fini(&ea4);
    RegionRec er = exposed(&scr.root->drawable); // the strip a left: x 10-12
    EXPECT_EQ(er.extents.x1, 10);
    EXPECT_EQ(er.extents.x2, 13);
    pixman_region_fini(&er);
    EXPECT_EQ(fb[12][11], 1); // painted in the root's background
}

TEST(Vga4Window, NotClippedByChildrenKeepsWhatChildrenCover)
{
    Screen scr;
    WindowPtr a = CreateWindow(scr.root, 0, 0, 30, 30, 0, 3, 0);
    WindowPtr c = CreateWindow(a, 5, 5, 10, 10, 0, 4, 0);
    MapWindow(a);
    MapWindow(c);
    // Child c covers 5-14 both ways, so (6, 6) is cut out of the clip list of a but must be
    // present in the region below.
    EXPECT_FALSE(pixman_region_contains_point(&a->clipList, 6, 6, nullptr));
    RegionPtr r = NotClippedByChildren(a);
    ASSERT_TRUE(r);
    EXPECT_TRUE(pixman_region_contains_point(r, 6, 6, nullptr));
    // Window a ends at x 29: children are put back, but nothing outside the window is added. The
    // region belongs to the caller, who destroys it.
    EXPECT_FALSE(pixman_region_contains_point(r, 31, 6, nullptr));
    scr.s->RegionDestroy(r);
}

// Graphics exposures of copies within a window: what the source could not
// supply, moved to the destination and kept inside the destination's clip.
TEST(Vga4Window, CopyExposuresTable)
{
    // Missing source pixels are reported where they would have landed. In the third case the
    // source is x 8-13 and the sibling starts at 10, so 10-13 is missing; moving by 0 - 8 gives x
    // 2-5, and y 0-3 becomes 10-13, hence {2, 10, 6, 14}. IncludeInferiors makes the child's
    // pixels available but not the sibling's.
    struct Case {
        const char *what;
        int sx, sy, w, h, dx, dy;
        bool include;
        BoxRec want; // the one box reported; all zero: none
    } cases[] = {
        {"all visible", 0, 5, 8, 8, 20, 8, false, {0, 0, 0, 0}},
        {"source under a sibling", 12, 0, 6, 4, 0, 10, false, {0, 10, 6, 14}},
        {"source partly under a sibling", 8, 0, 6, 4, 0, 10, false, {2, 10, 6, 14}},
        {"source off the window", -4, 5, 6, 2, 10, 10, false, {10, 10, 14, 12}},
        {"destination hidden as well", 12, 0, 6, 4, 12, 0, false, {0, 0, 0, 0}},
        {"a sibling is no inferior", 12, 0, 6, 4, 0, 10, true, {0, 10, 6, 14}},
        {"source under a child", 0, 15, 5, 5, 10, 10, false, {10, 10, 15, 15}},
        {"child included", 0, 15, 5, 5, 10, 10, true, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Screen scr;
        WindowPtr a = CreateWindow(scr.root, 0, 0, 30, 20, 0, 3, 0);
        WindowPtr top = CreateWindow(scr.root, 10, 0, 12, 4, 0, 6, 0); // above a
        WindowPtr child = CreateWindow(a, 0, 15, 5, 5, 0, 7, 0);
        MapWindow(a);
        MapWindow(top);
        MapWindow(child);
        GCPtr gc = gcFor(&a->drawable, GCSubwindowMode,
                         {GCValue(c.include ? IncludeInferiors : ClipByChildren)});
        ASSERT_TRUE(gc);
        // Mapping the windows has logged exposures of its own, so the log is emptied to leave only
        // what the copy reports.
        ClearExposureLog();
        RegionPtr r =
            gc->ops->CopyArea(&a->drawable, &a->drawable, gc, c.sx, c.sy, c.w, c.h, c.dx, c.dy);
        // A box with x2 of 0 stands for no exposure: the copy must then return null and also log
        // nothing.
        if (!c.want.x2) {
            EXPECT_EQ(r, nullptr) << c.what;
            EXPECT_TRUE(ExposureLog().empty()) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what;
            // With exactly one box the extents are that box, so the four comparisons below check
            // the whole region.
            EXPECT_EQ(pixman_region_n_rects(r), 1) << c.what;
            EXPECT_EQ(r->extents.x1, c.want.x1) << c.what;
            EXPECT_EQ(r->extents.y1, c.want.y1) << c.what;
            EXPECT_EQ(r->extents.x2, c.want.x2) << c.what;
            EXPECT_EQ(r->extents.y2, c.want.y2) << c.what;
            ASSERT_EQ(ExposureLog().size(), 1u) << c.what;
            EXPECT_TRUE(ExposureLog()[0].graphics);
        }
        if (r)
            scr.s->RegionDestroy(r);
        FreeGC(gc);
    }
}

// The fallbacks draw through the GC's FillSpans and nothing else.
int spansSeen;
// Counts the spans and passes them on, so the fallbacks still really draw.
void countSpans(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pw, int sorted)
{
    spansSeen += n;
    cfb4FillSpans(d, gc, n, ppt, pw, sorted);
}

TEST(Vga4Gc, FallbacksDrawOnlyThroughFillSpans)
{
    Screen scr;
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 40, 40, 4);
    GCPtr gc =
        gcFor(&p->drawable, GCForeground | GCLineWidth | GCLineStyle, {6, 3, LineDoubleDash});
    ASSERT_TRUE(gc);
    // A table of its own for this GC, so that replacing entries does not alter the one saved in
    // shared.
    GCOps *ops = cfb4CreateOps(gc->ops);
    ASSERT_TRUE(ops);
    ops->FillSpans = countSpans;
    // A fallback that called either of these would crash at the null pointer and not slip past the
    // span count.
    ops->PolyPoint = nullptr; // neither may be used
    ops->SetSpans = nullptr;
    GCOps *shared = gc->ops;
    gc->ops = ops;
    DDXPointRec pts[] = {{2, 2}, {30, 5}, {20, 30}};
    xSegment seg = {1, 1, 9, 3};
    xRectangle rect = {5, 5, 10, 6};
    // Angles are in 64ths of a degree, so this is the full ellipse.
    xArc arc = {4, 4, 20, 14, 0, 360 * 64};
    uint8_t bits[4][4] = {{0x0F}, {0xF0}};
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, 8, 2, 1);
    // A row of 8 one-bit pixels is padded to four bytes, so the two rows take 8 bytes, and the
    // rest of bits is not copied.
    std::memcpy(bm->devPrivate.ptr, bits, sizeof bits[0] * 2);
    struct {
        const char *what;
        std::function<void()> run;
    } cases[] = {
        {"miZeroLine", [&] { miZeroLine(&p->drawable, gc, CoordModeOrigin, 3, pts); }},
        {"miWideLine", [&] { miWideLine(&p->drawable, gc, CoordModeOrigin, 3, pts); }},
        {"miWideDash", [&] { miWideDash(&p->drawable, gc, CoordModeOrigin, 3, pts); }},
        {"miPolySegment",
         [&] {
             // miPolySegment draws by way of the GC's Polylines, so that entry must lead to a
             // fallback too for the spans to be counted. It stays set for the cases that follow,
             // miPolyRectangle among them.
             ops->Polylines = miZeroLine;
             miPolySegment(&p->drawable, gc, 1, &seg);
         }},
        {"miPolyRectangle", [&] { miPolyRectangle(&p->drawable, gc, 1, &rect); }},
        {"miZeroPolyArc", [&] { miZeroPolyArc(&p->drawable, gc, 1, &arc); }},
        {"miPolyArc", [&] { miPolyArc(&p->drawable, gc, 1, &arc); }},
        {"miFillPolygon",
         [&] { miFillPolygon(&p->drawable, gc, Complex, CoordModeOrigin, 3, pts); }},
        {"miPolyFillArc", [&] { miPolyFillArc(&p->drawable, gc, 1, &arc); }},
        {"miPolyFillRect", [&] { miPolyFillRect(&p->drawable, gc, 1, &rect); }},
        {"miPushPixels", [&] { miPushPixels(gc, bm, &p->drawable, 8, 2, 3, 3); }},
        {"miPolyText8",
         [&] {
             char t[] = "Ab";
             miPolyText8(&p->drawable, gc, 2, 20, 2, t);
         }},
        {"miImageText16",
         [&] {
             unsigned short t[] = {'A', 'b'};
             miImageText16(&p->drawable, gc, 2, 30, 2, t);
         }},
        {"miPolyPoint", [&] { miPolyPoint(&p->drawable, gc, CoordModeOrigin, 3, pts); }},
    };
    for (auto &c : cases) {
        // Reset for each case, since otherwise one working fallback would hide a later one that
        // draws nothing.
        spansSeen = 0;
        c.run();
        EXPECT_GT(spansSeen, 0) << c.what;
        // Whatever GC state a fallback changed for itself is back.
        EXPECT_EQ(gc->fgPixel, 6u) << c.what;
        EXPECT_EQ(gc->fillStyle, FillSolid) << c.what;
        EXPECT_EQ(gc->alu, GXcopy) << c.what;
    }
    // The original table goes back first, so the GC does not point at a destroyed one when it is
    // freed.
    gc->ops = shared;
    cfb4DestroyOps(ops);
    scr.s->DestroyPixmap(bm);
    FreeGC(gc);
    scr.s->DestroyPixmap(p);
}

// Ends the failing stretch of an operation, keeping its allocation count.
unsigned long attemptsSeen;
void stopFailing()
{
    // Read before failing is switched off, so that what the operation does afterwards does not
    // enter the count.
    attemptsSeen = XallocAttempts();
    XallocFailAt(0);
}

// Every allocation of a GC or window operation failed in turn: the call
// fails cleanly or completes; the sanitizer's leak check sees no leak.
TEST(Vga4Window, EachAllocationFailedInTurn)
{
    // Each run arms the failure itself, at allocation n counted from that point. Whatever it needs
    // beforehand is built first, so that setup is neither counted nor made to fail.
    struct Op {
        const char *what;
        void (*run)(Screen &, unsigned long n);
    } ops[] = {
        {"CreateGC",
         [](Screen &s, unsigned long n) {
             XallocFailAt(n);
             int status;
             GCValue v[] = {3, FillTiled};
             GCPtr gc = CreateGC(&s.root->drawable, GCForeground | GCFillStyle, v, &status);
             // Only two outcomes are allowed: a GC with Success, or null with BadAlloc.
             if (gc) {
                 EXPECT_EQ(status, Success);
                 FreeGC(gc);
             } else {
                 EXPECT_EQ(status, BadAlloc);
             }
         }},
        {"SetClipRects and validate",
         [](Screen &s, unsigned long n) {
             GCPtr gc = gcFor(&s.root->drawable);
             ASSERT_TRUE(gc);
             XallocFailAt(n);
             xRectangle r[] = {{1, 1, 4, 4}, {8, 8, 2, 2}};
             int status = SetClipRects(gc, 0, 0, 2, r, Unsorted);
             EXPECT_TRUE(status == Success || status == BadAlloc);
             // Goes on even if SetClipRects has failed: the GC must still be fit to validate, draw
             // and free.
             ValidateGC(&s.root->drawable, gc);
             xRectangle f = {0, 0, 10, 10};
             gc->ops->PolyFillRect(&s.root->drawable, gc, 1, &f);
             stopFailing();
             FreeGC(gc);
         }},
        {"ChangeGC, CopyGC and SetDashes",
         [](Screen &s, unsigned long n) {
             GCPtr a = gcFor(&s.root->drawable), b = gcFor(&s.root->drawable);
             ASSERT_TRUE(a && b);
             XallocFailAt(n);
             uint8_t oldDash = a->dash[0];
             GCValue v = 9;
             int st = ChangeGC(a, GCDashList, &v);
             // A refused change leaves the value as it was.
             EXPECT_EQ(a->dash[0], st == Success ? 9 : oldDash);
             const uint8_t d[] = {1, 2, 3};
             st = SetDashes(a, 1, 3, d);
             EXPECT_TRUE(st == Success || st == BadAlloc);
             // A refused list must not be half stored. The three dashes would be kept as 6
             // entries, so that length may appear only on success.
             if (st == BadAlloc) {
                 EXPECT_NE(a->numInDashList, 6);
             }
             st = CopyGC(a, b, GCDashList | GCForeground | GCClipMask);
             EXPECT_TRUE(st == Success || st == BadAlloc);
             stopFailing();
             FreeGC(a);
             FreeGC(b);
         }},
        {"drawing: fills, copies, text, plane copies",
         [](Screen &s, unsigned long n) {
             PixmapPtr p = s.s->CreatePixmap(s.s, 300, 40, 4);
             ASSERT_TRUE(p);
             GCPtr gc = gcFor(&p->drawable, GCForeground, {5});
             ASSERT_TRUE(gc);
             xRectangle clip[40];
             // Box i covers three columns from 7i and rows i to i + 29, so each of the 40 rows
             // starts a new box. Row y crosses y + 1 boxes up to row 29 and 30 boxes from there
             // on, which cuts the full-size fill below into 765 pieces.
             for (int i = 0; i < 40; i++)
                 clip[i] = {int16_t(7 * i), int16_t(i), 3, 30};
             ASSERT_EQ(SetClipRects(gc, 0, 0, 40, clip, Unsorted), Success);
             // Validated before the failure is armed, so only the drawing calls meet it.
             ValidateGC(&p->drawable, gc);
             XallocFailAt(n);
             // Many spans against many bands: the scratch buffers outgrow the stack ones.
             xRectangle r = {0, 0, 300, 40};
             gc->ops->PolyFillRect(&p->drawable, gc, 1, &r);
             RegionPtr e = gc->ops->CopyArea(&p->drawable, &p->drawable, gc, 10, 0, 290, 40, 0, 0);
             // The copy may return no region, either because nothing was missing or because an
             // allocation failed; both are accepted.
             if (e)
                 s.s->RegionDestroy(e);
             e = miCopyPlane(&p->drawable, &p->drawable, gc, 0, 0, 100, 20, 5, 5, 1);
             if (e)
                 s.s->RegionDestroy(e);
             char text[] = "Hello";
             gc->ops->PolyText8(&p->drawable, gc, 3, 20, 5, text);
             gc->ops->ImageText8(&p->drawable, gc, 3, 30, 5, text);
             stopFailing();
             FreeGC(gc);
             s.s->DestroyPixmap(p);
         }},
        {"CreateWindow and map",
         [](Screen &s, unsigned long n) {
             XallocFailAt(n);
             WindowPtr w = CreateWindow(s.root, 3, 3, 10, 10, 1, 5, 6);
             // Without a window there is nothing left to try. Otherwise the later calls run with
             // the failure still armed, so they are covered by the higher values of n.
             if (!w)
                 return;
             MapWindow(w);
             MoveWindow(w, 7, 2);
             RestackWindow(w, Below);
             UnmapWindow(w);
             DeleteWindow(w);
         }},
    };
    for (const auto &op : ops) {
        // First count the operation's allocations, then fail each in turn.
        unsigned long count;
        {
            Screen scr;
            attemptsSeen = 0;
            // The largest possible n is never reached, so this run fails nothing and only counts.
            op.run(scr, ~0ul);
            // Operations that call stopFailing have left their count in attemptsSeen. The others
            // leave it at 0, and their count is read from the allocator directly.
            count = attemptsSeen ? attemptsSeen : XallocAttempts();
        }
        // With a count of 0 the loop below would not run at all, and the operation would pass
        // untested.
        EXPECT_GT(count, 0u) << op.what;
        // Starts at 1 because 0 turns failing off. Each n gets a new screen, so damage from one
        // failure cannot carry over to the next.
        for (unsigned long n = 1; n <= count; n++) {
            Screen scr;
            ASSERT_TRUE(scr.root);
            op.run(scr, n);
            // Some operations never call stopFailing, and a failed ASSERT can leave others early,
            // so the failure is disarmed here before the screen is tried again.
            XallocFailAt(0);
            // The screen still works afterwards.
            GCPtr gc = gcFor(&scr.root->drawable, GCForeground, {7});
            ASSERT_TRUE(gc) << op.what << " failing allocation " << n;
            FreeGC(gc);
        }
    }
}

} // namespace
