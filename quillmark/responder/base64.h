#pragma once
#include <cstddef>

// Standard base64 with '=' padding and no line breaks. Returns the text
// length (NUL-terminated in `out`), or -1 when the text and its NUL do not fit.
int b64_ntop(const unsigned char *src, size_t srclength, char *target, size_t targsize);
