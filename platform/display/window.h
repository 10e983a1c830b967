// Window tree of the display host: the root in WindowTable, children in
// stacking order (firstChild is the top), and the clip lists the renderers
// walk. Every change of a window's clipList or borderClip gives it a new
// serial number, so GCs validated against the old clip are validated again.
#pragma once

#include <vector>

#include "platform/display/dix.h"

// The root covers the screen; it is realized and viewable at once and is not
// painted (the screen's start-up already cleared the frame buffer).
WindowPtr CreateRootWindow(ScreenPtr pScreen);
// A child of pParent at (x, y) relative to the parent's interior, unmapped.
// Null when memory runs out.
WindowPtr CreateWindow(WindowPtr pParent, int x, int y, int width, int height, int borderWidth,
                       Pixel background, Pixel border);
// Destroys the window and its subtree; what it uncovered is exposed.
void DeleteWindow(WindowPtr pWin);
void MapWindow(WindowPtr pWin);
void UnmapWindow(WindowPtr pWin);
// New position relative to the parent. The screen's CopyWindow keeps what
// stays visible; the rest is painted and exposed.
void MoveWindow(WindowPtr pWin, int x, int y);
enum { Above = 0, Below = 1 };
// Above: top of its siblings (or just above sibling); Below: bottom (or just below).
void RestackWindow(WindowPtr pWin, int mode, WindowPtr sibling = nullptr);

// Backing store: while on, what the window loses from view is saved through
// the screen's SaveAreas and what comes back into view is restored through
// RestoreAreas instead of being painted and exposed. false when the store
// cannot be made.
bool SetBackingStore(WindowPtr pWin, bool on);
// The window's interior including what its children cover; the caller frees
// it with the screen's RegionDestroy.
RegionPtr NotClippedByChildren(WindowPtr pWin);

// Exposures: what each window had painted since the last clear (window
// exposures, screen coordinates) and what graphics-exposure regions copies
// reported (drawable coordinates).
struct ExposureRecord {
    DrawablePtr drawable;
    bool graphics;
    std::vector<BoxRec> boxes;
};
const std::vector<ExposureRecord> &ExposureLog();
void ClearExposureLog();
void RecordExposure(DrawablePtr pDraw, bool graphics, RegionPtr pRegion);

// Frees every window of the screen (at close).
void DeleteRootWindow(ScreenPtr pScreen);
