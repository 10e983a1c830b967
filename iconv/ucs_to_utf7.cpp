// UTF-8 to UTF-7. Characters above U+FFFF are written as U+FFFD (counted),
// never as surrogate pairs; "+" always goes into a base64 run.
#include "icv_common.h"

// Decodes UTF-8 one character at a time and writes it either as itself or as 16 bits of base64
// inside a run opened by "+". Base64 digits carry six bits, so bits can be left over after a
// character; they and the open-run flag stay in the handle, and a run may span calls. After the
// last input the caller needs a reset call with an output buffer, which flushes those bits and
// closes the run with "-".
struct utf7_state {
    // Must stay the first member: icv_open_state sets the initial values through a conv_state
    // pointer to the start of the block.
    conv_state common;
    int in_base64;
    int pending_bits;
    int8_t pending_bit_count; // 0, 2 or 4
};

static constexpr char mb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 1: written as itself; 2: also needs a "-" when it closes a run, since a
// decoder would read it as base64 (letters, digits, "/") or as the
// terminator ("-").
static constexpr struct direct_set {
    // Entries left at 0, such as "+" and NUL, send the character into base64.
    unsigned char v[128];
    constexpr direct_set() : v()
    {
        for (int c = 'A'; c <= 'Z'; c++)
            v[c] = 2;
        for (int c = 'a'; c <= 'z'; c++)
            v[c] = 2;
        for (int c = '0'; c <= '9'; c++)
            v[c] = 2;
        for (const char *p = "'(),.:? \t\r\n"; *p; p++)
            v[static_cast<unsigned char>(*p)] = 1;
        v[int('/')] = 2;
        v[int('-')] = 2;
    }
} direct{};

ICV_OPEN_CLOSE(utf7_state, 0, 1)

static size_t utf7_reset(utf7_state *st, char **outbuf, size_t *outbytesleft)
{
    if (st->in_base64 && outbuf != nullptr && *outbuf != nullptr) {
        // Room is checked before anything is written, so after E2BIG the run is still open and the
        // reset can be repeated with more space.
        size_t need = st->pending_bit_count ? 2 : 1;
        if (outbytesleft == nullptr || *outbytesleft < need)
            return icv_fail(E2BIG);
        char *op = *outbuf;
        // Leftover bits are padded with zeros on the right: U+00E9 gives "+AO" and leaves 1001,
        // which becomes 100100, or 36, "k", for "+AOk-" in all.
        if (st->pending_bit_count)
            *op++ = mb64[(st->pending_bits << (6 - st->pending_bit_count)) & 0x3F];
        *op++ = '-';
        *outbuf = op;
        *outbytesleft -= need;
    }
    // With no output buffer the open run is dropped, as the reset contract asks.
    st->in_base64 = 0;
    st->pending_bits = 0;
    st->pending_bit_count = 0;
    return 0;
}

ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft)
{
    utf7_state *st = static_cast<utf7_state *>(cd);
    if (st == nullptr)
        return icv_fail(EBADF);
    if (inbuf == nullptr || *inbuf == nullptr)
        return utf7_reset(st, outbuf, outbytesleft);
    if (!icv_args_ok(inbytesleft, outbuf, outbytesleft))
        return icv_fail(EINVAL);

    icv_io io(inbuf, inbytesleft, outbuf, outbytesleft);
    // These are references into io, so direct changes here and io.advance move the same positions.
    const unsigned char *&ip = io.ip;
    unsigned char *&op = io.op;
    size_t &il = io.il, &ol = io.ol;
    int in_base64 = st->in_base64;
    unsigned pending = static_cast<unsigned>(st->pending_bits);
    int npending = st->pending_bit_count;
    size_t substituted = 0;
    int err = 0;

    while (il > 0) {
        // Plain text outside a run is copied byte by byte.
        if (!in_base64) {
            size_t n = 0, lim = il < ol ? il : ol;
            while (n < lim && ip[n] < 0x80 && direct.v[ip[n]])
                n++;
            __builtin_memcpy(op, ip, n);
            io.advance(n, n);
            if (il == 0)
                break;
        }

        unsigned lead = ip[0];
        int len = number_of_bytes_in_utf8_char.v[lead];
        if (len < 0) {
            err = EILSEQ;
            break;
        }
        if (il < static_cast<size_t>(len)) {
            err = EINVAL;
            break;
        }
        uint32_t c = lead & masks_tbl[len];
        bool bad = false;
        for (int i = 1; i < len; i++) {
            unsigned b = ip[i];
            if ((b & 0xC0) != 0x80 ||
                (i == 1 && (b < valid_min_2nd_byte.v[lead] || b > valid_max_2nd_byte.v[lead])))
                bad = true;
            c = (c << 6) | (b & 0x3F);
        }
        // Noncharacters are refused as well: the mask test catches the last two code points of
        // each plane, for example U+1FFFE.
        if (bad || (c & 0xFFFE) == 0xFFFE || c > 0x10FFFD || (c >= 0xD800 && c <= 0xDFFF) ||
            (c >= 0xFDD0 && c <= 0xFDEF)) {
            err = EILSEQ;
            break;
        }
        bool replaced = c > 0xFFFF;
        if (replaced)
            c = 0xFFFD;

        if (c < 0x80 && direct.v[c]) {
            // Inside a run it closes the run first.
            size_t need = 1;
            // After U+00E9 with four bits pending, "a" needs three bytes, "k-a", while a space
            // needs two, "k" and the space.
            if (in_base64)
                need += (npending ? 1 : 0) + (direct.v[c] == 2 ? 1 : 0);
            if (ol < need) {
                err = E2BIG;
                break;
            }
            if (in_base64 && npending)
                *op++ = mb64[(pending << (6 - npending)) & 0x3F];
            if (in_base64 && direct.v[c] == 2)
                *op++ = '-';
            *op++ = static_cast<unsigned char>(c);
            ol -= need;
            in_base64 = 0;
            pending = 0;
            npending = 0;
        } else {
            // With 0, 4 or 2 bits pending, 16 more make 16, 20 or 18: two digits with 4 bits left,
            // three with 2 left, or three with none. A new run starts with nothing pending and
            // adds the "+".
            size_t need = !in_base64 ? 3 : npending == 0 ? 2 : 3;
            if (ol < need) {
                err = E2BIG;
                break;
            }
            if (!in_base64) {
                *op++ = '+';
                in_base64 = 1;
            }
            if (npending == 0) {
                *op++ = mb64[c >> 10];
                *op++ = mb64[(c >> 4) & 0x3F];
                pending = c & 0xF;
                npending = 4;
            } else if (npending == 4) {
                uint32_t bits = (pending << 16) | c;
                *op++ = mb64[(bits >> 14) & 0x3F];
                *op++ = mb64[(bits >> 8) & 0x3F];
                *op++ = mb64[(bits >> 2) & 0x3F];
                pending = c & 0x3;
                npending = 2;
            } else {
                uint32_t bits = (pending << 16) | c;
                *op++ = mb64[(bits >> 12) & 0x3F];
                *op++ = mb64[(bits >> 6) & 0x3F];
                *op++ = mb64[bits & 0x3F];
                pending = 0;
                npending = 0;
            }
            ol -= need;
        }
        // Counted only once the output is written, so a character stopped by E2BIG is not counted
        // again on the next call.
        if (replaced)
            substituted++;
        ip += len;
        il -= len;
    }

    // Saved on errors too, because the output already written stands and the next call must
    // continue the same run.
    st->in_base64 = in_base64;
    st->pending_bits = static_cast<int>(pending);
    st->pending_bit_count = static_cast<int8_t>(npending);
    return io.finish(inbuf, inbytesleft, outbuf, outbytesleft, err, substituted);
}
