// Fonts of the display host: glyph lookup, extents, two fonts made in code
// so that tests need no font files, and console fonts read from PSF files.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/display/gc.h"

namespace
{

// Index into font->glyphs, stored row by row, or -1 outside the font's range. In a one-row font
// from 0x20 to 0x7E, 'A' (0x41) gives 33.
int glyphIndex(const FontInfoRec &info, unsigned row, unsigned col)
{
    if (row < info.firstRow || row > info.lastRow || col < info.firstCol || col > info.lastCol)
        return -1;
    return int((row - info.firstRow) * (info.lastCol - info.firstCol + 1u) + (col - info.firstCol));
}

int fontGetGlyphs(FontPtr font, unsigned long count, const unsigned char *chars, int encoding,
                  unsigned long *glyphcount, CharInfoPtr *glyphs)
{
    const FontInfoRec &info = font->info;
    bool wide = encoding == Linear16Bit || encoding == TwoD16Bit;
    // The default character packs its row in the high byte and its column in the low one. If that
    // glyph is missing too, def is null and unknown characters are dropped.
    int defIndex = glyphIndex(info, info.defaultCh >> 8, info.defaultCh & 0xFF);
    CharInfoPtr def =
        defIndex >= 0 && font->glyphs[defIndex].bits ? &font->glyphs[defIndex] : nullptr;
    unsigned long n = 0;
    for (unsigned long i = 0; i < count; i++) {
        // Wide text is two bytes per character, row first, so count is in characters and 2 * count
        // bytes are read. The glyphs array needs room for count entries.
        unsigned row = wide ? chars[2 * i] : 0, col = wide ? chars[2 * i + 1] : chars[i];
        int k = glyphIndex(info, row, col);
        CharInfoPtr g = k >= 0 && font->glyphs[k].bits ? &font->glyphs[k] : def;
        if (g)
            glyphs[n++] = g; // characters the font lacks are left out
    }
    *glyphcount = n;
    return Successful;
}

} // namespace

// True when each existing glyph fills the same cell exactly: no bearing outside the advance, and
// ascent and descent equal to the font's maxima. It reads info.maxbounds, so the bounds must be
// complete before the call. A font with no glyphs gives false.
bool fontIsTerminal(const FontInfoRec &info, const CharInfoRec *glyphs, int n)
{
    int width = -1;
    for (int i = 0; i < n; i++) {
        if (!glyphs[i].bits)
            continue;
        const xCharInfo &m = glyphs[i].metrics;
        if (width < 0)
            width = m.characterWidth;
        if (m.characterWidth != width || m.leftSideBearing != 0 || m.rightSideBearing != width ||
            m.ascent != info.maxbounds.ascent || m.descent != info.maxbounds.descent)
            return false;
    }
    return width >= 0;
}

void QueryGlyphExtents(FontPtr font, CharInfoPtr *charinfo, unsigned long count,
                       ExtentInfoRec *info)
{
    *info = {};
    info->drawDirection = font->info.drawDirection;
    info->fontAscent = font->info.fontAscent;
    info->fontDescent = font->info.fontDescent;
    int x = 0;
    for (unsigned long i = 0; i < count; i++) {
        const xCharInfo &m = charinfo[i]->metrics;
        // The first glyph sets the extents instead of being compared with the zeros, which would
        // hide a positive left bearing or a negative ascent.
        if (i == 0) {
            info->overallAscent = m.ascent;
            info->overallDescent = m.descent;
            info->overallLeft = m.leftSideBearing;
            info->overallRight = m.rightSideBearing;
        } else {
            info->overallAscent = std::max<int>(info->overallAscent, m.ascent);
            info->overallDescent = std::max<int>(info->overallDescent, m.descent);
            info->overallLeft = std::min(info->overallLeft, x + m.leftSideBearing);
            info->overallRight = std::max(info->overallRight, x + m.rightSideBearing);
        }
        // x is the pen position, so bearings are taken relative to it. Two glyphs of the 8x8 font
        // give left 0, right 16 and width 16.
        x += m.characterWidth;
    }
    info->overallWidth = x;
}

// metrics and rows are parallel, with one entry per code from firstCol to lastCol; a null rows
// entry marks a missing glyph. Each glyph supplies ascent + descent words, one per pixel row,
// which are copied, so the caller's arrays may be temporary. The font comes back with one
// reference, to be dropped with CloseFont.
FontPtr MakeFont(int firstCol, int lastCol, const xCharInfo *metrics, const uint32_t *const *rows,
                 int fontAscent, int fontDescent)
{
    if (firstCol < 0 || lastCol > 255 || lastCol < firstCol)
        return nullptr;
    int n = lastCol - firstCol + 1;
    size_t totalRows = 0;
    for (int i = 0; i < n; i++)
        if (rows[i]) {
            int h = metrics[i].ascent + metrics[i].descent;
            if (h < 0)
                return nullptr;
            totalRows += size_t(h);
        }
    auto *font = static_cast<FontPtr>(Xcalloc(sizeof(FontRec)));
    if (!font)
        return nullptr;
    font->glyphs = static_cast<CharInfoRec *>(Xcalloc(sizeof(CharInfoRec) * size_t(n)));
    font->bitsStore = static_cast<uint32_t *>(Xcalloc(sizeof(uint32_t) * (totalRows + 1)));
    if (!font->glyphs || !font->bitsStore) {
        Xfree(font->glyphs);
        Xfree(font->bitsStore);
        Xfree(font);
        return nullptr;
    }
    FontInfoRec &info = font->info;
    info.firstCol = uint16_t(firstCol);
    info.lastCol = uint16_t(lastCol);
    info.firstRow = info.lastRow = 0;
    // Characters the font lacks are drawn as its first one, which is the space in the three fonts
    // built below.
    info.defaultCh = uint16_t(firstCol);
    info.fontAscent = fontAscent;
    info.fontDescent = fontDescent;
    info.drawDirection = FontLeftToRight;
    uint32_t *store = font->bitsStore;
    bool first = true, allExist = true;
    for (int i = 0; i < n; i++) {
        if (!rows[i]) {
            allExist = false;
            continue;
        }
        const xCharInfo &m = metrics[i];
        int h = m.ascent + m.descent;
        font->glyphs[i].metrics = m;
        // A non-null bits pointer is what marks a glyph as existing, even one with no rows.
        font->glyphs[i].bits = store;
        std::memcpy(store, rows[i], sizeof(uint32_t) * size_t(h));
        store += h;
        xCharInfo &lo = info.minbounds, &hi = info.maxbounds;
        // The bounds start from the first existing glyph; starting from zeros would pin every
        // minimum at 0 or below.
        if (first) {
            lo = hi = m;
            first = false;
        } else {
            lo.leftSideBearing = std::min(lo.leftSideBearing, m.leftSideBearing);
            lo.rightSideBearing = std::min(lo.rightSideBearing, m.rightSideBearing);
            lo.characterWidth = std::min(lo.characterWidth, m.characterWidth);
            lo.ascent = std::min(lo.ascent, m.ascent);
            lo.descent = std::min(lo.descent, m.descent);
            hi.leftSideBearing = std::max(hi.leftSideBearing, m.leftSideBearing);
            hi.rightSideBearing = std::max(hi.rightSideBearing, m.rightSideBearing);
            hi.characterWidth = std::max(hi.characterWidth, m.characterWidth);
            hi.ascent = std::max(hi.ascent, m.ascent);
            hi.descent = std::max(hi.descent, m.descent);
        }
    }
    info.allExist = allExist;
    info.constantWidth = info.minbounds.characterWidth == info.maxbounds.characterWidth;
    info.terminalFont = fontIsTerminal(info, font->glyphs, n);
    info.constantMetrics = info.terminalFont;
    info.inkInside = info.minbounds.leftSideBearing >= 0 &&
                     info.maxbounds.rightSideBearing <= info.maxbounds.characterWidth;
    info.noOverlap = info.inkInside;
    info.maxOverlap = info.maxbounds.rightSideBearing - info.minbounds.characterWidth;
    font->refcnt = 1;
    font->GetGlyphs = fontGetGlyphs;
    return font;
}

void CloseFont(FontPtr font)
{
    if (!font || --font->refcnt > 0)
        return;
    Xfree(font->glyphs);
    Xfree(font->bitsStore);
    Xfree(font);
}

// Glyph shapes are made from the character code: a frame in the cell with the
// code's bits inside, so that every character looks different.
FontPtr MakeTerminalFont8x8()
{
    constexpr int first = 0x20, last = 0x7E, n = last - first + 1;
    xCharInfo metrics[n];
    uint32_t bits[n][8];
    const uint32_t *rows[n];
    for (int i = 0; i < n; i++) {
        int c = first + i;
        // Ink from 0 to 8 equals the advance and 6 + 2 gives the 8 rows, so fontIsTerminal accepts
        // the font.
        metrics[i] = {0, 8, 8, 6, 2, 0};
        for (int r = 0; r < 8; r++) {
            uint32_t v = 0;
            if (c != ' ') {
                // For 'A' (0x41), row 1 is 0x42 | 0x18 | 0x04 = 0x5E and row 7, the low six bits
                // shifted left, is 0x02.
                if (r == 0 || r == 6)
                    v = 0x7E;
                else if (r < 6)
                    v = 0x42 | ((c >> (r - 1)) & 1 ? 0x18 : 0) | ((c * 7 >> r) & 1 ? 0x04 : 0);
                else
                    v = uint32_t(c & 0x3F) << 1;
            }
            bits[i][r] = v;
        }
        rows[i] = bits[i];
    }
    return MakeFont(first, last, metrics, rows, 6, 2);
}

FontPtr MakeProportionalFont()
{
    constexpr int first = 0x20, last = 0x7E, n = last - first + 1;
    xCharInfo metrics[n];
    uint32_t bits[n][14];
    const uint32_t *rows[n];
    for (int i = 0; i < n; i++) {
        int c = first + i;
        // Ink from 1 to 32 pixels; every fifth glyph starts 2 pixels left of the
        // origin. 'W' is the 32-pixel glyph; no ink reaches past 30.
        int ink = c == 'W' ? 32 : 1 + (c * 11) % 28;
        int lsb = c == 'W' || c % 5 == 0 ? -2 : 0;
        int ascent = 4 + c % 7, descent = c % 4;
        // For 'A' (65) the ink is 16 pixels wide and starts at -2, so the right bearing is 14 and
        // the advance 15.
        metrics[i] = {int16_t(lsb),    int16_t(lsb + ink), int16_t(lsb + ink + 1),
                      int16_t(ascent), int16_t(descent),   0};
        // Shifting a 32-bit value by 32 is undefined, hence the separate case.
        uint32_t full = ink == 32 ? 0xFFFFFFFFu : (1u << ink) - 1;
        for (int r = 0; r < ascent + descent; r++) {
            uint32_t v = (0x9249249u * uint32_t(c + r)) ^ (0x5A5A5A5Au >> (r & 3));
            // The outer rows are solid, and the others have both edge pixels set, so that the ink
            // really spans the width in the metrics.
            bits[i][r] =
                (r == 0 || r == ascent + descent - 1 ? full : (v | 1u | (1u << (ink - 1)))) & full;
        }
        rows[i] = bits[i];
    }
    return MakeFont(first, last, metrics, rows, 10, 3);
}

namespace
{

// Whole file, gzip or plain, at most limit bytes; null, or why it cannot be
// had. A compressed stream must end with its trailer and check: zlib hands
// out what it decoded of a cut stream as if the file ended there.
const char *readAll(const char *path, std::vector<uint8_t> &out, size_t limit)
{
    gzFile f = gzopen(path, "rb");
    if (!f)
        return "cannot read the file";
    uint8_t chunk[16384];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0) {
        if (out.size() + size_t(n) > limit) {
            gzclose(f);
            return "the file is larger than 4 MB";
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    // The error has to be fetched before gzclose, which frees the stream's state.
    int err = Z_OK;
    gzerror(f, &err);
    gzclose(f);
    if (err == Z_BUF_ERROR || err == Z_DATA_ERROR)
        return "the compressed file is cut short or damaged";
    return n == 0 ? nullptr : "cannot read the file";
}

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened before its shift, since 24 places could overflow a signed int.
    return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Mirrors the bits: 0xB0 becomes 0x0D.
uint8_t reversed(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = uint8_t(r | ((v >> i & 1) << (7 - i)));
    return r;
}

// The first glyph of each code point 0-255 from a Unicode table; -1 where
// none maps. PSF1 tables are 16-bit values, 0xFFFF ending a glyph's entries
// and 0xFFFE starting sequences (ignored); PSF2 tables are UTF-8, 0xFF
// ending and 0xFE starting sequences.
void mapTable(const uint8_t *p, const uint8_t *end, unsigned glyphs, bool psf2, int *map)
{
    // Glyph g's entries run up to its terminator, so g moves on once per terminator. A cut or
    // malformed entry ends the whole scan, and mappings found so far stay.
    for (unsigned g = 0; g < glyphs && p < end; g++) {
        // Once set, seq stays set up to the glyph's terminator, so single code points after a
        // sequence are skipped too.
        bool seq = false;
        while (p < end) {
            uint32_t cp;
            if (!psf2) {
                if (end - p < 2)
                    return;
                cp = uint32_t(p[0] | p[1] << 8);
                p += 2;
                if (cp == 0xFFFF)
                    break;
                if (cp == 0xFFFE) {
                    seq = true;
                    continue;
                }
            } else {
                uint8_t b = *p++;
                if (b == 0xFF)
                    break;
                if (b == 0xFE) {
                    seq = true;
                    continue;
                }
                int more = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
                if (more < 0 || end - p < more)
                    return;
                // The mask keeps the lead byte's payload bits. 0xC3 0xA9 gives 3, then 3 << 6 |
                // 0x29 = 0xE9.
                cp = more == 0 ? b : b & (0x3F >> more);
                for (int k = 0; k < more; k++)
                    cp = cp << 6 | (*p++ & 0x3F);
            }
            // map must come in filled with -1, because only empty entries are set and the first
            // glyph wins.
            if (!seq && cp < 256 && map[cp] < 0)
                map[cp] = int(g);
        }
    }
}

} // namespace

// Returns a font for codes 0x20 to 0xFF with one reference, or null with a fixed message in *why.
// why may be null, and *why is not written on success.
FontPtr LoadPsfFont(const char *path, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    std::vector<uint8_t> f;
    if (const char *bad = readAll(path, f, 4u << 20)) {
        *why = bad;
        return nullptr;
    }
    unsigned glyphs, height, width, rowBytes, charBytes, header;
    bool table, psf2 = f.size() >= 4 && le32(f.data()) == 0x864AB572;
    if (psf2 && f.size() < 32) {
        *why = "bad PSF header or short file";
        return nullptr;
    }
    if (psf2) {
        header = le32(&f[8]);
        table = le32(&f[12]) & 1;
        glyphs = le32(&f[16]);
        charBytes = le32(&f[20]);
        height = le32(&f[24]);
        width = le32(&f[28]);
    } else if (f.size() >= 4 && f[0] == 0x36 && f[1] == 0x04) {
        header = 4;
        table = f[2] & 0x06;
        glyphs = f[2] & 1 ? 512 : 256;
        charBytes = height = f[3];
        width = 8;
    } else {
        *why = "not a PSF font";
        return nullptr;
    }
    rowBytes = (width + 7) / 8;
    // The order matters. The width and height limits come first, so rowBytes * height is 1 to 256
    // and the division by charBytes cannot be by zero. header is compared with the file size
    // before the subtraction, which could otherwise wrap. Dividing avoids a product that might
    // overflow: 256 glyphs of 8x16 need 4096 bytes after the header. Width stops at 32 because a
    // row is one uint32_t.
    if (width == 0 || width > 32 || height == 0 || height > 64 || glyphs == 0 || glyphs > 65536 ||
        charBytes != rowBytes * height || header < (psf2 ? 32u : 4u) || header > f.size() ||
        (f.size() - header) / charBytes < glyphs) {
        *why = "bad PSF header or short file";
        return nullptr;
    }
    const uint8_t *bits = f.data() + header, *tableAt = bits + size_t(glyphs) * charBytes;
    int map[256];
    for (int c = 0; c < 256; c++)
        map[c] = table ? -1 : (unsigned(c) < glyphs ? c : -1);
    if (table)
        mapTable(tableAt, f.data() + f.size(), glyphs, psf2, map);
    constexpr int first = 0x20, last = 0xFF, n = last - first + 1;
    // No baseline is read from the file, so a quarter of the cell goes below it: height 16 gives
    // ascent 12 and descent 4.
    int descent = int(height) / 4, ascent = int(height) - descent;
    std::vector<xCharInfo> metrics(n);
    std::vector<uint32_t> rows(size_t(n) * height);
    std::vector<const uint32_t *> rowPtrs(n, nullptr);
    for (int i = 0; i < n; i++) {
        int g = map[first + i];
        if (g < 0)
            continue;
        metrics[size_t(i)] = {0, int16_t(width), int16_t(width), int16_t(ascent), int16_t(descent),
                              0};
        uint32_t *out = &rows[size_t(i) * height];
        const uint8_t *in = bits + size_t(g) * charBytes;
        for (unsigned r = 0; r < height; r++) {
            uint32_t v = 0; // the leftmost pixel in bit 0, as in bitmaps
            // Each byte has its leftmost pixel in the top bit, so it is mirrored and placed 8 * k
            // bits up. At width 12, bytes 0x80 0x10 give 0x0801, pixels 0 and 11.
            for (unsigned k = 0; k < rowBytes; k++)
                v |= uint32_t(reversed(in[r * rowBytes + k])) << (8 * k);
            out[r] = width == 32 ? v : v & ((1u << width) - 1);
        }
        rowPtrs[size_t(i)] = out;
    }
    // Entry 0 is the space, which MakeFont makes the default character.
    if (!rowPtrs[0]) {
        *why = "the font has no space character";
        return nullptr;
    }
    FontPtr font = MakeFont(first, last, metrics.data(), rowPtrs.data(), ascent, descent);
    if (!font)
        *why = "no memory";
    return font;
}
