// In-memory patch, package and zone tables, load report records and the
// run-mode flags. Entry numbers count from 0 in creation order; -1 is none.
#pragma once
#include <cstddef>

// A per-entry list: entry numbers (or texts for comments), count, capacity.
struct int_list {
    int *v;
    int num;
    int lim;
};
struct text_list {
    char **v;
    int num;
    int lim;
};

// Name index of one table: chained buckets, a power of two of them, grown
// to keep about one entry per bucket; the newest entry first in its bucket.
struct name_index {
    int *head;      // first entry of each bucket, -1 when empty
    unsigned mask;  // bucket count - 1
    int *next;      // per entry: next entry in its bucket
    int *lens;      // per entry: key length counted by hash_key
    unsigned *hash; // per entry: the key's spread hash
};

// Patch table
extern int patch_num, patch_realloc_limit;
extern char **patch_id_a;
extern char **patch_name_a;
extern char *patch_type_a;
extern char *patch_singleton_flag_a;
extern char *patch_zone_type_a;
extern char *patch_type_z;
extern int *prev_rev_a;
extern int *next_rev_a;
extern char **os_release_a;
extern char **arch_a;
extern text_list *patch_comments_a;
extern int_list *obsolete_a;
extern int_list *require_a;
extern int_list *actual_require_a;
extern int_list *incompatible_a;
extern int_list *obsolete_by_a;
extern int_list *require_by_a;
extern int_list *incompatible_by_a;
extern int_list *patch_package_a;
extern name_index patch_index;

// Per-run values of one analysis run (see analysis.h: new_run_values).
extern int *dep_a;
extern int *act_a;
extern const char **act_com_a;
extern int max_dep;

enum { ZONE_BUF_SIZE = 8196 };
extern char zone_buf[ZONE_BUF_SIZE];

// Package table
extern int package_num, package_realloc_limit;
extern char **package_name_a;
extern char **package_arch_a;
extern char **package_version_a;
extern char *package_type_a;
extern int_list *package_patch_a;
extern name_index package_index;

// Zone table
extern int zone_num, zone_realloc_limit;
extern char **zone_name_a;
extern char *zone_type_a;
extern int *zone_id_a;
extern int_list *zone_bad_patches_a;
extern int_list *zone_good_patches_a;
extern name_index zone_index;

// Load report records
extern int patch_report_num, patch_report_realloc_limit;
extern char **patch_report;
extern char *patch_report_type;

// Revision numbers above this are refused: the chain below them would be
// built entry by entry.
enum { MAX_REVISION = 9999 };

void Init();
int hash_key(const char *key, int *len);
int namecmp(const char *a, const char *b, int n);

int get_patch(const char *name);
// The name patch p was loaded under (its directory), or its id when it has none.
const char *patch_word(int p);
int get_package(const char *name);
int get_zone(const char *name);
int new_patch(const char *name);
int new_package(const char *name);
int new_zone(const char *name);
int get_or_create_patch(const char *name);
int get_or_create_package(const char *name);
int get_or_create_zone(const char *name);

void add_require(int p, int o);
void add_require_by(int p, int o);
void add_incompatible(int p, int o);
void add_incompatible_by(int p, int o);
void add_obsolete(int p, int o);
void add_obsolete_by(int p, int o);
void add_package_2_patch(int p, int pkg);
void add_patch_2_package(int pkg, int p);
int check_patch_in_package(int pkg, int p);
void add_zone_bad_patch(int z, int p);
void add_zone_good_patch(int z, int p);
void add_comment(int p, const char *text);

void link_package_and_patch(int p, const char *package, char letter);
void parse_require(int p, const char *text);
void parse_obsolete(int p, const char *text);
void parse_incompatible(int p, const char *text);

void new_patch_report(char letter, const char *text);
void print_patch_report(char letter);
int patch_report_exist(char letter);

int single_zone_mode();
void single_zone_mode_on();
void single_zone_mode_off();
int global_zone_only_option();
void global_zone_only_option_on();

// List helpers shared by the analysis: append unless present, membership.
bool list_add(int_list &l, int e);
bool list_has(const int_list &l, int e);
// Appends every entry of from that to lacks, in from's order, as list_add
// one by one would; true when to gained something.
bool list_merge(int_list &to, const int_list &from);

void print_patch(int p);
void print_real_patches();

// Set by the back-end argument vector owner (later front-ends) to be
// emptied by Init as well.
extern void (*init_hook)();
