// What the module leaves to the host's generic operations (wide lines, arcs,
// polygons) reaches the frame buffer pixel by pixel through these hooks, so
// it still goes through the same access layer.
#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"

namespace
{

uint8_t pixelAt(ScreenPtr, int x, int y)
{
    return uint8_t(vga4_read_pixels(vga4_addr(vga4_info.fbBase, x, y)) >> (4 * (x & 7)) & 0xF);
}

void putPixel(ScreenPtr, int x, int y, uint8_t v)
{
    vga4_merge_byte(vga4_addr(vga4_info.fbBase, x, y), GXcopy, vga4pfilldata[v & 0xF],
                    vga4_pixmask(x & 7, 1));
}

const cfbWindowPixelHooks vga4PixelHooks = {pixelAt, putPixel};

} // namespace

void vga4InstallPixelHooks(ScreenPtr pScreen)
{
    cfbSetWindowPixelHooks(pScreen, &vga4PixelHooks);
}
