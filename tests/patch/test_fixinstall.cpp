// fixinstall end to end: the real binary chrooted over a fake root whose
// /usr carries the product as /usr/lib/patch/fixorder and fake back-ends,
// with simulated zones in which the in-zone fixorder really runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "fixture.h"

namespace
{

// Starts the command of nearly every run here and is pasted unquoted into a /bin/sh -c line by the
// hang-up case, so it has to stay free of spaces and shell metacharacters.
const std::string FIXINSTALL = "/opt/fixorder/fixinstall";

// Replaces the parts of a log or message that change from run to run with fixed placeholders, so
// that tests can compare whole strings. For example "/tmp/.patches_were_skippedAb12Cd" becomes
// "/tmp/.patches_were_skippedXXXXXX" and "patches.1234.5" becomes "patches.N". Expected strings
// must use the placeholder form.
std::string normalise(const std::string &s)
{
    static const std::regex skip("/tmp/\\.patches_were_skipped[A-Za-z0-9]{6}");
    // Not tied to a directory, since the same mount name shows up as /var/run/orvane/patches.N
    // inside a zone, below /zones/z1/root in the unmount lines, and below /a in a mounted zone.
    static const std::regex mnt("patches\\.[0-9]+\\.[0-9]+");
    static const std::regex copy("/var/tmp/TmpD[A-Za-z0-9]{6}");
    return std::regex_replace(
        std::regex_replace(std::regex_replace(s, skip, "/tmp/.patches_were_skippedXXXXXX"), mnt,
                           "patches.N"),
        copy, "/var/tmp/TmpDXXXXXX");
}

bool starts_with(const std::string &s, const std::string &head)
{
    // compare() cuts the count to the length of s, so a string shorter than head compares unequal
    // instead of throwing: "ab" against "abc" is simply false.
    return s.compare(0, head.size(), head) == 0;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test must come first: with a tail longer than s the unsigned subtraction would wrap
    // and compare() would throw out_of_range. An empty tail matches any string, which lets
    // StatusTable rows without an expected output pass.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A zone's part of the summary.
std::string zone_lines(const std::string &zone, const std::string &rejected,
                       const std::string &passed)
{
    // A list is passed with its trailing space and without a newline, because the following text
    // starts with one. So ("z2", "100002-01 ", "") gives "Rejected patches:\n100002-01 \nPatches
    // that passed", while an empty list becomes "None.\n" and is therefore followed by a blank
    // line.
    return "\nZone " + zone + "\n\nRejected patches:\n" +
           (rejected.empty() ? "None.\n" : rejected) +
           "\nPatches that passed the dependency check:\n" + (passed.empty() ? "None.\n" : passed) +
           "\n";
}

// Standard output of a checked run up to the zone attribute check, when the installed patches of
// the global zone are read. A run whose zone list leaves out the global zone lacks the second
// paragraph, so ZoneListWithoutGlobal spells out its own beginning.
const std::string LOADED =
    "Validating patches...\n\nLoading patches installed on the system...\n\nDone!\n"
    "\nLoading patches requested to install.\n\n"
    "\n\nChecking for consistency of zone attributes\nbetween patch packages and installed "
    "packages\nDone!\n";
const std::string CHECKED = "\nChecking patches that you specified for installation.\n\nDone!\n";
// Expected in real installs only: a dry run prints the system patches and the approved ones
// without this heading.
const std::string ORDER_HDR = "\nApproved patches will be installed in this order:\n\n";
// The first line of the back-end log in a checked run without -R: the diskless query comes before
// the install, while SIGINT still has its default action. A test that expects the log to equal
// this line alone asserts that no installing back-end was started in the global zone.
const std::string PKGSTATE = "pkgstate global sigint=default is_diskless_client\n";
const std::string REJECTED_HDR =
    "\nThe following requested patches rejected on non-global zone.\nEntire installation "
    "is possible but those patches\nwill not be installed on non-global zone.\n\n";
// The list printed after it holds the patches that no checked zone refused: "None." when z2
// refuses 100002-01, but "100002-01" when z1 alone is asked.
const std::string PASSES = "\nThis patch passes the non-global zone check.\n";
const std::string CHECK_FAILED =
    " Non-global zone check failed. No change made to the System.\nFixinstall exiting.\n";

// Base system: VLTRcore with 100001-01, VLTRnet, VLTRkern (global-zone
// only) with 100021-01; patches in /patches.
class Fixinstall : public ::testing::Test
{
  protected:
    // googletest builds a new fixture object for each test, so tests share no root. Within one
    // test the state stays until fresh() is called, logs included.
    fake_root root;
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so base() is not reached, and googletest then leaves out
        // the test body as well.
        if (!overlay_available())
            GTEST_SKIP() << "needs root, mount namespaces and overlayfs to put the product and "
                            "fake back-ends "
                            "under /usr of a fake root";
        base();
    }
    // A new root with the base system only.
    void fresh()
    {
        // Back-end logs are compared whole, and zones, fault files and back-end scripts would
        // otherwise carry over, so table tests call this before each row that depends on a clean
        // start.
        root.reset();
        base();
    }
    // Every test starts from this state, and table rows come back to it through fresh(). The
    // installed 100001-01 and 100021-01 decide the fate of the patches below, so changing either
    // one moves the expected status of many tests.
    void base()
    {
        root.package("VLTRcore", {{"100001-01", "", "", ""}});
        root.package("VLTRnet", {});
        root.package("VLTRkern", {{"100021-01", "", "", ""}}, {"VLTR_PKG_ALLZONES=true"});
        // The four patches have one role each. 100002-01 requires the installed 100001-01 and can
        // go in; 100003-01 is incompatible with it; 100004-01 requires 100009-01, which nothing
        // here provides; 100005-01 patches VLTRnet, which a root holding only VLTRcore lacks.
        add("100002-01", "VLTRcore", "100001-01");
        add("100003-01", "VLTRcore", "", "100001-01");
        add("100004-01", "VLTRcore", "100009-01");
        add("100005-01", "VLTRnet");
        // Its requirement is met in the global zone, so what stops this patch is a zone condition:
        // -G drops it, and a zone whose VLTRkern lacks 100021-01 refuses it. The pkginfo line
        // below is appended to the file this call creates, so the two steps cannot be swapped.
        root.patch("/patches", "100020-01",
                   {{"", "VLTRkern", "11.0,REV=2026.01.05", "i386", "100021-01", "", ""}});
        // The patch package of 100020-01 says what its installed package says.
        root.write("/patches/100020-01/VLTRkern/pkginfo",
                   read_file(root.at("/patches/100020-01/VLTRkern/pkginfo")) +
                       "VLTR_PKG_ALLZONES=true\n");
    }
    // The package version and architecture are the same for all patches made here. The requirement
    // and the incompatibility are the fifth and seventh values of the package entry, with an empty
    // one between them; swapping them would turn a refusal with status 2 into one with status 3.
    void add(const std::string &id, const std::string &pkg, const std::string &req = "",
             const std::string &inc = "")
    {
        root.patch("/patches", id, {{"", pkg, "11.0,REV=2026.01.05", "i386", req, "", inc}});
    }
    // Runs the front-end in the fake root and normalises both output streams; the status is left
    // as it came. Tests that need an environment, extra binds or a shell around the program call
    // run_in_root themselves and must normalise the output where they compare temporary names.
    run_result fixinstall(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{FIXINSTALL};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_in_root(root.path(), argv);
        r.out = normalise(r.out);
        r.err = normalise(r.err);
        return r;
    }
    // Each fake back-end writes its log below the root it ran in, so the argument picks the zone:
    // "" for the global zone, zone_root("z1") for z1, "/zones/z4/scratch" for a mounted zone.
    // Tests take an empty result to mean that no back-end ran there.
    std::string backend_log(const std::string &at = "") const
    {
        return normalise(read_file(root.at(at + "/var/log/fake-backend.log")));
    }
    // One log in the global zone collects the locks, state changes, mounts and in-zone commands of
    // all zones in the order they happened. Tests use it to check order across zones, which the
    // separate back-end logs cannot show.
    std::string zone_log() const
    {
        return normalise(read_file(root.at("/var/log/orvane-zones.log")));
    }
    std::vector<std::string> entries(const std::string &rel) const
    {
        return dir_entries(root.at(rel));
    }
    // The run left nothing in the root's temporary directories.
    void expect_clean() const
    {
        // Compares the whole listing, so a leftover skipped-patches file or copy directory is
        // named in the failure. The StatusTable row that deletes /tmp also ends here, so a
        // directory that is gone has to count as empty.
        EXPECT_EQ(entries("/tmp"), std::vector<std::string>{});
        EXPECT_EQ(entries("/var/tmp"), std::vector<std::string>{});
    }
    void expect_unlocked(const std::vector<std::string> &zones) const
    {
        // Asked after the program has ended. A zone lock found held here would block the next
        // install, even if the log shows an unlock line.
        for (const std::string &z : zones)
            EXPECT_TRUE(zone_lock_free(root, z)) << z << " still locked";
    }
    // z1 running with 100001-01, z2 installed (state 2) without it, z3
    // configured (state 1).
    void three_zones()
    {
        // For 100002-01 the three zones give three different results: z1 approves it, z2 refuses
        // it for want of 100001-01, and z3 is locked and listed but runs no command. The value
        // "/usr" comes back in the in-zone back-end arguments as inherited-filesystem=/usr.
        root.zone({"z1", 1, 4, "/usr", ""});
        root.zone({"z2", 2, 2, "/usr", ""});
        root.zone({"z3", 3, 1, "/usr", ""});
        // z3 gets no package database, which does no harm as long as a configured zone is neither
        // booted nor asked.
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z1"));
        root.package("VLTRcore", {}, {}, fake_root::zone_root("z2"));
    }
};

TEST_F(Fixinstall, OneZoneInstall)
{
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, LOADED + CHECKED + "\n" + ORDER_HDR + "100002-01 \n\n");
    // Comparing the whole log fixes the order of the two programs and of the arguments. With no
    // zones -M comes first and enable-hollow-package-support is passed; with zones the global
    // back-end gets "-z nozones" first and no hollow option, as the next all-zones test expects.
    EXPECT_EQ(backend_log(), PKGSTATE + "fixinstall global sigint=ignored -M /patches -Y "
                                        "/tmp/.patches_were_skippedXXXXXX -z nozones -z "
                                        "enable-hollow-package-support 100002-01\n");
    expect_clean();
}

TEST_F(Fixinstall, OneZoneStatusFromTheBackEnd)
{
    struct row {
        const char *rc;
        int status;
    };
    // A skipped patch alone makes the run end with 1, while statuses 7 and 16 come back unchanged.
    // In a zone 16 has another effect, see ZoneStatus16HandsOverToTheRemoval. The rows can share
    // one root because each write replaces the script and the accumulated log is not compared.
    for (const row &c :
         {row{"skip 100002-01\n", 1}, row{"status 7\n", 7}, row{"status 100002-01 16\n", 16}}) {
        root.write("/etc/fake-backend.rc", c.rc);
        run_result r = fixinstall({"-M", "/patches", "100002-01"});
        EXPECT_EQ(r.status, c.status) << c.rc;
        expect_clean();
    }
}

TEST_F(Fixinstall, AllZonesApprovedAndRejectedPerZone)
{
    three_zones();
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One refusing zone does not stop the install. z2's reason is printed, the common list says
    // "None." because not every zone accepted the patch, and the summary then gives each zone its
    // own lists. z3 has neither refusals nor approvals, and its patching heading is followed by no
    // work.
    EXPECT_EQ(
        r.out,
        LOADED + CHECKED + "\n" + ORDER_HDR + "100002-01 \n\n" +
            "\nPreparing checklist for non-global zone check...\n\nChecking non-global "
            "zones...\n\n" +
            REJECTED_HDR + "z2: For patch 100002-01, required patch 100001-01 does not exist.\n" +
            PASSES + "\nNone.\n" +
            "\n\nSummary for zones:\n"
            "\nZone z1\n\nRejected patches:\nNone.\n\nPatches that passed the dependency check:\n"
            "100002-01 \n"
            "\nZone z2\n\nRejected patches:\n100002-01 \nPatches that passed the dependency "
            "check:\n"
            "None.\n\n"
            "\nZone z3\n\nRejected patches:\nNone.\n\nPatches that passed the dependency check:\n"
            "None.\n\n"
            "\nPatching global zone\nAdding patches...\nDone!\nPatching non-global zones...\n\n"
            "\nPatching zone z1\nAdding patches...\nDone!\n"
            "\nPatching zone z2\nAdding patches...\nDone!\n"
            "\nPatching zone z3\n");
    // z2 is brought up twice, once for the check and once for patching, and goes back each time.
    // The first boot has no line of its own, since that message appears only when an alternate
    // root is given.
    EXPECT_EQ(
        r.err,
        "Restoring state for non-global zone z2...\nBooting non-global zone z2 for patching...\n"
        "Restoring state for non-global zone z2...\n");
    EXPECT_EQ(backend_log(), PKGSTATE + "fixinstall global sigint=ignored -z nozones -Y "
                                        "/tmp/.patches_were_skippedXXXXXX -M /patches 100002-01\n");
    // What an in-zone back-end gets. Its -M names the mount point as seen from inside the zone,
    // not /patches, because the zone reaches the patches only through the directory mounted for
    // it.
    const std::string zone_vec =
        " sigint=ignored -n -z nozones -z enable-hollow-package-support -l "
        "non_global_zone_install -z inherited-filesystem=/usr -M "
        "/var/run/orvane/patches.N";
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "fixinstall z1" + zone_vec + " 100002-01\n");
    // z2 approved nothing, yet its back-end still runs, with the full options and no patch
    // operand. Tests that expect a non-empty log of z2 rely on this.
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "fixinstall z2" + zone_vec + "\n");
    // The question put to a zone: each patch is sent as a group of its id, its requirements and
    // its package, so the zone can decide from its own database without reading /patches, which is
    // not mounted yet at this point.
    const std::string check = "/usr/lib/patch/fixorder local_zone_patches_check / patch=100002-01 "
                              "require=100001-01 package=VLTRcore";
    // The order matters. All zones are locked before the first one is asked, every check is done
    // before any patching, and z2 returns to state 2 between the phases. Each mount is undone
    // before the zone is put back, and the locks are released ahead of fs_restore.
    EXPECT_EQ(
        zone_log(),
        "lock z1 4\nlock z2 4\nlock z3 4\nfs_enable online\n"
        "exec z1 " +
            check + "\nstate z2 2->4\nexec z2 " + check +
            "\nrestore z2 ->2\n"
            "mount z1 /patches /var/run/orvane/patches.N\n"
            "exec z1 /usr/lib/patch/fixinstall -n -z nozones -z enable-hollow-package-support -l "
            "non_global_zone_install -z inherited-filesystem=/usr -M /var/run/orvane/patches.N "
            "100002-01\n"
            "unmount z1 /zones/z1/root/var/run/orvane/patches.N\n"
            "state z2 2->4\nmount z2 /patches /var/run/orvane/patches.N\n"
            "exec z2 /usr/lib/patch/fixinstall -n -z nozones -z enable-hollow-package-support -l "
            "non_global_zone_install -z inherited-filesystem=/usr -M /var/run/orvane/patches.N\n"
            "unmount z2 /zones/z2/root/var/run/orvane/patches.N\n"
            "restore z2 ->2\nunlock z1\nunlock z2\nunlock z3\nfs_restore \n");
    // The third field is the zone state. z2 went from 2 to 4 twice during the run, and has to be
    // back at 2, with z1 and z3 untouched at 4 and 1.
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n");
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

const std::string X_HDR =
    "\nThe following requested patches will not be installed because\nthey are incompatible with "
    "patches already installed or with\nother patches that you have specified for installation. "
    "In order to install these\nrequested patches you should resolve this incompatibility \nby "
    "removing incompatible patches from requested-to-install set \nor from the system.\n\n";
// Follows the incompatibility list when a run has both kinds of refusal; that order also decides
// the exit status.
const std::string R_HDR =
    "\nThe following requested patches will not be installed because\nat least one required "
    "patch is not installed on this system.\n\n";
const std::string X_100003 =
    "\t   0 Patch 100003-01 is incompatible with patch 100001-01, which has already been "
    "installed on the system.\n";
const std::string R_100004 =
    "\t   0 For patch 100004-01, required patch 100009-01 does not exist.\n";

TEST_F(Fixinstall, RefusalListsAndTheStatusOfTheLastOne)
{
    run_result r = fixinstall({"-M", "/patches", "100003-01", "100004-01"});
    // Alone, 100003-01 ends a run with 3 and 100004-01 with 2. Given together, the incompatibility
    // list is printed first and the requirement list last, and the last one sets the status, hence
    // 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, LOADED + CHECKED + "\n" + X_HDR + X_100003 + R_HDR + R_100004 +
                         "\n\n\nNo patches to install.\n");
    EXPECT_EQ(backend_log(), PKGSTATE);
    expect_clean();
}

TEST_F(Fixinstall, DryRunOneZone)
{
    run_result r = fixinstall({"-a", "-M", "/patches", "100002-01", "100003-01"});
    // The refused 100003-01 sets the status although 100002-01 was approved. A dry run without a
    // refusal of its own in the global zone ends with 0, as DryRunWithZones shows.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Dry run exit.\n");
    // The installed patches come first, then the refusals, then the approved patch with no heading
    // above it.
    EXPECT_EQ(r.out, LOADED + CHECKED + "System patches\n100001-01 100021-01 \n\n" + X_HDR +
                         X_100003 + "100002-01 \n\n");
    EXPECT_EQ(backend_log(), PKGSTATE);
    expect_clean();
}

// Only the start of the usage text. StatusTable compares beginnings, so options listed further
// down can change without touching the rows.
const std::string USAGE_START = "Usage:\n\tfixinstall [-G] [-t] [-d] [-u] [-n] [-B backout_dir]\n";

// Every status of the front-end, one row each: what the fixture gets,
// the arguments, the status and the start of standard error.
TEST_F(Fixinstall, StatusTable)
{
    struct row {
        const char *what;
        std::function<void(fake_root &)> setup;
        std::vector<std::string> args;
        int status;
        // An empty value means two things, depending on the status. With status 1 the error output
        // is not checked at all, as several of those runs print details the row leaves open; with
        // another status it must be empty.
        std::string err;      // prefix of standard error
        std::string out = ""; // the end of standard output, when given
    };
    // For rows that need nothing beyond the base system.
    auto none = [](fake_root &) {};
    const std::vector<row> rows = {
        {"unknown option", none, {"-q", "-M", "/patches", "100002-01"}, 1, USAGE_START},
        {"-? is no option", none, {"-?"}, 1, USAGE_START},
        {"-O word",
         none,
         {"-O", "zones=z1", "-M", "/patches", "100002-01"},
         1,
         "Option <zones=z1> passed to -O is not recognized"},
        {"-O zone refused",
         none,
         {"-O", "zonelist=bad/name", "-M", "/patches", "100002-01"},
         1,
         ""},
        {"-O zone unknown",
         none,
         {"-O", "zonelist=z9", "-M", "/patches", "100002-01"},
         1,
         "Zone <z9> does not exist.\n"},
        {"no operand", none, {}, 1, "Patch or \"-M patchdir\" must be specified.\n" + USAGE_START},
        {"missing patch",
         none,
         {"/patches/100099-01"},
         1,
         "Cannot locate /patches/100099-01 to install.\n"},
        {"several without -M",
         none,
         {"/patches/100002-01", "/patches/100003-01"},
         1,
         "For multiple patch installation -M must be specified.\nAll patches must be in this "
         "directory.\n"},
        {"nothing to check", none, {"-M", "/patches", "100001-01"}, 1, ""},
        {"incompatible", none, {"-M", "/patches", "100003-01"}, 3, ""},
        {"obsoleted",
         [](fake_root &f) {
             // A lower revision of the installed 100001-01, so it counts as obsoleted and the run
             // ends with 4. The same id as installed, 100001-01, ends with 1 in the row "nothing
             // to check".
             f.patch("/patches", "100001-00", {{"", "VLTRcore"}});
         },
         {"-M", "/patches", "100001-00"},
         4,
         ""},
        {"no packages",
         [](fake_root &f) {
             // The alternate root has VLTRcore only, while 100005-01 patches VLTRnet. In the base
             // root the same patch would find its package.
             f.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt");
         },
         {"-R", "/alt", "-M", "/patches", "100005-01"},
         8,
         "",
         "\nThe following requested patches will not be installed because\nthe packages they patch "
         "are not "
         "installed on this system.\n\n\t   0 No Packages from patch 100005-01 are installed on "
         "the system.\n\n"
         "\n\n\nNo patches to install.\n"},
        {"requirement", none, {"-M", "/patches", "100004-01"}, 2, ""},
        {"global only with -G", none, {"-G", "-M", "/patches", "100020-01"}, 1, ""},
        {"zone attribute",
         [](fake_root &f) {
             // The installed VLTRcore carries no such attribute, so patch and system disagree and
             // the consistency check ends the run. The line is appended to keep the rest of the
             // pkginfo valid.
             f.write("/patches/100002-01/VLTRcore/pkginfo",
                     read_file(f.at("/patches/100002-01/VLTRcore/pkginfo")) +
                         "VLTR_PKG_HOLLOW=true\n");
         },
         {"-M", "/patches", "100002-01"},
         1,
         ""},
        {"cycle",
         [](fake_root &f) {
             // The three patches form a ring: 100011-01 requires 100012-01, that one requires
             // 100013-01, and the last requires 100011-01 again. All three are given as operands,
             // so the message can follow the ring from its first member.
             f.patch("/patches", "100011-01",
                     {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100012-01"}});
             f.patch("/patches", "100012-01",
                     {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100013-01"}});
             f.patch("/patches", "100013-01",
                     {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100011-01"}});
         },
         {"-M", "/patches", "100011-01", "100012-01", "100013-01"},
         1,
         "Circular dependency detected for patch 100011-01.Patch 100011-01 requires "
         "100012-01.Patch 100012-01 "
         "requires 100013-01."},
        {"singleton",
         [](fake_root &f) {
             // 100002-01 given by itself installs with status 0, so the failure of this row comes
             // from the marked patch beside it.
             f.patch("/patches", "100006-01", {{"", "VLTRcore"}});
             f.write("/patches/100006-01/VLTRcore/pkginfo",
                     read_file(f.at("/patches/100006-01/VLTRcore/pkginfo")) +
                         "VLTR_SINGLETON=true\n");
         },
         {"-M", "/patches", "100002-01", "100006-01"},
         1,
         ""},
        {"archive not unpackable",
         [](fake_root &f) { f.write("/patches/100008-01.JAR", "not a zip\n"); },
         {"/patches/100008-01.JAR"},
         1,
         ""},
        {"skipped-patches file",
         [](fake_root &f) { rmdir(f.at("/tmp").c_str()); },
         {"-M", "/patches", "100002-01"},
         1,
         "Unable to create temporary file from template </tmp/.patches_were_skippedXXXXXX>:No such "
         "file or "
         "directory\n"},
        {"skipped by the back-end",
         [](fake_root &f) { f.write("/etc/fake-backend.rc", "skip 100002-01\n"); },
         {"-M", "/patches", "100002-01"},
         1,
         ""},
        {"back-end status",
         [](fake_root &f) { f.write("/etc/fake-backend.rc", "fixinstall status 7\n"); },
         {"-M", "/patches", "100002-01"},
         7,
         ""},
        {"success", none, {"/patches/100002-01"}, 0, ""},
        {"-t with zones",
         [](fake_root &f) {
             // That a zone exists is enough to refuse -t. z1 gets no package database, as the
             // refusal concerns the options alone.
             f.zone({"z1", 1, 4, "/usr", ""});
         },
         {"-t", "-M", "/patches", "100002-01"},
         1,
         "Transition patching (-t option) is not supported in a zones environment.\n"},
        {"-t and -G",
         none,
         {"-t", "-G", "-M", "/patches", "100002-01"},
         1,
         "Transition old-style patching.\nThe -t or -C options cannot be used with -G option.\n"},
        {"-O and -G",
         [](fake_root &f) {
             f.zone({"z1", 1, 4, "/usr", ""});
         },
         {"-G", "-O", "zonelist=z1", "-M", "/patches", "100002-01"},
         1,
         "The -G and -O zonelist options cannot be used together"},
        {"URL without operand",
         none,
         {"-M", "http://host/patches"},
         1,
         "Patch or patchlist must be specified for URL patching.\n"},
        {"URL with zones",
         [](fake_root &f) {
             // Without a zone the same kind of URL is handed to the back-end, as the next row
             // shows. The zone is what makes the difference here.
             f.zone({"z1", 1, 4, "/usr", ""});
         },
         {"-M", "https://host/patches", "100002-01"},
         1,
         "URL patches are not supported for zones.\n"},
        {"URL back-end status",
         [](fake_root &f) { f.write("/etc/fake-backend.rc", "fixinstall status 6\n"); },
         {"-M", "http://host/patches", "100002-01"},
         6,
         ""},
        {"global patches with a zone list",
         [](fake_root &f) {
             // The expected list also names 100021-01, which is already installed in the global
             // zone's VLTRkern, ahead of the requested 100020-01.
             f.zone({"z1", 1, 4, "/usr", ""});
         },
         {"-O", "zonelist=global,zonelist=z1", "-M", "/patches", "100020-01"},
         1,
         "",
         "\nThe following patches are global patches and cannot be\napplied or removed using the "
         "'zonelist' "
         "option:\n100021-01 100020-01 \n"},
    };
    for (const row &c : rows) {
        // setup() must follow fresh(): it adds to the base system, and the reset would wipe it
        // out.
        fresh();
        c.setup(root);
        run_result r = fixinstall(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        // Only a beginning of the length of c.err is compared. If the program printed less than
        // that, substr() returns the shorter text and the comparison fails.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what;
        EXPECT_TRUE(ends_with(r.out, c.out)) << c.what << "\n" << r.out;
        if (c.err.empty() && c.status != 1) {
            EXPECT_EQ(r.err, "") << c.what;
        }
        expect_clean();
    }
}

// A patch name never begins with "-": a directory entry so named is
// passed over with a message, an operand so named ends the run before any
// program runs, in every mode.
TEST_F(Fixinstall, OptionLikeNamesNeverReachABackEnd)
{
    add("100006-01", "VLTRcore");
    // 100006-01 has no requirement and would install, so its name alone can keep it out. The
    // rename is asserted because a failed one would leave an ordinary patch behind and make the
    // checks below meaningless.
    ASSERT_EQ(rename(root.at("/patches/100006-01").c_str(), root.at("/patches/-R").c_str()), 0);
    run_result r = fixinstall({"-M", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Skipping /patches/-R: a patch name cannot begin with \"-\".\n");
    std::string log = backend_log();
    EXPECT_NE(log.find("fixinstall global"), std::string::npos) << log;
    // Passed on as an operand, the name would reach the back-end as its root option.
    EXPECT_EQ(log.find(" -R"), std::string::npos) << log;
    EXPECT_EQ(log.find("100006-01"), std::string::npos) << log;
    expect_clean();
    // "--" ends the options, so -x arrives as a patch name and not as an option. The rows cover a
    // patch directory with and without a valid patch beside it, the old style, the query, a URL
    // directory and a bare operand.
    const std::vector<std::vector<std::string>> runs = {{"-M", "/patches", "--", "-x"},
                                                        {"-M", "/patches", "100002-01", "--", "-x"},
                                                        {"-t", "--", "-x"},
                                                        {"-p", "--", "-x"},
                                                        {"-M", "http://host/p", "--", "-x"},
                                                        {"--", "-x"}};
    for (const std::vector<std::string> &args : runs) {
        fresh();
        r = fixinstall(args);
        EXPECT_EQ(r.status, 1) << args[0];
        // The old style announces itself before it looks at the operands, so that line comes ahead
        // of the refusal.
        EXPECT_EQ(r.err, std::string(args[0] == "-t" ? "Transition old-style patching.\n" : "") +
                             "Patch name -x cannot begin with \"-\".\n")
            << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // Empty rather than PKGSTATE: the name is refused before even the diskless query is
        // started.
        EXPECT_EQ(backend_log(), "") << args[0];
        expect_clean();
    }
}

// A patch of the directory that cannot be read leaves no consistent
// analysis of the rest: nothing is installed.
TEST_F(Fixinstall, DamagedArchiveInThePatchDirectoryRunsNoBackEnd)
{
    add("100006-01", "VLTRcore");
    root.jar("/patches", "100006-01");
    // A zip archive keeps its directory at the end, so cutting the file to its first 150 bytes
    // leaves something that starts like an archive but cannot be unpacked.
    root.write("/patches/100006-01.jar",
               read_file(root.at("/patches/100006-01.jar")).substr(0, 150));
    root.write("/patches/list", "100002-01\n100006-01\n");
    // The damaged patch is reached once by scanning the directory and once through the list file.
    // In both cases the sound 100002-01 must not be installed either.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-M", "/patches"},
          std::vector<std::string>{"-M", "/patches", "list"}}) {
        run_result r = fixinstall(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_NE(r.err.find("File /patches/100006-01"), std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err, "Not all patches in /patches could be loaded.\n")) << r.err;
        EXPECT_EQ(backend_log(), PKGSTATE);
        // The back-ends append to their log, so the second pass could not equal a single pkgstate
        // line if the first one stayed.
        root.remove("/var/log/fake-backend.log");
        expect_clean();
    }
}

// The all-zones install fails when any back-end skipped a patch or failed.
TEST_F(Fixinstall, AllZonesStatusFromTheBackEnds)
{
    struct row {
        std::string where, rc;
        int status;
    };
    // A zone back-end's own number is not passed on: 7 from z1 ends the run with 1. A failing
    // global back-end is treated differently, see GlobalBackEndFailureUnlocksTheZones. The last
    // row proves that the same setup succeeds when no back-end is told to fail.
    for (const row &c : {row{"", "skip 100002-01\n", 1},
                         row{fake_root::zone_root("z1"), "status 7\n", 1}, row{"", "", 0}}) {
        fresh();
        three_zones();
        if (!c.rc.empty())
            root.write(c.where + "/etc/fake-backend.rc", c.rc);
        run_result r = fixinstall({"-M", "/patches", "100002-01"});
        EXPECT_EQ(r.status, c.status) << c.where << " " << c.rc << r.err;
        // z1 is patched in all three rows, so a patch skipped in the global zone changes the final
        // status but does not stop the zones.
        EXPECT_NE(backend_log(fake_root::zone_root("z1")), "") << c.rc;
        expect_unlocked({"z1", "z2", "z3"});
        expect_clean();
    }
}

// An interrupt, hang-up or termination while the zones are checked: the
// zone booted for its check goes back, the result file goes, the locks
// are released, nothing is installed, and the status is 128 + the signal.
TEST_F(Fixinstall, SignalDuringTheZoneCheckRestoresTheZones)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        fresh();
        three_zones();
        // The fault sends the signal while z2 is being dealt with, at which point it has been
        // booted for its check. With SIGINT, which is 2, the run has to end with 130; with SIGHUP
        // 129 and with SIGTERM 143.
        root.write("/etc/orvane/zones/faults", "signal z2 " + std::to_string(sig) + "\n");
        run_result r = fixinstall({"-M", "/patches", "100002-01"});
        EXPECT_EQ(r.status, 128 + sig) << sig;
        EXPECT_EQ(r.err, "Restoring state for non-global zone z2...\n" + CHECK_FAILED) << sig;
        EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
                  "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n")
            << sig;
        EXPECT_EQ(backend_log(), PKGSTATE) << sig;
        // When a run ends in the check phase, the service is put back before the locks are
        // released. After the patching phase it is the other way round, with fs_restore as the
        // last line.
        EXPECT_TRUE(
            ends_with(zone_log(), "restore z2 ->2\nfs_restore \nunlock z1\nunlock z2\nunlock z3\n"))
            << zone_log();
        expect_unlocked({"z1", "z2", "z3"});
        expect_clean();
    }
    // The in-zone check failing too (as when it dies of the same signal):
    // the run still says it was interrupted.
    fresh();
    three_zones();
    // Without its database z2's check ends in an error by itself.
    // FailingCheckInABootedZoneRestoresIt gets status 1 from that alone; here the pending signal
    // takes precedence and the status is 143.
    root.remove(fake_root::zone_root("z2") + "/var/sadm/pkg");
    root.write("/etc/orvane/zones/faults", "signal z2 " + std::to_string(SIGTERM) + "\n");
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err,
              "Cannot check name //var/sadm/pkg.\nRestoring state for non-global zone z2...\n" +
                  CHECK_FAILED);
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
    // A hang-up ignored when the run started (as under nohup) stays
    // ignored: the run goes on and installs.
    fresh();
    three_zones();
    root.write("/etc/orvane/zones/faults", "signal z2 " + std::to_string(SIGHUP) + "\n");
    // An ignored signal stays ignored across exec, so the shell's empty trap is inherited by
    // fixinstall. That is the state nohup leaves behind.
    r = run_in_root(root.path(), {"/bin/sh", "-c",
                                  "trap '' HUP; exec " + FIXINSTALL + " -M /patches 100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // z2 is patched after the check phase in which the hang-up was sent, so a log there proves
    // that the run carried on past the signal.
    EXPECT_NE(backend_log(fake_root::zone_root("z2")), "");
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

// The vector every mode hands to the back-end, and whether SIGINT is
// ignored when it runs.
TEST_F(Fixinstall, ModeVectorsAndInterrupts)
{
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string rc;
        std::string log; // after the pkgstate line
    };
    const std::string Y = "/tmp/.patches_were_skippedXXXXXX";
    // The rows show what each mode adds. The skipped-patches file goes with -Y to all but the -t
    // and -p rows, the query alone keeps SIGINT at its default, and -k, -x and -P values appear as
    // "***". "-R /" is not passed on, and the operand /patches/100002-01 is split into -M /patches
    // and the id.
    const std::vector<row> rows = {
        {"old style -C",
         {"-C", "/img", "-d", "-M", "/patches", "100002-01"},
         "",
         "fixinstall global sigint=ignored -C /img -d -Y " + Y + " -M /patches 100002-01\n"},
        {"old style -t",
         {"-t", "-R", "/alt", "100002-01"},
         "",
         "fixinstall global sigint=ignored -R /alt 100002-01\n"},
        {"query", {"-p", "-R", "/alt"}, "", "fixinstall global sigint=default -p -R /alt\n"},
        {"URL",
         {"-P", "secret", "-M", "http://host/p", "100002-01"},
         "",
         "fixinstall global sigint=ignored -P *** -Y " + Y + " -M http://host/p 100002-01\n"},
        {"checked, pass-through and diskless",
         {"-B", "/bk", "-k", "ks", "-x", "px", "-u", "-M", "/patches", "100002-01"},
         "pkgstate status 0\n",
         "fixinstall global sigint=ignored -B /bk -k *** -x *** -u -e -M /patches -Y " + Y +
             " -z nozones -z enable-hollow-package-support 100002-01\n"},
        {"checked with a root",
         {"-R", "/", "/patches/100002-01"},
         "",
         "fixinstall global sigint=ignored -M /patches -Y " + Y +
             " -z nozones -z enable-hollow-package-support 100002-01\n"},
        {"checked -G",
         {"-G", "-M", "/patches", "100020-01", "100002-01"},
         "",
         "fixinstall global sigint=ignored -M /patches -Y " + Y +
             " -z nozones -z enable-hollow-package-support -G 100002-01\n"},
    };
    for (const row &c : rows) {
        fresh();
        // Needed by the rows that give -R /alt; the others do not look there.
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt");
        if (!c.rc.empty())
            root.write("/etc/fake-backend.rc", c.rc);
        run_result r = fixinstall(c.args);
        EXPECT_TRUE(r.status == 0 || (c.what == std::string("checked -G") && r.status == 0))
            << c.what << r.err;
        // The diskless query names the root the run was given: /alt for the -t and -p rows, / for
        // the "-R /" row, and nothing for the rest. Adding a row with -R in another position means
        // extending this choice.
        std::string ps =
            c.args[0] == "-t" || (c.args.size() > 1 && c.args[1] == "/alt") || c.args[0] == "-p"
                ? "pkgstate global sigint=default is_diskless_client /alt\n"
            : c.args[0] == "-R" ? "pkgstate global sigint=default is_diskless_client /\n"
                                : PKGSTATE;
        EXPECT_EQ(backend_log(), ps + c.log) << c.what;
        expect_clean();
    }
}

TEST_F(Fixinstall, ZonesQueryVisitsRunningAndMountedZones)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    root.zone({"z2", 2, 2, "/usr", ""});
    // State 7 is a mounted zone, reached through its scratch name zsc-z4.
    root.zone({"z4", 4, 7, "/usr", "zsc-z4"});
    run_result r = fixinstall({"-Z", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The installed z2 is skipped rather than booted, and the run still ends with 0. Running z1
    // and mounted z4 are both visited.
    EXPECT_EQ(r.out, "Processing non-global zones\nProcessing non-global zone z1\nDone!\n"
                     "Processing non-global zone z2\nSkipping non-global zone <z2>: not running\n"
                     "Processing non-global zone z4\nDone!\n");
    // The operator's -Z becomes -p for the back-ends, beginning with the global zone. SIGINT stays
    // at its default since nothing is changed.
    EXPECT_EQ(backend_log(), PKGSTATE + "fixinstall global sigint=default -p 100002-01\n");
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")),
              "fixinstall z1 sigint=default -p 100002-01\n");
    // The back-end runs in the scratch root, where the real zone is found under /a, hence the
    // extra -R /a.
    EXPECT_EQ(backend_log("/zones/z4/scratch"),
              "fixinstall zsc-z4 sigint=default -p 100002-01 -R /a\n");
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "");
}

TEST_F(Fixinstall, FatalGlobalRejectionRunsNoBackEnd)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    // z1 has the package but not 100021-01, which the global zone has. The patch therefore passes
    // the global check and is refused only by the zone.
    root.package("VLTRkern", {}, {"VLTR_PKG_ALLZONES=true"}, fake_root::zone_root("z1"));
    run_result r = fixinstall({"-M", "/patches", "100020-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // A package that belongs to all zones cannot be patched in the global zone alone, so this
    // refusal ends the run. The heading about a possible installation is absent, and the reason is
    // printed after the fatal line instead of before the summary.
    EXPECT_EQ(r.out,
              LOADED + CHECKED + "\n" + ORDER_HDR + "100020-01 \n\n" +
                  "\nPreparing checklist for non-global zone check...\n\nChecking non-global "
                  "zones...\n\n" +
                  PASSES +
                  "\nNone.\n\n\nSummary for zones:\n"
                  "\nZone z1\n\nRejected patches:\n100020-01 \nPatches that passed the dependency "
                  "check:\nNone.\n\n"
                  "Fatal failure occurred - impossible to install any patches.\n"
                  "z1: For patch 100020-01, required patch 100021-01 does not exist.\n");
    // The word "global" in the group tells the zone that a refusal of this patch is to be answered
    // as fatal.
    EXPECT_NE(zone_log().find("local_zone_patches_check / patch=100020-01 global require=100021-01 "
                              "package=VLTRkern\n"),
              std::string::npos);
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    expect_unlocked({"z1"});
    EXPECT_TRUE(ends_with(zone_log(), "\nfs_restore \nunlock z1\n")) << zone_log();
    expect_clean();
}

TEST_F(Fixinstall, MountedZoneIsCheckedAndPatchedUnderA)
{
    root.zone({"z4", 4, 7, "/usr", "zsc-z4"});
    // The real zone root satisfies the requirement and the scratch root does not, so approval
    // proves which of the two databases was read.
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z4"));
    // The scratch root's own database lacks 100001-01: reading it would refuse.
    root.package("VLTRcore", {}, {}, "/zones/z4/scratch");
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(
        r.out.find(
            "\nZone z4\n\nRejected patches:\nNone.\n\nPatches that passed the dependency check:\n"
            "100002-01 \n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        zone_log().find(
            "exec zsc-z4 /usr/lib/patch/fixorder local_zone_patches_check /a patch=100002-01"),
        std::string::npos);
    // Every path is seen from the scratch root: the zone is given as -R /a, and the patch
    // directory is mounted below /a as well.
    EXPECT_EQ(
        backend_log("/zones/z4/scratch"),
        "fixinstall zsc-z4 sigint=ignored -n -z nozones -z enable-hollow-package-support -l "
        "non_global_zone_install -R /a -z inherited-filesystem=/usr -M /a/var/run/orvane/patches.N "
        "100002-01\n");
    // A mounted zone is neither booted nor halted: it is still in state 7 with its scratch name in
    // place.
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")), "z4:4:7:/zones/z4:zsc-z4:/usr\n");
    expect_clean();
}

TEST_F(Fixinstall, LockHeldByAnotherProcess)
{
    three_zones();
    // The same file that fixinstall locks for z2. Holding the second of three zones shows both
    // what happens to the lock already taken and that the third is not tried.
    std::string lock = root.at("/var/run/orvane/zones/z2.lock");
    // The lock must belong to another process that outlives the whole run, so it is held by a
    // child around a 60-second sleep.
    pid_t holder = fork();
    if (holder == 0) {
        // A group of its own: flock(1) and the sleep holding the lock go together.
        setpgid(0, 0);
        execl("/usr/bin/flock", "flock", lock.c_str(), "sleep", "60", static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit leaves without running the exit handlers and buffer
        // flushes inherited from the test process; the lock is then not taken, and the loop below
        // gives up.
        _exit(127);
    }
    // At most about 30 s for flock(1) to take the lock: a loaded machine
    // may take seconds to start it.
    for (int tries = 0; run_program({"/usr/bin/flock", "-n", lock, "true"}).status == 0; tries++) {
        if (tries == 3000) {
            // FAIL returns from the test at once, so the child group has to be killed and
            // collected before it.
            kill(-holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            FAIL() << "flock(1) did not take " << lock;
        }
        usleep(10000);
    }
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    // The negative pid addresses the whole group, flock and sleep alike, since either one would
    // keep the lock open. This has to happen before expect_unlocked looks at z2.
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot lock all zones\n");
    // Locks are taken in zone order. z1 was held when z2 failed, so it is released again, and z3
    // does not appear.
    EXPECT_EQ(zone_log(), "lock z1 4\nunlock z1\n");
    EXPECT_EQ(backend_log(), PKGSTATE);
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

TEST_F(Fixinstall, GlobalBackEndFailureUnlocksTheZones)
{
    three_zones();
    // Naming the program limits the status to the install, and leaves the diskless query to answer
    // as usual.
    root.write("/etc/fake-backend.rc", "fixinstall status 5\n");
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    // The global back-end's own number is the exit status, unlike a zone's, which would become 1.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "Restoring state for non-global zone z2...\nWARNING: fixinstall returned <5> "
                     "for global zone\n");
    // The output stops after "Adding patches..." with no "Done!" and no zone heading: once the
    // global zone has failed, the zones are left alone.
    EXPECT_TRUE(ends_with(r.out, "Summary for zones:\n" + zone_lines("z1", "", "100002-01 ") +
                                     zone_lines("z2", "100002-01 ", "") + zone_lines("z3", "", "") +
                                     "\nPatching global zone\nAdding patches...\n"))
        << r.out;
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    expect_unlocked({"z1", "z2", "z3"});
    EXPECT_TRUE(ends_with(zone_log(), "unlock z1\nunlock z2\nunlock z3\nfs_restore \n"))
        << zone_log();
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n");
    expect_clean();
}

TEST_F(Fixinstall, FailingCheckInABootedZoneRestoresIt)
{
    three_zones();
    // z2's database is gone: its in-zone fixorder exits 1.
    root.remove(fake_root::zone_root("z2") + "/var/sadm/pkg");
    // The service starts out offline here, so the run has to switch it on for the check and then
    // restore this very value, not merely leave it online.
    root.write("/var/run/orvane/svc/filesystem-local", "offline\n");
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 1);
    // The first line is the in-zone instance's own.
    EXPECT_EQ(r.err,
              "Cannot check name //var/sadm/pkg.\nRestoring state for non-global zone z2...\n" +
                  CHECK_FAILED);
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n");
    EXPECT_EQ(read_file(root.at("/var/run/orvane/svc/filesystem-local")), "offline\n");
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

TEST_F(Fixinstall, DryRunWithZones)
{
    three_zones();
    run_result r = fixinstall({"-a", "-M", "/patches", "100002-01"});
    // z2's refusal does not count: the run ends with 0 although the summary lists 100002-01 as
    // rejected there.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Restoring state for non-global zone z2...\nDry run exit.\n");
    EXPECT_TRUE(starts_with(r.out, LOADED + CHECKED +
                                       "System patches\n100001-01 100021-01 \n\n100002-01 \n\n"
                                       "\nPreparing checklist"))
        << r.out;
    // The summary is the last thing printed, with no patching headings after it. The zones are
    // still booted and checked in a dry run, which is why z2 is restored.
    EXPECT_TRUE(ends_with(r.out, zone_lines("z2", "100002-01 ", "") + zone_lines("z3", "", "")))
        << r.out;
    EXPECT_EQ(backend_log(), PKGSTATE);
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

TEST_F(Fixinstall, ZoneListWithoutGlobal)
{
    three_zones();
    run_result r = fixinstall({"-O", "zonelist=z1", "-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With the global zone left out, its installed patches are not loaded, no installation order
    // is printed and no global patching takes place. The only zone asked accepts the patch, so it
    // shows up in the common list too.
    EXPECT_EQ(
        r.out,
        "Validating patches...\n\n\nLoading patches requested to install.\n\n"
        "\n\nChecking for consistency of zone attributes\nbetween patch packages and installed "
        "packages\nDone!\n" +
            CHECKED +
            "\nPreparing checklist for non-global zone check...\n\nChecking non-global "
            "zones...\n\n" +
            PASSES +
            "100002-01 \n\n\nSummary for zones:\n"
            "\nZone z1\n\nRejected patches:\nNone.\n\nPatches that passed the dependency "
            "check:\n100002-01 \n"
            "Patching non-global zones...\n\n\nPatching zone z1\nAdding patches...\nDone!\n");
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_NE(backend_log(fake_root::zone_root("z1")).find("100002-01\n"), std::string::npos);
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "");
    // Only the listed zone is locked.
    EXPECT_EQ(zone_log().substr(0, 10), "lock z1 4\n");
    expect_clean();
}

TEST_F(Fixinstall, ZoneStatus16HandsOverToTheRemoval)
{
    three_zones();
    // The back-ends of the global zone and z1 install 100002-01 for real
    // (its package database changes); z1's answers 16.
    const std::string db = "/var/sadm/pkg/VLTRcore/pkginfo";
    // A throwaway root is used to produce the package database as it looks after the install. Its
    // pkginfo then serves as the file the fake back-ends copy into place.
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}}, {},
                 "/after");
    const std::string after = read_file(root.at("/after" + db));
    // Each back-end sees only its own root, so the prepared file is needed in the global zone and
    // in z1 separately.
    for (const std::string &at : {std::string(), fake_root::zone_root("z1")})
        root.write(at + "/etc/VLTRcore.after", after);
    root.write("/etc/fake-backend.rc", "fixinstall copy /etc/VLTRcore.after " + db + "\n");
    // z1 first takes over the new database and then answers 16, so the patch really is there for
    // the removal to find.
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc",
               "fixinstall copy /etc/VLTRcore.after " + db + "\nfixinstall status 16\n");
    root.write("/var/sadm/pkg/VLTRcore/save/100002-01/undo", "");
    run_result r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 1);
    // The removal runs in this process for z1's last patch: it checks the
    // zones again, removes the patch from z1 and then from the global zone.
    const std::string z1_done = "\nPatching zone z1\nAdding patches...\nDone!\n";
    // Splits the output at the end of z1's patching. What follows must come from the removal,
    // including a fresh reading of the installed patches.
    size_t handed = r.out.find(z1_done);
    ASSERT_NE(handed, std::string::npos) << r.out;
    const std::string removal = r.out.substr(handed + z1_done.size());
    EXPECT_TRUE(starts_with(
        removal, "Validating patches...\n\nLoading patches installed on the system...\n\nDone!\n"
                 "\nChecking patches that you specified for removal.\n\nDone!\n"))
        << removal;
    // The removal goes from the zones to the global zone, the reverse of the install. z2 was not
    // patched yet, so it refuses the removal and its heading is followed by no work, like z3's.
    EXPECT_TRUE(ends_with(
        removal, zone_lines("z1", "", "100002-01 ") + zone_lines("z2", "100002-01 ", "") +
                     zone_lines("z3", "", "") +
                     "\nRemoving patches from non-global zones\n"
                     "\nRemoving patches from zone z1\nRemoving patch 100002-01...\nDone!\n"
                     "\nRemoving patches from zone z2\n\nRemoving patches from zone z3\n"
                     "\nRemoving patches from global zone\nRemoving patch 100002-01...\nDone!\n"))
        << removal;
    // SIGINT is still ignored, because the removal runs inside the install's process. A removal
    // started on its own runs z1's back-end with the default action, see AllZonesRemoval.
    EXPECT_TRUE(ends_with(backend_log(fake_root::zone_root("z1")),
                          "fixremove z1 sigint=ignored -z nozones -l non_global_zone_install -z "
                          "inherited-filesystem=/usr 100002-01\n"))
        << backend_log(fake_root::zone_root("z1"));
    EXPECT_TRUE(ends_with(backend_log(), "fixremove global sigint=ignored -z nozones 100002-01\n"));
    // z2 was not patched; the zones were locked once, by the install, and
    // are free at the end.
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "");
    const std::string log = zone_log();
    std::string locks;
    // "lock " is also part of "unlock ", so a match counts only at the start of the log or right
    // after a newline. Each accepted line is copied with its newline; for "unlock z1" the
    // character before the match is "n" and it is passed over.
    for (size_t at = 0; (at = log.find("lock ", at)) != std::string::npos; at++)
        if (at == 0 || log[at - 1] == '\n')
            locks += log.substr(at, log.find('\n', at) + 1 - at);
    EXPECT_EQ(locks, "lock z1 4\nlock z2 4\nlock z3 4\n");
    EXPECT_TRUE(ends_with(log, "unlock z1\nunlock z2\nunlock z3\nfs_restore \n")) << log;
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n");
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
    // Clears the scripts and logs of the first part, and the two lines below bring the databases
    // back to the state without 100002-01, so that the second install has something to do.
    for (const std::string &at : {std::string(), fake_root::zone_root("z1")}) {
        root.remove(at + "/etc/fake-backend.rc");
        root.remove(at + "/var/log/fake-backend.log");
    }
    root.package("VLTRcore", {{"100001-01", "", "", ""}});
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z1"));

    // A zone that approved nothing hands nothing over.
    root.write(fake_root::zone_root("z2") + "/etc/fake-backend.rc", "fixinstall status 16\n");
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "");
    r = fixinstall({"-M", "/patches", "100002-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Restoring state for non-global zone z2...\nBooting non-global zone z2 for patching...\n"
        "Restoring state for non-global zone z2...\n");
    const std::string z2_done = "\nPatching zone z2\nAdding patches...\nDone!\n";
    // The output ends with z2. Neither z3's heading nor any removal follows, so a 16 from a zone
    // without approved patches ends the patching right there.
    EXPECT_EQ(r.out.substr(r.out.size() - z2_done.size()), z2_done);
}

TEST_F(Fixinstall, AllZonesReportSubcommand)
{
    three_zones();
    run_result r =
        run_in_root(root.path(), {"/opt/fixorder/fixorder", "all_zones_report", "/", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Its back-end vector starts empty: nothing between the -Y path and -M.
    EXPECT_TRUE(starts_with(backend_log(), "fixinstall global sigint=ignored -z nozones -Y "
                                           "/tmp/.patches_were_skippedXXXXXX -M /patches "))
        << backend_log();
    // /patches holds several patches, but z1 receives the one it approved and nothing else.
    EXPECT_NE(backend_log(fake_root::zone_root("z1")).find(" 100002-01\n"), std::string::npos);
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
    // A back-end that failed or skipped a patch fails the sub-command too.
    for (const std::string &where : {fake_root::zone_root("z1"), std::string()}) {
        // A new root for each place of failure, so that a script left in z1 cannot cause the
        // result expected from the global zone.
        fresh();
        three_zones();
        root.write(where + "/etc/fake-backend.rc",
                   where.empty() ? "skip 100002-01\n" : "status 7\n");
        r = run_in_root(root.path(),
                        {"/opt/fixorder/fixorder", "all_zones_report", "/", "/patches"});
        EXPECT_EQ(r.status, 1) << where << r.err;
        EXPECT_NE(backend_log(fake_root::zone_root("z1")), "") << where;
        expect_unlocked({"z1", "z2", "z3"});
        expect_clean();
    }
}

// The protocol by hand: the in-zone sub-commands run chrooted in a zone
// root, as zone_exec would start them.
TEST_F(Fixinstall, ProtocolByHandInAZoneRoot)
{
    three_zones();
    root.zone({"z4", 4, 7, "/usr", "zsc-z4"});
    root.package("VLTRcore", {}, {}, fake_root::zone_root("z4"));
    // 100002-01 requires 100001-01 in z1, which makes the first removable and the second needed;
    // the removal rows below rest on this pair.
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}}, {},
                 fake_root::zone_root("z1"));
    // Installing revision 02 makes 100010-01 present only by implication, the case the virtual row
    // asks about.
    root.package("VLTRnet", {{"100010-02", "", "", ""}}, {}, fake_root::zone_root("z1"));
    struct row {
        std::string where;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::pair<std::string, std::string>> binds;
    };
    const std::vector<std::string> group{"patch=100003-01", "require=100001-01",
                                         "package=VLTRcore"};
    // An answer consists of key=patch lines, with a comment line carrying the zone's name for each
    // refusal. The line "fatal" appears when the word "global" preceded a patch refused for a
    // requirement; in the first removal row the unknown 100007-01 after "global" yields no such
    // line. It stands before the comments in an install check and after them in a removal check.
    const std::vector<row> rows = {
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check", "/", "patch=100003-01", "package=VLTRcore"},
         "approved=100003-01\n",
         {}},
        {fake_root::zone_root("z2"),
         {"local_zone_patches_check", "/", "patch=100003-01", "global", "require=100001-01",
          "package=VLTRcore"},
         "no_required=100003-01\nfatal\nno_required_comment=z2: For patch 100003-01, required "
         "patch 100001-01 does "
         "not exist.\n",
         {}},
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check", "/", "patch=100003-01", "incompatible=100001-01",
          "package=VLTRcore"},
         "incompatible=100003-01\nincompatible_comment=z1: Patch 100003-01 is incompatible with "
         "patch 100001-01, "
         "which has already been installed on the system.\n",
         {}},
        // A mounted zone answers under its real name, from the zone under /a.
        {"/zones/z4/scratch",
         {"local_zone_patches_check", "/a", "patch=100003-01", "require=100001-01",
          "package=VLTRcore"},
         "no_required=100003-01\nno_required_comment=z4: For patch 100003-01, required patch "
         "100001-01 does not "
         "exist.\n",
         {{"", "/a"}}},
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check_to_remove", "/", "global", "100002-01", "100007-01"},
         "non_existed=100007-01\nnon_existed_comment=z1: Patch 100007-01 does not "
         "exist.\napproved=100002-01\n",
         {}},
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check_to_remove", "/", "100001-01"},
         "required=100001-01\nrequired_comment=z1: Patch 100001-01 is required by patch 100002-01, "
         "which is "
         "installed on the system.\n",
         {}},
        // Only virtual in the zone (a lower revision of an installed one): not there to remove.
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check_to_remove", "/", "100010-01"},
         "non_existed=100010-01\nnon_existed_comment=z1: Patch 100010-01 does not exist.\n",
         {}},
        {fake_root::zone_root("z1"),
         {"local_zone_patches_check_to_remove", "/", "global", "100001-01"},
         "required=100001-01\nrequired_comment=z1: Patch 100001-01 is required by patch 100002-01, "
         "which is "
         "installed on the system.\nfatal\n",
         {}},
    };
    for (const row &c : rows) {
        std::vector<std::string> argv{"/usr/lib/patch/fixorder"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::pair<std::string, std::string>> binds;
        // A row gives only the mount point, since the host path of z4's real root is not known
        // until the fake root exists.
        for (const auto &b : c.binds)
            binds.emplace_back(root.at(fake_root::zone_root("z4")), b.second);
        // The root is the zone's directory and not the fake root, so "/" in the arguments means
        // the zone. For z4 the scratch root is entered and the real zone appears under /a.
        run_result r = run_in_root(root.at(c.where), argv, {}, binds);
        // A refusal is a regular answer: the sub-command ends with 0 and the caller has to read
        // the verdict from the output.
        EXPECT_EQ(r.status, 0) << c.args[2] << r.err;
        EXPECT_EQ(r.out, c.out) << c.where << " " << c.args.back();
    }
}

// The removal runs, driven by a stand-in for the removal front-end: z1
// has 100002-01, z2 (installed, state 2) lacks it.
TEST_F(Fixinstall, AllZonesRemoval)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}});
    root.zone({"z1", 1, 4, "/usr", ""});
    root.zone({"z2", 2, 2, "/usr", ""});
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}}, {},
                 fake_root::zone_root("z1"));
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z2"));
    // Makes z1's back-end print a line, to show that its output reaches the operator, where it
    // comes out after the "Done!" of its patch.
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "print removed in z1\n");
    run_result r = run_in_root(root.path(), {"/opt/fixorder/removal-driver", "/", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // z2 is booted for the check and again for its turn in the removal, although it refused the
    // patch. Unlike an install without -R, the removal announces the boot for the check.
    EXPECT_EQ(
        r.err,
        "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n"
        "Booting non-global zone z2 for patching...\nRestoring state for non-global zone z2...\n");
    EXPECT_EQ(
        r.out,
        "Preparing checklist for non-global zone check...\n\nChecking non-global zones...\n\n"
        "\nThe following requested patches rejected on non-global zone.\nEntire removal is "
        "possible but "
        "those patches\nwill not be installed on non-global zone.\n\n"
        "z2: Patch 100002-01 does not exist.\n"
        "\nThis patch passes non-global zone check.\n\nNone.\n\n\nSummary for zones:\n" +
            zone_lines("z1", "", "100002-01 ") + zone_lines("z2", "100002-01 ", "") +
            "\nRemoving patches from non-global zones\n"
            "\nRemoving patches from zone z1\nRemoving patch 100002-01...\nDone!\nremoved in z1\n"
            "\nRemoving patches from zone z2\n"
            "\nRemoving patches from global zone\nRemoving patch 100002-01...\nDone!\n");
    // A removal started directly leaves SIGINT at its default for the zone back-end, and ignores
    // it for the global one below.
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")),
              "fixremove z1 sigint=default -z nozones -l non_global_zone_install -z "
              "inherited-filesystem=/usr "
              "100002-01\n");
    EXPECT_EQ(backend_log(), "fixremove global sigint=ignored -z nozones 100002-01\n");
    EXPECT_NE(
        zone_log().find(
            "exec z1 /usr/lib/patch/fixorder local_zone_patches_check_to_remove / 100002-01\n"),
        std::string::npos);
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\n");
    expect_unlocked({"z1", "z2"});
    expect_clean();

    // A failing zone removal is kept as the run's status; the global zone
    // is still done.
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "status 4\n");
    // The fakes change no package database unless told to copy one, so 100002-01 is still in place
    // and the same removal can run again.
    r = run_in_root(root.path(), {"/opt/fixorder/removal-driver", "/", "100002-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(
        r.err, "\nFixremove failed in zone z1 .\nBooting non-global zone z2 for patching...\n"
               "Restoring state for non-global zone z2...\n"
               "Fixremove failed in one or more non-global zones.\nFixremove exiting.\n"))
        << r.err;
    expect_clean();
}

TEST_F(Fixinstall, OneZoneRemoval)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}});
    // The back-end's 3 appears in the warning, while the run itself ends with 1.
    root.write("/etc/fake-backend.rc", "status 100002-01 3\n");
    run_result r = run_in_root(root.path(), {"/opt/fixorder/removal-driver", "/", "100002-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "WARNING: fixremove returned <3>\n");
    EXPECT_EQ(backend_log(), "fixremove global sigint=ignored -z nozones 100002-01\n");
}

// Patches on a remote mount are copied to a local directory first when
// zones will see them; the copy goes at the end.
TEST_F(Fixinstall, RemotePatchesAreCopiedForTheZones)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z1"));
    // The table is tab-separated. The second line puts /patches on an NFS mount, which is what
    // makes the run copy the patches; the tests without this file use /patches directly.
    root.write("/etc/mnttab", "/dev/vda\t/\text4\trw\t0\nsrv:/export\t/patches\tnfs\trw\t0\n");
    root.write("/patches/list", "100002-01\n");
    // A patch id and the name of a list file must lead to the same back-end arguments, so both go
    // through the same checks.
    for (const char *op : {"100002-01", "list"}) {
        root.remove("/var/log/fake-backend.log");
        root.remove(fake_root::zone_root("z1") + "/var/log/fake-backend.log");
        run_result r = fixinstall({"-M", "/patches", op});
        EXPECT_EQ(r.status, 0) << op << r.err;
        // The global back-end gets the copy as well, not the remote directory, so all zones
        // install from the same files.
        EXPECT_EQ(backend_log(),
                  PKGSTATE + "fixinstall global sigint=ignored -z nozones -Y "
                             "/tmp/.patches_were_skippedXXXXXX -M /var/tmp/TmpDXXXXXX 100002-01\n")
            << op;
        EXPECT_TRUE(ends_with(backend_log(fake_root::zone_root("z1")),
                              "-M /var/run/orvane/patches.N 100002-01\n"));
        // The zone is given the local copy as the source of its mount.
        EXPECT_NE(zone_log().find("mount z1 /var/tmp/TmpDXXXXXX /var/run/orvane/patches.N\n"),
                  std::string::npos);
        expect_clean();
    }
    // A list line may name a patch delivered as an archive: the archive is
    // copied with the others.
    add("100006-01", "VLTRcore");
    root.jar("/patches", "100006-01");
    root.write("/patches/list", "100002-01\n100006-01\n");
    root.remove("/var/log/fake-backend.log");
    run_result r = fixinstall({"-M", "/patches", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both lines of the list arrive, the archive under its plain patch id without the suffix.
    EXPECT_TRUE(ends_with(backend_log(), " 100002-01 100006-01\n")) << backend_log();
    expect_clean();
    // A damaged archive: the refusal names the directory the operator
    // gave, not the copy that is gone when the run ends.
    root.write("/patches/100006-01.jar",
               read_file(root.at("/patches/100006-01.jar")).substr(0, 150));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-M", "/patches"},
          std::vector<std::string>{"-M", "/patches", "list"}}) {
        root.remove("/var/log/fake-backend.log");
        r = fixinstall(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_TRUE(ends_with(r.err, "Not all patches in /patches could be loaded.\n")) << r.err;
        EXPECT_EQ(backend_log(), PKGSTATE);
        expect_clean();
    }
}

// A line of a remote patch list names one patch in the patch directory,
// never a path out of it: ".." would copy the whole system into the copy
// directory, a missing outside path would fail the run.
TEST_F(Fixinstall, RemotePatchListLinesStayInThePatchDirectory)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z1"));
    root.write("/etc/mnttab", "/dev/vda\t/\text4\trw\t0\nsrv:/export\t/patches\tnfs\trw\t0\n");
    // Two different ways out of the directory: ".." exists and could be copied, "../nosuch" does
    // not and would make a copy fail.
    for (const char *bad : {"..", "../nosuch"}) {
        root.write("/patches/list", std::string("100002-01\n") + bad + "\n");
        root.remove("/var/log/fake-backend.log");
        run_result r = fixinstall({"-M", "/patches", "list"});
        // The bad line is left out and the run still installs 100002-01 from the line before it.
        EXPECT_EQ(r.status, 0) << bad << r.err;
        EXPECT_EQ(backend_log(),
                  PKGSTATE + "fixinstall global sigint=ignored -z nozones -Y "
                             "/tmp/.patches_were_skippedXXXXXX -M /var/tmp/TmpDXXXXXX 100002-01\n")
            << bad;
        // An error from the copy command would carry its name, so its absence shows that no copy
        // of the outside path was tried and failed.
        EXPECT_EQ(r.err.find("cp"), std::string::npos) << bad << r.err;
        expect_clean();
    }
}

TEST_F(Fixinstall, UpperCaseArchiveSuffixIsAnArchive)
{
    root.jar("/patches", "100002-01");
    rename(root.at("/patches/100002-01.jar").c_str(), root.at("/patches/100002-01.JAR").c_str());
    // A dry run is enough: the approved id in the output can only be known if the file was
    // recognised and unpacked.
    run_result r = fixinstall({"-a", "/patches/100002-01.JAR"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Dry run exit.\n");
    EXPECT_TRUE(ends_with(r.out, "System patches\n100001-01 100021-01 \n\n100002-01 \n\n"))
        << r.out;
    expect_clean();
}

// A catalogue that translates progress, a comment, and (wrongly) "fatal"
// and the WARNING line: the protocol keys, "fatal" and the WARNING line
// stay as they are, in the zone and in the global zone.
TEST_F(Fixinstall, TranslationLeavesTheProtocolAlone)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    root.package("VLTRkern", {}, {"VLTR_PKG_ALLZONES=true"}, fake_root::zone_root("z1"));
    // The entries for "fatal" and the WARNING line are there to catch a program that looks those
    // texts up. The other two must take effect, which proves that the catalogue is in use.
    std::vector<std::pair<std::string, std::string>> binds = test_catalogue(
        root,
        "msgid \"Done!\\n\"\nmsgstr \"Fertig!\\n\"\n"
        "msgid \"fatal\"\nmsgstr \"schlimm\"\n"
        "msgid \"For patch %s, required patch %s does not exist.\"\nmsgstr \"Zu %s fehlt %s.\"\n"
        "msgid \"WARNING: fixinstall returned <%d> for global zone\\n\"\n"
        "msgstr \"WARNUNG <%d>\\n\"\n");
    // GNU gettext ignores LANGUAGE in the plain C locale, so a different locale name has to be set
    // along with it.
    std::vector<std::string> env{"LC_ALL=C.UTF-8", "LANGUAGE=de"};
    run_result r =
        run_in_root(root.path(), {FIXINSTALL, "-M", "/patches", "100020-01"}, env, binds);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nFertig!\n"), std::string::npos);
    // The reason was worded inside z1 and arrives translated. That the run still recognised the
    // refusal as fatal shows that the key crossed between the zones unchanged.
    EXPECT_TRUE(ends_with(r.out, "Fatal failure occurred - impossible to install any patches.\n"
                                 "z1: Zu 100020-01 fehlt 100021-01.\n"))
        << r.out;

    root.write("/etc/fake-backend.rc", "fixinstall status 5\n");
    r = run_in_root(root.path(), {FIXINSTALL, "-M", "/patches", "100002-01"}, env, binds);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "WARNING: fixinstall returned <5> for global zone\n");
}

// An alternate root with its own zones: the zones of /alt are checked and
// patched, the back-ends get "-R /alt", and the install's boot-for-check
// line is printed (it is printed only with a root).
TEST_F(Fixinstall, AlternateRootWithZones)
{
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt");
    // The zone is registered below /alt, with its own index, root and lock there. The fake root
    // itself has no zones.
    root.zone({"z2", 2, 2, "/usr", ""}, "/alt");
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt" + fake_root::zone_root("z2"));
    std::vector<std::string> argv{FIXINSTALL, "-R", "/alt", "-M", "/patches", "100002-01"};
    // The alternate root's /usr is the sandbox's, so the zone inherits the product.
    run_result r = run_in_root(root.path(), argv, {}, {{root.at("/usr"), "/alt/usr"}});
    // This run bypasses the fixinstall() helper because of the extra bind, so its output is
    // normalised here.
    r.out = normalise(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n"
        "Booting non-global zone z2 for patching...\nRestoring state for non-global zone z2...\n");
    EXPECT_TRUE(ends_with(
        r.out, zone_lines("z2", "", "100002-01 ") +
                   "\nPatching global zone\nAdding patches...\nDone!\nPatching non-global "
                   "zones...\n\n\nPatching zone z2\nAdding patches...\nDone!\n"))
        << r.out;
    EXPECT_EQ(backend_log(), "pkgstate global sigint=default is_diskless_client /alt\n"
                             "fixinstall global sigint=ignored -R /alt -z nozones -Y "
                             "/tmp/.patches_were_skippedXXXXXX -M /patches 100002-01\n");
    EXPECT_TRUE(ends_with(backend_log("/alt" + fake_root::zone_root("z2")), " 100002-01\n"));
    EXPECT_EQ(read_file(root.at("/alt/etc/orvane/zones/index")), "z2:2:2:/zones/z2::/usr\n");
    // Probes the lock file below /alt directly: flock -n ends with 0 only if it could take the
    // lock.
    run_result lock =
        run_program({"/usr/bin/flock", "-n", root.at("/alt/var/run/orvane/zones/z2.lock"), "true"});
    EXPECT_EQ(lock.status, 0);
    expect_clean();
}

// Failures of the zone services, one row each, on the three zones of
// AllZonesApprovedAndRejectedPerZone.
TEST_F(Fixinstall, ZoneServiceFailures)
{
    const std::string restore = "Restoring state for non-global zone z2...\n";
    // What a successful patching of z2 writes to standard error. Rows that include it claim that
    // the run went on as far as z2 despite the fault.
    const std::string run_z2 = "Booting non-global zone z2 for patching...\n" + restore;
    struct row {
        const char *fault;
        int status;
        std::string err;
    };
    // Failing to boot, restore or ask a zone ends the run with 1 before any patching. A failed
    // mount costs z1 its patch, but z2 is still served. The two service faults are only reported,
    // and the status stays 0.
    const std::vector<row> rows = {
        {"boot z2", 1, "Failed to boot non-global zone z2\n"},
        {"restore z2", 1, restore + "Can not restore state for non-global zone z2\n"},
        {"exec z1", 1, CHECK_FAILED},
        // z1 approved the patch and did not get it: not a success.
        {"mount z1", 1,
         restore +
             "WARNING - Failed to create temporary patch directory in non-global zone z1 to apply "
             "patches.\n" +
             run_z2},
        {"fs_enable", 0, "ERROR: Enabling filesystem/local service failed.\n" + restore + run_z2},
        {"fs_restore", 0,
         restore + run_z2 +
             "ERROR: Failed to bring the filesystem/local service back to its original state.\n"},
    };
    for (const row &c : rows) {
        fresh();
        three_zones();
        root.write("/etc/orvane/zones/faults", std::string(c.fault) + "\n");
        run_result r = fixinstall({"-M", "/patches", "100002-01"});
        EXPECT_EQ(r.status, c.status) << c.fault;
        EXPECT_EQ(r.err, c.err) << c.fault;
        // Only the failed restore leaves a trace: z2 stays running, in state 4. In the other rows
        // it is back at 2, or did not leave it because the boot failed.
        EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
                  "z1:1:4:/zones/z1::/usr\nz2:2:" +
                      std::string(c.fault == std::string("restore z2") ? "4" : "2") +
                      ":/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n")
            << c.fault;
        expect_unlocked({"z1", "z2", "z3"});
        expect_clean();
    }
}

// Secrets given to fixinstall reach the back-ends but no log.
TEST_F(Fixinstall, SecretsStayOutOfTheLogs)
{
    three_zones();
    run_result r = fixinstall({"-P", "hunter2", "-k", "keystore-pw", "-x", "user:pw@proxy", "-M",
                               "/patches", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Gathers every place where a value could turn up, including the zone's log and both output
    // streams, so that one search per secret covers them all.
    std::string logs =
        zone_log() + backend_log() + backend_log(fake_root::zone_root("z1")) + r.out + r.err;
    for (const char *secret : {"hunter2", "keystore-pw", "user:pw"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    // Shows that the three options did reach the zone's back-end with masked values. Without this
    // the search above would also pass if the options had simply been dropped.
    EXPECT_NE(backend_log(fake_root::zone_root("z1"))
                  .find("-l non_global_zone_install -P *** -k *** -x *** -z"),
              std::string::npos);
}

} // namespace
