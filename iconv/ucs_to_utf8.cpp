// UTF-32 to UTF-8; built once per byte order (ICV_LITTLE_ENDIAN 0 or 1).
#include "icv_common.h"

#ifndef ICV_LITTLE_ENDIAN
#error "ICV_LITTLE_ENDIAN must be 0 or 1"
#endif

ICV_OPEN_CLOSE(conv_state, 1, ICV_LITTLE_ENDIAN)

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
        // At most one block goes through the general path before the fast
        // path is tried again, so text that is rarely ASCII does not pay for it.
        for (int k = 0; k < 8 && io.il > 0; k++) {
            uint32_t c;
            if ((err = icv_peek_ucs4(io, le, c)) != 0)
                break;
            size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
            if (io.ol < len) {
                err = E2BIG;
                break;
            }
            unsigned char *op = io.op;
            switch (len) {
            case 1:
                op[0] = static_cast<unsigned char>(c);
                break;
            case 2:
                op[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
                op[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                break;
            case 3:
                op[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
                op[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                op[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                break;
            default:
                op[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
                op[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
                op[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                op[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                break;
            }
            io.advance(4, len);
        }
    }
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, 0);
}
