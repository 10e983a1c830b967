// Graphics contexts of the display host: the GC record, its operation and
// procedure tables, and the DIX calls that create, change and validate GCs.
// Fonts live here too, since GCs hold them and the text operations need both.
#pragma once

#include <cstdint>

#include "platform/display/dix.h"

// Raster functions.
enum {
    GXclear = 0,
    GXand,
    GXandReverse,
    GXcopy,
    GXandInverted,
    GXnoop,
    GXxor,
    GXor,
    GXnor,
    GXequiv,
    GXinvert,
    GXorReverse,
    GXcopyInverted,
    GXorInverted,
    GXnand,
    GXset
};
enum { LineSolid = 0, LineOnOffDash = 1, LineDoubleDash = 2 };
enum { CapNotLast = 0, CapButt = 1, CapRound = 2, CapProjecting = 3 };
enum { JoinMiter = 0, JoinRound = 1, JoinBevel = 2 };
enum { FillSolid = 0, FillTiled = 1, FillStippled = 2, FillOpaqueStippled = 3 };
enum { EvenOddRule = 0, WindingRule = 1 };
enum { ArcChord = 0, ArcPieSlice = 1 };
enum { ClipByChildren = 0, IncludeInferiors = 1 };
enum { CoordModeOrigin = 0, CoordModePrevious = 1 };
enum { Complex = 0, Nonconvex = 1, Convex = 2 };
enum { XYBitmap = 0, XYPixmap = 1, ZPixmap = 2 };
enum { Unsorted = 0, YSorted = 1, YXSorted = 2, YXBanded = 3 };
// Client clip kinds.
enum { CT_NONE = 0, CT_PIXMAP = 1, CT_REGION = 2 };

// GC attribute bits, in protocol order.
enum : unsigned long {
    GCFunction = 1ul << 0,
    GCPlaneMask = 1ul << 1,
    GCForeground = 1ul << 2,
    GCBackground = 1ul << 3,
    GCLineWidth = 1ul << 4,
    GCLineStyle = 1ul << 5,
    GCCapStyle = 1ul << 6,
    GCJoinStyle = 1ul << 7,
    GCFillStyle = 1ul << 8,
    GCFillRule = 1ul << 9,
    GCTile = 1ul << 10,
    GCStipple = 1ul << 11,
    GCTileStipXOrigin = 1ul << 12,
    GCTileStipYOrigin = 1ul << 13,
    GCFont = 1ul << 14,
    GCSubwindowMode = 1ul << 15,
    GCGraphicsExposures = 1ul << 16,
    GCClipXOrigin = 1ul << 17,
    GCClipYOrigin = 1ul << 18,
    GCClipMask = 1ul << 19,
    GCDashOffset = 1ul << 20,
    GCDashList = 1ul << 21,
    GCArcMode = 1ul << 22
};
constexpr unsigned long GCLastBit = 22;
constexpr unsigned long GCAllBits = (1ul << (GCLastBit + 1)) - 1; // 0x7FFFFF
// Set in a GC's serial number by every change, so that the next validation
// runs whatever drawable the GC last drew to.
constexpr unsigned long GC_CHANGE_SERIAL_BIT = 0x80000000ul;

struct xRectangle {
    int16_t x, y;
    uint16_t width, height;
};
struct xSegment {
    int16_t x1, y1, x2, y2;
};
struct xArc {
    int16_t x, y;
    uint16_t width, height;
    int16_t angle1, angle2; // 64ths of a degree
};
typedef DDXPointRec *DDXPointPtr;

// Fonts: glyph rows are one 32-bit little-endian word each, pixel i of a row
// (counted from the left side bearing) in bit i.
struct xCharInfo {
    int16_t leftSideBearing, rightSideBearing, characterWidth, ascent, descent;
    uint16_t attributes;
};
struct CharInfoRec {
    xCharInfo metrics;
    uint32_t *bits; // ascent + descent rows
};
typedef CharInfoRec *CharInfoPtr;

enum { Linear8Bit = 0, TwoD8Bit = 1, Linear16Bit = 2, TwoD16Bit = 3 };
enum { FontLeftToRight = 0, FontRightToLeft = 1 };
constexpr int Successful = 85;

struct FontInfoRec {
    uint16_t firstCol, lastCol, firstRow, lastRow, defaultCh;
    bool noOverlap, terminalFont, constantMetrics, constantWidth, inkInside, inkMetrics, allExist;
    uint8_t drawDirection;
    int maxOverlap;
    xCharInfo maxbounds, minbounds;
    int fontAscent, fontDescent;
};

struct FontRec;
typedef FontRec *FontPtr;
struct FontRec {
    FontInfoRec info;
    int refcnt;
    CharInfoRec *glyphs; // (lastRow - firstRow + 1) * (lastCol - firstCol + 1), null where absent
    int (*GetGlyphs)(FontPtr font, unsigned long count, const unsigned char *chars, int encoding,
                     unsigned long *glyphcount, CharInfoPtr *glyphs);
    uint32_t *bitsStore;
};

struct ExtentInfoRec {
    uint8_t drawDirection;
    int fontAscent, fontDescent;
    int overallAscent, overallDescent, overallWidth, overallLeft, overallRight;
};

inline int FONTASCENT(FontPtr f)
{
    return f->info.fontAscent;
}
inline int FONTDESCENT(FontPtr f)
{
    return f->info.fontDescent;
}
inline const xCharInfo &FONTMAXBOUNDS(FontPtr f)
{
    return f->info.maxbounds;
}
inline const xCharInfo &FONTMINBOUNDS(FontPtr f)
{
    return f->info.minbounds;
}
inline bool TERMINALFONT(FontPtr f)
{
    return f->info.terminalFont;
}

// Every glyph the same width, no ink outside the cell, every glyph as tall as
// the font: what the terminal-font renderers rely on.
bool fontIsTerminal(const FontInfoRec &info, const CharInfoRec *glyphs, int n);
void QueryGlyphExtents(FontPtr font, CharInfoPtr *charinfo, unsigned long count,
                       ExtentInfoRec *info);
// Fonts made in code: 8x8 cells with the printable ASCII range, and a
// proportional font whose glyphs reach 32 pixels wide, some with a negative
// left bearing. Both hold characters 0x20-0x7E; null when memory runs out.
FontPtr MakeTerminalFont8x8();
FontPtr MakeProportionalFont();
// A font from glyph metrics and rows that a test or importer supplies.
FontPtr MakeFont(int firstCol, int lastCol, const xCharInfo *metrics, const uint32_t *const *rows,
                 int fontAscent, int fontDescent);
void CloseFont(FontPtr font); // drops one reference
// A console bitmap font (PSF version 1 or 2, gzip-compressed or not) with
// the characters 0x20-0xFF taken through its Unicode table (Latin-1); glyphs
// up to 32 pixels wide. Null with *why set when the file cannot be used.
FontPtr LoadPsfFont(const char *path, const char **why);
// The console font the host offers by name (an 8x16 VGA font).
constexpr const char *kConsoleFontPath = "/usr/share/consolefonts/Lat15-VGA16.psf.gz";

union PixUnion {
    PixmapPtr pixmap;
    unsigned long pixel;
};

struct GCOps;
struct GCFuncs;

struct GCRec {
    ScreenPtr pScreen;
    uint8_t depth;
    uint8_t alu;
    uint16_t lineWidth;
    uint16_t dashOffset;
    uint16_t numInDashList;
    uint8_t *dash;
    uint8_t lineStyle, capStyle, joinStyle, fillStyle, fillRule, arcMode;
    uint8_t subWindowMode, graphicsExposures, clientClipType, miTranslate;
    uint8_t tileIsPixel; // always 0 here: every GC holds a real tile pixmap
    unsigned long planemask;
    unsigned long fgPixel, bgPixel;
    PixUnion tile;
    PixmapPtr stipple;
    DDXPointRec patOrg;
    FontPtr font;
    DDXPointRec clipOrg;
    DDXPointRec lastWinOrg;
    void *clientClip; // RegionPtr when clientClipType is CT_REGION
    unsigned long stateChanges;
    unsigned long serialNumber;
    GCFuncs *funcs;
    GCOps *ops;
    DevUnion devPrivates[kMaxPrivates];
};

// The 22 operation slots in the server's order; the last is the private
// marker (1 when the GC owns the table).
struct GCOps {
    void (*FillSpans)(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
    void (*SetSpans)(DrawablePtr, GCPtr, char *psrc, DDXPointPtr ppt, int *pwidth, int n,
                     int fSorted);
    void (*PutImage)(DrawablePtr, GCPtr, int depth, int x, int y, int w, int h, int leftPad,
                     int format, char *pBits);
    RegionPtr (*CopyArea)(DrawablePtr src, DrawablePtr dst, GCPtr, int srcx, int srcy, int w, int h,
                          int dstx, int dsty);
    RegionPtr (*CopyPlane)(DrawablePtr src, DrawablePtr dst, GCPtr, int srcx, int srcy, int w,
                           int h, int dstx, int dsty, unsigned long bitPlane);
    void (*PolyPoint)(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
    void (*Polylines)(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
    void (*PolySegment)(DrawablePtr, GCPtr, int nseg, xSegment *pSegs);
    void (*PolyRectangle)(DrawablePtr, GCPtr, int nrects, xRectangle *pRects);
    void (*PolyArc)(DrawablePtr, GCPtr, int narcs, xArc *parcs);
    void (*FillPolygon)(DrawablePtr, GCPtr, int shape, int mode, int count, DDXPointPtr ppt);
    void (*PolyFillRect)(DrawablePtr, GCPtr, int nrect, xRectangle *prect);
    void (*PolyFillArc)(DrawablePtr, GCPtr, int narcs, xArc *parcs);
    int (*PolyText8)(DrawablePtr, GCPtr, int x, int y, int count, char *chars);
    int (*PolyText16)(DrawablePtr, GCPtr, int x, int y, int count, unsigned short *chars);
    void (*ImageText8)(DrawablePtr, GCPtr, int x, int y, int count, char *chars);
    void (*ImageText16)(DrawablePtr, GCPtr, int x, int y, int count, unsigned short *chars);
    void (*ImageGlyphBlt)(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                          void *pglyphBase);
    void (*PolyGlyphBlt)(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                         void *pglyphBase);
    void (*PushPixels)(GCPtr, PixmapPtr pBitMap, DrawablePtr, int dx, int dy, int xOrg, int yOrg);
    void (*LineHelper)();
    DevUnion devPrivate;
};
static_assert(sizeof(GCOps) == 22 * sizeof(void *), "22 operation slots");

struct GCFuncs {
    void (*ValidateGC)(GCPtr, unsigned long changes, DrawablePtr);
    void (*ChangeGC)(GCPtr, unsigned long mask);
    void (*CopyGC)(GCPtr src, unsigned long mask, GCPtr dst);
    void (*DestroyGC)(GCPtr);
    void (*ChangeClip)(GCPtr, int type, void *pvalue, int nrects);
    void (*DestroyClip)(GCPtr);
    void (*CopyClip)(GCPtr dst, GCPtr src);
    DevUnion devPrivate;
};
static_assert(sizeof(GCFuncs) == 8 * sizeof(void *), "7 procedures and a private word");

// One value per set attribute bit, lowest bit first. Pixmaps and fonts are
// passed as pointers (this host keeps no resource table).
typedef uintptr_t GCValue;

// The GC is made for the drawable's screen and depth; null with *pStatus set
// (BadAlloc, BadValue, BadMatch) on failure.
GCPtr CreateGC(DrawablePtr pDrawable, unsigned long mask, const GCValue *pval, int *pStatus);
// Applies the values bit by bit; on an error the bits before it stay applied.
// The GC's procedures hear of every applied bit.
int ChangeGC(GCPtr pGC, unsigned long mask, const GCValue *pval);
int DoChangeGC(GCPtr pGC, unsigned long mask, const GCValue *pval, int fPointer);
int CopyGC(GCPtr src, GCPtr dst, unsigned long mask);
void FreeGC(GCPtr pGC);
// Rectangles relative to the clip origin; ordering as the protocol's.
int SetClipRects(GCPtr pGC, int xOrigin, int yOrigin, int nrects, const xRectangle *prects,
                 int ordering);
// An odd list is stored twice over, as the protocol defines its pattern.
int SetDashes(GCPtr pGC, unsigned offset, unsigned ndash, const uint8_t *pdash);
// Calls the GC's ValidateGC with its pending changes, then takes the
// drawable's serial number and clears the changes.
void ValidateGC(DrawablePtr pDraw, GCPtr pGC);
inline void ValidateGCIfNeeded(DrawablePtr pDraw, GCPtr pGC)
{
    if (pGC->serialNumber != pDraw->serialNumber)
        ValidateGC(pDraw, pGC);
}
