// UTF-32 to a single-byte code set; built once per code set
// (ICV_SB_ASCII or ICV_SB_CP1254).
#include "icv_common.h"

struct u4_sb {
    uint32_t u4;
    uint8_t sb;
};

#if defined(ICV_SB_ASCII)
// Nothing at or above U+0080 has an ASCII byte; the pair only keeps the
// search code common.
static constexpr u4_sb u4_sb_tbl[] = {{0, 0}};
static constexpr int sb_reads_bom = 1;
static constexpr int sb_bom_done = 0, sb_little_endian = 1;
#elif defined(ICV_SB_CP1254)
// Windows-1254's upper half keyed by code point; 0x81, 0x8D-0x90, 0x9D and
// 0x9E are unassigned.
static constexpr u4_sb u4_sb_tbl[] = {
    {0x00A0, 0xA0}, {0x00A1, 0xA1}, {0x00A2, 0xA2}, {0x00A3, 0xA3}, {0x00A4, 0xA4}, {0x00A5, 0xA5},
    {0x00A6, 0xA6}, {0x00A7, 0xA7}, {0x00A8, 0xA8}, {0x00A9, 0xA9}, {0x00AA, 0xAA}, {0x00AB, 0xAB},
    {0x00AC, 0xAC}, {0x00AD, 0xAD}, {0x00AE, 0xAE}, {0x00AF, 0xAF}, {0x00B0, 0xB0}, {0x00B1, 0xB1},
    {0x00B2, 0xB2}, {0x00B3, 0xB3}, {0x00B4, 0xB4}, {0x00B5, 0xB5}, {0x00B6, 0xB6}, {0x00B7, 0xB7},
    {0x00B8, 0xB8}, {0x00B9, 0xB9}, {0x00BA, 0xBA}, {0x00BB, 0xBB}, {0x00BC, 0xBC}, {0x00BD, 0xBD},
    {0x00BE, 0xBE}, {0x00BF, 0xBF}, {0x00C0, 0xC0}, {0x00C1, 0xC1}, {0x00C2, 0xC2}, {0x00C3, 0xC3},
    {0x00C4, 0xC4}, {0x00C5, 0xC5}, {0x00C6, 0xC6}, {0x00C7, 0xC7}, {0x00C8, 0xC8}, {0x00C9, 0xC9},
    {0x00CA, 0xCA}, {0x00CB, 0xCB}, {0x00CC, 0xCC}, {0x00CD, 0xCD}, {0x00CE, 0xCE}, {0x00CF, 0xCF},
    {0x00D1, 0xD1}, {0x00D2, 0xD2}, {0x00D3, 0xD3}, {0x00D4, 0xD4}, {0x00D5, 0xD5}, {0x00D6, 0xD6},
    {0x00D7, 0xD7}, {0x00D8, 0xD8}, {0x00D9, 0xD9}, {0x00DA, 0xDA}, {0x00DB, 0xDB}, {0x00DC, 0xDC},
    {0x00DF, 0xDF}, {0x00E0, 0xE0}, {0x00E1, 0xE1}, {0x00E2, 0xE2}, {0x00E3, 0xE3}, {0x00E4, 0xE4},
    {0x00E5, 0xE5}, {0x00E6, 0xE6}, {0x00E7, 0xE7}, {0x00E8, 0xE8}, {0x00E9, 0xE9}, {0x00EA, 0xEA},
    {0x00EB, 0xEB}, {0x00EC, 0xEC}, {0x00ED, 0xED}, {0x00EE, 0xEE}, {0x00EF, 0xEF}, {0x00F1, 0xF1},
    {0x00F2, 0xF2}, {0x00F3, 0xF3}, {0x00F4, 0xF4}, {0x00F5, 0xF5}, {0x00F6, 0xF6}, {0x00F7, 0xF7},
    {0x00F8, 0xF8}, {0x00F9, 0xF9}, {0x00FA, 0xFA}, {0x00FB, 0xFB}, {0x00FC, 0xFC}, {0x00FF, 0xFF},
    {0x011E, 0xD0}, {0x011F, 0xF0}, {0x0130, 0xDD}, {0x0131, 0xFD}, {0x0152, 0x8C}, {0x0153, 0x9C},
    {0x015E, 0xDE}, {0x015F, 0xFE}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x0192, 0x83},
    {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2018, 0x91}, {0x2019, 0x92},
    {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86}, {0x2021, 0x87},
    {0x2022, 0x95}, {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B}, {0x203A, 0x9B}, {0x20AC, 0x80},
    {0x2122, 0x99},
};
static_assert(sizeof(u4_sb_tbl) / sizeof(u4_sb_tbl[0]) == 121);
static constexpr int sb_reads_bom = 0;
static constexpr int sb_bom_done = 1, sb_little_endian = 0;
#else
#error "define ICV_SB_ASCII or ICV_SB_CP1254"
#endif

static constexpr int sb_pairs = sizeof(u4_sb_tbl) / sizeof(u4_sb_tbl[0]);

// The pairs folded into a two-level table: the code point's high bits pick a
// 256-entry page, and only the pages the pairs touch are stored (Windows-1254
// needs U+00xx, U+01xx, U+02xx, U+20xx and U+21xx). A lookup is two loads
// whatever the code point, where a search over the pairs took seven steps.
// Byte 0 marks "no byte": no pair maps a code point at or above U+0080 to 0.
static constexpr uint32_t sb_max_code()
{
    uint32_t m = 0;
    for (const u4_sb &p : u4_sb_tbl)
        m = p.u4 > m ? p.u4 : m;
    return m;
}
static constexpr uint32_t sb_page_count = (sb_max_code() >> 8) + 1;

static constexpr int sb_used_pages()
{
    int n = 1; // page 0 is the empty page
    for (uint32_t page = 0; page < sb_page_count; page++)
        for (int i = 0; i < sb_pairs; i++)
            if (u4_sb_tbl[i].u4 >> 8 == page && u4_sb_tbl[i].sb != 0) {
                n++;
                break;
            }
    return n;
}

static constexpr struct sb_pages {
    uint8_t index[sb_page_count];
    uint8_t bytes[sb_used_pages()][256];
    constexpr sb_pages() : index(), bytes()
    {
        int used = 1;
        for (uint32_t page = 0; page < sb_page_count; page++) {
            for (int i = 0; i < sb_pairs; i++) {
                if (u4_sb_tbl[i].u4 >> 8 != page || u4_sb_tbl[i].sb == 0)
                    continue;
                if (index[page] == 0)
                    index[page] = static_cast<uint8_t>(used++);
                bytes[index[page]][u4_sb_tbl[i].u4 & 0xFF] = u4_sb_tbl[i].sb;
            }
        }
    }
} sb_tbl{};

// -1 when the code point has no byte.
static inline int sb_lookup(uint32_t c)
{
    if (c >= sb_page_count << 8)
        return -1;
    uint8_t b = sb_tbl.bytes[sb_tbl.index[c >> 8]][c & 0xFF];
    return b != 0 ? b : -1;
}

ICV_OPEN_CLOSE(conv_state, sb_bom_done, sb_little_endian)

ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft)
{
    conv_state *st = static_cast<conv_state *>(cd);
    if (st == nullptr)
        return icv_fail(EBADF);
    if (inbuf == nullptr || *inbuf == nullptr) {
        if (sb_reads_bom)
            st->bom_done = 0;
        return 0;
    }
    if (!icv_args_ok(inbytesleft, outbuf, outbytesleft))
        return icv_fail(EINVAL);

    icv_io io(inbuf, inbytesleft, outbuf, outbytesleft);
    size_t substituted = 0;
    int err = 0;

    // An empty call carries no character, so it must not decide the stream's
    // mark: it returns 0 and the next call still looks for one.
    if (sb_reads_bom && !st->bom_done && io.il > 0) {
        if (io.il < 4)
            return icv_fail(EINVAL);
        const unsigned char *p = io.ip;
        if (p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
            st->little_endian = 0;
            io.advance(4, 0);
        } else if (p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
            st->little_endian = 1;
            io.advance(4, 0);
        }
        st->bom_done = 1;
    }
    const int le = st->little_endian;

    while (io.il > 0 && !err) {
        icv_skip_ascii_ucs4(io, le);
        for (int k = 0; k < 8 && io.il > 0; k++) {
            uint32_t c;
            if ((err = icv_peek_ucs4(io, le, c)) != 0)
                break;
            if (io.ol == 0) {
                err = E2BIG;
                break;
            }
            if (c < 0x80) {
                *io.op = static_cast<unsigned char>(c);
            } else {
                int b = sb_lookup(c);
                if (b < 0) {
                    *io.op = '?';
                    substituted++;
                } else {
                    *io.op = static_cast<unsigned char>(b);
                }
            }
            io.advance(4, 1);
        }
    }
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, substituted);
}
