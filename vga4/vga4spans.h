// Clipped spans of a FillSpans request, for the span fillers.
#pragma once

#include <algorithm>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"

// ok is false when the room for the spans cannot be had; the request then
// draws nothing.
struct vga4ClippedSpans {
    miScratch<DDXPointRec, 256> pts;
    miScratch<int, 256> widths;
    int n = 0;
    bool ok = false;
    vga4ClippedSpans(GCPtr pGC, int nInit, DDXPointPtr ppt, int *pwidth, int fSorted)
        : pts(room(pGC, nInit)), widths(room(pGC, nInit))
    {
        if (!pts.ptr || !widths.ptr)
            return;
        ok = true;
        if (nInit > 0)
            n = miClipSpans(cfb4GetGCPrivate(pGC)->pCompositeClip, ppt, pwidth, nInit, pts.ptr,
                            widths.ptr, fSorted);
    }
    static unsigned long long room(GCPtr pGC, int n)
    {
        if (n <= 0)
            return 0;
        return static_cast<unsigned long long>(n) *
               static_cast<unsigned long long>(
                   std::max(miFindMaxBand(cfb4GetGCPrivate(pGC)->pCompositeClip), 0));
    }
};

// a mod m, non-negative.
inline int vga4_mod(int a, int m)
{
    return ((a % m) + m) % m;
}
