// One converter module, linked in: random input converted in one piece and
// again cut into random input chunks and output rooms must give the same
// bytes, the same verdict and the same failure offset; exact-size buffers let
// the sanitizer catch any write past the room, and a filled room any write
// past the reported output position.
#include "icvhost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" void *_icv_open(void);
extern "C" void _icv_close(void *);
extern "C" size_t _icv_iconv(void *, const char **, size_t *, char **, size_t *);

#ifndef ICV_FUZZ_MIN_ROOM
#error "ICV_FUZZ_MIN_ROOM must give the room that always takes one character"
#endif

namespace
{

struct run {
    std::string out;
    icv_stream_result res;
};

run convert(const uint8_t *data, size_t size, size_t in_chunk, size_t room)
{
    void *st = _icv_open();
    if (st == reinterpret_cast<void *>(-1))
        abort();
    auto conv = [st](const char **in, size_t *il, char **out, size_t *ol) {
        const char *before_in = in ? *in : nullptr;
        size_t before_il = il ? *il : 0, before_ol = ol ? *ol : 0;
        char *before_out = out ? *out : nullptr;
        // The room past the reported output position must keep its bytes.
        if (before_out != nullptr && ol != nullptr)
            memset(before_out, 0xA5, before_ol);
        size_t r = _icv_iconv(st, in, il, out, ol);
        int e = errno;
        if (out && *out && ol)
            for (size_t i = 0; i < *ol; i++)
                if (static_cast<unsigned char>((*out)[i]) != 0xA5)
                    abort();
        // The pointers and counts move together, never backwards.
        if (in && *in && (*in < before_in || size_t(*in - before_in) != before_il - *il))
            abort();
        if (out && *out && (*out < before_out || size_t(*out - before_out) != before_ol - *ol))
            abort();
        if (r == size_t(-1) && e != EILSEQ && e != EINVAL && e != E2BIG)
            abort();
        errno = e;
        return r;
    };
    run r;
    r.res = icv_convert_string(conv, std::string_view(reinterpret_cast<const char *>(data), size),
                               r.out, in_chunk, room);
    _icv_close(st);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Mostly tiny pieces; sometimes pieces big enough for the block paths.
    size_t in_chunk = data[0] < 200 ? 1 + data[0] % 9 : size_t(data[0]);
    size_t room = data[1] < 200 ? ICV_FUZZ_MIN_ROOM + data[1] % 7 : size_t(data[1]) - 160;
    data += 2;
    size -= 2;
    run whole = convert(data, size, size + 1, 4 * size + 64);
    run cut = convert(data, size, in_chunk, room);
    if (whole.res.status == icv_stream_status::room_too_small ||
        whole.res.status == icv_stream_status::other_error)
        abort();
    if (cut.out != whole.out || cut.res.status != whole.res.status ||
        cut.res.offset != whole.res.offset)
        abort();
    if (whole.res.status == icv_stream_status::ok && cut.res.failed_calls == 0 &&
        cut.res.substitutions != whole.res.substitutions)
        abort();
    return 0;
}
