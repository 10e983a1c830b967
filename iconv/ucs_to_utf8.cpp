// UTF-32 to UTF-8; built once per byte order (ICV_LITTLE_ENDIAN 0 or 1).
#include "icv_common.h"

#include <smmintrin.h>

#ifndef ICV_LITTLE_ENDIAN
#error "ICV_LITTLE_ENDIAN must be 0 or 1"
#endif

ICV_OPEN_CLOSE(conv_state, 1, ICV_LITTLE_ENDIAN)

// The UTF-8 form of c (a valid code point), first byte lowest, and its length.
static inline uint32_t utf8_form(uint32_t c, size_t &len)
{
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if (c < 0x800) {
        len = 2;
        return (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
    }
    if (c < 0x10000) {
        len = 3;
        return (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
    }
    len = 4;
    return (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 |
           (0x80 | ((c >> 6) & 0x3F)) << 16 | (0x80 | (c & 0x3F)) << 24;
}

// Copies n bytes, 8 <= n <= 32, with two overlapping stores of 8 or 16.
static inline void copy_8_to_32(unsigned char *dst, const unsigned char *src, size_t n)
{
    if (n >= 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16), b);
    } else {
        uint64_t a, b;
        __builtin_memcpy(&a, src, 8);
        __builtin_memcpy(&b, src + n - 8, 8);
        __builtin_memcpy(dst, &a, 8);
        __builtin_memcpy(dst + n - 8, &b, 8);
    }
}

// Groups of four characters with SSE4.1: each character's bytes are built in
// its 32-bit lane and one byte shuffle, chosen by the four lengths, packs
// them. Text that changes length every few characters (mixed scripts, emoji
// between words) then costs no branch per character.
namespace
{

// Lane byte order: last continuation byte lowest, lead byte highest, so a
// character of n bytes is lane bytes 3, then n - 1 of 2, 1, 0 in that order.
// The table index holds bit 0 of each lane's n - 1 in bits 0-3 and bit 1 in
// bits 4-7 (two movemasks).
struct group_tables {
    alignas(16) unsigned char shuffle[256][16];
    unsigned char length[256];
    constexpr group_tables() : shuffle(), length()
    {
        constexpr unsigned char picks[4][4] = {{3}, {3, 0}, {3, 1, 0}, {3, 2, 1, 0}};
        for (int idx = 0; idx < 256; idx++) {
            int out = 0;
            for (int lane = 0; lane < 4; lane++) {
                int k = ((idx >> lane) & 1) | (((idx >> (4 + lane)) & 1) << 1);
                for (int b = 0; b <= k; b++)
                    shuffle[idx][out++] = static_cast<unsigned char>(4 * lane + picks[k][b]);
            }
            length[idx] = static_cast<unsigned char>(out);
            for (; out < 16; out++)
                shuffle[idx][out] = 0x80;
        }
    }
};
constexpr group_tables groups{};

constexpr size_t chunk_groups = 16;

__attribute__((target("sse4.1"))) inline __m128i load_group(const unsigned char *p, int le)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (!le)
        v = _mm_shuffle_epi8(v,
                             _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    return v;
}

// Writes n packed pieces of at most 16 bytes, total bytes in all, to out.
// A piece whose 16-byte store would cross the end is copied at its exact
// length, so nothing lands past out + total.
__attribute__((target("sse4.1"))) inline void store_packed(unsigned char *out,
                                                           const unsigned char (*packed)[16],
                                                           const unsigned char *length, size_t n,
                                                           size_t total)
{
    unsigned char *const end = out + total;
    for (size_t i = 0; i < n; i++) {
        if (end - out >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                             _mm_load_si128(reinterpret_cast<const __m128i *>(packed[i])));
        } else {
            for (size_t b = 0; b < length[i]; b++)
                out[b] = packed[i][b];
        }
        out += length[i];
    }
}

// Converts whole groups of a chunk of at most chunk_groups groups; stops
// before a group holding an invalid character or one that would not fit the
// output room, and returns the number of groups converted. wide tells whether
// a converted group held a character from U+0800 up. The groups are
// packed into scratch first so that their total length is known: a group
// whose 16-byte store would cross the end of what was converted is copied at
// its exact length, so nothing lands past the output position.
__attribute__((target("sse4.1"))) size_t utf8_groups(icv_io &io, int le, bool &wide)
{
    const size_t avail = io.il / 16 < chunk_groups ? io.il / 16 : chunk_groups;
    alignas(16) unsigned char packed[chunk_groups][16];
    unsigned char length[chunk_groups];
    size_t total = 0, g = 0;
    __m128i any_wide = _mm_setzero_si128();
    const __m128i prefix =
        _mm_setr_epi8(0, char(0xC0), char(0xE0), char(0xF0), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (; g < avail; g++) {
        const __m128i c = load_group(io.ip + 16 * g, le);
        __m128i bad = _mm_cmpgt_epi32(_mm_srli_epi32(c, 16), _mm_set1_epi32(0x10));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(c, _mm_set1_epi32(int(0xFFFFF800))),
                                                _mm_set1_epi32(0xD800)));
        bad = _mm_or_si128(
            bad, _mm_cmpeq_epi32(_mm_or_si128(c, _mm_set1_epi32(1)), _mm_set1_epi32(0xFFFF)));
        if (!_mm_testz_si128(bad, bad))
            break;
        const __m128i m1 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F));
        const __m128i m2 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF));
        const __m128i m3 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0xFFFF));
        // n - 1 per lane, 0 to 3: each comparison adds -1 where it holds.
        const __m128i k =
            _mm_sub_epi32(_mm_setzero_si128(), _mm_add_epi32(_mm_add_epi32(m1, m2), m3));
        const int idx = _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(k, 31))) |
                        _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(k, 30))) << 4;
        if (total + groups.length[idx] > io.ol)
            break;
        // Continuation bytes in lane bytes 0-2 (six payload bits each), the
        // lead byte in byte 3: the payload shifted by 6 (n - 1) and its prefix.
        __m128i lane =
            _mm_or_si128(_mm_or_si128(_mm_and_si128(c, _mm_set1_epi32(0x3F)),
                                      _mm_and_si128(_mm_slli_epi32(c, 2), _mm_set1_epi32(0x3F00))),
                         _mm_or_si128(_mm_and_si128(_mm_slli_epi32(c, 4), _mm_set1_epi32(0x3F0000)),
                                      _mm_set1_epi32(0x808080)));
        __m128i lead = _mm_blendv_epi8(c, _mm_srli_epi32(c, 6), m1);
        lead = _mm_blendv_epi8(lead, _mm_srli_epi32(c, 12), m2);
        lead = _mm_blendv_epi8(lead, _mm_srli_epi32(c, 18), m3);
        lead = _mm_or_si128(lead, _mm_shuffle_epi8(prefix, k));
        lane = _mm_or_si128(lane, _mm_slli_epi32(lead, 24));
        _mm_store_si128(reinterpret_cast<__m128i *>(packed[g]),
                        _mm_shuffle_epi8(lane, _mm_load_si128(reinterpret_cast<const __m128i *>(
                                                   groups.shuffle[idx]))));
        length[g] = groups.length[idx];
        total += groups.length[idx];
        any_wide = _mm_or_si128(any_wide, m2);
    }
    wide = !_mm_testz_si128(any_wide, any_wide);

    store_packed(io.op, packed, length, g, total);
    io.advance(16 * g, total);
    return g;
}

// Text below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic between ASCII)
// takes one or two bytes a character, so eight characters fit one 16-byte
// shuffle: each is built in a 16-bit lane, lead byte lowest, and the table
// picked by which lanes are ASCII drops their unused high bytes.
struct two_byte_tables {
    alignas(16) unsigned char shuffle[256][16];
    unsigned char length[256];
    constexpr two_byte_tables() : shuffle(), length()
    {
        for (int ascii = 0; ascii < 256; ascii++) {
            int out = 0;
            for (int lane = 0; lane < 8; lane++) {
                shuffle[ascii][out++] = static_cast<unsigned char>(2 * lane);
                if (!((ascii >> lane) & 1))
                    shuffle[ascii][out++] = static_cast<unsigned char>(2 * lane + 1);
            }
            length[ascii] = static_cast<unsigned char>(out);
            for (; out < 16; out++)
                shuffle[ascii][out] = 0x80;
        }
    }
};
constexpr two_byte_tables two_bytes{};

// Converts whole blocks of eight characters below U+0800 (none of them
// invalid), up to chunk_groups blocks; stops before a block holding anything
// else or one that would not fit the output room, and returns the number of
// blocks converted.
__attribute__((target("sse4.1"))) size_t utf8_two_byte_blocks(icv_io &io, int le)
{
    const size_t avail = io.il / 32 < chunk_groups ? io.il / 32 : chunk_groups;
    alignas(16) unsigned char packed[chunk_groups][16];
    unsigned char length[chunk_groups];
    size_t total = 0, g = 0;
    for (; g < avail; g++) {
        const __m128i a = load_group(io.ip + 32 * g, le);
        const __m128i b = load_group(io.ip + 32 * g + 16, le);
        if (!_mm_testz_si128(_mm_or_si128(a, b), _mm_set1_epi32(int(0xFFFFF800))))
            break;
        const __m128i v = _mm_packus_epi32(a, b);
        const __m128i is_ascii = _mm_cmplt_epi16(v, _mm_set1_epi16(0x80));
        const int ascii = _mm_movemask_epi8(_mm_packs_epi16(is_ascii, _mm_setzero_si128()));
        if (total + two_bytes.length[ascii] > io.ol)
            break;
        // 110xxxxx in the low byte, 10xxxxxx in the high byte.
        const __m128i low6 = _mm_and_si128(v, _mm_set1_epi16(0x3F));
        const __m128i pair = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_slli_epi16(low6, 8));
        const __m128i lanes =
            _mm_blendv_epi8(_mm_or_si128(pair, _mm_set1_epi16(short(0x80C0))), v, is_ascii);
        _mm_store_si128(reinterpret_cast<__m128i *>(packed[g]),
                        _mm_shuffle_epi8(lanes, _mm_load_si128(reinterpret_cast<const __m128i *>(
                                                    two_bytes.shuffle[ascii]))));
        length[g] = two_bytes.length[ascii];
        total += length[g];
    }
    store_packed(io.op, packed, length, g, total);
    io.advance(32 * g, total);
    return g;
}

} // namespace

ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft)
{
    conv_state *st = static_cast<conv_state *>(cd);
    if (st == nullptr)
        return icv_fail(EBADF);
    if (inbuf == nullptr || *inbuf == nullptr)
        return 0;
    if (!icv_args_ok(inbytesleft, outbuf, outbytesleft))
        return icv_fail(EINVAL);

    const int le = st->little_endian;
    icv_io io(inbuf, inbytesleft, outbuf, outbytesleft);
    int err = 0;
    // The modules are built for the x86-64 baseline; the group path needs a
    // newer processor.
    const bool sse41 = __builtin_cpu_supports("sse4.1");
    // Eight-character blocks pay only where most text lies below U+0800: they
    // are tried until the groups meet a character from U+0800 up, and again
    // after a chunk of groups without one.
    bool try_two_byte = true;

    while (io.il > 0 && !err) {
        icv_skip_ascii_ucs4(io, le);
        if (sse41 && try_two_byte && io.il >= 32 && utf8_two_byte_blocks(io, le) != 0)
            continue;
        bool wide = false;
        if (sse41 && io.il >= 16 && utf8_groups(io, le, wide) != 0) {
            try_two_byte = !wide;
            continue;
        }
        // With room for 8 of the longest characters a block needs no room
        // checks: it is encoded into scratch with one 4-byte store per
        // character and copied out at its exact length, so nothing lands past
        // the output position. A block holding an invalid character is left
        // to the checked path.
        if (io.il >= 32 && io.ol >= 32) {
            unsigned char scratch[32];
            size_t n = 0;
            int i = 0;
            for (; i < 8; i++) {
                uint32_t c = icv_load_u32(io.ip + 4 * i, le);
                if (icv_ucs4_invalid(c))
                    break;
                size_t len;
                uint32_t w = utf8_form(c, len);
                __builtin_memcpy(scratch + n, &w, 4);
                n += len;
            }
            if (i == 8) {
                copy_8_to_32(io.op, scratch, n);
                io.advance(32, n);
                continue;
            }
        }
        // At most one block goes through the checked path before the fast
        // paths are tried again.
        for (int k = 0; k < 8 && io.il > 0; k++) {
            uint32_t c;
            if ((err = icv_peek_ucs4(io, le, c)) != 0)
                break;
            size_t len;
            uint32_t w = utf8_form(c, len);
            if (io.ol < len) {
                err = E2BIG;
                break;
            }
            __builtin_memcpy(io.op, &w, len);
            io.advance(4, len);
        }
    }
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, 0);
}
