// Zone check protocol: the checklist that asks an in-zone fixorder to
// repeat the analysis against the zone's own package database, the
// in-zone side that answers it with result lines, and the global side's
// reading of those lines.
#pragma once
#include <cstddef>

// In-zone side. out_file nullptr writes to standard output.
int local_zones_check(const char *root, char **args, int count, const char *out_file);
int patchargc_2_mem(char **args, int count);
int local_zones_check_to_remove(const char *root, char **args, int count, const char *out_file);

// Global side: the result file of zone entry z.
int parse_local_zone_results(int z, const char *file);
int parse_local_zone_results_to_remove(int z, const char *file);

// Appends the checklist arguments after the vector's third element (the
// zone root): a group per approved or package-less patch for an install,
// the approved ids (each after an optional "global") for a removal.
void build_install_checklist();
void build_removal_checklist();

// Writes text with every control byte but tab as \ooo: zone output is
// data, and must not move the terminal or fake lines of its own.
void append_escaped(char *dst, size_t size, const char *text);
