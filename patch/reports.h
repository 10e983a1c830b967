// The analysis reports of the "check", "report" and "all_zones_report"
// sub-commands.
#pragma once

int check_patches(const char *root, const char *dir);
int report_patches(const char *root, const char *dir);
void all_zones_report(const char *root, const char *dir);

// Prints "%s " for each id with "\n" after every eighth, then closes the
// list the way every id list of the reports is closed. Returns the count.
long print_id_list(const int *ids, long n);
