// Compiled by the tests only: the access-layer form must build, the plain
// dereference must not.
#include "vga4/vga4.h"

uint8_t probe()
{
    fbp p = vga4_info.fbBase + 3;
#ifdef VGA4_ACCESS_ONLY
    return fb_rd(p);
#else
    return *p;
#endif
}
