/*
 * Compares the printed reports with expected text, down to blank lines. One part calls the id list
 * printer directly. The others build a fake system with installed and requested patches, run a
 * whole report with standard output captured, replace the elapsed seconds by a fixed mark and
 * search for passages. Tables, zone mode and system prefix are global, so Init comes before each
 * run, and the prefix is cleared at the end of tests that set it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "reports.h"
#include "seams.h"
#include "tables.h"

namespace
{

// Eight ids fill a line, and the eighth is followed by a line end. After the loop one more line
// end closes the list, except when the last line holds seven ids. So 8 ids end in two line ends, 9
// in one, and 7 or 15 in none. An empty list prints None instead.
TEST(PatchReports, IdListClosingRule)
{
    struct row {
        int n;
        const char *out;
    } rows[] = {
        {0, "\nNone.\n"},
        {1, "P0 \n"},
        {7, "P0 P1 P2 P3 P4 P5 P6 "},
        {8, "P0 P1 P2 P3 P4 P5 P6 P7 \n\n"},
        {9, "P0 P1 P2 P3 P4 P5 P6 P7 \nP8 \n"},
        {15, "P0 P1 P2 P3 P4 P5 P6 P7 \nP8 P9 P10 P11 P12 P13 P14 "},
    };
    for (const row &r : rows) {
        Init();
        std::vector<int> ids;
        for (int i = 0; i < r.n; i++)
            ids.push_back(new_patch(std::string("P").append(std::to_string(i)).c_str()));
        testing::internal::CaptureStdout();
        print_id_list(ids.data(), r.n);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out) << r.n;
    }
}

} // namespace

namespace
{

// The same system through report_patches and all_zones_report: the latter
// patches all zones, so a global-zone patch is approved there.
TEST(PatchReports, AllZonesReportDiffersFromReport)
{
    fake_root root;
    test_set_sys_prefix(root.path());
    root.package("VLTRkern", {{"100021-01", "", "", ""}}, {"VLTR_PKG_ALLZONES=true"});
    root.patch("/patches", "100020-01",
               {{"", "VLTRkern", "11.0,REV=2026.01.05", "i386", "100021-01"}});
    // The installed package has this attribute set, so the patch package must have it too.
    // Otherwise the zone attribute check would refuse the patch and neither report would get as
    // far as the requirement.
    root.write("/patches/100020-01/VLTRkern/pkginfo",
               read_file(root.at("/patches/100020-01/VLTRkern/pkginfo")) +
                   "VLTR_PKG_ALLZONES=true\n");
    testing::internal::CaptureStdout();
    Init();
    single_zone_mode_on();
    EXPECT_EQ(report_patches(root.path().c_str(), root.at("/patches").c_str()), 0);
    std::string one = normalise_times(testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    // The second run must start from empty tables, or it would find the patches loaded by the
    // first.
    Init();
    all_zones_report(root.path().c_str(), root.at("/patches").c_str());
    std::string all = normalise_times(testing::internal::GetCapturedStdout());
    // Puts the single zone mode back for the tests that follow, since the mode does not belong to
    // this test's objects.
    single_zone_mode_on();
    test_set_sys_prefix("");

    // A search from the end that is limited to position 0 is a test for the beginning of the text.
    EXPECT_EQ(
        one.rfind("Loading patches installed on the system...\n\nDone in <T> seconds.\n\nLoading",
                  0),
        0u);
    EXPECT_NE(one.find("\nChecking requested patches...\n\n100020-01 \n\n1 patches checked"),
              std::string::npos);
    // In single zone mode the requirement on 100021-01 fails although that patch is installed, so
    // the order list stays empty.
    EXPECT_NE(one.find("will be installed, in this order:\n\n\nNone.\n"), std::string::npos) << one;
    EXPECT_NE(one.find("\nRequired patch check failed.\n"), std::string::npos);

    // This report leaves out the line with the seconds and has an additional blank line instead,
    // here and again before the count of checked patches.
    EXPECT_EQ(
        all.rfind("Loading patches installed on the system...\n\n\nLoading patches requested", 0),
        0u)
        << all;
    EXPECT_NE(all.find("\nChecking requested patches...\n\n100020-01 \n\n\n1 patches checked"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("will be installed, in this order:\n\n100020-01 \n"), std::string::npos);
    EXPECT_EQ(all.find("Required patch check failed."), std::string::npos);
    EXPECT_NE(
        all.find(
            "\nThe following requested patches will not be installed because one or\nmore patches "
            "required by the patch are not installed on this system.\n\nNone.\n"),
        std::string::npos);
}

} // namespace

namespace
{

class PatchReportCounts : public ::testing::Test
{
  protected:
    fake_root root;
    void SetUp() override
    {
        test_set_sys_prefix(root.path());
        Init();
        // The installed patch gives EverythingAlreadyInstalled something to request again. The
        // package itself is what the requested patches apply to.
        root.package("VLTRcore", {{"100001-01", "", "", ""}});
    }
    void TearDown() override { test_set_sys_prefix(""); }
    // Runs the complete report and returns its text with the times made uniform. The return code
    // is checked here, so the callers only look at the text.
    std::string report()
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(report_patches(root.path().c_str(), root.at("/patches").c_str()), 0);
        return normalise_times(testing::internal::GetCapturedStdout());
    }
    // n independent patches whose ids sort in creation order.
    void requested(int n)
    {
        for (int i = 0; i < n; i++)
            root.patch("/patches", std::to_string(500000 + i) + "-01", {{"", "VLTRcore"}});
    }
};

// Cuts out the text from the first occurrence of one marker up to the next occurrence of the
// other, which is itself left out. If either is not found, the result is a word that makes the
// caller's search fail visibly.
std::string section(const std::string &out, const std::string &from, const std::string &to)
{
    size_t a = out.find(from);
    size_t b = out.find(to, a);
    return a == std::string::npos || b == std::string::npos ? "<missing>" : out.substr(a, b - a);
}

// Applies the closing rule of the id list to a real report. Each count is preceded by a line end
// of its own, so 8 ids give three line ends before the number and 7 give just one.
TEST_F(PatchReportCounts, EightAndSevenCheckedPatches)
{
    requested(8);
    std::string out = report();
    std::string ids = section(out, "\nChecking requested patches...\n\n", " patches checked");
    // A full line of eight, then the list's closing line end.
    EXPECT_NE(ids.find("-01 \n\n\n8"), std::string::npos) << ids;

    Init();
    // The old patches must go from disk as well as from the tables, because writing seven over
    // eight would leave the eighth in place.
    run_program({"/bin/rm", "-rf", root.at("/patches")});
    requested(7);
    out = report();
    ids = section(out, "\nChecking requested patches...\n\n", " patches checked");
    EXPECT_NE(ids.find("-01 \n7"), std::string::npos) << ids;
}

// The only requested patch is installed already, so it drops out before the check and the report
// counts 0 patches. Each list is then empty, which makes the number of None lines a check on how
// many lists are printed.
TEST_F(PatchReportCounts, EverythingAlreadyInstalled)
{
    root.patch("/patches", "100001-01", {{"", "VLTRcore"}});
    std::string out = report();
    EXPECT_NE(out.find("\nChecking requested patches...\n\n\nNone.\n\n0 patches checked"),
              std::string::npos)
        << out;
    size_t nones = 0;
    for (size_t at = out.find("None.\n"); at != std::string::npos; at = out.find("None.\n", at + 1))
        nones++;
    EXPECT_EQ(nones, 1u + 1u + 4u + 1u); // checked, virtual, four refusal lists, order
}

// Neither required patch is installed or requested, so the one patch gets two comments. Both lines
// carry number 1.
TEST_F(PatchReportCounts, TwoCommentsShareTheirNumber)
{
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100008-01 100009-01"}});
    std::string out = report();
    EXPECT_NE(out.find("\t   1 For patch 100002-01, required patch 100008-01 does not exist.\n"
                       "\t   1 For patch 100002-01, required patch 100009-01 does not exist.\n"),
              std::string::npos)
        << out;
}

} // namespace
