// Metadata line reader. Lines are read whole, whatever their length, so a
// long PATCHLIST is never cut and no tail is taken for a line of its own.
#pragma once
#include <cstdio>

struct line_reader {
    FILE *f = nullptr;
    char *buf = nullptr;
    size_t cap = 0;

    // Opens path for reading; nofollow refuses a symbolic link as the last
    // component (metadata unpacked from archives may hold links).
    bool open(const char *path, bool nofollow = false);
    // The next line without its line end, or nullptr at the end.
    char *next();
    ~line_reader();
};

// Case-sensitive prefix test; returns the text after the key or nullptr.
const char *key_value(const char *line, const char *key);
