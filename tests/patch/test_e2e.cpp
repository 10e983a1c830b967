// The real fixorder binary on fake system roots, run chrooted in a private
// mount namespace so that its fixed paths (/var/sadm/pkg, /var/tmp,
// /usr/bin/unzip) are the fixture's.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace
{

// The path as seen from inside the fake root. Tests that start the binary outside of it use
// fixorder_binary() instead.
const std::string FIXORDER = "/opt/fixorder/fixorder";

class PatchEndToEnd : public ::testing::Test
{
  protected:
    fake_root root;
    // A skip here returns only from this function. The framework then leaves out the test body,
    // but a derived SetUp() carries on and has to ask IsSkipped() itself.
    void SetUp() override
    {
        if (!sandbox_available())
            GTEST_SKIP() << "needs root, mount namespaces and a mounted \"/\" to run fixorder in a "
                            "fake root";
    }
    // Puts the program path in front of the arguments, so a test lists only what a user would type
    // after the program name.
    run_result fixorder(const std::vector<std::string> &args,
                        const std::vector<std::string> &env = {},
                        const std::vector<std::pair<std::string, std::string>> &binds = {})
    {
        std::vector<std::string> argv{FIXORDER};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in_root(root.path(), argv, env, binds);
    }
    // Directory entries in the order the file system returns them, as the
    // loaders see them.
    std::vector<std::string> dir_order(const std::string &rel) const
    {
        std::vector<std::string> r;
        DIR *d = opendir(root.at(rel).c_str());
        // Leaves out "." and "..", along with any other name that starts with a dot. The result is
        // deliberately not sorted.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                r.emplace_back(e->d_name);
        closedir(d);
        return r;
    }
    // Counts what a run has left in /var/tmp of the fake root. Names starting with a dot are not
    // counted.
    int vartmp_entries() const { return static_cast<int>(dir_order("/var/tmp").size()); }
};

// Models the entry order of the tables: ids get entries when first
// mentioned (the patch, then what it names); a revision r brings r-1 .. 01.
struct entry_model {
    std::vector<std::string> order;
    std::set<std::string> seen;
    // Appends the id and then its lower revisions, highest first: a first mention of 100006-02
    // adds 100006-02 and 100006-01. An id already seen changes nothing, so the place of its first
    // mention stands. The part after the last dash must be a number.
    void mention(const std::string &id)
    {
        if (seen.count(id))
            return;
        seen.insert(id);
        order.push_back(id);
        size_t dash = id.rfind('-');
        int r = std::stoi(id.substr(dash + 1));
        if (r >= 2) {
            char prev[64];
            snprintf(prev, sizeof prev, "%s%02d", id.substr(0, dash + 1).c_str(), r - 1);
            mention(prev);
        }
    }
    // Keeps the entry order, so a filtered list can be compared directly with the ids printed for
    // one level.
    template <class Pred> std::vector<std::string> filter(Pred keep) const
    {
        std::vector<std::string> r;
        for (const std::string &id : order)
            if (keep(id))
                r.push_back(id);
        return r;
    }
};

std::string spaced(const std::vector<std::string> &ids)
{
    std::string s;
    for (const std::string &id : ids)
        s += id + " ";
    return s;
}

// An id list as the reports close it: eight to a line, and no closing line
// end when the count leaves remainder 7.
std::string id_list(const std::vector<std::string> &ids)
{
    std::string s;
    // Eight ids end with the line end written after the eighth plus the closing one, which gives
    // an empty line. Seven ids end with a space and no line end at all. An empty list gives a line
    // end followed by "None.".
    for (size_t i = 0; i < ids.size(); i++)
        s += ids[i] + (i % 8 == 7 ? " \n" : " ");
    if (ids.size() % 8 != 7)
        s += "\n";
    return ids.empty() ? s + "None.\n" : s;
}

class PatchReport : public PatchEndToEnd
{
  protected:
    // Filled by add() in the order in which model() must mention the ids, requirement before
    // incompatibility.
    std::map<std::string, std::vector<std::string>> refs; // patch → ids it names
    void SetUp() override
    {
        PatchEndToEnd::SetUp();
        // Without this the fixture would go on building a root for a test that has already been
        // skipped.
        if (IsSkipped())
            return;
        // The running system has both packages; the root /alt lacks VLTRnet.
        root.package("VLTRcore", {{"100001-01", "", "", ""}});
        // VLTRnet has to exist on the running system, because a patch for a package missing there
        // ends the run at the zone attribute check. Its absence from /alt alone is what brings
        // 100005-01 to the "No Packages" verdict.
        root.package("VLTRnet", {});
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt");
        // Each patch stands for one outcome. 100002-01 needs only an installed patch, 100003-01 is
        // incompatible with one, and 100004-01 needs a patch that does not exist. 100005-01 has no
        // package in /alt, 100006-01 loses to its next revision, and 100007-01 comes one level
        // after 100002-01.
        add("100002-01", "VLTRcore", "100001-01");
        add("100003-01", "VLTRcore", "", "100001-01");
        add("100004-01", "VLTRcore", "100009-01");
        add("100005-01", "VLTRnet");
        add("100006-01", "VLTRcore");
        add("100006-02", "VLTRcore");
        add("100007-01", "VLTRcore", "100002-01");
    }
    // Writes the patch into the fake root and notes the ids it names, so that the model and the
    // files on disk cannot drift apart.
    void add(const std::string &id, const std::string &pkg, const std::string &req = "",
             const std::string &inc = "")
    {
        root.patch("/patches", id, {{"", pkg, "11.0,REV=2026.01.05", "i386", req, "", inc}});
        for (const std::string &r : {req, inc})
            if (!r.empty())
                refs[id].push_back(r);
    }
    // The installed patch comes first because the system is loaded before the requested patches.
    // These follow in directory order, so the model must be built after the last change to
    // /patches.
    entry_model model() const
    {
        entry_model m;
        m.mention("100001-01");
        for (const std::string &d : dir_order("/patches")) {
            m.mention(d);
            auto it = refs.find(d);
            if (it != refs.end())
                for (const std::string &r : it->second)
                    m.mention(r);
        }
        return m;
    }
};

TEST_F(PatchReport, CheckPrintsApprovedIdsInOrder)
{
    entry_model m = model();
    // Both ids are on level 1, and which one comes first depends on the directory order. The model
    // is asked instead of fixing an order in the test.
    std::vector<std::string> level1 =
        m.filter([](const std::string &id) { return id == "100002-01" || id == "100006-02"; });
    run_result r = fixorder({"check", "/alt", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 100007-01 closes the list whatever the directory order is, since it requires 100002-01 and
    // is therefore one level higher.
    EXPECT_EQ(r.out, level1[0] + "\n" + level1[1] + "\n100007-01\n");
}

TEST_F(PatchReport, ReportListsAndSummary)
{
    entry_model m = model();
    // Compares positions in the modelled entry order. An id that is missing would count as coming
    // after all others.
    auto before = [&m](const std::string &a, const std::string &b) {
        return std::find(m.order.begin(), m.order.end(), a) <
               std::find(m.order.begin(), m.order.end(), b);
    };
    // The loop skips patches that an earlier check already settled: the
    // requirement of 100007-01, the higher revision of 100006-01.
    std::vector<std::string> checked = m.filter([&](const std::string &id) {
        return id != "100001-01" && id != "100009-01" &&
               !(id == "100002-01" && before("100007-01", id)) &&
               !(id == "100006-02" && before("100006-01", id));
    });
    std::vector<std::string> level1 =
        m.filter([](const std::string &id) { return id == "100002-01" || id == "100006-02"; });
    run_result r = fixorder({"report", "/alt", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The padding in front of the checked count is written out by hand, which fits because the
    // count stays a single digit. The three patches installed at the end are 100002-01, 100006-02
    // and 100007-01.
    std::string expected =
        "Loading patches installed on the system...\n\nDone in <T> seconds.\n"
        "\nLoading patches requested to install.\n\nDone in <T> seconds.\n"
        "\nDependency tree optimization...\n\nDone in <T> seconds.\n"
        "\nExpanding incompatibility relations...\n\nDone in <T> seconds.\n"
        "Done in <T> seconds.\nDone in <T> seconds.\n"
        "\nChecking requested patches...\n\n" +
        id_list(checked) + "\n" + std::to_string(checked.size()) +
        " patches checked in <T> seconds\n"
        "\nThe following patches are already installed on the system:\n\n100001-01 \n"
        "\nThe following top level virtual patches are left\nin the dependency tree for "
        "processing:\n\n100009-01 \n"
        "\nThe following requested patches will not be installed because\nthey are incompatible "
        "with patches "
        "already installed or with\nother patches that you have specified for installation. In "
        "order to install "
        "these\nrequested patches you should resolve this incompatibility \nby removing "
        "incompatible patches from "
        "requested-to-install set \nor from the system.\n\n"
        "\t   1 Patch 100003-01 is incompatible with patch 100001-01, which has already been "
        "installed on the "
        "system.\n"
        "\nThe following requested patches will not be installed because\nthey have been made "
        "obsolete by other "
        "patches already\ninstalled on the system or by patches you have specified for "
        "installation.\n\n"
        "\t   1 Patch 100006-01 has a higher revision, 100006-02, which is also requested to be "
        "installed.\n"
        "\nThe following requested patches will not be installed because\nthe packages they patch "
        "are not "
        "installed on this system.\n\n"
        "\t   1 No Packages from patch 100005-01 are installed on the system.\n\n"
        "\nRequired patch check failed.\nThe following requested patches will not be installed "
        "because one or\n"
        "more patches required by the patch are not installed on this system.\n\n"
        "\t   1 For patch 100004-01, required patch 100009-01 does not exist.\n"
        "\nThe following patches will be installed, in this order:\n\n" +
        spaced(level1) +
        "100007-01 \n"
        "\nSummary:\n\n   1 installed patches on system at start\n   " +
        std::to_string(checked.size()) +
        " checked requested patches\n"
        "   1 requested patches incompatible\n   1 requested patches obsoleted\n"
        "   1 requested patches do not apply to any installed package\n"
        "   1 requested patches require patches that are not on the system\n   3 requested patches "
        "will be "
        "installed\n<T> seconds required for scanning\n\n";
    // The times differ from run to run, so they are replaced by <T> before the comparison.
    EXPECT_EQ(normalise_times(r.out), expected);
}

TEST_F(PatchReport, TranslatedHeadingsKeepIdsAndTexts)
{
    // A catalogue for the domain translates one heading; the ids and the
    // patch texts around it stay as they are.
    std::vector<std::pair<std::string, std::string>> binds = test_catalogue(
        root, "msgid \"\\nChecking requested patches...\\n\\n\"\nmsgstr \"\\nPRUEFE...\\n\\n\"\n"
              "msgid \"\\nFailed to do zone attributes check\\nfixinstall is terminating\\n\"\n"
              "msgstr \"\\nUEBERSETZT\\n\"\n");
    std::vector<std::string> env{"LC_ALL=C.UTF-8", "LANGUAGE=de"};
    run_result r = fixorder({"report", "/alt", "/patches"}, env, binds);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nPRUEFE...\n\n"), std::string::npos);
    // Finding the translation alone would not rule out that the English heading is printed as
    // well.
    EXPECT_EQ(r.out.find("Checking requested patches"), std::string::npos);
    EXPECT_NE(r.out.find("\t   1 For patch 100004-01, required patch 100009-01 does not exist.\n"),
              std::string::npos);
    // The zone-attribute failure stays untranslated even when the catalogue
    // has it.
    root.patch("/patches", "100040-01", {{"", "VLTRgone"}});
    // The patch for the missing package is added only after the report run above, because it makes
    // the zone attribute check fail and end the program.
    r = fixorder({"check", "/alt", "/patches"}, env, binds);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nFailed to do zone attributes check\nfixinstall is terminating\n"),
              std::string::npos)
        << r.err;
}

TEST_F(PatchEndToEnd, ArchivesAreLoadedAndLeaveNothingBehind)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}});
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
    root.jar("/patches", "100002-01");
    run_result r = fixorder({"check", "/", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100002-01\n");
    // Names the archive itself instead of its directory and must give the same result.
    r = fixorder({"check", "/", "/patches/100002-01.jar"});
    EXPECT_EQ(r.out, "100002-01\n");
    // One archive given alone: every patch directory it holds is loaded,
    // whatever the archive is called.
    root.write("/single/bundle.jar", read_file(root.at("/patches/100002-01.jar")));
    r = fixorder({"check", "/", "/single/bundle.jar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100002-01\n");
    EXPECT_EQ(vartmp_entries(), 0);
    // A file that is no archive: the message, the check goes on empty, and
    // its status says a patch was missed.
    root.write("/bad/100003-01.jar", "garbage");
    r = fixorder({"check", "/", "/bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("File /bad/100003-01.jar must be in jar format.\n"), std::string::npos);
    // The closing message has to be the very last text on the error stream, so the end of the
    // output is compared and not just searched. The length is tested first, as the subtraction
    // would wrap around on a shorter text.
    const std::string tail = "Not all patches in /bad could be loaded.\n";
    EXPECT_TRUE(r.err.size() > tail.size() &&
                r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << r.err;
    EXPECT_EQ(vartmp_entries(), 0);
}

// One archive cut short, first, in the middle or last in directory order,
// or an entry that cannot be opened: it is named, every other patch is
// still loaded (the ids are those of the directory without it), and the
// status is 1. Report and all_zones_report say the same.
TEST_F(PatchEndToEnd, DamagedEntryIsNamedAndTheWalkGoesOn)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}});
    // Two revisions of one patch are among the four, so leaving out an archive can change the
    // verdict on another patch and not just shorten the list.
    for (const char *id : {"100002-01", "100002-02", "100003-01", "100004-01"}) {
        root.patch("/patches", id, {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
        root.jar("/patches", id);
    }
    const std::vector<std::string> order = dir_order("/patches");
    // Four entries for four patches also show that each archive has taken the place of its patch
    // directory.
    ASSERT_EQ(order.size(), 4u);
    const std::string tail = "Not all patches in /patches could be loaded.\n";
    auto ends = [](const std::string &s, const std::string &t) {
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    };
    // Positions 0, 2 and 3 of the four entries are the first, a middle and the last one, so the
    // walk is interrupted with entries still to come as well as at its end.
    for (size_t at : {size_t{0}, size_t{2}, size_t{3}}) {
        const std::string name = order[at], path = root.at("/patches/" + name);
        const std::string whole = read_file(path);
        // What the directory gives without this archive.
        ASSERT_EQ(rename(path.c_str(), (path + ".off").c_str()), 0);
        run_result without = fixorder({"check", "/", "/patches"});
        // The name is restored before anything is asserted about the run, so a failure there does
        // not leave the directory changed.
        ASSERT_EQ(rename((path + ".off").c_str(), path.c_str()), 0);
        ASSERT_EQ(without.status, 0) << without.err;
        // Renaming an entry away and back may move it within the directory. The comparison below
        // needs the same order in both runs, so this is tested and not assumed.
        ASSERT_EQ(dir_order("/patches"), order);
        // The directory of a zip archive stands at its end, so the first 150 bytes alone cannot be
        // read as an archive.
        root.write("/patches/" + name, whole.substr(0, 150));
        run_result r = fixorder({"check", "/", "/patches"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, without.out) << name;
        EXPECT_NE(r.err.find("File /patches/" + name + " must be in jar format.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(ends(r.err, tail)) << r.err;
        r = fixorder({"report", "/", "/patches"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_TRUE(ends(r.err, tail)) << r.err;
        r = fixorder({"all_zones_report", "/", "/patches"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_TRUE(ends(r.err, tail)) << r.err;
        // Puts the full archive back, so that the next round has exactly one damaged entry.
        root.write("/patches/" + name, whole);
        EXPECT_EQ(vartmp_entries(), 0);
    }
    // A patch directory and an archive that cannot be opened, for a run
    // without the right to override file modes.
    run_result intact = fixorder({"check", "/", "/patches"});
    ASSERT_EQ(intact.status, 0) << intact.err;
    root.patch("/patches", "100005-01", {{"", "VLTRcore"}});
    chmod(root.at("/patches/100005-01").c_str(), 0);
    // Root may open files whatever their mode is, so a mode of 0 alone would have no effect.
    // Taking both override capabilities out of the bounding set makes the mode count for the
    // started program.
    const std::vector<std::string> nocaps{"/usr/bin/setpriv", "--inh-caps=-all",
                                          "--bounding-set=-dac_override,-dac_read_search", "--",
                                          FIXORDER};
    auto check_nocaps = [&]() {
        std::vector<std::string> argv = nocaps;
        for (const char *a : {"check", "/", "/patches"})
            argv.emplace_back(a);
        return run_in_root(root.path(), argv);
    };
    run_result r = check_nocaps();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, intact.out);
    // The whole error text is compared here, so an unreadable directory must give its own message
    // and no complaint about the jar format.
    EXPECT_EQ(r.err, "Cannot open directory /patches/100005-01.\n" + tail);
    // The directory is made readable again first, so that the archive is the only entry that fails
    // in the second run.
    chmod(root.at("/patches/100005-01").c_str(), 0755);
    chmod(root.at("/patches/" + order[1]).c_str(), 0);
    r = check_nocaps();
    EXPECT_EQ(r.status, 1);
    // An archive that cannot be opened gets the same message as one with damaged contents.
    EXPECT_NE(r.err.find("File /patches/" + order[1] + " must be in jar format.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ends(r.err, tail)) << r.err;
}

TEST_F(PatchEndToEnd, EarlyExitStillRemovesTheArchiveArea)
{
    // The package is missing on the running system: the zone-attribute
    // check ends the run while the archive's metadata is unpacked.
    root.package("VLTRcore", {});
    root.patch("/patches", "100002-01", {{"", "VLTRgone"}});
    root.jar("/patches", "100002-01");
    run_result r = fixorder({"check", "/", "/patches"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Cannot open pkginfo file /var/sadm/pkg/VLTRgone/pkginfo\n\nFailed to do zone attributes "
        "check\nfixinstall is terminating\n");
    // The run ended inside the check and not at the normal end of the program, and the unpacked
    // files must be gone all the same.
    EXPECT_EQ(vartmp_entries(), 0);
}

TEST_F(PatchEndToEnd, PdbListsInstalledPatches)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}});
    run_result r = fixorder({"pdb", "/"});
    EXPECT_EQ(r.status, 0);
    // Empty relations still print their heading, so the first patch shows three headings in a row
    // before its package.
    EXPECT_EQ(
        r.out,
        "Patch: 100001-01 Obsoletes: Requires: Incompatibles: Packages: VLTRcore\n"
        "Patch: 100002-01 Obsoletes: Requires: 100001-01 Incompatibles: Packages: VLTRcore\n");
    r = fixorder({"pdb", "/nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot check name /nothing/var/sadm/pkg.\nCannot open input /nothing\n");
    r = fixorder({"check", "/nothing", "/patches"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot check name /nothing/var/sadm/pkg.\nCannot open input /nothing\n");
    r = fixorder({"report", "/nothing", "/patches"});
    EXPECT_EQ(r.status, 1);
    // report prints its first heading before it looks at the root, so this text appears even
    // though the run fails.
    EXPECT_EQ(r.out, "Loading patches installed on the system...\n\n");
}

TEST_F(PatchEndToEnd, RequirementRingEndsWithTheCycleReport)
{
    root.package("VLTRcore", {});
    root.patch("/patches", "100011-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100012-01"}});
    root.patch("/patches", "100012-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100013-01"}});
    root.patch("/patches", "100013-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100011-01"}});
    run_result r = fixorder({"check", "/", "/patches"});
    EXPECT_EQ(r.status, 1);
    // The single line end comes from the cycle report, which closes the standard output before
    // writing to the error stream. No patch ids are printed.
    EXPECT_EQ(r.out, "\n");
    // The first in entry order starts the report; the chain follows it.
    std::vector<std::string> ring = {"100011-01", "100012-01", "100013-01"};
    std::string first = dir_order("/patches")[0];
    // Turns the ring so that it begins with the first directory entry. If that is 100012-01, the
    // report reads 12 requires 13, then 13 requires 11. The step from 11 back to 12 is not
    // printed, because it is never entered as a wait.
    std::rotate(ring.begin(), std::find(ring.begin(), ring.end(), first), ring.end());
    EXPECT_EQ(r.err, "Circular dependency detected for patch " + ring[0] + ".Patch " + ring[0] +
                         " requires " + ring[1] + ".Patch " + ring[1] + " requires " + ring[2] +
                         ".");
}

TEST_F(PatchEndToEnd, CyclesAgreeWithTsortOnGeneratedGraphs)
{
    root.package("VLTRcore", {});
    // The fixed seed gives the same twelve graphs in every run, so a failure can be repeated.
    std::mt19937 rng(4242);
    for (int round = 0; round < 12; round++) {
        root.write("/dummy", "");
        // Each round gets its own directory, otherwise the patches of earlier rounds would be
        // loaded again.
        std::string dir = "/g" + std::to_string(round);
        int n = 5 + static_cast<int>(rng() % 6);
        // A pair {a, b} means that patch a requires patch b. Being a set, it drops repeated pairs,
        // so a graph can have fewer than n + 2 edges.
        std::set<std::pair<int, int>> edges;
        for (int e = 0; e < n + 2; e++) {
            int a = static_cast<int>(rng() % static_cast<unsigned>(n)),
                b = static_cast<int>(rng() % static_cast<unsigned>(n));
            // Pairs in both directions are left out because the two programs judge them
            // differently: fixorder accepts two patches that require each other, while tsort
            // reports a loop.
            if (a != b && !edges.count({b, a}))
                edges.insert({a, b});
        }
        std::string pairs;
        for (int i = 0; i < n; i++) {
            std::string req;
            for (auto [a, b] : edges)
                if (a == i)
                    req.append(req.empty() ? "" : " ")
                        .append(std::to_string(400010 + b))
                        .append("-01");
            root.patch(dir, std::to_string(400010 + i) + "-01",
                       {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", req}});
            // tsort reads a pair of equal names as the mere presence of that name. This makes
            // patches without any requirement known to it too.
            pairs.append("n")
                .append(std::to_string(i))
                .append(" n")
                .append(std::to_string(i))
                .append("\n");
        }
        // tsort puts the first name of a pair before the second, so the required patch b is
        // written first.
        for (auto [a, b] : edges)
            pairs.append("n")
                .append(std::to_string(b))
                .append(" n")
                .append(std::to_string(a))
                .append("\n");
        root.write("/edges", pairs);
        // tsort ends with a status other than 0 when its input contains a loop, which makes it an
        // independent judge of whether fixorder should find one.
        bool loop = run_program({"/usr/bin/tsort", root.at("/edges")}).status != 0;
        run_result r = fixorder({"check", "/", dir});
        if (loop) {
            EXPECT_EQ(r.status, 1) << round;
            EXPECT_EQ(r.err.rfind("Circular dependency detected for patch ", 0), 0u) << round;
            continue;
        }
        ASSERT_EQ(r.status, 0) << round << r.err;
        std::map<int, int> pos;
        int k = 0;
        // Reads the six digits at the start of each line and turns them back into the patch
        // number, so 400012-01 on the first line gives pos[2] = 0. The step to the next line
        // depends on every line ending with a line end.
        for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1)
            pos[std::stoi(r.out.substr(at, 6)) - 400010] = k++;
        // Each patch must be listed. Otherwise pos[a] or pos[b] below would silently create an
        // entry with position 0.
        ASSERT_EQ(static_cast<int>(pos.size()), n) << round;
        for (auto [a, b] : edges)
            EXPECT_LT(pos[b], pos[a]) << round;
    }
}

TEST_F(PatchEndToEnd, DispatcherUsageAndStatuses)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"bogus"}, 1, "USAGE: Unknown command bogus\n"},
        {{"check", "/"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"report", "/", "/p", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"pdb"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"all_zones_report", "/"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"spool"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"spool", "/", "/p", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"check_spool"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"check_spool", "/", "/p", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"check", "/", "/p", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"report", "/"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"pdb", "/", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"all_zones_report", "/", "/p", "x"}, 1, "USAGE: fixorder command [command arguments]\n"},
        {{"fixremovex"}, 1, "USAGE: Unknown command fixremovex\n"},
        {{"global_zone"}, 0, ""},
    };
    // Rows for known commands with a wrong number of arguments expect the general usage text,
    // while unknown commands are named in the message. The paths in the rows need not exist, since
    // the count is rejected before they are used.
    for (const row &r : rows) {
        run_result got = fixorder(r.args);
        std::string what = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(got.status, r.status) << what;
        EXPECT_EQ(got.err, r.err) << what;
        EXPECT_EQ(got.out, "") << what;
    }
    run_result v = fixorder({"ver"});
    EXPECT_EQ(v.status, 0);
    // Only the beginning is compared, so the test does not have to change with the version.
    EXPECT_EQ(v.err.rfind("fixorder ", 0), 0u);
    // Inside a zone root the same binary answers 1 to global_zone.
    root.write("/etc/orvane/zone-root", "z1:1\n");
    // Comes last because the file written above turns the whole fake root into a zone, and the
    // global_zone row in the table expects status 0 without it.
    EXPECT_EQ(fixorder({"global_zone"}).status, 1);
}

TEST(PatchMain, DispatchOnTheStartName)
{
    // The first element of the list is the name the program sees itself started under, separate
    // from the file that is executed. This needs no fake root, so the test also runs where the
    // sandbox is not available.
    run_result r = run_program_as(fixorder_binary(), {"/x/fixremovex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Invoking command <fixremovex> not recognized - must be one of: fixorder, fixinstall, "
        "fixremove\n");
    // Only the last part of the start name counts, so a path in front of it must not disturb the
    // dispatch.
    r = run_program_as(fixorder_binary(), {"some/path/fixorder", "bogus"});
    EXPECT_EQ(r.err, "USAGE: Unknown command bogus\n");
    r = run_program_as(fixorder_binary(), {"fixorder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "USAGE: fixorder command [command arguments]\n");
}

} // namespace

namespace
{

TEST_F(PatchEndToEnd, MetadataTextIsNeverAFormat)
{
    // Names holding conversions reach the output as they stand.
    root.package("VLTR%s%n", {}, {"VLTR_PKG_HOLLOW=true"});
    root.patch("/patches", "100030-01", {{"", "VLTR%s%n"}});
    root.package("VLTRcore", {});
    root.patch("/patches", "100031-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "1000%n9-01"}});
    // The package carries an attribute that the patch lacks, which brings its name into an error
    // message. The odd patch id reaches the output through a requirement that does not exist.
    // Either text used as a format would lose its %s or %n and make printf take arguments that
    // were never passed.
    run_result r = fixorder({"report", "/", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nERROR: The zone attribute <VLTR_PKG_HOLLOW> contained in the package "
                         "VLTR%s%n\nof patch "
                         "100030-01, is inconsistent"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t   1 For patch 100031-01, required patch 1000%n9-01 does not exist.\n"),
              std::string::npos);
}

} // namespace

namespace
{

TEST_F(PatchEndToEnd, ArchivesAreUnpackedWithoutAShell)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    root.package("VLTRcore", {{"100001-01", "", "", ""}});
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
    root.jar("/patches", "100002-01");
    // The leak checker of a sanitizer build cannot run under ptrace.
    run_result r = run_in_root(root.path(),
                               {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o",
                                "/tmp/trace", FIXORDER, "check", "/", "/patches"},
                               {"ASAN_OPTIONS=detect_leaks=0"});
    // Tracing may be forbidden, in containers for instance. Only a failure that mentions ptrace
    // counts as that, and any other one still fails the test below.
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "ptrace is not permitted here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100002-01\n");
    std::vector<std::string> programs;
    std::string unzip_line;
    std::ifstream trace(root.at("/tmp/trace"));
    for (std::string line; std::getline(trace, line);) {
        size_t at = line.find("execve(\"");
        if (at == std::string::npos)
            continue;
        // The search text execve(" is eight characters long, so the program path begins at at + 8
        // and runs up to the next quote. Lines without that text, such as the resumed half of a
        // split call, have been skipped above.
        std::string prog = line.substr(at + 8, line.find('"', at + 8) - at - 8);
        programs.push_back(prog);
        if (prog == "/usr/bin/unzip")
            unzip_line = line;
    }
    // The list must match exactly: the program itself and one unzip. A shell in between would
    // appear as an entry of its own, and so would a second unpacking of the same archive.
    EXPECT_EQ(programs, (std::vector<std::string>{FIXORDER, "/usr/bin/unzip"}));
    // The patterns must arrive at unzip as separate arguments with their asterisks intact, because
    // it is unzip that has to match them against the names in the archive. The target directory is
    // compared only up to its fixed beginning, as the rest of the name varies.
    EXPECT_NE(
        unzip_line.find(
            "[\"/usr/bin/unzip\", \"-qo\", \"-W\", \"/patches/100002-01.jar\", \"*/patchinfo\", "
            "\"*/*/pkginfo\", \"-d\", \"/var/tmp/ptchU"),
        std::string::npos)
        << unzip_line;
}

} // namespace
