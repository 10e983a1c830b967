// Regions of the display host: pixman's region16, which has the banded,
// half-open 16-bit boxes and the "no box list means one box" form that the
// renderers walk directly.
#pragma once

#include <pixman.h>

typedef pixman_box16_t BoxRec;
typedef BoxRec *BoxPtr;
typedef pixman_region16_t RegionRec;
typedef RegionRec *RegionPtr;

// RectIn results.
enum { rgnOUT = 0, rgnIN = 1, rgnPART = 2 };

inline int REGION_NUM_RECTS(const RegionRec *r)
{
    return r->data ? int(r->data->numRects) : 1;
}
inline BoxPtr REGION_RECTS(RegionRec *r)
{
    return r->data ? reinterpret_cast<BoxPtr>(r->data + 1) : &r->extents;
}
inline BoxPtr REGION_EXTENTS(RegionRec *r)
{
    return &r->extents;
}
inline bool REGION_NIL(const RegionRec *r)
{
    return r->data && r->data->numRects == 0;
}
