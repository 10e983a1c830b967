// The zone check protocol's pieces in process: the checklist reader and
// writer, the result readers, and the back-end argument vector.
#include <gtest/gtest.h>

#include <getopt.h>
#include <string>
#include <vector>

#include "analysis.h"
#include "backend.h"
#include "fixture.h"
#include "tables.h"
#include "zonecheck.h"

namespace
{

// Runs the checklist and result code on the process-wide tables, emptied before each test, with
// single zone mode switched on. The helpers turn the argument vector and the entry lists into
// string vectors, so one comparison covers both content and order.
class PatchZoneCheck : public ::testing::Test
{
  protected:
    fake_root dir;
    void SetUp() override
    {
        Init();
        single_zone_mode_on();
    }
    static std::vector<std::string> vec()
    {
        std::vector<std::string> v;
        // A null slot is shown as "<NULL>", since a std::string cannot be built from a null
        // pointer.
        for (int i = 0; i < patch_argv; i++)
            v.emplace_back(patch_arg[i] ? patch_arg[i] : "<NULL>");
        return v;
    }
    // The arguments are taken by value because patchargc_2_mem wants writable char pointers. Those
    // pointers are good only until this helper returns.
    static void read_checklist(std::vector<std::string> args)
    {
        std::vector<char *> v;
        for (std::string &a : args)
            v.push_back(a.data());
        patchargc_2_mem(v.data(), static_cast<int>(v.size()));
    }
    // Each call writes the same path, so a test has one result file at a time; the returned path
    // is the one to give to a reader.
    std::string results(const std::string &text)
    {
        dir.write("/results", text);
        return dir.at("/results");
    }
    static std::vector<std::string> ids(const int_list &l)
    {
        std::vector<std::string> r;
        for (int i = 0; i < l.num; i++)
            r.emplace_back(patch_id_a[l.v[i]]);
        return r;
    }
};

TEST_F(PatchZoneCheck, ChecklistGroupOfFourArguments)
{
    read_checklist({"patch=100002-01", "global", "require=100009-01", "package=VLTRcore"});
    int a = get_patch("100002-01"), b = get_patch("100009-01");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(patch_type_a[a], 'I');
    // The reader stores a lower-case 'g' for "global", while the checklist writer below is tested
    // with 'G'.
    EXPECT_EQ(patch_zone_type_a[a], 'g');
    // A patch named only in a relation gets an entry but stays virtual; just the patch that heads
    // a group becomes 'I'.
    EXPECT_EQ(patch_type_a[b], 'V');
    ASSERT_EQ(require_a[a].num, 1);
    EXPECT_EQ(require_a[a].v[0], b);
    ASSERT_EQ(require_by_a[b].num, 1);
    ASSERT_EQ(patch_package_a[a].num, 1);
    EXPECT_STREQ(package_name_a[patch_package_a[a].v[0]], "VLTRcore");
}

TEST_F(PatchZoneCheck, ChecklistReaderEdges)
{
    // Arguments before the first group are skipped; a group without
    // relations is followed directly by the next; "patch_name=" names the
    // directory; a group that ends the arguments stays virtual.
    read_checklist({"junk", "patch=100002-01", "patch_name=dir2", "obsoletes=100001-01",
                    "incompatible=100003-01", "patch=100004-01", "package=P1", "patch=100005-01"});
    int p2 = get_patch("100002-01"), p4 = get_patch("100004-01"), p5 = get_patch("100005-01");
    EXPECT_STREQ(patch_name_a[p2], "dir2");
    // The runs come in a fixed order: an "incompatible=" after "obsoletes="
    // starts nothing of its own.
    EXPECT_EQ(obsolete_a[p2].num, 1);
    EXPECT_EQ(incompatible_a[p2].num, 0);
    // The skipped "incompatible=" does not stop the reader: it goes on at the next "patch=".
    EXPECT_EQ(patch_type_a[p4], 'I');
    EXPECT_EQ(patch_package_a[p4].num, 1);
    EXPECT_EQ(patch_type_a[p5], 'V');
}

TEST_F(PatchZoneCheck, InstalledPatchOnANewPackageIsApprovedAtLevelOne)
{
    int pkg = get_or_create_package("VLTRcore");
    package_type_a[pkg] = 'S';
    int p = get_or_create_patch("100002-01");
    patch_type_a[p] = 'S';
    link_package_and_patch(p, "VLTRcore", 'S');
    int other = get_or_create_package("VLTRnet");
    package_type_a[other] = 'S';
    // The patch is already on VLTRcore, but VLTRnet is installed without it. The reader therefore
    // changes its letter from 'S' to 'Q', and install_analysis turns that into an approved 'Y'.
    // With no required patch its level is 1.
    read_checklist({"patch=100002-01", "package=VLTRcore", "package=VLTRnet"});
    EXPECT_EQ(patch_type_a[p], 'Q');
    install_analysis();
    EXPECT_EQ(patch_type_a[p], 'Y');
    EXPECT_EQ(dep_a[p], 1);
}

TEST_F(PatchZoneCheck, ResultReaderTable)
{
    int z = get_or_create_zone("z1");
    int a = get_or_create_patch("100002-01"), b = get_or_create_patch("100003-01"),
        c = get_or_create_patch("100004-01");
    // The reader takes result lines only for patches with a suitable letter, so without this step
    // every line would be ignored.
    for (int p : {a, b, c})
        patch_type_a[p] = 'Y';
    // Comments and "fatal" before any key, ids the tables lack, unknown
    // lines: all ignored. Control bytes in comments come out as \ooo.
    std::string f =
        results("no_required_comment=z1: orphan\nfatal\nincompatible=199999-01\n"
                "incompatible_comment=z1: lost\n"
                "no_required=100002-01\nfatal\nno_required_comment=z1: needs \033[2J\tx\r\n"
                "obsoleted=100003-01\nobsoleted_comment=z1: old\nsomething else\n"
                "approved=100004-01\n");
    // Ignored lines are not an error; the reader still returns 0.
    EXPECT_EQ(parse_local_zone_results(z, f.c_str()), 0);
    // A refusal followed by "fatal" gives 'F', a refusal without it 'B', and an approval 'A'. Both
    // kinds of refusal go into the zone's bad list, in file order.
    EXPECT_EQ(patch_zone_type_a[a], 'F');
    EXPECT_EQ(patch_zone_type_a[b], 'B');
    EXPECT_EQ(patch_zone_type_a[c], 'A');
    EXPECT_EQ(ids(zone_bad_patches_a[z]), (std::vector<std::string>{"100002-01", "100003-01"}));
    EXPECT_EQ(ids(zone_good_patches_a[z]), (std::vector<std::string>{"100004-01"}));
    ASSERT_EQ(patch_comments_a[a].num, 1);
    // The escape byte becomes a backslash and 033, and the carriage return a backslash and 015.
    // The tab is kept.
    EXPECT_STREQ(patch_comments_a[a].v[0], "z1: needs \\033[2J\tx\\015");
    ASSERT_EQ(patch_comments_a[b].num, 1);
    EXPECT_STREQ(patch_comments_a[b].v[0], "z1: old");

    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_local_zone_results(z, dir.at("/nosuch").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot open file containing results from non-global zone " + dir.at("/nosuch") +
                  "\n");
}

TEST_F(PatchZoneCheck, RemovalResultReader)
{
    int z = get_or_create_zone("z2");
    int a = get_or_create_patch("100002-01"), b = get_or_create_patch("100007-01");
    patch_type_a[a] = patch_type_a[b] = 'Y';
    std::string f =
        results("non_existed=100007-01\nnon_existed_comment=z2: Patch 100007-01 does not exist.\n"
                "required=100002-01\nrequired_comment=z2: needed\nfatal\n"
                // Install keys mean nothing here.
                "approved=100002-01\nno_required=100007-01\n");
    EXPECT_EQ(parse_local_zone_results_to_remove(z, f.c_str()), 0);
    EXPECT_EQ(patch_zone_type_a[b], 'B');
    // "approved=" is a key of this reader too. The last line for 100002-01 changes its mark from
    // 'F' to 'A', yet the patch stays in the bad list.
    EXPECT_EQ(patch_zone_type_a[a], 'A');
    // "no_required=" is not read here, so 100007-01 appears once, from its "non_existed=" line.
    EXPECT_EQ(ids(zone_bad_patches_a[z]), (std::vector<std::string>{"100007-01", "100002-01"}));
    EXPECT_EQ(patch_comments_a[b].num, 1);
    EXPECT_EQ(patch_comments_a[a].num, 1);
}

// A zone answers only for the patches of its checklist: the install's
// approved and package-less ones, the removal's approved ones. A line on
// any other patch of the global tables (an installed global patch, say,
// which a hand-over after status 16 would then remove) is ignored.
TEST_F(PatchZoneCheck, ResultsOnlyForPatchesOfTheChecklist)
{
    // Each row gives a patch letter and whether the install reader and the removal reader accept
    // lines for it. Only 'P' differs between the two.
    struct row {
        char letter;
        bool install_taken, removal_taken;
    } rows[] = {{'Y', true, true},   {'P', true, false},  {'S', false, false}, {'X', false, false},
                {'D', false, false}, {'R', false, false}, {'V', false, false}};
    for (const row &r : rows) {
        for (bool install : {true, false}) {
            // The tables are emptied for each combination, or marks, lists and comments from the
            // last one would be counted again.
            Init();
            int z = get_or_create_zone("z1");
            int a = get_or_create_patch("100002-01"), b = get_or_create_patch("100003-01");
            patch_type_a[a] = patch_type_a[b] = r.letter;
            // The install text has "fatal" before the comment and the removal text after it; both
            // orders must give 'F' and one comment.
            std::string f =
                install ? results("approved=100002-01\nno_required=100003-01\nfatal\n"
                                  "no_required_comment=z1: x\n")
                        : results("approved=100002-01\nrequired=100003-01\nrequired_comment=z1: x\n"
                                  "fatal\n");
            EXPECT_EQ(install ? parse_local_zone_results(z, f.c_str())
                              : parse_local_zone_results_to_remove(z, f.c_str()),
                      0);
            bool taken = install ? r.install_taken : r.removal_taken;
            EXPECT_EQ(zone_good_patches_a[z].num, taken ? 1 : 0) << r.letter << install;
            EXPECT_EQ(zone_bad_patches_a[z].num, taken ? 1 : 0) << r.letter << install;
            // '?' is the mark of a patch that no result line has touched.
            EXPECT_EQ(patch_zone_type_a[a], taken ? 'A' : '?') << r.letter << install;
            EXPECT_EQ(patch_zone_type_a[b], taken ? 'F' : '?') << r.letter << install;
            EXPECT_EQ(patch_comments_a[b].num, taken ? 1 : 0) << r.letter << install;
        }
    }
}

// Result lines that never reach the file must not pass for a clean check:
// a lost "fatal" would let a global patch in that the zone refuses.
TEST_F(PatchZoneCheck, LostResultLinesFailTheCheck)
{
    dir.package("VLTRcore", {{"100001-01", "", "", ""}});
    const std::vector<std::string> rows[] = {
        {"local_zone_patches_check", dir.path(), "patch=100003-01", "global", "require=100009-01",
         "package=VLTRcore"},
        {"local_zone_patches_check_to_remove", dir.path(), "global", "100001-01", "100007-01"},
    };
    for (const auto &args : rows) {
        // Each word is put in single quotes for the shell, which works as long as none of them
        // contains a single quote.
        std::string cmd = "'" + fixorder_binary() + "'";
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        // The plain run comes first to show that the arguments are good and that there is output
        // to lose. Without it, a failure below could have another cause.
        run_result ok = run_program({"/bin/sh", "-c", cmd});
        EXPECT_EQ(ok.status, 0) << args[0] << ok.err;
        EXPECT_NE(ok.out, "") << args[0];
        // Writes to /dev/full fail with ENOSPC. Buffered output may meet that error only at the
        // final flush, so the program has to notice it even then, exit with 1 and say so on
        // stderr.
        run_result full = run_program({"/bin/sh", "-c", cmd + " >/dev/full"});
        EXPECT_EQ(full.status, 1) << args[0];
        EXPECT_NE(full.err, "") << args[0];
    }
}

TEST_F(PatchZoneCheck, ChecklistsWrittenByTheGlobalZone)
{
    // Y by level, P (level 0) first; "global" for zone mark G.
    int p = get_or_create_patch("100005-01"), y2 = get_or_create_patch("100002-01"),
        y1 = get_or_create_patch("100001-01"), x = get_or_create_patch("100003-01");
    new_run_values();
    patch_type_a[p] = 'P';
    patch_type_a[y2] = 'Y';
    dep_a[y2] = 2;
    patch_type_a[y1] = 'Y';
    dep_a[y1] = 1;
    patch_type_a[x] = 'X';
    // The levels are set by hand here, so max_dep is set to match the highest of them.
    max_dep = 2;
    patch_zone_type_a[y1] = 'G';
    add_require(y2, y1);
    add_incompatible(y2, get_or_create_patch("100008-01"));
    add_obsolete(y2, get_or_create_patch("100009-01"));
    link_package_and_patch(y2, "VLTRcore", 'S');
    new_patch_arg("/usr/lib/patch/fixorder");
    new_patch_arg("local_zone_patches_check");
    new_patch_arg("/");
    // The writer appends to the three arguments already there. Groups follow the level and not the
    // order of creation: 100005-01 at 0, 100001-01 at 1, 100002-01 at 2, with the 'X' patch left
    // out. In a group, "incompatible=" must come before "obsoletes=", because the reader drops it
    // in the other order.
    build_install_checklist();
    EXPECT_EQ(vec(), (std::vector<std::string>{"/usr/lib/patch/fixorder",
                                               "local_zone_patches_check", "/", "patch=100005-01",
                                               "patch=100001-01", "global", "patch=100002-01",
                                               "incompatible=100008-01", "obsoletes=100009-01",
                                               "require=100001-01", "package=VLTRcore"}));
    clear_patch_arg();
    // The removal list has bare ids, with "global" before the id it belongs to instead of after
    // it. It takes the 'Y' patches only, so the 'P' patch is absent.
    build_removal_checklist();
    EXPECT_EQ(vec(), (std::vector<std::string>{"global", "100001-01", "100002-01"}));
}

TEST_F(PatchZoneCheck, ArgumentVector)
{
    // Setting a slot works only below the current count, and the vector is still empty. Appending
    // returns the index of the new slot.
    EXPECT_EQ(set_patch_arg(0, "x"), -1);
    EXPECT_EQ(new_patch_arg("/usr/lib/patch/fixinstall"), 0);
    new_patch_arg("-B");
    EXPECT_EQ(new_patch_arg("/b"), 2);
    // The capacity doubles from 1: always a power of two.
    EXPECT_EQ(patch_arg_realloc_limit & (patch_arg_realloc_limit - 1), 0);
    // Three arguments take the capacity from 1 through 2 to 4.
    EXPECT_GE(patch_arg_realloc_limit, 4);
    new_patch_arg(nullptr);
    new_patch_arg("after");
    EXPECT_EQ(set_patch_arg(2, "/c"), 0);
    // The copy leaves out slot 0, the program, and stops at the first null, so "after" is not in
    // it. The strings and the array are separate allocations that the caller has to free.
    char **saved = save_arguments();
    ASSERT_NE(saved, nullptr);
    EXPECT_STREQ(saved[0], "-B");
    EXPECT_STREQ(saved[1], "/c");
    EXPECT_EQ(saved[2], nullptr);
    for (char **s = saved; *s; s++)
        free(*s);
    free(saved);
    trim_patch_arg(1);
    EXPECT_EQ(vec(), std::vector<std::string>{"/usr/lib/patch/fixinstall"});
    // Init empties the vector, the capacity stays.
    int lim = patch_arg_realloc_limit;
    Init();
    EXPECT_EQ(patch_argv, 0);
    EXPECT_EQ(patch_arg_realloc_limit, lim);
}

std::vector<std::string> handed;
// Takes the place of the removal's entry function. It copies the arguments, then adds one string
// with patch_num, patch_argv, optind and check_on_lock as they are at the moment of the call.
int record(int argc, char **argv)
{
    handed.assign(argv, argv + argc);
    handed.push_back(std::to_string(patch_num) + " " + std::to_string(patch_argv) + " " +
                     std::to_string(optind) + " " + std::to_string(check_on_lock));
    return 0;
}

TEST_F(PatchZoneCheck, HandOverStartsTheRemovalAfresh)
{
    get_or_create_patch("100002-01");
    new_patch_arg("/usr/lib/patch/fixinstall");
    // These values imitate an install in progress. The removal must start with empty tables, an
    // empty vector and optind 0, which makes GNU getopt begin a new scan, while check_on_lock
    // keeps its 1. Hence "0 0 0 1".
    optind = 5;
    check_on_lock = 1;
    // The entry pointer is global, so it is saved here and put back at the end for the tests that
    // follow.
    auto *front_end = fixremove_entry;
    fixremove_entry = record;
    hand_over_removal("", "100002-01");
    EXPECT_EQ(handed,
              (std::vector<std::string>{"/usr/lib/patch/fixremove", "100002-01", "0 0 0 1"}));
    // An install under an alternate root hands its root on.
    get_or_create_patch("100002-01");
    // A root that is not empty adds "-R" and the root before the ids; the empty root above adds
    // nothing.
    hand_over_removal("/alt", "100002-01");
    EXPECT_EQ(handed, (std::vector<std::string>{"/usr/lib/patch/fixremove", "-R", "/alt",
                                                "100002-01", "0 0 0 1"}));
    fixremove_entry = front_end;
    check_on_lock = 0;
}

} // namespace
