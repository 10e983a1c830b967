// DAC palette, attribute controller and the static 16-colour colormap.
#include "platform/display/veltrane.h"
#include "vga4/vga4.h"

// Serves as an index into devPrivates, so it must hold a real slot before any function here that
// reaches vga4Priv is called.
int vga4ScreenPrivateIndex = -1;

// 6-bit DAC levels; rows 0 and 1 give way to white and black.
const uint16_t vga4StaticValues[16][3] = {{63, 63, 63}, {0, 0, 0},    {63, 0, 0},   {0, 63, 0},
                                          {0, 0, 63},   {0, 63, 63},  {63, 0, 63},  {63, 63, 0},
                                          {39, 39, 39}, {51, 51, 51}, {47, 31, 0},  {63, 31, 31},
                                          {31, 63, 31}, {31, 31, 63}, {31, 63, 63}, {63, 31, 63}};

// Takes 8-bit levels and scales them to the DAC's width: with dacBits = 6 the shift is 2 and 255
// becomes 63.
void vga4_color(int index, int red, int green, int blue)
{
    int shift = 8 - vga4_info.dacBits;
    red >>= shift;
    green >>= shift;
    blue >>= shift;
    if (vga4_svpmi_color.found) {
        svpmi_exec(&vga4_svpmi_color, 4, index, red, green, blue);
        return;
    }
    // The order is fixed by the DAC: the index write starts an entry, and the three data writes
    // that follow are taken as red, green and blue.
    vga_outb(0x3C8, uint8_t(index));
    vga_outb(0x3C9, uint8_t(red));
    vga_outb(0x3C9, uint8_t(green));
    vga_outb(0x3C9, uint8_t(blue));
}

void vga4_setup_attr()
{
    vga4_wait_retrace();
    // Port 0x3C0 takes index and data in turn; reading 0x3DA resets it to expect an index. Without
    // this read the first index could be stored as data.
    vga_inb(0x3DA);
    // Loads an identity palette, so that pixel value i selects DAC entry i.
    for (int i = 0; i < 16; i++) {
        vga_outb(0x3C0, uint8_t(i)); // palette address source clear: display off meanwhile
        vga_outb(0x3C0, uint8_t(i));
    }
    vga_inb(0x3DA);
    vga_outb(0x3C0, 0x11);
    vga_outb(0x3C0, 1);
    vga_outb(0x3C0, 0x30); // give the palette back to the display
}

// The colour arrays are indexed by colormap entry, not from the start of the range: first = 4
// reads red[4].
void vga4UpdateColormap(ScreenPtr pScreen, int first, int count, const unsigned char *red,
                        const unsigned char *green, const unsigned char *blue)
{
    (void)pScreen;
    for (int i = first; i < first + count; i++)
        vga4_color(i, red[i], green[i], blue[i]);
}

static vga4ScreenPrivRec *vga4Priv(ScreenPtr pScreen)
{
    return static_cast<vga4ScreenPrivRec *>(pScreen->devPrivates[vga4ScreenPrivateIndex].ptr);
}

// Saves the screen's create and destroy procedures before replacing them, so that other visual
// classes can still reach them. Run it once per screen: a second call would save the static hooks
// as the procedures to forward to, and they would then call themselves.
void vga4InitColormapEntries(ScreenPtr pScreen)
{
    vga4ScreenPrivRec *priv = vga4Priv(pScreen);
    if (!priv) {
        priv = static_cast<vga4ScreenPrivRec *>(Xcalloc(sizeof(vga4ScreenPrivRec)));
        pScreen->devPrivates[vga4ScreenPrivateIndex].ptr = priv;
    }
    // If the allocation failed, the hooks are still installed; they test for a missing record, and
    // creating a map of another class then returns FALSE.
    if (priv) {
        priv->CreateColormap = pScreen->CreateColormap;
        priv->DestroyColormap = pScreen->DestroyColormap;
    }
    pScreen->ResolveColor = vga4ResolveColor;
    pScreen->CreateColormap = vga4StaticCreateColormap;
    pScreen->DestroyColormap = vga4StaticDestroyColormap;
}

Bool vga4CreateDefColormap(ScreenPtr pScreen)
{
    VisualPtr visual = pScreen->visuals;
    while (visual < pScreen->visuals + pScreen->numVisuals && visual->vid != pScreen->rootVisual)
        visual++;
    // Reaching the end means that no visual carries the root visual's id, and visual must not be
    // dereferenced.
    if (visual == pScreen->visuals + pScreen->numVisuals)
        return FALSE;
    ColormapPtr cmap;
    if (CreateColormap(pScreen->defColormap, pScreen, visual, &cmap, AllocNone, 0) != Success)
        return FALSE;
    pScreen->InstallColormap(cmap);
    return TRUE;
}

// Replaces the requested colour in place with the nearest lower level the visual can give, spread
// back over 16 bits.
void vga4ResolveColor(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual)
{
    int bits = pVisual->bitsPerRGBValue, shift = 16 - bits;
    unsigned long lim = (1ul << bits) - 1;
    // The weights add up to 100, so equal components give back their own value.
    auto grey = [&] { return (30ul * *pred + 59ul * *pgreen + 11ul * *pblue) / 100; };
    // With six bits per component, shift is 10 and lim is 63: g = 32768 becomes level 32, which is
    // stored as 32 * 65535 / 63 = 33287.
    auto setAll = [&](unsigned long g) {
        *pred = *pgreen = *pblue = uint16_t(((g >> shift) * 65535) / lim);
    };
    switch (pVisual->class_) {
    // These classes keep the top six bits of each component and are not rescaled, so 0xFFFF
    // becomes 0xFC00. The static colormap stores its levels in the same form.
    case StaticColor:
    case PseudoColor:
    case DirectColor:
        *pred &= 0xFC00;
        *pgreen &= 0xFC00;
        *pblue &= 0xFC00;
        break;
    case GrayScale:
        setAll(grey());
        break;
    case StaticGray: {
        unsigned long entries = pVisual->ColormapEntries;
        unsigned long g = grey();
        // First rounds to one of the map's grey levels: four entries turn g = 40000 into level 2,
        // or 43690. A map of one entry skips this, as the division would be by zero.
        if (entries > 1)
            g = (((g * entries) >> 16) * 65535) / (entries - 1);
        setAll(g);
        break;
    }
    case TrueColor: {
        auto one = [&](uint16_t *v, unsigned long mask, int offset) {
            // A mask of 0xF800 with offset 11 gives limN = 31, hence 32 levels: 32768 falls on
            // level 16 and becomes 33824 before the DAC rounding.
            unsigned long limN = mask >> offset;
            // An empty mask leaves the component unchanged and avoids a division by zero.
            if (!limN)
                return;
            unsigned long x = (((*v * (limN + 1)) >> 16) * 65535) / limN;
            *v = uint16_t(((x >> shift) * 65535) / lim);
        };
        one(pred, pVisual->redMask, pVisual->offsetRed);
        one(pgreen, pVisual->greenMask, pVisual->offsetGreen);
        one(pblue, pVisual->blueMask, pVisual->offsetBlue);
        break;
    }
    default:
        break;
    }
}

Bool vga4StaticCreateColormap(ColormapPtr pmap)
{
    if (pmap->class_ != StaticColor) {
        vga4ScreenPrivRec *priv = vga4Priv(pmap->pScreen);
        return priv && priv->CreateColormap ? priv->CreateColormap(pmap) : FALSE;
    }
    // The result goes to a local first, so that a failed Xrealloc leaves the colormap's own
    // pointer in place.
    int *pixels = static_cast<int *>(Xrealloc(pmap->clientPixelsRed[0], 16 * sizeof(int)));
    if (!pixels)
        return FALSE; // no pixel list, no colormap
    pmap->clientPixelsRed[0] = pixels;
    pmap->numPixelsRed[0] = 16;
    for (int i = 0; i < 16; i++)
        pixels[i] = i;

    uint16_t white = 0xFFFF, black = 0;
    // Entries 0 and 1 follow the screen's choice of white pixel: 0xFFFF goes to entry 0 if
    // whitePixel is 0, otherwise to entry 1.
    bool whiteIsZero = pmap->pScreen->whitePixel == 0;
    uint16_t c0 = whiteIsZero ? white : black, c1 = whiteIsZero ? black : white;
    pmap->red[0] = {c0, c0, c0, 1};
    pmap->red[1] = {c1, c1, c1, 1};
    vga4_color(0, c0 >> 8, c0 >> 8, c0 >> 8);
    vga4_color(1, c1 >> 8, c1 >> 8, c1 >> 8);
    for (int i = 2; i < 16; i++) {
        const uint16_t *v = vga4StaticValues[i];
        // The 6-bit level moves to the top of 16 bits, so 63 becomes 0xFC00. The DAC call takes
        // 8-bit levels instead: 63 * 4 = 252, which a 6-bit DAC shifts back to 63.
        pmap->red[i] = {uint16_t(v[0] << 10), uint16_t(v[1] << 10), uint16_t(v[2] << 10), 1};
        vga4_color(i, v[0] * 4, v[1] * 4, v[2] * 4);
    }
    return TRUE;
}

void vga4StaticDestroyColormap(ColormapPtr pmap)
{
    // A static map was not passed to the saved create procedure, so it must not reach the saved
    // destroy procedure either.
    if (pmap->class_ == StaticColor)
        return;
    vga4ScreenPrivRec *priv = vga4Priv(pmap->pScreen);
    if (priv && priv->DestroyColormap)
        priv->DestroyColormap(pmap);
}
