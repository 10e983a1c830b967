// Shared by every converter module: the handle state, the three-export
// contract helpers, the UTF-8 lead-byte tables and the ASCII fast paths.
// Modules use nothing but libc (calloc, free, errno), so no standard C++
// library header may appear here.
#pragma once

#include <emmintrin.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// The fast paths store multi-byte words and use SSE2.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the modules are built for x86-64");

#define ICV_EXPORT extern "C" __attribute__((visibility("default")))

struct conv_state {
    int bom_done;
    int little_endian;
};

inline size_t icv_fail(int err)
{
    errno = err;
    return static_cast<size_t>(-1);
}

// calloc, then the module's initial values; (void *)-1 with ENOMEM on failure.
template <typename State> inline void *icv_open_state(int bom_done, int little_endian)
{
    State *st = static_cast<State *>(calloc(1, sizeof(State)));
    if (st == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    conv_state *common = reinterpret_cast<conv_state *>(st);
    common->bom_done = bom_done;
    common->little_endian = little_endian;
    return st;
}

inline void icv_close_state(void *cd)
{
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    free(cd);
}

// The two exports every module shares, with the module's initial values.
#define ICV_OPEN_CLOSE(State, bom_done, little_endian)                                             \
    ICV_EXPORT void *_icv_open(void)                                                               \
    {                                                                                              \
        return icv_open_state<State>(bom_done, little_endian);                                     \
    }                                                                                              \
    ICV_EXPORT void _icv_close(void *cd)                                                           \
    {                                                                                              \
        icv_close_state(cd);                                                                       \
    }

// A conversion call (not a reset) needs every pointer; the iconv contract
// leaves a missing one undefined, and we answer EINVAL instead of crashing.
inline bool icv_args_ok(const size_t *inleft, char *const *outbuf, const size_t *outleft)
{
    return inleft != nullptr && outbuf != nullptr && *outbuf != nullptr && outleft != nullptr;
}

// Lead byte -> sequence length; -2 marks a byte that cannot start a character.
inline constexpr struct utf8_lengths {
    signed char v[256];
    constexpr utf8_lengths() : v()
    {
        for (int b = 0; b < 256; b++)
            v[b] = b < 0x80 ? 1 : b < 0xC2 ? -2 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : -2;
    }
} number_of_bytes_in_utf8_char{};

// Payload bits of the lead byte, by sequence length.
inline constexpr unsigned char masks_tbl[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Allowed range of the second byte, by lead byte; rules out overlongs,
// surrogates and values above U+10FFFF.
inline constexpr struct second_byte_bounds {
    unsigned char v[256];
    constexpr second_byte_bounds(bool upper) : v()
    {
        for (int b = 0; b < 256; b++) {
            unsigned char lo = 0x80, hi = 0xBF;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
            else if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
            v[b] = upper ? hi : lo;
        }
    }
} valid_min_2nd_byte{false}, valid_max_2nd_byte{true};

// The four in/out values of one conversion call, worked on locally and
// stored back once at the end.
struct icv_io {
    const unsigned char *ip;
    size_t il;
    unsigned char *op;
    size_t ol;

    icv_io(const char *const *inbuf, const size_t *inbytesleft, char *const *outbuf,
           const size_t *outbytesleft)
        : ip(reinterpret_cast<const unsigned char *>(*inbuf)), il(*inbytesleft),
          op(reinterpret_cast<unsigned char *>(*outbuf)), ol(*outbytesleft)
    {
    }
    void advance(size_t in, size_t out)
    {
        ip += in;
        il -= in;
        op += out;
        ol -= out;
    }
    // Stores the values back; -1 with errno when err is set, else result.
    size_t finish(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
                  int err, size_t result) const
    {
        *inbuf = reinterpret_cast<const char *>(ip);
        *inbytesleft = il;
        *outbuf = reinterpret_cast<char *>(op);
        *outbytesleft = ol;
        return err ? icv_fail(err) : result;
    }
};

inline uint32_t icv_load_u32(const unsigned char *p, int little_endian)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return little_endian ? v : __builtin_bswap32(v);
}

// Invalid in every UTF-32 reader of these modules.
inline bool icv_ucs4_invalid(uint32_t c)
{
    return c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
}

// Reads the next UTF-32 character without consuming it; 0, EINVAL or EILSEQ.
inline int icv_peek_ucs4(const icv_io &io, int little_endian, uint32_t &c)
{
    if (io.il < 4)
        return EINVAL;
    c = icv_load_u32(io.ip, little_endian);
    return icv_ucs4_invalid(c) ? EILSEQ : 0;
}

// Narrows whole blocks of 8 UTF-32 code points that are all below U+0080 to
// one byte each; stops before the first block holding anything else.
// Returns the number of characters converted.
inline size_t icv_ascii_from_ucs4(const unsigned char *in, size_t inleft, unsigned char *out,
                                  size_t outleft, int little_endian)
{
    size_t n = 0;
    const __m128i mask = _mm_set1_epi32(little_endian ? int(0xFFFFFF80) : int(0x80FFFFFF));
    const __m128i zero = _mm_setzero_si128();
    while (inleft - 4 * n >= 32 && outleft - n >= 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * n));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * n + 16));
        __m128i hit = _mm_and_si128(_mm_or_si128(a, b), mask);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(hit, zero)) != 0xFFFF)
            break;
        if (!little_endian) {
            a = _mm_srli_epi32(a, 24);
            b = _mm_srli_epi32(b, 24);
        }
        __m128i w = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n), _mm_packus_epi16(w, w));
        n += 8;
    }
    return n;
}

inline void icv_skip_ascii_ucs4(icv_io &io, int little_endian)
{
    size_t n = icv_ascii_from_ucs4(io.ip, io.il, io.op, io.ol, little_endian);
    io.advance(4 * n, n);
}
