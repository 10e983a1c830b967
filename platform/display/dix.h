// Device-independent core of the display host: the records the screen
// module fills and reads, private slots, allocation, logging and globals.
#pragma once

#include <cstdint>
#include <string>

#include "platform/display/region.h"

typedef int Bool;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef uint32_t XID;
typedef uint32_t Pixel;
typedef uint32_t VisualID;

typedef union {
    void *ptr;
    long val;
    unsigned long uval;
} DevUnion;

// Visual classes and their mask bits.
enum {
    StaticGray = 0,
    GrayScale = 1,
    StaticColor = 2,
    PseudoColor = 3,
    TrueColor = 4,
    DirectColor = 5
};
enum {
    StaticGrayMask = 1 << StaticGray,
    GrayScaleMask = 1 << GrayScale,
    StaticColorMask = 1 << StaticColor,
    PseudoColorMask = 1 << PseudoColor,
    TrueColorMask = 1 << TrueColor,
    DirectColorMask = 1 << DirectColor
};
constexpr int DynamicClass = 1; // odd classes have writable cells

enum { Success = 0, BadValue = 2, BadMatch = 8, BadAlloc = 11 };
enum { AllocNone = 0, AllocAll = 1 };
enum { DRAWABLE_WINDOW = 0, DRAWABLE_PIXMAP = 1 };
enum { PW_BACKGROUND = 0, PW_BORDER = 1 };
enum { SCREEN_SAVER_ON = 0, SCREEN_SAVER_OFF = 1, SCREEN_SAVER_FORCER = 2 };

constexpr int MAXSCREENS = 4;
constexpr int MAXCLIENTS = 8;
constexpr int MAXFORMATS = 8;
constexpr int kMaxPrivates = 32; // private slots per screen, GC and window

struct ScreenRec;
typedef ScreenRec *ScreenPtr;
struct GCRec;
typedef GCRec *GCPtr;

struct DDXPointRec {
    int16_t x, y;
};

struct DrawableRec {
    uint8_t type;
    uint8_t class_;
    uint8_t depth;
    uint8_t bitsPerPixel;
    XID id;
    int16_t x, y;
    uint16_t width, height;
    ScreenPtr pScreen;
    unsigned long serialNumber;
};
typedef DrawableRec *DrawablePtr;

struct PixmapRec {
    DrawableRec drawable;
    int refcnt;
    int devKind; // bytes per row
    DevUnion devPrivate;
};
typedef PixmapRec *PixmapPtr;

struct WindowRec {
    DrawableRec drawable;
    WindowRec *parent, *nextSib, *prevSib, *firstChild, *lastChild;
    RegionRec clipList, borderClip, winSize, borderSize;
    DDXPointRec origin;
    uint16_t borderWidth;
    uint8_t realized;
    uint8_t viewable;
    uint8_t mapped;
    Pixel backgroundPixel, borderPixel;
    void *backStorage;
    DevUnion devPrivates[kMaxPrivates];
};
typedef WindowRec *WindowPtr;

struct VisualRec {
    VisualID vid;
    short class_;
    short bitsPerRGBValue;
    short ColormapEntries;
    short nplanes;
    unsigned long redMask, greenMask, blueMask;
    int offsetRed, offsetGreen, offsetBlue;
};
typedef VisualRec *VisualPtr;

struct DepthRec {
    uint8_t depth;
    short numVids;
    VisualID *vids;
};
typedef DepthRec *DepthPtr;

struct PixmapFormatRec {
    uint8_t depth, bitsPerPixel, scanlinePad;
};

struct EntryRec {
    uint16_t red, green, blue;
    short refcnt;
};

struct ColormapRec {
    VisualPtr pVisual;
    short class_;
    XID mid;
    ScreenPtr pScreen;
    short flags;
    EntryRec *red;
    int *clientPixelsRed[MAXCLIENTS];
    int numPixelsRed[MAXCLIENTS];
    DevUnion devPrivates[kMaxPrivates];
};
typedef ColormapRec *ColormapPtr;

struct xColorItem {
    uint32_t pixel;
    uint16_t red, green, blue;
    uint8_t flags;
};

struct miBSFuncRec;

struct ScreenRec {
    int myNum;
    int width, height;
    int mmWidth, mmHeight;
    short numDepths;
    uint8_t rootDepth;
    DepthPtr allowedDepths;
    VisualID rootVisual;
    XID defColormap;
    short minInstalledCmaps, maxInstalledCmaps;
    Pixel whitePixel, blackPixel;
    short numVisuals;
    VisualPtr visuals;
    void *devPrivate;
    DevUnion devPrivates[kMaxPrivates];
    unsigned gcPrivateSizes[kMaxPrivates];
    unsigned windowPrivateSizes[kMaxPrivates];
    const miBSFuncRec *backingStoreFuncs;
    int saverState;

    Bool (*CloseScreen)(int index, ScreenPtr pScreen);
    Bool (*SaveScreen)(ScreenPtr pScreen, int on);
    void (*GetImage)(DrawablePtr pDraw, int sx, int sy, int w, int h, unsigned format,
                     unsigned long planeMask, char *pdstLine);
    void (*GetSpans)(DrawablePtr pDraw, int wMax, DDXPointRec *ppt, int *pwidth, int nspans,
                     unsigned int *pdstStart);
    void (*PaintWindowBackground)(WindowPtr pWin, RegionPtr pRegion, int what);
    void (*PaintWindowBorder)(WindowPtr pWin, RegionPtr pRegion, int what);
    void (*CopyWindow)(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc);
    // Called before a copy reads a source drawable; null unless a layer needs it.
    void (*SourceValidate)(DrawablePtr pDraw, int x, int y, int w, int h);
    Bool (*CreateGC)(GCPtr pGC);
    PixmapPtr (*CreatePixmap)(ScreenPtr pScreen, int width, int height, int depth);
    Bool (*DestroyPixmap)(PixmapPtr pPixmap);
    Bool (*CreateColormap)(ColormapPtr pmap);
    void (*DestroyColormap)(ColormapPtr pmap);
    void (*InstallColormap)(ColormapPtr pmap);
    void (*UninstallColormap)(ColormapPtr pmap);
    void (*StoreColors)(ColormapPtr pmap, int ndef, xColorItem *pdefs);
    void (*ResolveColor)(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual);

    // Region procedures (pixman region16 underneath).
    RegionPtr (*RegionCreate)(BoxPtr rect, int size);
    void (*RegionInit)(RegionPtr pReg, BoxPtr rect, int size);
    void (*RegionUninit)(RegionPtr pReg);
    void (*RegionDestroy)(RegionPtr pReg);
    Bool (*RegionCopy)(RegionPtr dst, RegionPtr src);
    Bool (*Intersect)(RegionPtr dst, RegionPtr a, RegionPtr b);
    Bool (*Union)(RegionPtr dst, RegionPtr a, RegionPtr b);
    Bool (*Subtract)(RegionPtr dst, RegionPtr a, RegionPtr b);
    void (*TranslateRegion)(RegionPtr pReg, int x, int y);
    int (*RectIn)(RegionPtr pReg, BoxPtr box);
    void (*RegionReset)(RegionPtr pReg, BoxPtr box);
    void (*RegionEmpty)(RegionPtr pReg);
};

struct ScreenInfo {
    int numScreens;
    ScreenPtr screens[MAXSCREENS];
    int numPixmapFormats;
    PixmapFormatRec formats[MAXFORMATS];
};

struct PaddingInfo {
    int padRoundUp;    // pixels per scan-line pad unit minus 1
    int padPixelsLog2; // log2 of pixels per pad unit
    int padBytesLog2;  // log2 of bytes per pad unit
};

// Globals of the server.
extern ScreenInfo screenInfo;
extern unsigned long serverGeneration;
extern unsigned long globalSerialNumber;
extern Bool FlipPixels;
extern int monitorResolution;
extern int defaultColorVisualClass;
extern PaddingInfo PixmapWidthPaddingInfo[33];
extern WindowPtr WindowTable[MAXSCREENS];
extern unsigned long lastInputEventCount; // bumped by SetTimeSinceLastInputEvent

// Serial numbers stay below bit 28 (past 0x10000000 they start again at 1),
// so a GC's change bit (bit 31) never matches a drawable's serial number.
constexpr unsigned long MAX_SERIAL_NUM = 1ul << 28;
inline unsigned long NEXT_SERIAL_NUMBER()
{
    return ++globalSerialNumber > MAX_SERIAL_NUM ? (globalSerialNumber = 1) : globalSerialNumber;
}

// Private slots; indices are valid for one server generation.
int AllocateScreenPrivateIndex();
int AllocateGCPrivateIndex();
int AllocateWindowPrivateIndex();
Bool AllocateGCPrivate(ScreenPtr pScreen, int index, unsigned size);
Bool AllocateWindowPrivate(ScreenPtr pScreen, int index, unsigned size);

// Allocation with fault injection: XallocFailAt(n) makes the n-th allocation
// from now fail (private indices count as allocations); 0 turns it off.
void *Xalloc(unsigned long size);
void *Xcalloc(unsigned long size);
void *Xrealloc(void *p, unsigned long size);
void Xfree(void *p);
void XallocFailAt(unsigned long n);
unsigned long XallocAttempts(); // allocations tried since the last XallocFailAt

// The error printer keeps a copy of what it printed for tests.
void ErrorF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void FatalError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const std::string &ErrorFLog();
void ErrorFClearLog();
void ErrorFEcho(bool on);                              // copy to stderr (default on)
void SetFatalErrorHook(void (*hook)(const char *msg)); // default: abort()

void SetTimeSinceLastInputEvent();

// Screens.
typedef Bool (*ScreenInitProc)(int index, ScreenPtr pScreen, int argc, char **argv);
int AddScreen(ScreenInitProc init, int argc, char **argv); // index, or -1
void CloseScreen(int index); // calls the screen's CloseScreen and frees it
void dixNewGeneration();     // next server generation: privates start over
XID FakeClientID(int client);

// Colormaps.
int CreateColormap(XID mid, ScreenPtr pScreen, VisualPtr pVisual, ColormapPtr *ppcmap, int alloc,
                   int client);
void FreeColormap(ColormapPtr pmap);
ColormapPtr LookupColormap(XID mid);
ColormapPtr InstalledColormap(ScreenPtr pScreen);
void FreeScreenColormaps(ScreenPtr pScreen);
