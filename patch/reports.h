// The analysis reports of the "check", "report" and "all_zones_report"
// sub-commands.
#pragma once

// 0; 1 when the package database cannot be used; REPORT_INCOMPLETE when a
// patch of dir could not be loaded (the report covers the others).
enum { REPORT_INCOMPLETE = 2 };
int check_patches(const char *root, const char *dir);
int report_patches(const char *root, const char *dir);
int all_zones_report(const char *root, const char *dir);
// Names the directory whose patches were not all loaded.
void not_all_loaded(const char *dir);

// Prints "%s " for each id with "\n" after every eighth, then closes the
// list the way every id list of the reports is closed. Returns the count.
long print_id_list(const int *ids, long n);
