/*
 * Reads a configuration of "[class instance]" sections with "attribute = value" lines and answers
 * lookups from it. TessaconfigLoad has parse fill a separate list and swaps it into the global
 * sections only on success, so a failed load keeps the previous configuration. The lookup
 * functions search that list in file order and return pointers into it, which are valid until the
 * next successful load or TessaconfigClear.
 */
#include "platform/display/tessaconfig.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/display/dix.h"
#include "platform/display/textline.h"

namespace
{

struct Attr {
    std::string name, value;
};
struct Section {
    std::string class_, instance;
    std::deque<Attr> attrs;
};
std::deque<Section> sections; // deque: strings handed out stay put

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxFile = 1 << 20;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Returns false so that parse can report and leave in one statement.
bool fail(const char *path, int line, const char *what)
{
    ErrorF("%s:%d: %s\n", path, line, what);
    return false;
}

// Stops at the first error; out may then hold part of the file, and the caller must discard it.
bool parse(const char *path, std::istream &in, std::deque<Section> &out)
{
    std::string raw;
    int lineno = 0;
    size_t total = 0;
    bool tooLong = false;
    while (readBoundedLine(in, raw, kMaxLine, &tooLong)) {
        lineno++;
        total += raw.size() + 1;
        if (tooLong || total > kMaxFile)
            return fail(path, lineno, "line or file too long");
        std::string_view s = trim(raw);
        if (s.empty() || s[0] == '#' || s[0] == ';')
            continue;
        if (s[0] == '[') {
            // Only blanks may follow the bracket, so a comment after a section header is an error.
            size_t close = s.find(']');
            if (close == std::string_view::npos || !trim(s.substr(close + 1)).empty())
                return fail(path, lineno, "malformed section header");
            std::string_view body = trim(s.substr(1, close - 1));
            size_t sp = body.find_first_of(" \t");
            if (sp == std::string_view::npos)
                return fail(path, lineno, "section needs a class and an instance");
            // The class is the first word and the instance is the rest, so "[Screen left side]"
            // gives "Screen" and "left side". A repeated header starts a new section and is not
            // merged.
            out.push_back(
                {std::string(body.substr(0, sp)), std::string(trim(body.substr(sp))), {}});
            continue;
        }
        size_t eq = s.find('=');
        if (eq == std::string_view::npos)
            return fail(path, lineno, "expected attribute = value");
        if (out.empty())
            return fail(path, lineno, "attribute outside a section");
        std::string_view name = trim(s.substr(0, eq)), value = trim(s.substr(eq + 1));
        if (name.empty())
            return fail(path, lineno, "empty attribute name");
        // Strips one pair of quotes, which preserves blanks inside them; the size test leaves a
        // lone quote character as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A repeated attribute keeps the last value.
        Section &sec = out.back();
        bool replaced = false;
        for (Attr &a : sec.attrs)
            if (a.name == name) {
                a.value = std::string(value);
                replaced = true;
            }
        if (!replaced)
            sec.attrs.push_back({std::string(name), std::string(value)});
    }
    return true;
}

} // namespace

int TessaconfigLoad(const char *path)
{
    std::ifstream in(path);
    if (!in) {
        ErrorF("Can't open configuration %s\n", path);
        return -1;
    }
    std::deque<Section> parsed;
    if (!parse(path, in, parsed))
        return -1;
    // The old sections move into parsed and are destroyed on return, which ends the life of
    // strings handed out earlier.
    sections.swap(parsed);
    return 0;
}

void TessaconfigClear()
{
    sections.clear();
}

const char *TessaconfigGetAttribute(const char *class_, const char *instance, const char *attribute)
{
    if (!class_ || !instance || !attribute)
        return nullptr;
    // With several sections of the same class and instance, the first one that has the attribute
    // supplies the value, so a later section can add attributes but not override them.
    for (const Section &s : sections)
        if (s.class_ == class_ && s.instance == instance)
            for (const Attr &a : s.attrs)
                if (a.name == attribute)
                    return a.value.c_str();
    return nullptr;
}

const char *TessaconfigInstance(const char *class_, int n)
{
    // n counts down only on sections of the wanted class, so 0 selects the first. Null after the
    // last one lets a caller enumerate by raising n.
    for (const Section &s : sections)
        if (s.class_ == class_ && n-- == 0)
            return s.instance.c_str();
    return nullptr;
}
