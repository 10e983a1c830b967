// Line reading for the host's text files (configuration, mode files).
#pragma once

#include <istream>
#include <string>

// Reads one line of at most max characters. A longer line stops there with
// *tooLong set, so a file without line ends (or a device) cannot fill memory.
// Returns false at the end of input, as std::getline does.
inline bool readBoundedLine(std::istream &in, std::string &out, size_t max, bool *tooLong)
{
    out.clear();
    *tooLong = false;
    std::streambuf *sb = in.rdbuf();
    for (;;) {
        int c = sb ? sb->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !out.empty();
        }
        if (c == '\n')
            return true;
        if (out.size() == max) {
            *tooLong = true;
            return true;
        }
        out.push_back(char(c));
    }
}
