// Our stand-in for the system library's converter loader: it finds the
// module for a pair of code sets in one module directory, opens it and
// forwards calls; and a stream driver that runs a whole input through a
// converter in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

using icv_open_fn = void *(*)();
using icv_iconv_fn = size_t (*)(void *, const char **, size_t *, char **, size_t *);
using icv_close_fn = void (*)(void *);

struct icv_handle;
using icv_t = icv_handle *;

// Canonical token of a code-set name ("utf8", "cp1254", ...): lower case,
// "-" and "_" dropped, aliases folded. Empty when the result is not 1-32
// letters and digits, so that no name can become a path part.
std::string icv_canonical(std::string_view name);

// The module directory: ICV_MODULE_DIR (ignored in privileged processes),
// else lib/iconv beside the executable's bin/ directory. Empty if neither
// can be found.
std::string icv_module_dir();

// Opens the converter from `from` to `to` in `moduledir` (icv_module_dir()
// when null). On failure returns nullptr with errno: EINVAL for a bad name,
// ENOENT when there is no such module, ENOEXEC for a file that is not a
// module, or the module's own errno (ENOMEM).
icv_t icv_open(const char *to, const char *from, const char *moduledir = nullptr);
// Opens one module file directly (tests use it for the raw exports).
icv_t icv_open_file(const char *path);
size_t icv_iconv(icv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                 size_t *outbytesleft);
int icv_close(icv_t cd);
// The raw exports of an open handle's module and its state.
icv_open_fn icv_raw_open(icv_t cd);
icv_iconv_fn icv_raw_iconv(icv_t cd);
icv_close_fn icv_raw_close(icv_t cd);
// Text of the last dlopen/dlsym failure of icv_open in this thread.
const std::string &icv_load_error();

// One conversion call in the iconv shape; the reset call passes null input.
using icv_call = std::function<size_t(const char **, size_t *, char **, size_t *)>;
// Reads up to n bytes: the count, 0 at the end, -1 on error.
using icv_reader = std::function<long(char *, size_t)>;
// Takes converted bytes; false on error.
using icv_writer = std::function<bool(const char *, size_t)>;

enum class icv_stream_status {
    ok,
    illegal,        // an invalid character at `offset`
    incomplete,     // the input ends inside a character at `offset`
    room_too_small, // the output room cannot take even one character
    read_error,
    write_error,
    other_error, // the converter failed in a way the contract does not name
};

struct icv_stream_result {
    icv_stream_status status = icv_stream_status::ok;
    uint64_t offset = 0;        // input bytes consumed before the failure
    uint64_t substitutions = 0; // a lower bound: a failing call cannot report its count
    int failed_calls = 0;       // calls that returned -1 (E2BIG, EINVAL carry-over)
    int err = 0;                // errno of other_error
};

// Runs one stream: reads in_chunk bytes at a time, carries an incomplete tail
// over to the next read, drains the output in out_room pieces, and ends with
// a reset call that has an output buffer, so pending shift state is written.
icv_stream_result icv_convert_stream(const icv_call &conv, const icv_reader &read,
                                     const icv_writer &write, size_t in_chunk, size_t out_room);
// The same over a buffer in memory; the output is appended to `out`.
icv_stream_result icv_convert_string(const icv_call &conv, std::string_view in, std::string &out,
                                     size_t in_chunk, size_t out_room);
