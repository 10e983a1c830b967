// UTF-32 to UTF-8; built once per byte order (ICV_LITTLE_ENDIAN 0 or 1).
#include "icv_common.h"

#ifndef ICV_LITTLE_ENDIAN
#error "ICV_LITTLE_ENDIAN must be 0 or 1"
#endif

ICV_OPEN_CLOSE(conv_state, 1, ICV_LITTLE_ENDIAN)

// Writes c (a valid code point) as UTF-8 and returns its length; fewer,
// wider stores, never a byte past the character.
static inline size_t put_utf8(unsigned char *op, uint32_t c)
{
    if (c < 0x80) {
        op[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        uint16_t w = uint16_t((0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8);
        __builtin_memcpy(op, &w, 2);
        return 2;
    }
    if (c < 0x10000) {
        uint16_t w = uint16_t((0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8);
        __builtin_memcpy(op, &w, 2);
        op[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    uint32_t w = (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 |
                 (0x80 | ((c >> 6) & 0x3F)) << 16 | (0x80 | (c & 0x3F)) << 24;
    __builtin_memcpy(op, &w, 4);
    return 4;
}

// The same with one 4-byte store whatever the length: for the unchecked
// block only, where the room holds 4 bytes past any character. The stray
// bytes lie past the output pointer, inside the caller's room, and the next
// character overwrites them.
static inline size_t put_utf8_wide(unsigned char *op, uint32_t c)
{
    uint32_t w;
    size_t len;
    if (c < 0x80) {
        w = c;
        len = 1;
    } else if (c < 0x800) {
        w = (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
        len = 2;
    } else if (c < 0x10000) {
        w = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
        len = 3;
    } else {
        w = (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 |
            (0x80 | ((c >> 6) & 0x3F)) << 16 | (0x80 | (c & 0x3F)) << 24;
        len = 4;
    }
    __builtin_memcpy(op, &w, 4);
    return len;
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
        // With room for 8 of the longest characters (and 3 spare bytes), a block needs no room
        // checks; an invalid character leaves it for the checked path.
        if (io.il >= 32 && io.ol >= 35) {
            int i = 0;
            for (; i < 8; i++) {
                uint32_t c = icv_load_u32(io.ip, le);
                if (icv_ucs4_invalid(c))
                    break;
                io.advance(4, put_utf8_wide(io.op, c));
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
            size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
            if (io.ol < len) {
                err = E2BIG;
                break;
            }
            io.advance(4, put_utf8(io.op, c));
        }
    }
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, 0);
}
