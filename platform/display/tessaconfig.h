// The display configuration reader: "[CLASS instance]" sections of
// "attribute = value" lines.
#pragma once

// Loads a configuration file, replacing the one loaded before; -1 (with
// ErrorF naming the line) when the file is missing or malformed.
int TessaconfigLoad(const char *path);
void TessaconfigClear();

// The value, or null. Strings live until the next load.
const char *TessaconfigGetAttribute(const char *class_, const char *instance,
                                    const char *attribute);
// Instance names of a class, in file order; null past the end.
const char *TessaconfigInstance(const char *class_, int n);
