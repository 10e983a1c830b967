// UTF-32 to UTF-8; built once per byte order (ICV_LITTLE_ENDIAN 0 or 1).
#include "icv_common.h"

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

    while (io.il > 0 && !err) {
        icv_skip_ascii_ucs4(io, le);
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
