// The back-end argument vector, the one-zone and all-zones back-end runs,
// and the exit processing that releases zone locks however the process
// ends. Also the run state both front-ends share.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct zone_list;

// Back-end argument vector: owned copies; an entry may be NULL.
extern char **patch_arg;
extern int patch_argv, patch_arg_realloc_limit;
int new_patch_arg(const char *text);
int set_patch_arg(int index, const char *text);
void clear_patch_arg();
// Drops every entry from index count on.
void trim_patch_arg(int count);
// A NULL-ended copy of the entries after the first, up to the first NULL.
char **save_arguments();

// Run state set by the front-ends' options.
extern int dry_run;
extern int script_dependency_check;
extern int usedZoneList;

// Exit processing state.
extern zone_list *exit_zlst;
extern char *exit_root;
extern int check_on_lock;

// The skipped-patches file: created once from its template; "" until then.
extern char skipped_patches[];
extern const char skipped_patches_template[];
// 0 once the file exists (made now or before), else 1 after the message.
int create_skipped_patches();
// True when the file exists and is not empty.
int skipped_patches_nonempty();
void remove_skipped_patches();

int valid_zonelist();
// True when the zone list was given and leaves the global zone out.
int zonelist_skips_global();

int all_zones_patching(const char *root, const char *patch_dir);
int one_zone_patching(const char *root, const char *patch_dir);
int all_zones_patch_removing(const char *root);
int one_zone_patch_removing(const char *root);
void do_exit_processing();

// The removal front-end the install hands over to after a zone answered
// 16; a test may put its own here.
extern int (*fixremove_entry)(int argc, char **argv);
// Runs that front-end afresh for the one argument (with -R root unless
// root is ""), in this process: new tables, a new option scan; the zone
// locks and the exit state are kept.
void hand_over_removal(const char *root, const char *last);

// Shared by both front-ends: the -O argument (exits 1 on a bad word or
// zone), -t (exits 1 in the global zone with zones), the diskless-client test that sets
// script_dependency_check, and the singleton test on the approved patches (true after its message).
void parse_zonelist_option(const char *arg);
// What both front-ends take from their arguments.
struct frontend_options {
    const char *root = nullptr; // -R
    bool old_style = false;     // -t, and the options that pass a run straight on
    std::vector<char *> operands;
};
// Reads the options of optstring (no getopt message): -a, -e, -G, -O ARG,
// -R ARG and -t alike for both front-ends; the letters of passed go on to
// the back-end vector as they are (with their argument), and those of
// straight also make the run an old-style one; every other option goes to
// own (which may be empty), and one it does not take calls usage(). The
// operands follow; a patch name never begins with "-", so an operand that
// does (it would reach a back-end as an option) ends the run with status 1
// before any program runs.
// The back-end vector starts with program; after the options the
// diskless-client test runs.
void scan_options(int argc, char **argv, const char *program, const char *optstring,
                  const char *passed, const char *straight, frontend_options &o,
                  const std::function<bool(int, const char *)> &own, void (*usage)());
// The start both checked runs share: the root ("" for "/" or none) made
// the zone layer's, the zone list checked (exit 1 when it is refused),
// and the single-zone mode set; returns the root.
std::string start_checked_run(const frontend_options &o);
// With a zone list, lists the global-zone-only patches (only those asked
// for when requested_only) under their heading; true when there was one.
bool zonelist_refuses_global(bool requested_only);
// Puts "-c" (and value, unless NULL) on the back-end vector.
void pass_option(int c, const char *value);
void transition_option();
void diskless_client_test(const char *root);
bool singleton_conflict();
