/*
 * Loads the installed patches and then the requested ones into the shared patch tables, runs the
 * analysis over them and prints the outcome. The tables carry all state between the steps: loading
 * and checking come first, and the lists are then picked out by the letter each patch holds in
 * patch_type_a. One path prints only the approved ids, one per line; the other prints headings,
 * timings, refusals with their reasons and a summary, in two variants chosen by a flag. A patch
 * that fails to load does not stop either path, but changes the final status.
 */
#include "reports.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "analysis.h"
#include "loaders.h"
#include "msg.h"
#include "sources.h"
#include "tables.h"

namespace
{

// Returns nanoseconds, so callers divide a difference by 1e9 to get seconds: 2 s and 500000000 ns
// give 2.5e9. The monotonic clock keeps a change of the system time out of the intervals.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void done_in(double start)
{
    printf(_("Done in %10.8f seconds.\n"), (now() - start) / 1e9);
}

// Returns table indices in table order, not ids; the result reflects the letters at the moment of
// the call.
std::vector<int> with_letter(char letter)
{
    std::vector<int> r;
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == letter)
            r.push_back(p);
    return r;
}

std::vector<int> approved_in_order()
{
    std::vector<int> r;
    // The order is the one in which for_each_by_level visits the patches, which can differ from
    // table order.
    for_each_by_level('Y', [&r](int p) { r.push_back(p); });
    return r;
}

// Closing rule of the id lists: no "\n" when the count leaves remainder 7.
void close_list(long n)
{
    // After eight ids the row has already been ended, so this adds a blank line; after seven the
    // row stays open and the next text has to begin with "\n".
    if (n % 8 != 7)
        fputs("\n", stdout);
    if (n == 0)
        fputs(_("None.\n"), stdout);
}

// Prints the comments stored for each patch with this letter, and returns the number of patches,
// not of lines. A patch with two comments shows the same number twice; one without comments prints
// nothing but is still counted.
long refusal_list(char letter, const char *header)
{
    fputs(header, stdout);
    long n = 0;
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != letter)
            continue;
        n++;
        for (int c = 0; c < patch_comments_a[p].num; c++)
            printf("\t%4ld %s\n", n, patch_comments_a[p].v[c]);
    }
    if (n == 0)
        fputs(_("None.\n"), stdout);
    return n;
}

int report(const char *root, const char *dir, bool all_zones)
{
    // Has to come before the package database is loaded, so that loading already runs with the
    // mode switched off.
    if (all_zones)
        single_zone_mode_off();
    double start = now();
    fputs(_("Loading patches installed on the system...\n\n"), stdout);
    if (pkgdir_2_mem((std::string(root) + "/var/sadm/pkg").c_str(), "???")) {
        // The all-zones variant ends the whole process here, while the other hands the status back
        // to its caller.
        if (all_zones)
            exit(1);
        return 1;
    }
    // The start time is taken in both variants, because the summary needs it even when this line
    // is not printed.
    if (!all_zones)
        done_in(start);
    fputs(_("\nLoading patches requested to install.\n\n"), stdout);
    double t = now();
    // The result is kept rather than acted on at once: the patches that did load are still
    // analysed and reported.
    int loaded = patchdir_2_mem(dir, 'I');
    done_in(t);
    fputs(_("\nDependency tree optimization...\n\n"), stdout);
    t = now();
    remove_virtuals();
    done_in(t);
    fputs(_("\nExpanding incompatibility relations...\n\n"), stdout);
    t = now();
    raise_incompatible_by();
    done_in(t);
    // The two package passes have no heading of their own, so three timing lines follow the one
    // above.
    t = now();
    raise_incomplete_packages();
    done_in(t);
    t = now();
    lower_complete_packages();
    done_in(t);
    new_run_values();
    fputs(_("\nChecking requested patches...\n\n"), stdout);
    t = now();
    long checked = 0;
    for (int p = 0; p < patch_num; p++) {
        // The letter is tested before check_patch runs on the same patch, so each patch is judged
        // by the state that earlier checks left.
        if (patch_type_a[p] != 'I' && patch_type_a[p] != 'Q')
            continue;
        checked++;
        if (all_zones) {
            // Here each id has its own line and every eighth is followed by a blank one; the other
            // variant puts eight ids on a row.
            printf("%s \n", patch_id_a[p]);
            if (checked % 8 == 0)
                fputs("\n", stdout);
        } else {
            printf("%s ", patch_id_a[p]);
            if (checked % 8 == 0)
                fputs("\n", stdout);
        }
        check_patch(p);
    }
    close_list(checked);
    // Taken once, before the lists are printed: the summary's scanning time runs from the first
    // load to this point and leaves out the printing below.
    double end = now();
    printf(_("\n%ld patches checked in %10.8f seconds\n"), checked, (end - t) / 1e9);

    fputs(_("\nThe following patches are already installed on the system:\n\n"), stdout);
    std::vector<int> installed = with_letter('S');
    print_id_list(installed.data(), static_cast<long>(installed.size()));
    fputs(_("\nThe following top level virtual patches are left\nin the dependency tree for "
            "processing:\n\n"),
          stdout);
    std::vector<int> virt = with_letter('V');
    print_id_list(virt.data(), static_cast<long>(virt.size()));

    // The four refusal lists read the letters as they stand after the check loop, so they cannot
    // move above it. Their counts are kept for the summary.
    long nx =
        refusal_list('X', _("\nThe following requested patches will not be installed because\nthey "
                            "are incompatible with patches "
                            "already installed or with\nother patches that you have specified for "
                            "installation. In order to "
                            "install these\nrequested patches you should resolve this "
                            "incompatibility \nby removing incompatible "
                            "patches from requested-to-install set \nor from the system.\n\n"));
    long no = refusal_list(
        'O', _("\nThe following requested patches will not be installed because\nthey have been "
               "made obsolete by other patches already\ninstalled on the system or by patches you "
               "have specified for installation.\n\n"));
    long np = refusal_list(
        'P', _("\nThe following requested patches will not be installed because\nthe packages they "
               "patch are not installed on this system.\n\n"));
    long nr = refusal_list(
        'R', all_zones
                 ? _("\nThe following requested patches will not be installed because one or\nmore "
                     "patches "
                     "required by the patch are not installed on this system.\n\n")
                 : _("\nRequired patch check failed.\nThe following requested patches will not be "
                     "installed "
                     "because one or\nmore patches required by the patch are not installed on this "
                     "system.\n\n"));
    fputs(_("\nThe following patches will be installed, in this order:\n\n"), stdout);
    std::vector<int> order = approved_in_order();
    print_id_list(order.data(), static_cast<long>(order.size()));
    printf(_("\nSummary:\n\n%4ld installed patches on system at start\n%4ld checked requested "
             "patches\n%4ld requested "
             "patches incompatible\n%4ld requested patches obsoleted\n%4ld requested patches do "
             "not apply to any "
             "installed package\n%4ld requested patches require patches that are not on the "
             "system\n%4ld requested "
             "patches will be installed\n%10.8f seconds required for scanning\n\n"),
           static_cast<long>(installed.size()), checked, nx, no, np, nr,
           static_cast<long>(order.size()), (end - start) / 1e9);
    // Tested last, so the full report is already printed when the note goes to stderr and the
    // status becomes REPORT_INCOMPLETE.
    if (loaded != 0) {
        not_all_loaded(dir);
        return REPORT_INCOMPLETE;
    }
    return 0;
}

} // namespace

// The ids are indices into patch_id_a. Ten of them give a row of eight and a row of two, which
// close_list ends; with n of 0 the array is not read.
long print_id_list(const int *ids, long n)
{
    for (long i = 0; i < n; i++) {
        printf("%s ", patch_id_a[ids[i]]);
        if ((i + 1) % 8 == 0)
            fputs("\n", stdout);
    }
    close_list(n);
    return n;
}

int check_patches(const char *root, const char *dir)
{
    if (pkgdir_2_mem((std::string(root) + "/var/sadm/pkg").c_str(), "???"))
        return 1;
    int loaded = patchdir_2_mem(dir, 'I');
    // Takes the place of the separately timed passes of report, and must follow both loads and
    // precede the listing.
    install_analysis();
    for (int p : approved_in_order())
        printf("%s\n", patch_id_a[p]);
    if (loaded != 0) {
        not_all_loaded(dir);
        return REPORT_INCOMPLETE;
    }
    return 0;
}

void not_all_loaded(const char *dir)
{
    fprintf(stderr, _("Not all patches in %s could be loaded.\n"), dir);
}

int report_patches(const char *root, const char *dir)
{
    return report(root, dir, false);
}

int all_zones_report(const char *root, const char *dir)
{
    return report(root, dir, true);
}
