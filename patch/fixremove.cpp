// The fixremove front-end: options, the old-style pass-through and the
// checked removal (operands, removal analysis, refusal lists, backout data,
// removal order, one-zone or all-zones removal).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "analysis.h"
#include "backend.h"
#include "frontends.h"
#include "loaders.h"
#include "msg.h"
#include "sources.h"
#include "sys_paths.h"
#include "tables.h"
#include "zones.h"

namespace
{

const char usage_text[] =
    "Usage:\n\tfixremove [-f] [-t] [-G] [-B backout_dir]\n\t\t[-R <client_root_path> | -S "
    "<service>]\n\t\t[-C <net_install_image>] <patch_id>\n\n";

[[noreturn]] void usage()
{
    fputs(_(usage_text), stderr);
    exit(1);
}

using options = frontend_options;

void parse_options(int argc, char **argv, options &o)
{
    // "+": operands end the options, whatever the environment asks of getopt.
    scan_options(argc, argv, sys_path(SP_FIXREMOVE), "+?aB:C:efgGrR:S:O:tV", "BCSVfgr", "CS", o,
                 nullptr, usage);
}

// The back-end alone: its status ends the process when it failed.
int old_style(const options &o)
{
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    if (o.root) {
        new_patch_arg("-R");
        new_patch_arg(o.root);
    }
    for (char *op : o.operands)
        new_patch_arg(op);
    new_patch_arg(nullptr);
    signal(SIGINT, SIG_IGN);
    int r = execCmdArray(patch_arg);
    if (r != 0)
        exit(r);
    return 0;
}

// "%s " for each, "\n" after every eighth.
void print_eight(const std::vector<int> &ids)
{
    for (size_t i = 0; i < ids.size(); i++) {
        printf("%s ", patch_id_a[ids[i]]);
        if ((i + 1) % 8 == 0)
            fputs("\n", stdout);
    }
}

// Step 9: the operands become D (installed), or Y at level 0 when the
// zone list leaves the global zone out.
void take_operands(const options &o, bool skips_global)
{
    for (char *id : o.operands) {
        int p = get_patch(id);
        if (p >= 0 && patch_type_a[p] != 'V') {
            patch_type_a[p] = 'D';
        } else if (skips_global) {
            if (p < 0)
                p = new_patch(id);
            patch_type_a[p] = 'Y';
        } else {
            fprintf(stderr, _("Patch %s does not exist.\n"), id);
        }
    }
}

void print_checking()
{
    fputs(_("\nChecking patches that you specified for removal.\n\n"), stdout);
}

void refusal_lists()
{
    static const struct {
        char letter;
        const char *header;
    } lists[] = {
        {'R', N_("\nThe following requested patches will not be removed because\nsome installed "
                 "patches require "
                 "them.\n\n")},
        {'G', N_("\nGlobal patches.\n\n")},
    };
    for (const auto &l : lists) {
        long n = 0;
        for (int p = 0; p < patch_num; p++) {
            if (patch_type_a[p] != l.letter)
                continue;
            if (n == 0)
                fputs(_(l.header), stdout);
            for (int c = 0; c < patch_comments_a[p].num; c++)
                printf("\t%4ld %s\n", n, patch_comments_a[p].v[c]);
            n++;
        }
    }
}

// A package's saved area holds its backout data as one of these regular
// files. An id or package name that could leave the area is refused.
bool has_backout_data(const std::string &root, int pkg, int p)
{
    const char *name = package_name_a[pkg], *id = patch_id_a[p];
    if (!safe_component(name) || !safe_component(id))
        return false;
    std::string area = root + "/var/sadm/pkg/" + name + "/save/" + id + "/";
    for (const char *file : {"undo", "undo.Z", "obsolete.Z", "obsolete"}) {
        struct stat st;
        if (stat((area + file).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}

void backout_data_test(const std::string &root)
{
    bool first = true;
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != 'Y')
            continue;
        const int_list &pkgs = patch_package_a[p];
        for (int i = 0; i < pkgs.num; i++) {
            if (has_backout_data(root, pkgs.v[i], p))
                continue;
            if (first)
                fputs(_("\nThe following patches cannot be removed since they were installed "
                        "without creating "
                        "their backout data.\n\n"),
                      stdout);
            first = false;
            patch_type_a[p] = 'R';
            printf("%s\n", patch_id_a[p]);
            break;
        }
    }
}

int checked_removal(const options &o)
{
    if (o.operands.empty()) {
        fputs(_("Patch to remove must be specified.\n"), stderr);
        usage();
    }
    std::string root = start_checked_run(o);
    bool skips_global = zonelist_skips_global();

    fputs(_("Validating patches...\n\n"), stdout);
    fputs(_("Loading patches installed on the system...\n\n"), stdout);
    if (pkgdir_2_mem((root + "/var/sadm/pkg").c_str(), "???"))
        exit(1);
    fputs(_("Done!\n"), stdout);
    take_operands(o, skips_global);

    removal_fold_and_spread();
    // Only the patches asked for: an installed global patch that is not to
    // be removed does not stop the run.
    if (zonelist_refuses_global(true))
        return 1;
    long checked = removal_check_requested(print_checking);
    if (checked > 0)
        fputs(_("Done!\n"), stdout);
    else if (!skips_global) {
        fputs(_("\nNo patches to dependency check.\n"), stdout);
        return 1;
    }
    if (root.empty() && singleton_conflict())
        return 1;
    if (!skips_global) {
        refusal_lists();
        backout_data_test(root);
        std::vector<int> order;
        for_each_by_level('Y', [&order](int p) { order.push_back(p); });
        if (!order.empty())
            fputs(_("\nApproved patches will be removed in this order:\n\n"), stdout);
        print_eight(order);
        fputs("\n", stdout);
        if (order.empty()) {
            fputs(_("\nNo patches to remove.\n"), stdout);
            return 1;
        }
    }
    if (in_global_zone() && !global_zone_only_option() && non_global_zones_exist())
        return all_zones_patch_removing(root.c_str()) ? 1 : 0;
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    return one_zone_patch_removing(root.c_str()) ? 1 : 0;
}

} // namespace

int fixremove_main(int argc, char **argv)
{
    options o;
    parse_options(argc, argv, o);
    return o.old_style ? old_style(o) : checked_removal(o);
}
