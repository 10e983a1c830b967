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
        // With room for 8 of the longest characters, a block needs no room
        // checks, and each character is one 4-byte store: the stray bytes lie
        // past the output pointer, inside the caller's room, and the next
        // character overwrites them. An invalid character leaves the block to
        // the checked path.
        if (io.il >= 32 && io.ol >= 35) {
            int i = 0;
            for (; i < 8; i++) {
                uint32_t c = icv_load_u32(io.ip, le);
                if (icv_ucs4_invalid(c))
                    break;
                size_t len;
                uint32_t w = utf8_form(c, len);
                __builtin_memcpy(io.op, &w, 4);
                io.advance(4, len);
            }
            if (i == 8)
                continue;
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
