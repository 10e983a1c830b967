// Shared by the converter tests: the module list, a scripted call driver
// that runs the same steps on our modules and on glibc's iconv(3), and
// small byte helpers.
#pragma once

#include "icv_text.h"
#include "icvhost.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct icv_module_info {
    const char *key;  // conv_<key>.so
    const char *from; // names handed to our loader
    const char *to;
    const char *gfrom; // names handed to glibc
    const char *gto;
    size_t min_room; // output room that always takes one character
};

extern const icv_module_info icv_modules[6];
// Names the module in test output instead of dumping its bytes.
inline void PrintTo(const icv_module_info &m, std::ostream *os)
{
    *os << m.key;
}
const icv_module_info &icv_module(std::string_view key);
std::string icv_module_path(std::string_view key);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

// A conversion handle of either side, closed on destruction.
struct icv_side {
    icv_t ours = nullptr;
    void *glibc = nullptr; // iconv_t
    icv_side(const icv_module_info &m, bool use_glibc);
    // Our loader's handle on one module file, whatever its name.
    icv_side(const icv_module_info &m, bool use_glibc, const char *module_file);
    ~icv_side();
    icv_side(const icv_side &) = delete;
    icv_side &operator=(const icv_side &) = delete;
    size_t call(const char **in, size_t *il, char **out, size_t *ol) const;
    icv_call fn() const;
};

// Runs a script of steps and returns one transcript entry per call, joined
// by " | ". Steps: hex bytes (or "" for none) = one conversion call; @N sets
// the output room (256 at the start); R = reset with an output buffer;
// RN = reset with every pointer null; RC = reset with a buffer but a null
// count. Entries read "r=<result|ERRNO> in=<consumed> out=<hex>".
std::string icv_run_script(const icv_side &side, std::string_view steps);

// Whole-stream conversion through icv_convert_stream.
struct icv_stream_out {
    std::string out;
    icv_stream_result res;
};
icv_stream_out icv_stream(const icv_call &conv, std::string_view input, size_t in_chunk,
                          size_t out_room);

// Random input for a module. With `for_glibc` set, also returns in *glibc
// the same text rewritten so that glibc must give our output: characters
// that we substitute are replaced by what we substitute them with, and
// characters where glibc is known to differ are left out.
struct icv_sample {
    std::string ours;
    std::string glibc;
};
icv_sample icv_random_sample(std::string_view key, uint32_t seed, size_t nchars);
// Code points of Windows-1254's upper half, by glibc's decoder.
const std::vector<uint32_t> &glibc_cp1254_upper();
