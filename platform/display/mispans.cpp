// Span clipping and dash stepping, the mi services the renderers build on.
#include <algorithm>

#include "platform/display/mi.h"

// Measures runs of boxes with the same y1: tops 0, 0, 10, 10, 10 give 3. A span lies in one band
// at most, so n spans clip to no more than n times this many pieces.
int miFindMaxBand(RegionPtr prgn)
{
    if (REGION_NIL(prgn))
        return 0;
    int n = REGION_NUM_RECTS(prgn), best = 0;
    BoxPtr b = REGION_RECTS(prgn);
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && b[j].y1 == b[i].y1)
            j++;
        best = std::max(best, j - i);
        i = j;
    }
    return best;
}

// Output is written without a bound, so pptNew and pwidthNew need room for n times miFindMaxBand
// entries.
int miClipSpans(RegionPtr prgnDst, DDXPointPtr ppt, int *pwidth, int n, DDXPointPtr pptNew,
                int *pwidthNew, int fSorted)
{
    (void)fSorted; // the band search below does not depend on the order
    if (REGION_NIL(prgnDst))
        return 0;
    int nb = REGION_NUM_RECTS(prgnDst), out = 0;
    BoxPtr b = REGION_RECTS(prgnDst);
    for (int i = 0; i < n; i++) {
        int y = ppt[i].y, x1 = ppt[i].x, x2 = x1 + pwidth[i];
        if (pwidth[i] <= 0)
            continue;
        // First box of the band holding y: bands are sorted by y.
        int lo = 0, hi = nb;
        // y2 is exclusive: for y = 10 and bands 0-10 and 10-20 the search lands on the second.
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (b[mid].y2 <= y)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (int k = lo; k < nb && b[k].y1 <= y; k++) {
            if (y >= b[k].y2)
                continue;
            // A span at x = 5 of width 20 against boxes 0-10 and 20-30 gives two pieces of width
            // 5, at 5 and 20.
            int l = std::max<int>(x1, b[k].x1), r = std::min<int>(x2, b[k].x2);
            if (l < r) {
                pptNew[out] = {int16_t(l), int16_t(y)};
                pwidthNew[out++] = r - l;
            }
        }
    }
    return out;
}

// Example: dashes {4, 2}, index 0, offset 1, dist 10. Finishing the first dash takes 3 and leaves
// 7, a whole pattern of 6 drops out, and the result is index 1, offset 1.
void miStepDash(int dist, int *pDashIndex, const unsigned char *pDash, int numInDashList,
                int *pDashOffset)
{
    int index = *pDashIndex, offset = *pDashOffset;
    if (dist <= 0 || numInDashList <= 0)
        return;
    int left = pDash[index] - offset;
    if (dist < left) {
        *pDashOffset = offset + dist;
        return;
    }
    dist -= left;
    if (++index == numInDashList)
        index = 0;
    long total = 0;
    for (int i = 0; i < numInDashList; i++)
        total += pDash[i];
    if (total > 0 && dist >= total)
        dist = int(dist % total);
    while (dist >= pDash[index]) {
        dist -= pDash[index];
        if (++index == numInDashList)
            index = 0;
    }
    *pDashIndex = index;
    *pDashOffset = dist;
}
