// A screen of the display host alone, without a module: host GC procedures
// and a plain pixel array standing for the frame buffer.
#pragma once

#include <cstring>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/gc.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"

namespace drawhost
{

constexpr int W = 64, H = 48;
inline uint8_t fb[H][W];

inline uint8_t getPx(ScreenPtr, int x, int y)
{
    return fb[y][x];
}
inline void putPx(ScreenPtr, int x, int y, uint8_t v)
{
    fb[y][x] = v;
}
inline const cfbWindowPixelHooks hooks = {getPx, putPx};

inline Bool initScreen(int, ScreenPtr s, int, char **)
{
    if (!cfb4SetupScreen(s, nullptr, W, H, 75, 75, W))
        return FALSE;
    if (!cfb4AllocatePrivates(s, nullptr, nullptr))
        return FALSE;
    s->rootDepth = 4;
    s->whitePixel = 0;
    s->blackPixel = 1;
    s->CloseScreen = [](int, ScreenPtr) { return TRUE; };
    cfb4InstallHostScreenProcs(s);
    cfbSetWindowPixelHooks(s, &hooks);
    return TRUE;
}

// Brings a fresh generation's screen up with a root window over pixel 1.
struct Screen {
    ScreenPtr s = nullptr;
    WindowPtr root = nullptr;
    int index = -1;
    Screen()
    {
        XallocFailAt(0);
        dixNewGeneration();
        std::memset(fb, 1, sizeof fb);
        index = AddScreen(initScreen, 0, nullptr);
        if (index >= 0) {
            s = screenInfo.screens[index];
            root = CreateRootWindow(s);
        }
        ClearExposureLog();
    }
    ~Screen()
    {
        XallocFailAt(0);
        ClearExposureLog();
        if (s)
            DeleteRootWindow(s);
        if (index >= 0)
            CloseScreen(index);
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;
};

inline GCPtr gcFor(DrawablePtr d, unsigned long mask = 0, std::vector<GCValue> vals = {})
{
    int status;
    GCPtr gc = CreateGC(d, mask, vals.data(), &status);
    if (gc)
        ValidateGC(d, gc);
    return gc;
}

} // namespace drawhost
