/*
 * Encodes bytes as base64 text, turning each group of up to three into four characters.
 */
#include "base64.h"

static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_ntop(const unsigned char *src, size_t srclength, char *target, size_t targsize)
{
    size_t out = 0;
    while (srclength > 0) {
        unsigned char in[3] = {0, 0, 0};
        size_t take = srclength < 3 ? srclength : 3;
        for (size_t i = 0; i < take; i++)
            in[i] = src[i];
        src += take;
        srclength -= take;
        // out never exceeds targsize, so this subtraction cannot wrap.
        if (targsize - out < 4)
            return -1;
        target[out++] = b64_alphabet[in[0] >> 2];
        target[out++] = b64_alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        // The single byte "M" (0x4d) gives indexes 19 and 16, hence "TQ==".
        target[out++] = take > 1 ? b64_alphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)] : '=';
        target[out++] = take > 2 ? b64_alphabet[in[2] & 0x3f] : '=';
    }
    if (out >= targsize)
        return -1;
    target[out] = '\0';
    return static_cast<int>(out);
}
