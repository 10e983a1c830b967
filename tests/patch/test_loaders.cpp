/*
 * Drives the loaders against a throwaway system tree and reads the outcome back from the global
 * tables. A test writes package and patch files below its fake root, usually loads the installed
 * packages first, then loads a patch and checks return codes, patch letters, report entries and
 * captured output. The order matters: a patch package is matched against the packages already in
 * the tables, while the zone attribute check reads the installed pkginfo below the system prefix.
 * The tables and that prefix outlive a single test, so the fixture resets them, and loops that
 * load repeatedly call Init again.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture.h"
#include "loaders.h"
#include "seams.h"
#include "tables.h"

namespace
{

// Tests derived from this class start with empty tables and with the system prefix set to their
// own fake root. The prefix is what makes the zone attribute check read the fake packages.
class PatchLoaders : public ::testing::Test
{
  protected:
    fake_root root;
    void SetUp() override
    {
        Init();
        test_set_sys_prefix(root.path());
    }
    // The prefix is global state. It is cleared here, while root still exists, so that no later
    // test looks into a directory tree that belonged to this one.
    void TearDown() override { test_set_sys_prefix(""); }
    std::string db() const { return root.at("/var/sadm/pkg"); }
    // Turns a list of patch indices into readable ids by looking each one up in patch_id_a, joined
    // by single blanks in list order. An empty list gives an empty string, so expectations can be
    // written like the text of a pkginfo line.
    static std::string ids(const int_list &l)
    {
        std::string s;
        for (int i = 0; i < l.num; i++)
            s.append(i ? " " : "").append(patch_id_a[l.v[i]]);
        return s;
    }
    // Picks the report texts of one letter, in the order they were recorded. patch_report_type and
    // patch_report are parallel arrays, with patch_report_num as their common length.
    static std::vector<std::string> reports(char letter)
    {
        std::vector<std::string> r;
        for (int i = 0; i < patch_report_num; i++)
            if (patch_report_type[i] == letter)
                r.emplace_back(patch_report[i]);
        return r;
    }
};

struct info_row {
    const char *line;
    // The underscore in requires_ is needed because requires is a keyword from C++20 on.
    const char *obsoletes, *requires_, *incompatibles;
};

// Feeds one PATCH_INFO line at a time through pkginfo_2_mem and compares the three lists it
// produces. The rows vary the blanks: a field may be empty, hold several ids, start with an extra
// blank, or be the last one with nothing after its colon. For A-01 B-01 the obsoletes list must
// hold two entries, and the empty requires field after it must not swallow the ids of the next
// keyword.
TEST_F(PatchLoaders, PatchInfoLinesSplitIntoTheirLists)
{
    const info_row rows[] = {
        {"=Installed: Mon From: x Obsoletes:  Requires: 100001-01 Incompatibles: ", "", "100001-01",
         ""},
        {"=Installed: Mon From: x Obsoletes: 100000-03 Requires: 100001-01 Incompatibles: "
         "100009-02",
         "100000-03", "100001-01", "100009-02"},
        {"=Installed: d Obsoletes: A-01 B-01 Requires:  Incompatibles:  C-01", "A-01 B-01", "",
         "C-01"},
        {"=Installed: d Obsoletes:  Requires:  Incompatibles: ", "", "", ""},
        {"=Installed: d Obsoletes:  Requires:  Incompatibles:", "", "", ""},
    };
    for (const info_row &r : rows) {
        // Every row reuses patch id 900000-01, so the tables must be emptied first or the lists of
        // the previous row would still be there.
        Init();
        root.write("/var/sadm/pkg/P/pkginfo",
                   std::string("PKG=P\nVERSION=1\nARCH=i386\nPATCHLIST=900000-01\n") +
                       "PATCH_INFO_900000-01" + r.line + "\n");
        ASSERT_EQ(pkginfo_2_mem(root.at("/var/sadm/pkg/P/pkginfo").c_str(), "???"), 0);
        int p = get_patch("900000-01");
        ASSERT_NE(p, -1) << r.line;
        EXPECT_EQ(patch_type_a[p], 'S');
        EXPECT_EQ(ids(obsolete_a[p]), r.obsoletes) << r.line;
        EXPECT_EQ(ids(require_a[p]), r.requires_) << r.line;
        EXPECT_EQ(ids(incompatible_a[p]), r.incompatibles) << r.line;
        // The release is the second argument of the loader, stored as given, while the
        // architecture comes from the ARCH line of the file.
        EXPECT_STREQ(os_release_a[p], "???");
        EXPECT_STREQ(arch_a[p], "i386");
    }
}

// Each line breaks the format in another way: no id, two lines that stop after Obsoletes, with and
// without a blank behind the colon, and one without the equals sign. The load still succeeds.
// Since three of these ids stand in PATCHLIST, the zero count also shows that being listed there
// does not create a patch without a usable PATCH_INFO line.
TEST_F(PatchLoaders, MalformedPatchInfoLinesAreIgnored)
{
    root.write("/var/sadm/pkg/P/pkginfo",
               "PKG=P\nVERSION=1\nARCH=i386\nPATCHLIST=900000-01 900000-02 900000-03\n"
               "PATCH_INFO_=Installed: Obsoletes:  Requires:  Incompatibles: \n"
               "PATCH_INFO_900000-02=Installed: Obsoletes: \n"
               "PATCH_INFO_900000-03=Installed: Obsoletes:\n"
               "PATCH_INFO_900000-01 Obsoletes:  Requires:  Incompatibles: \n");
    EXPECT_EQ(pkginfo_2_mem(root.at("/var/sadm/pkg/P/pkginfo").c_str(), "???"), 0);
    EXPECT_EQ(patch_num, 0);
}

// A PATCH_INFO line counts only if its id is found in the PATCHLIST text of the same package.
// 999999-01 is absent from that text, and 888888-01 belongs to a package with no PATCHLIST at all,
// so neither is loaded.
TEST_F(PatchLoaders, PatchlistDecidesWhatIsApplied)
{
    root.package("VLTRcore", {{"123456-01", "", "", ""}}, {"VLTR_PKG_ALLZONES=TRUE"});
    // 3456-01 is not listed itself but occurs inside the listed 123456-01.
    root.write("/var/sadm/pkg/VLTRcore/pkginfo",
               read_file(root.at("/var/sadm/pkg/VLTRcore/pkginfo")) +
                   "PATCH_INFO_3456-01=Installed: d Obsoletes:  Requires:  Incompatibles: \n"
                   "PATCH_INFO_999999-01=Installed: d Obsoletes:  Requires:  Incompatibles: \n");
    root.write("/var/sadm/pkg/Nolist/pkginfo", "PKG=Nolist\nVERSION=1\nARCH=i386\nPATCH_INFO_"
                                               "888888-01=Installed: d Obsoletes:  Requires:  "
                                               "Incompatibles: \n");
    // VERSION is missing here. The package is skipped with a message, but the directory load goes
    // on and returns 0.
    root.write("/var/sadm/pkg/Broken/pkginfo", "PKG=Broken\nARCH=i386\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot find package name, arch or version in pkginfo file " +
                       root.at("/var/sadm/pkg/Broken/pkginfo")),
              std::string::npos);
    EXPECT_NE(get_patch("123456-01"), -1);
    EXPECT_NE(get_patch("3456-01"), -1);
    EXPECT_EQ(get_patch("999999-01"), -1);
    EXPECT_EQ(get_patch("888888-01"), -1);
    // The patch takes its zone letter from the package that carries it, here one with
    // VLTR_PKG_ALLZONES=TRUE.
    EXPECT_EQ(patch_zone_type_a[get_patch("123456-01")], 'G');
    EXPECT_EQ(package_type_a[get_package("Nolist")], 'S');
    EXPECT_EQ(get_package("Broken"), -1);
}

// The 1500 ids of nine characters make a PATCHLIST of more than 13500 characters, which a line
// buffer of fixed size could cut.
TEST_F(PatchLoaders, HugePatchlistIsReadWhole)
{
    std::vector<installed_patch> many;
    for (int i = 0; i < 1500; i++)
        many.push_back({std::to_string(200000 + i) + "-01", "", "", ""});
    root.package("VLTRbig", many);
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    // Every hundredth id is sampled, from 200000-01 to 201400-01. The very last one, 201499-01, is
    // checked separately because a cut list would lose its tail first.
    for (int i = 0; i < 1500; i += 100)
        EXPECT_NE(get_patch((std::to_string(200000 + i) + "-01").c_str()), -1) << i;
    EXPECT_NE(get_patch("201499-01"), -1);
}

// Both loaders must refuse the same three paths with the same text and return 1. The link case
// shows that the path itself is judged and not what it points to, so a linked directory is refused
// too.
TEST_F(PatchLoaders, DirectoryChecksInOrder)
{
    root.write("/afile", "x");
    symlink(db().c_str(), root.at("/alink").c_str());
    struct row {
        std::string path, message;
    } rows[] = {
        {root.at("/missing"), "Cannot check name " + root.at("/missing") + ".\n"},
        {root.at("/alink"), "Directory is expected, found link - " + root.at("/alink") + ".\n"},
        {root.at("/afile"), "File not a directory - " + root.at("/afile") + ".\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(pkgdir_2_mem(r.path.c_str(), "???"), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(patch_2_mem(r.path.c_str(), 'I'), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

// Each row: is the package installed, the letter the patch has before the
// load, the quiet flag; then the letter after it and the report letters.
struct action_row {
    bool installed, carried;
    char before;
    int quiet;
    char after;
    const char *reports;
};

TEST_F(PatchLoaders, LetterActionTable)
{
    const action_row rows[] = {
        {false, false, 'V', 0, 'I', "N"},  {false, false, 'D', 0, 'D', "ND"},
        {false, false, 'D', 1, 'D', "N"},  {false, false, 'I', 0, 'I', "NI"},
        {false, false, 'I', 1, 'I', "N"},  {false, false, 'Q', 0, 'Q', "NS"},
        {false, false, 'S', 0, 'S', "NS"}, {false, false, 'S', 1, 'S', "N"},
        {false, false, 'Y', 0, 'Y', "N"},  {true, false, 'V', 0, 'I', ""},
        {true, false, 'D', 0, 'D', "D"},   {true, false, 'I', 1, 'I', ""},
        {true, false, 'I', 0, 'I', "I"},   {true, false, 'Q', 1, 'Q', "Q"},
        {true, true, 'Q', 0, 'Q', ""},     {true, true, 'S', 0, 'S', "S"},
        {true, true, 'S', 1, 'S', ""},     {true, false, 'S', 1, 'Q', "Q"},
    };
    root.patch("/patches", "100002-01", {{"", "VLTRcore"}});
    // Needed on disk although the tables are filled by hand below, because the zone attribute
    // check reads the installed pkginfo from there.
    root.package("VLTRcore", {});
    std::string file = root.at("/patches/100002-01/VLTRcore/pkginfo");
    for (const action_row &r : rows) {
        Init();
        // The package entry is built by hand, so its architecture and version must be set to those
        // of the patch package, or the load would be refused before any letter is looked at. The
        // table owns these strings on the heap, hence free before strdup.
        int pkg = new_package("VLTRcore");
        free(package_arch_a[pkg]);
        package_arch_a[pkg] = strdup("i386");
        free(package_version_a[pkg]);
        package_version_a[pkg] = strdup("11.0,REV=2026.01.05");
        if (r.installed)
            package_type_a[pkg] = 'S';
        int p = new_patch("100002-01");
        patch_type_a[p] = r.before;
        // Links the patch to the package in advance. This is the difference between an S patch
        // that stays S and one that becomes Q.
        if (r.carried)
            add_patch_2_package(pkg, p);
        testing::internal::CaptureStderr();
        int got = patchpkginfo_2_mem(file.c_str(), 'I', "100002-01", r.quiet, "VLTRcore");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, p);
        std::string letters;
        // The letters are joined in the order of reporting, so a row such as ND also fixes that N
        // comes before D.
        for (int i = 0; i < patch_report_num; i++)
            letters += patch_report_type[i];
        SCOPED_TRACE(std::string(1, r.before) + (r.installed ? " installed" : " absent") +
                     " quiet " + std::to_string(r.quiet));
        EXPECT_EQ(patch_type_a[p], r.after);
        EXPECT_EQ(letters, r.reports);
        // The link between patch and package exists after the load in every row, also when the
        // package is absent or the letter is unexpected.
        EXPECT_EQ(list_has(patch_package_a[p], pkg), true);
        // Y is a letter the loader has no action for. It prints an internal error, yet leaves the
        // letter alone and still returns the patch.
        if (r.before == 'Y')
            EXPECT_EQ(err, "Internal error on patch when processing patch 100002-01\n");
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(PatchLoaders, ReportTexts)
{
    // The running system has both packages (the attribute check reads it);
    // the database loaded lacks VLTRx, so its patch packages are not
    // installed.
    root.package("VLTRcore", {});
    root.package("VLTRx", {});
    // This second database is the one loaded into the tables. It carries 100002-01, which the last
    // step requests again to get the already installed text.
    root.package("VLTRcore", {{"100002-01", "", "", ""}}, {}, "/db2");
    ASSERT_EQ(pkgdir_2_mem(root.at("/db2/var/sadm/pkg").c_str(), "???"), 0);
    root.patch("/patches", "100007-01", {{"", "VLTRx"}});
    EXPECT_EQ(patch_2_mem(root.at("/patches/100007-01").c_str(), 'I'), 0);
    std::vector<std::string> n = reports('N');
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0], "Package VLTRx from directory VLTRx in patch 100007-01 is not installed on the "
                    "system. Changes "
                    "for package VLTRx will not be applied to the system.\n");
    // A missing package is only reported. The patch stays requested, which is why loading it a
    // second time below yields the report for a repeated request.
    EXPECT_EQ(patch_type_a[get_patch("100007-01")], 'I');
    patch_2_mem(root.at("/patches/100007-01").c_str(), 'I');
    EXPECT_EQ(reports('I'),
              std::vector<std::string>{"Requested patch 100007-01 is specified multiple times.\n"});
    root.patch("/patches", "100002-01", {{"", "VLTRcore"}});
    patch_2_mem(root.at("/patches/100002-01").c_str(), 'I');
    EXPECT_EQ(reports('S'), std::vector<std::string>{
                                "Requested patch 100002-01 is already installed on the system.\n"});
}

// Neither directory yields a patch package: var has no pkginfo, and old_style_patch does not count
// although it has one. With nothing loaded the result is 1, and the P report gives the reason.
TEST_F(PatchLoaders, PatchWithoutPackageDirectoriesGetsReportP)
{
    root.mkdir("/patches/100009-01/var");
    root.mkdir("/patches/100009-01/old_style_patch");
    root.write("/patches/100009-01/old_style_patch/pkginfo", "PKG=VLTRcore\n");
    EXPECT_EQ(patch_2_mem(root.at("/patches/100009-01").c_str(), 'I'), 1);
    EXPECT_EQ(reports('P'), std::vector<std::string>{
                                "No Packages from patch 100009-01 are installed on the system.\n"});
}

TEST_F(PatchLoaders, RequestedTwiceReportsOnceFromFirstPackage)
{
    root.package("A", {});
    root.package("B", {});
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    root.patch("/p", "100010-01", {{"", "A"}, {"", "B"}});
    patch_2_mem(root.at("/p/100010-01").c_str(), 'I');
    patch_2_mem(root.at("/p/100010-01").c_str(), 'I');
    EXPECT_EQ(reports('I').size(), 1u);
}

// Several instances of one package may be installed under numbered names. The patch is for version
// 11.0,REV=2026.01.05, the plain VLTRcore has 10.0 and VLTRcore.2 has 10.5, so the search must go
// on to VLTRcore.3 and link the patch to that instance alone.
TEST_F(PatchLoaders, VersionMismatchFindsInstance)
{
    root.package("VLTRcore", {}, {}, "", "10.0");
    root.package("VLTRcore.2", {}, {}, "", "10.5");
    root.package("VLTRcore.3", {}, {}, "", "11.0,REV=2026.01.05");
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    root.write("/var/sadm/pkg/VLTRcore/pkginfo", "PKG=VLTRcore\nVERSION=10.0\nARCH=i386\n");
    root.patch("/p", "100011-01", {{"", "VLTRcore"}});
    ASSERT_EQ(patch_2_mem(root.at("/p/100011-01").c_str(), 'I'), 0);
    int p = get_patch("100011-01");
    ASSERT_EQ(patch_package_a[p].num, 1);
    EXPECT_STREQ(package_name_a[patch_package_a[p].v[0]], "VLTRcore.3");

    // Second half: the third instance now has version 12, so no instance fits. The patch is
    // refused, and the message uses the package name from the patch, not that of an instance.
    Init();
    root.write("/var/sadm/pkg/VLTRcore.3/pkginfo", "PKG=VLTRcore.3\nVERSION=12\nARCH=i386\n");
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(patch_2_mem(root.at("/p/100011-01").c_str(), 'I'), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Version of package VLTRcore from directory VLTRcore in patch 100011-01 differs from "
              "the package "
              "installed on the system.\n");
}

// Both rows are refused with 1 and differ only in the message. With ab installed and abc in the
// patch, the installed name is contained in the other and the refusal is silent. For xy against
// ab, which share nothing, the text is printed.
TEST_F(PatchLoaders, ArchitectureMismatchMessages)
{
    struct row {
        const char *installed, *patch;
        bool message;
    } rows[] = {{"ab", "abc", false}, {"xy", "ab", true}};
    for (const row &r : rows) {
        Init();
        root.package("VLTRcore", {}, {}, "", "1", r.installed);
        ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
        patch_pkg pp{"", "VLTRcore"};
        pp.version = "1";
        pp.arch = r.patch;
        root.patch("/p", "100012-01", {pp});
        testing::internal::CaptureStderr();
        EXPECT_EQ(patch_2_mem(root.at("/p/100012-01").c_str(), 'I'), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Architecture for package VLTRcore from directory VLTRcore in patch "
                           "100012-01 differs") != std::string::npos,
                  r.message)
            << err;
    }
}

// Calls check_zone_params directly, with only files on disk and no packages in the tables. The
// attribute named in the text shows the order: when both ALLZONES and HOLLOW differ, ALLZONES is
// named, so it is compared first. A missing attribute agrees with one that is not true, and letter
// case counts, since TRUE and true are inconsistent. The message for VLTR_PKG_THISZONE spells the
// name with an additional underscore.
TEST_F(PatchLoaders, ZoneAttributeCheckOrder)
{
    struct row {
        std::vector<std::string> installed, patch;
        const char *attr;
    } rows[] = {
        {{}, {}, nullptr},
        {{"VLTR_PKG_HOLLOW=true"}, {}, "VLTR_PKG_HOLLOW"},
        {{"VLTR_PKG_HOLLOW=true", "VLTR_PKG_ALLZONES=true"}, {}, "VLTR_PKG_ALLZONES"},
        {{}, {"VLTR_PKG_THISZONE=true"}, "VLTR_PKG_THIS_ZONE"},
        {{"VLTR_PKG_ALLZONES=falsely"}, {"VLTR_PKG_ALLZONES=false"}, nullptr},
        {{"VLTR_PKG_ALLZONES=TRUE"}, {"VLTR_PKG_ALLZONES=true"}, "VLTR_PKG_ALLZONES"},
    };
    for (const row &r : rows) {
        Init();
        root.package("VLTRcore", {}, r.installed);
        patch_pkg pp{"", "VLTRcore"};
        pp.extra = r.patch;
        root.patch("/p", "100030-01", {pp});
        int got = check_zone_params("VLTRcore", root.at("/p/100030-01/VLTRcore/pkginfo").c_str(),
                                    "100030-01");
        EXPECT_EQ(got, r.attr ? 1 : 0);
        if (r.attr) {
            EXPECT_EQ(std::string(zone_buf),
                      std::string("\nERROR: The zone attribute <") + r.attr +
                          "> contained in the package VLTRcore\nof patch 100030-01, is "
                          "inconsistent with that of "
                          "installed package.\nThe zone attributes VLTR_PKG_ALLZONES, "
                          "VLTR_PKG_THISZONE and "
                          "VLTR_PKG_HOLLOW\ncontained in the patch package must be consistent with "
                          "that of installed "
                          "package.\n\nPatch 100030-01 will not be installed on this system\n\n");
        }
    }
}

// An inconsistent attribute does not make patch_2_mem fail. It returns 0, and the refusal is
// recorded in the tables as R, with Z in patch_type_z, plus one report. Callers must therefore
// look at the letters and not only at the result.
TEST_F(PatchLoaders, ZoneAttributeRefusalMarksPatch)
{
    root.package("VLTRcore", {});
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    patch_pkg pp{"", "VLTRcore"};
    pp.extra = {"VLTR_PKG_HOLLOW=true"};
    root.patch("/p", "100030-01", {pp});
    testing::internal::CaptureStdout();
    EXPECT_EQ(patch_2_mem(root.at("/p/100030-01").c_str(), 'I'), 0);
    std::string out = testing::internal::GetCapturedStdout();
    int p = get_patch("100030-01");
    EXPECT_EQ(patch_type_a[p], 'R');
    EXPECT_EQ(patch_type_z[p], 'Z');
    EXPECT_EQ(out, "\n" + std::string(zone_buf) + "\n");
    EXPECT_EQ(reports('R').size(), 1u);
}

// The package is not installed, so there is no pkginfo to compare attributes with, and the whole
// process ends with status 1. EXPECT_EXIT runs the call in a child process, which keeps the test
// program alive.
TEST_F(PatchLoaders, ZoneAttributeFileMissingEndsRun)
{
    root.patch("/p", "100031-01", {{"", "VLTRgone"}});
    EXPECT_EXIT(
        patch_2_mem(root.at("/p/100031-01").c_str(), 'I'), testing::ExitedWithCode(1),
        "Cannot open pkginfo file .*/var/sadm/pkg/VLTRgone/pkginfo\n\nFailed to do zone attributes "
        "check\nfixinstall is terminating\n");
}

// The package name becomes part of a path below the database. Joined to /var/sadm/pkg, ../../etc
// would lead to /var/etc, outside of it, so such a name has to be rejected before any file is
// opened.
TEST_F(PatchLoaders, UnsafePackageNameIsRefused)
{
    root.patch("/p", "100032-01", {{"x", "../../etc"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(patch_2_mem(root.at("/p/100032-01").c_str(), 'I'), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid package name ../../etc"),
              std::string::npos);
}

// A patchinfo file alone is enough to create a patch with the given letter. The first file has
// quoted and unquoted values, and the quotes must not end up in the ids.
TEST_F(PatchLoaders, PatchinfoFillsWhatPackagesDidNotSay)
{
    root.package("VLTRcore", {});
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    root.write("/p/100040-01/patchinfo",
               "PATCHID=\"100040-01\"\nPATCH_ARCH=i386\nPATCH_OSRELEASE=11\n"
               "PATCH_REQUIRES=\"100001-01 100003-01\"\nPATCH_OBSOLETES=\"\"\n");
    patchinfo_2_mem(root.at("/p/100040-01/patchinfo").c_str(), 'I');
    int p = get_patch("100040-01");
    ASSERT_NE(p, -1);
    EXPECT_EQ(patch_type_a[p], 'I');
    EXPECT_EQ(ids(require_a[p]), "100001-01 100003-01");
    EXPECT_STREQ(os_release_a[p], "11");
    // A later patchinfo of the patch sets its release again, to none when
    // it names none.
    root.write("/p/100040-01/patchinfo", "PATCHID=100040-01\n");
    patchinfo_2_mem(root.at("/p/100040-01/patchinfo").c_str(), 'I');
    EXPECT_EQ(os_release_a[p], nullptr);
    // Unlike the release, the architecture survives a later patchinfo that does not mention it.
    EXPECT_STREQ(arch_a[p], "i386");
    // A quoted VLTR_PATCHID loses its quotes.
    patch_pkg pp{"", "VLTRcore"};
    root.patch("/p", "100041-01", {pp});
    root.write("/p/100041-01/VLTRcore/pkginfo",
               "PKG=VLTRcore\nARCH=i386\nVERSION=11.0,REV=2026.01.05\n"
               "VLTR_PATCHID=\"100041-01\"\nVLTR_SINGLETON=TRUE\n");
    EXPECT_EQ(patch_2_mem(root.at("/p/100041-01").c_str(), 'I'), 0);
    int q = get_patch("100041-01");
    ASSERT_NE(q, -1);
    EXPECT_EQ(patch_singleton_flag_a[q], 'S');
}

// Three ways to get -1: a file without VLTR_PATCHID, one without name and version, and no file at
// all. The id x passed as an argument does not stand in for the missing one. The messages are
// compared as one string, so their order must follow the calls.
TEST_F(PatchLoaders, MissingPatchIdAndFields)
{
    root.package("VLTRcore", {});
    root.write("/p/100050-01/a/pkginfo", "PKG=VLTRcore\nARCH=i386\nVERSION=1\n");
    root.write("/p/100050-01/b/pkginfo", "VLTR_PATCHID=100050-01\nARCH=i386\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(patchpkginfo_2_mem(root.at("/p/100050-01/a/pkginfo").c_str(), 'I', "x", 0, "a"), -1);
    EXPECT_EQ(patchpkginfo_2_mem(root.at("/p/100050-01/b/pkginfo").c_str(), 'I', "x", 0, "b"), -1);
    EXPECT_EQ(patchpkginfo_2_mem(root.at("/p/none/pkginfo").c_str(), 'I', "x", 0, "c"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "No patch record found in pkginfo file :\n " +
                       root.at("/p/100050-01/a/pkginfo") + "\n" +
                       "Cannot find package name, arch or version in pkginfo file " +
                       root.at("/p/100050-01/b/pkginfo") + ".\n" + "Cannot open pkginfo file " +
                       root.at("/p/none/pkginfo") + "\n");
}

// Patch package files of odd shapes load or are refused, but never crash,
// hang or take a package they do not name.
TEST_F(PatchLoaders, HostilePatchPackageFiles)
{
    root.package("VLTRcore", {});
    ASSERT_EQ(pkgdir_2_mem(db().c_str(), "???"), 0);
    const std::string head = "PKG=VLTRcore\nARCH=i386\nVERSION=11.0,REV=2026.01.05\n";
    std::string many;
    // Builds distinct ids from 510000-01 to 529999-01, each with a leading blank, so the count
    // checked later cannot be reduced by duplicates.
    for (int i = 0; i < 20000; i++)
        many += " 5" + std::to_string(10000 + i) + "-01";
    struct row {
        const char *name;
        std::string text;
        int result; // of patch_2_mem: 0 taken in, 1 not
    };
    const row rows[] = {
        {"binary with NUL bytes", std::string("\0\x01\xffVLTR_PATCHID=\0x\n\xfe\xfe", 20) + head,
         1},
        {"only a quote as id", head + "VLTR_PATCHID=\"\n", 1},
        {"id of a megabyte", head + "VLTR_PATCHID=" + std::string(1 << 20, 'z') + "-01\n", 0},
        {"twenty thousand requirements",
         head + "VLTR_PATCHID=100060-01\nVLTR_REQUIRES=" + many + "\n", 0},
        {"no line end at all", head + "VLTR_PATCHID=100061-01", 0},
        {"revision beyond the bound", head + "VLTR_PATCHID=100062-99999999999999999999\n", 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a directory of its own, so patch_2_mem sees just the one file under test.
        std::string dir = "/p/h" + std::to_string(n++);
        root.write(dir + "/VLTRcore/pkginfo", r.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(patch_2_mem(root.at(dir).c_str(), 'I'), r.result);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(require_a[get_patch("100060-01")].num, 20000);
    // A revision too large for the number range still loads under its full id, but no previous
    // revision is recorded for it.
    EXPECT_EQ(prev_rev_a[get_patch("100062-99999999999999999999")], -1);
    // A FIFO where the pkginfo should be: refused at once, not waited on.
    root.mkdir("/p/fifo/VLTRcore");
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
    // here, so a plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(root.at("/p/fifo/VLTRcore/pkginfo").c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(patch_2_mem(root.at("/p/fifo").c_str(), 'I'), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No patch record found in pkginfo file :\n " +
                                                          root.at("/p/fifo/VLTRcore/pkginfo") +
                                                          "\n");
}

// The release of the patches in a service area comes from its INST_RELEASE file. With two VERSION
// lines the first one wins, so 11 is stored and not 12. An area whose file has no VERSION line
// ends the process with status 1.
TEST_F(PatchLoaders, ServiceAreas)
{
    root.write("/export/Orvane_11_i386/var/sadm/system/admin/INST_RELEASE",
               "OS=x\nVERSION=11\nVERSION=12\n");
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/export/Orvane_11_i386");
    ASSERT_EQ(svcdir_2_mem(root.at("/export").c_str()), 0);
    EXPECT_STREQ(os_release_a[get_patch("100001-01")], "11");
    root.write("/export/Orvane_12/var/sadm/system/admin/INST_RELEASE", "OS=x\n");
    root.mkdir("/export/Orvane_12/var/sadm/pkg");
    EXPECT_EXIT(svcdir_2_mem(root.at("/export").c_str()), testing::ExitedWithCode(1),
                "Cannot find OS version in inst_release file "
                ".*Orvane_12/var/sadm/system/admin/INST_RELEASE\n");
}

// Compares the whole listing, so the order of the patches and every blank count. An empty list
// prints nothing after its keyword, and the blank before 100009-01 in the input does not show up
// as an empty id.
TEST_F(PatchLoaders, PdbListing)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""},
                              {"100002-01", "100000-02", "100001-01", " 100009-01"}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(pdb(root.path().c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Patch: 100001-01 Obsoletes: Requires: Incompatibles: Packages: VLTRcore\n"
              "Patch: 100002-01 Obsoletes: 100000-02 Requires: 100001-01 Incompatibles: 100009-01 "
              "Packages: "
              "VLTRcore\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pdb(root.at("/nothing").c_str()), 1);
    // The text is not checked, only kept out of the test output.
    testing::internal::GetCapturedStderr();
}

} // namespace
