/*
 * Drives a converter over input of any length with bounded buffers. Each round reads a chunk
 * behind the bytes left over from the last one, calls the converter until the chunk is used up,
 * and writes the output of every call before looking at its result. After the input ends, a reset
 * call writes what the converter still holds. The in-memory variant supplies a reader and a writer
 * over strings to the same loop.
 */
#include "icvhost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace
{

// Drains one call's output; false when the writer failed.
bool flush(const icv_writer &write, const std::vector<char> &out, size_t left)
{
    size_t produced = out.size() - left;
    return produced == 0 || write(out.data(), produced);
}

} // namespace

icv_stream_result icv_convert_stream(const icv_call &conv, const icv_reader &read,
                                     const icv_writer &write, size_t in_chunk, size_t out_room)
{
    icv_stream_result res;
    // The carried tail sits at the front, the fresh read after it. The buffer
    // only grows, so a short read costs no work in proportion to in_chunk.
    std::vector<char> pending;
    size_t tail = 0;
    std::vector<char> out(out_room > 0 ? out_room : 1);
    bool eof = false;

    while (!eof) {
        // in_chunk must be at least 1, since a read of zero bytes would look like the end of the
        // input.
        if (pending.size() < tail + in_chunk)
            pending.resize(tail + in_chunk);
        long got = read(pending.data() + tail, in_chunk);
        if (got < 0) {
            res.status = icv_stream_status::read_error;
            res.offset += tail;
            return res;
        }
        eof = got == 0;

        const char *ip = pending.data();
        size_t il = tail + size_t(got);
        const size_t len = il;
        while (il > 0) {
            const char *start = ip;
            char *op = out.data();
            size_t ol = out.size();
            size_t r = conv(&ip, &il, &op, &ol);
            // Saved before flush, because the writer may change errno.
            int e = errno;
            if (!flush(write, out, ol)) {
                res.status = icv_stream_status::write_error;
                return res;
            }
            if (r != static_cast<size_t>(-1)) {
                res.substitutions += r;
                continue;
            }
            res.failed_calls++;
            // A full output buffer is normal as long as the call consumed or produced something.
            // With no progress the next call would fail the same way, so the stream ends as
            // room_too_small.
            if (e == E2BIG && (ip != start || ol != out.size()))
                continue;
            if (e == EINVAL)
                break; // the rest of a character is still to be read
            res.offset += uint64_t(ip - pending.data());
            res.status = e == E2BIG    ? icv_stream_status::room_too_small
                         : e == EILSEQ ? icv_stream_status::illegal
                                       : icv_stream_status::other_error;
            res.err = e;
            return res;
        }
        // With in_chunk 4 and UTF-8 input "abc" plus a two-byte character, the first round uses 3
        // bytes and carries 1; the next read lands at index 1 and completes the character. At the
        // end of input nothing can complete it, so a tail left then is an error.
        size_t used = size_t(ip - pending.data());
        res.offset += used;
        tail = len - used;
        memmove(pending.data(), pending.data() + used, tail);
        if (eof && tail > 0) {
            res.status = icv_stream_status::incomplete;
            return res;
        }
    }

    // The end of the stream: a reset with room, so that shift state is written.
    for (;;) {
        char *op = out.data();
        size_t ol = out.size();
        size_t r = conv(nullptr, nullptr, &op, &ol);
        int e = errno;
        if (!flush(write, out, ol)) {
            res.status = icv_stream_status::write_error;
            return res;
        }
        if (r != static_cast<size_t>(-1))
            return res;
        res.failed_calls++;
        // There is no input here, so only output counts as progress.
        if (e == E2BIG && ol != out.size())
            continue;
        res.status =
            e == E2BIG ? icv_stream_status::room_too_small : icv_stream_status::other_error;
        res.err = e;
        return res;
    }
}

icv_stream_result icv_convert_string(const icv_call &conv, std::string_view in, std::string &out,
                                     size_t in_chunk, size_t out_room)
{
    size_t pos = 0;
    auto read = [&](char *p, size_t n) -> long {
        // Once pos reaches the size this gives 0, which the driver takes as the end.
        n = std::min(n, in.size() - pos);
        memcpy(p, in.data() + pos, n);
        pos += n;
        return long(n);
    };
    auto write = [&](const char *p, size_t n) {
        out.append(p, n);
        return true;
    };
    return icv_convert_stream(conv, read, write, in_chunk, out_room);
}
