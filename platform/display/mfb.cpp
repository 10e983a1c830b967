// The host's depth-1 layer: bitmap ops (per pixel, shared with cfb4),
// pattern rotation and line clipping.
#include "platform/display/mfb.h"

#include <algorithm>
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"

namespace
{

int floorMod(int a, int m)
{
    int r = a % m;
    return r < 0 ? r + m : r;
}

long long floorDiv(long long a, long long b)
{
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
long long ceilDiv(long long a, long long b)
{
    return -floorDiv(-a, b);
}

} // namespace

PixmapPtr mfbCopyRotatePixmap(PixmapPtr pSrc, PixmapPtr *ppRotated, int xrot, int yrot)
{
    int w = pSrc->drawable.width, h = pSrc->drawable.height;
    PixmapPtr old = ppRotated ? *ppRotated : nullptr;
    if (w <= 0 || h <= 0 || w > 32 || 32 % w) {
        if (old)
            cfb4DestroyPixmap(old);
        if (ppRotated)
            *ppRotated = nullptr;
        return nullptr;
    }
    PixmapPtr p = old;
    if (!p || p->drawable.width != 32 || p->drawable.height != h || p->drawable.depth != 1) {
        if (old)
            cfb4DestroyPixmap(old);
        p = cfb4CreatePixmap(pSrc->drawable.pScreen, 32, h, 1);
    }
    if (ppRotated)
        *ppRotated = p;
    if (!p)
        return nullptr;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 32; x++)
            cfbPutPixel(&p->drawable, x, y,
                        cfbGetPixel(&pSrc->drawable, floorMod(x - xrot, w), floorMod(y - yrot, h)));
    p->drawable.serialNumber = NEXT_SERIAL_NUMBER();
    return p;
}

int mfbClipLine(BoxPtr pbox, BoxRec boxinc, DDXPointPtr pptStart, DDXPointPtr ppt1,
                DDXPointPtr ppt2, int adx, int ady, int signdx, int signdy, int axis, int *pclip1,
                int *pclip2)
{
    (void)pbox;
    *pclip1 = *pclip2 = 0;
    // Step k along the major axis from the unclipped start; the minor axis has
    // moved m(k) = floor((2k*minor + major) / (2*major)) by then.
    long long major = axis == 0 ? adx : ady, minor = axis == 0 ? ady : adx;
    int x0 = pptStart->x, y0 = pptStart->y;
    int maj0 = axis == 0 ? x0 : y0, min0 = axis == 0 ? y0 : x0;
    int majSign = axis == 0 ? signdx : signdy, minSign = axis == 0 ? signdy : signdx;
    int majLo = axis == 0 ? boxinc.x1 : boxinc.y1, majHi = axis == 0 ? boxinc.x2 : boxinc.y2;
    int minLo = axis == 0 ? boxinc.y1 : boxinc.x1, minHi = axis == 0 ? boxinc.y2 : boxinc.x2;
    // The part of the line still asked for: from *ppt1 to *ppt2 in steps.
    long long kFirst = (axis == 0 ? ppt1->x - x0 : ppt1->y - y0) * majSign;
    long long kLast = (axis == 0 ? ppt2->x - x0 : ppt2->y - y0) * majSign;
    long long k1 = kFirst, k2 = kLast;
    // Major axis within the box.
    long long a = majSign > 0 ? majLo - maj0 : maj0 - majHi;
    long long b = majSign > 0 ? majHi - maj0 : maj0 - majLo;
    k1 = std::max(k1, a);
    k2 = std::min(k2, b);
    // Minor axis: m(k) within [mlo, mhi].
    long long mlo = minSign > 0 ? minLo - min0 : min0 - minHi;
    long long mhi = minSign > 0 ? minHi - min0 : min0 - minLo;
    if (major == 0 || minor == 0) {
        if (0 < mlo || 0 > mhi)
            return 0;
    } else {
        // m(k) >= M  <=>  k >= ceil((2M - 1) * major / (2 * minor))
        k1 = std::max(k1, ceilDiv((2 * mlo - 1) * major, 2 * minor));
        // m(k) <= M  <=>  k <= ceil((2M + 1) * major / (2 * minor)) - 1
        k2 = std::min(k2, ceilDiv((2 * mhi + 1) * major, 2 * minor) - 1);
    }
    if (k1 > k2)
        return 0;
    auto pointAt = [&](long long k, DDXPointPtr p) {
        long long m = major ? floorDiv(2 * k * minor + major, 2 * major) : 0;
        int mj = int(maj0 + majSign * k), mn = int(min0 + minSign * m);
        p->x = int16_t(axis == 0 ? mj : mn);
        p->y = int16_t(axis == 0 ? mn : mj);
    };
    if (k1 != kFirst) {
        pointAt(k1, ppt1);
        *pclip1 = 1;
    }
    if (k2 != kLast) {
        pointAt(k2, ppt2);
        *pclip2 = 1;
    }
    return 1;
}
