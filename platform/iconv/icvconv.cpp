// icvconv -f FROM -t TO [-M DIR] [-v] [--in-chunk N] [--out-chunk N] [FILE|-]...
// Converts each file (standard input when none) as its own stream.
#include "icvhost.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// 16 MiB (16777216 bytes), the largest value chunk_arg lets through. Both chunk sizes become
// buffer sizes in icv_convert_stream, so this bounds what an option can make it allocate.
constexpr size_t max_chunk = size_t(1) << 24;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: icvconv -f FROM -t TO [-M DIR] [-v] [--in-chunk N] [--out-chunk N] "
                    "[FILE...]\n");
    exit(2);
}

// 1 to max_chunk, or a usage error.
size_t chunk_arg(const char *s)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // On overflow strtoull sets ERANGE, without digits it leaves end at s, and a minus sign it
    // accepts and negates in unsigned arithmetic, hence the separate test for '-'. A suffix as in
    // "64k" leaves *end at 'k' and is refused.
    if (errno != 0 || end == s || *end != '\0' || *s == '-' || v == 0 || v > max_chunk)
        usage();
    return size_t(v);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
// interrupted by a signal is repeated; a return of 0 counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *from = nullptr, *to = nullptr, *dir = nullptr;
    bool verbose = false;
    size_t in_chunk = 65536, out_chunk = 65536;
    std::vector<const char *> files;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option or a file.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "-f")
            from = value();
        else if (a == "-t")
            to = value();
        else if (a == "-M")
            dir = value();
        else if (a == "-v")
            verbose = true;
        else if (a == "--in-chunk")
            in_chunk = chunk_arg(value());
        else if (a == "--out-chunk")
            out_chunk = chunk_arg(value());
        else if (a == "--") {
            // Everything after "--" is a file name, even with a leading dash. This uses up i, so
            // the outer loop ends as well.
            while (++i < argc)
                files.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-')
            usage();
        else
            files.push_back(argv[i]);
    }
    if (from == nullptr || to == nullptr)
        usage();
    if (files.empty())
        files.push_back("-");

    for (const char *name : {from, to})
        if (icv_canonical(name).empty()) {
            fprintf(stderr, "icvconv: invalid code-set name \"%s\"\n", name);
            return 2;
        }
    // The target code set is the first argument, the source the second, as in iconv_open.
    icv_t cd = icv_open(to, from, dir);
    if (cd == nullptr) {
        if (errno == ENOENT)
            fprintf(stderr, "icvconv: conversion from %s to %s is not supported (%s)\n", from, to,
                    icv_load_error().c_str());
        else
            fprintf(stderr, "icvconv: cannot load the converter from %s to %s: %s\n", from, to,
                    icv_load_error().c_str());
        return 2;
    }

    // One handle serves all the files. A stream that succeeds ends with a reset call, and the
    // first failure leaves the file loop, so no file starts with shift state left by the one
    // before.
    auto conv = [cd](const char **in, size_t *il, char **out, size_t *ol) {
        return icv_iconv(cd, in, il, out, ol);
    };
    auto emit = [](const char *p, size_t n) { return write_all(1, p, n); };
    int status = 0;
    uint64_t substitutions = 0;
    for (const char *file : files) {
        bool is_stdin = strcmp(file, "-") == 0;
        int fd = is_stdin ? 0 : open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "icvconv: %s: %s\n", file, strerror(errno));
            status = 1;
            break;
        }
        auto input = [fd](char *p, size_t n) -> long {
            for (;;) {
                ssize_t r = read(fd, p, n);
                if (r >= 0 || errno != EINTR)
                    return long(r);
            }
        };
        icv_stream_result res = icv_convert_stream(conv, input, emit, in_chunk, out_chunk);
        // close may overwrite errno, so the reader's value is kept for the read_error message.
        int read_errno = errno;
        if (!is_stdin)
            close(fd);
        substitutions += res.substitutions;
        std::string where = is_stdin ? "" : std::string(file) + ": ";
        switch (res.status) {
        case icv_stream_status::ok:
            // Goes on to the next file. The other cases only leave the switch and reach the break
            // after it, which drops the remaining files but still prints the count and closes the
            // converter.
            continue;
        case icv_stream_status::illegal:
            fprintf(stderr, "icvconv: %sillegal input sequence at byte offset %llu\n",
                    where.c_str(), (unsigned long long)res.offset);
            status = 1;
            break;
        case icv_stream_status::incomplete:
            fprintf(stderr, "icvconv: %sincomplete character at end of input (byte offset %llu)\n",
                    where.c_str(), (unsigned long long)res.offset);
            status = 1;
            break;
        case icv_stream_status::room_too_small:
            fprintf(stderr, "icvconv: output buffer too small (--out-chunk %zu)\n", out_chunk);
            // Status 2, as for usage errors: the option value is at fault, not the input.
            status = 2;
            break;
        case icv_stream_status::read_error:
            fprintf(stderr, "icvconv: %sread error: %s\n", where.c_str(), strerror(read_errno));
            status = 1;
            break;
        case icv_stream_status::write_error:
            fprintf(stderr, "icvconv: write error: %s\n", strerror(errno));
            status = 1;
            break;
        case icv_stream_status::other_error:
            fprintf(stderr, "icvconv: %sconversion failed: %s\n", where.c_str(), strerror(res.err));
            status = 1;
            break;
        }
        break;
    }
    if (verbose)
        fprintf(stderr, "icvconv: %llu substitutions\n", (unsigned long long)substitutions);
    icv_close(cd);
    return status;
}
