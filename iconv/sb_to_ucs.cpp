// ASCII to little-endian UTF-32, with a byte-order mark before the first
// character of each stream.
#include "icv_common.h"

// Converts ASCII bytes to four-byte code points, with FF FE 00 00 ahead of the first one after an
// open or a reset. _icv_iconv alternates between widen_ascii, which takes 16-byte blocks once the
// mark is out, and a table-driven loop that writes the mark, handles short tails and detects
// errors. Between calls the handle keeps only bom_done; positions go back to the caller, who can
// resume after E2BIG.
struct sb_u4 {
    uint32_t u4;
    int8_t size; // -2: the byte is not ASCII
};

static constexpr struct sb_table {
    sb_u4 v[256];
    constexpr sb_table() : v()
    {
        for (int b = 0; b < 256; b++)
            v[b] = b < 0x80 ? sb_u4{uint32_t(b), 1} : sb_u4{0, -2};
    }
} sb_u4_tbl{};

ICV_OPEN_CLOSE(conv_state, 0, 1)

// Widens whole blocks of 16 ASCII bytes; stops before a block holding any
// other byte.
static size_t widen_ascii(const unsigned char *in, size_t inleft, unsigned char *out,
                          size_t outleft)
{
    size_t n = 0;
    const __m128i zero = _mm_setzero_si128();
    // Sixteen input bytes become 64 output bytes, so both amounts must be available before a block
    // is touched.
    while (inleft - n >= 16 && outleft - 4 * n >= 64) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + n));
        // The mask gathers the top bit of each byte, so it is nonzero as soon as one byte is 0x80
        // or above.
        if (_mm_movemask_epi8(v) != 0)
            break;
        __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        __m128i *o = reinterpret_cast<__m128i *>(out + 4 * n);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
        n += 16;
    }
    return n;
}

ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft)
{
    conv_state *st = static_cast<conv_state *>(cd);
    if (st == nullptr)
        return icv_fail(EBADF);
    if (inbuf == nullptr || *inbuf == nullptr) {
        // A reset writes nothing; it makes the next converted character carry a new mark.
        st->bom_done = 0;
        return 0;
    }
    if (!icv_args_ok(inbytesleft, outbuf, outbytesleft))
        return icv_fail(EINVAL);

    icv_io io(inbuf, inbytesleft, outbuf, outbytesleft);
    int err = 0;

    while (io.il > 0 && !err) {
        if (st->bom_done) {
            size_t n = widen_ascii(io.ip, io.il, io.op, io.ol);
            io.advance(n, 4 * n);
        }
        for (int k = 0; k < 16 && io.il > 0; k++) {
            const sb_u4 &e = sb_u4_tbl.v[*io.ip];
            if (e.size == -2) {
                err = EILSEQ;
                break;
            }
            // The mark and the first character go out together or not at all: with 4 to 7 bytes
            // left the call ends in E2BIG, bom_done stays 0 and the input byte is not consumed.
            if (io.ol < (st->bom_done ? 4u : 8u)) {
                err = E2BIG;
                break;
            }
            unsigned char *op = io.op;
            size_t out = 4;
            if (!st->bom_done) {
                static constexpr unsigned char mark[4] = {0xFF, 0xFE, 0, 0};
                __builtin_memcpy(op, mark, 4);
                op += 4;
                out = 8;
                st->bom_done = 1;
            }
            op[0] = static_cast<unsigned char>(e.u4);
            op[1] = static_cast<unsigned char>(e.u4 >> 8);
            op[2] = static_cast<unsigned char>(e.u4 >> 16);
            op[3] = static_cast<unsigned char>(e.u4 >> 24);
            io.advance(1, out);
        }
    }
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, 0);
}
