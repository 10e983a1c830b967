// fixremove end to end: the real binary chrooted over a fake root with the
// fake back-ends under /usr, with and without simulated zones.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace
{

// A path inside the fake root, because run_in_root starts the program there.
const std::string FIXREMOVE = "/opt/fixorder/fixremove";
// The line the fake pkgstate logs: its name, the zone it ran in, its SIGINT disposition and its
// arguments. It precedes the removal lines, so a log holding just this line proves that the run
// stopped before any removal back-end.
const std::string PKGSTATE = "pkgstate global sigint=default is_diskless_client\n";
// The same call when -R / is given: the root is added as the last argument.
const std::string PKGSTATE_ROOT = "pkgstate global sigint=default is_diskless_client /\n";
const std::string LOADED =
    "Validating patches...\n\nLoading patches installed on the system...\n\nDone!\n";
// Missing from the output when no requested patch is known to the global zone, since there is then
// nothing to check; compare UnknownIdAndDryRun.
const std::string CHECKED = "\nChecking patches that you specified for removal.\n\nDone!\n";
// The ids follow on one line, each with a space after it, hence the odd "100002-01 \n" in the
// expected texts.
const std::string ORDER_HDR = "\nApproved patches will be removed in this order:\n\n";
const std::string R_HDR =
    "\nThe following requested patches will not be removed because\nsome installed patches "
    "require them.\n\n";
const std::string BACKOUT_HDR =
    "\nThe following patches cannot be removed since they were installed without "
    "creating their backout data.\n\n";
const std::string USAGE =
    "Usage:\n\tfixremove [-f] [-t] [-G] [-B backout_dir]\n\t\t[-R <client_root_path> | -S "
    "<service>]\n\t\t[-C <net_install_image>] <patch_id>\n\n";
const std::string CHECKING_ZONES =
    "Preparing checklist for non-global zone check...\n\nChecking non-global zones...\n\n";
// Heads the refusals by a zone that still leave the removal possible elsewhere. A global patch
// refused by a zone is reported under another text and ends the run.
const std::string REJECTED_HDR =
    "\nThe following requested patches rejected on non-global zone.\nEntire removal is "
    "possible but those patches\nwill not be installed on non-global zone.\n\n";
// What follows is the list of patches that every checked zone passed, or "None." when a zone
// refused the only one.
const std::string PASSES = "\nThis patch passes non-global zone check.\n";
// Relative to a root, so the same path serves the global zone and, with a zone_root() prefix, a
// zone.
const std::string SAVE = "/var/sadm/pkg/VLTRcore/save/100002-01";

// The length test has to come first: with a tail longer than s the unsigned subtraction would wrap
// and compare() would throw.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Builds one zone's block of the summary. A non-empty list must be passed with its trailing space
// and without a newline: "100002-01 " is followed by the newline that opens the next heading. An
// empty list becomes "None.\n", whose own newline leaves a blank line before that heading.
std::string zone_lines(const std::string &zone, const std::string &rejected,
                       const std::string &passed)
{
    return "\nZone " + zone + "\n\nRejected patches:\n" +
           (rejected.empty() ? "None.\n" : rejected) +
           "\nPatches that passed the dependency check:\n" + (passed.empty() ? "None.\n" : passed) +
           "\n";
}

// Installed: 100001-01 and 100002-01 (requires 100001-01) on VLTRcore,
// 100021-01 on the global-zone-only VLTRkern; 100002-01 has its backout
// data.
class Fixremove : public ::testing::Test
{
  protected:
    // googletest builds a new fixture object for each test, so tests don't see each other's root.
    // Runs and table rows within one test do share it, along with the logs and settings earlier
    // ones left there.
    fake_root root;
    // GTEST_SKIP returns from SetUp at once, and googletest then leaves out the test body, so
    // nothing below runs against a half-built root.
    void SetUp() override
    {
        if (!overlay_available())
            GTEST_SKIP() << "needs root, mount namespaces and overlayfs to put the product and "
                            "fake back-ends "
                            "under /usr of a fake root";
        // The third string of a patch names what it requires. 100001-01 is deliberately left
        // without backout data; tests that want it approved write an undo file for it first.
        root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}});
        root.package("VLTRnet", {});
        // VLTR_PKG_ALLZONES=true is what makes 100021-01 a global patch: it is refused with -G or
        // a zone list, and one zone's refusal of it stops the whole removal.
        root.package("VLTRkern", {{"100021-01", "", "", ""}}, {"VLTR_PKG_ALLZONES=true"});
        root.write(SAVE + "/undo", "backout\n");
    }
    // Runs the binary in the fake root with the arguments in the order given. The pairs in binds
    // are a source path and the place in the root where it is mounted.
    run_result fixremove(const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {},
                         const std::vector<std::pair<std::string, std::string>> &binds = {})
    {
        std::vector<std::string> argv{FIXREMOVE};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in_root(root.path(), argv, env, binds);
    }
    // The parameter is a path prefix inside the fake root, usually a zone's root, as each zone's
    // back-ends log under their own /var/log. An empty string means that no back-end ran there.
    // The log grows over several runs until a test removes it.
    std::string backend_log(const std::string &at = "") const
    {
        return read_file(root.at(at + "/var/log/fake-backend.log"));
    }
    // The journal of the simulated zones: locks, state changes, commands run in a zone and
    // filesystem steps, in the order they happened.
    std::string zone_log() const { return read_file(root.at("/var/log/orvane-zones.log")); }
    std::vector<std::string> entries(const std::string &rel) const
    {
        return dir_entries(root.at(rel));
    }
    // Checked after failed runs as well as good ones: every way out must remove its temporary
    // files.
    void expect_clean() const
    {
        EXPECT_EQ(entries("/tmp"), std::vector<std::string>{});
        EXPECT_EQ(entries("/var/tmp"), std::vector<std::string>{});
    }
    // Probes the locks from outside once the program has ended, so a lock still held by a leftover
    // process would show up here too.
    void expect_unlocked(const std::vector<std::string> &zones) const
    {
        for (const std::string &z : zones)
            EXPECT_TRUE(zone_lock_free(root, z)) << z << " still locked";
    }
    // Compares the whole zone index. The third field of a line is the state, so "z2:2:2:" shows
    // that z2 went back to state 2 after being booted to 4.
    void expect_states(const std::string &index) const
    {
        EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")), index);
    }
    // z1 running with both patches, z2 installed (state 2) without 100002-01.
    void two_zones()
    {
        // State 4 means z1 can be entered as it is, while z2 in state 2 has to be booted and
        // restored around each step. Having both covers the two paths in one run.
        root.zone({"z1", 1, 4, "/usr", ""});
        root.zone({"z2", 2, 2, "/usr", ""});
        root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}},
                     {}, fake_root::zone_root("z1"));
        // Without 100002-01, z2 refuses its removal while z1 passes it. Neither zone is given
        // backout data here, and AllZones still expects z1 to pass.
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root("z2"));
    }
};

TEST_F(Fixremove, RemovesAnApprovedPatch)
{
    run_result r = fixremove({"100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, LOADED + CHECKED + ORDER_HDR + "100002-01 \n");
    // The back-end gets "-z nozones" and the patch id, and runs with SIGINT ignored, so an
    // interrupt from the terminal does not stop a removal in the global zone halfway.
    EXPECT_EQ(backend_log(), PKGSTATE + "fixremove global sigint=ignored -z nozones 100002-01\n");
    expect_clean();
}

TEST_F(Fixremove, RefusesAPatchThatAnInstalledOneRequires)
{
    run_result r = fixremove({"100001-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, LOADED + CHECKED + R_HDR +
                         "\t   0 Patch 100001-01 is required by patch 100002-01, which is "
                         "installed on the system.\n"
                         "\n\nNo patches to remove.\n");
    // pkgstate alone in the log: the refusal came before any removal was tried.
    EXPECT_EQ(backend_log(), PKGSTATE);
}

// Each refusal list numbers its patches from 0; the approved ones go by
// level, a requirer before what it requires.
TEST_F(Fixremove, NumberedListsAndRemovalByLevel)
{
    // The new dependency gives the run a refusal for "required by" beside the one for a global
    // patch, so both lists appear and each has to start again at 0.
    root.package("VLTRnet", {{"100005-01", "", "", ""}, {"100006-01", "", "100005-01", ""}});
    // An empty undo file will do: its presence as a regular file is what counts, not its content.
    root.write("/var/sadm/pkg/VLTRcore/save/100001-01/undo", "");
    // 100001-01 is named before 100002-01, which requires it, yet 100002-01 must be removed first.
    // The status is 0 although two of the four are refused, because something was approved and
    // removed.
    run_result r = fixremove({"-G", "100001-01", "100005-01", "100021-01", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, LOADED + CHECKED + R_HDR +
                         "\t   0 Patch 100005-01 is required by patch 100006-01, which is "
                         "installed on the system.\n"
                         "\nGlobal patches.\n\n"
                         "\t   0 Patch 100021-01 is for global zone only - cannot be removed on "
                         "non-global zone.\n" +
                         ORDER_HDR + "100002-01 100001-01 \n");
    // One back-end call for each approved patch, in removal order, with -G passed on before the
    // id.
    EXPECT_EQ(backend_log(), PKGSTATE +
                                 "fixremove global sigint=ignored -z nozones -G 100002-01\n"
                                 "fixremove global sigint=ignored -z nozones -G 100001-01\n");

    // A chain of three, of which the first two are requested. 100007-01 stays installed and so
    // blocks 100006-01; that one, though requested, now stays and blocks 100005-01. The two
    // comments differ for this reason: "required by another patch" for the indirect case,
    // "installed on the system" for the direct one. Both land in the same list, numbered 0 and 1.
    root.package("VLTRnet", {{"100005-01", "", "", ""},
                             {"100006-01", "", "100005-01", ""},
                             {"100007-01", "", "100006-01", ""}});
    r = fixremove({"100005-01", "100006-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, LOADED + CHECKED + R_HDR +
                         "\t   0 Patch 100005-01 is required by patch 100006-01, which is required "
                         "by another patch.\n"
                         "\t   1 Patch 100006-01 is required by patch 100007-01, which is "
                         "installed on the system.\n"
                         "\n\nNo patches to remove.\n");
}

// Four names are accepted as backout data: undo and obsolete, each with or without .Z. The plain
// undo file is covered by the fixture's default; the rows cover the other three and the two
// refusals.
TEST_F(Fixremove, BackoutDataMustBeARegularFile)
{
    struct row {
        const char *what;
        std::function<void(fake_root &)> setup;
        bool passes;
    };
    const std::vector<row> rows = {
        {"a directory named undo", [](fake_root &f) { f.mkdir(SAVE + "/undo"); }, false},
        {"nothing saved", [](fake_root &) {}, false},
        {"a lone obsolete", [](fake_root &f) { f.write(SAVE + "/obsolete", ""); }, true},
        {"undo.Z", [](fake_root &f) { f.write(SAVE + "/undo.Z", ""); }, true},
        {"obsolete.Z", [](fake_root &f) { f.write(SAVE + "/obsolete.Z", ""); }, true},
    };
    for (const row &c : rows) {
        // Clears the fixture's undo file and whatever the previous row saved; otherwise the
        // "nothing saved" row would find old data and pass.
        root.remove(SAVE);
        // The log is appended to, so it must go before each row for the exact comparison with
        // PKGSTATE to hold.
        root.remove("/var/log/fake-backend.log");
        c.setup(root);
        run_result r = fixremove({"100002-01"});
        if (c.passes) {
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_EQ(r.out, LOADED + CHECKED + ORDER_HDR + "100002-01 \n") << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out,
                      LOADED + CHECKED + BACKOUT_HDR + "100002-01\n\n\nNo patches to remove.\n")
                << c.what;
            EXPECT_EQ(backend_log(), PKGSTATE) << c.what;
        }
    }
}

TEST_F(Fixremove, UnknownIdAndDryRun)
{
    run_result r = fixremove({"100099-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Patch 100099-01 does not exist.\n");
    // The only id was dropped as unknown, so the check never starts and its heading is missing.
    EXPECT_EQ(r.out, LOADED + "\nNo patches to dependency check.\n");

    // The unknown one is passed over; the others go on.
    r = fixremove({"-a", "100099-01", "100002-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Patch 100099-01 does not exist.\nDry run exit.\n");
    EXPECT_EQ(r.out, LOADED + CHECKED + ORDER_HDR + "100002-01 \n");
    // Two runs, two pkgstate lines and no removal: the first run had nothing to remove, and -a
    // stopped the second after the removal order was printed.
    EXPECT_EQ(backend_log(), PKGSTATE + PKGSTATE);
}

// Every status of the front-end, one row each.
TEST_F(Fixremove, StatusTable)
{
    struct row {
        const char *what;
        std::function<void(fake_root &)> setup;
        // Standard error is compared whole for each row, so an empty err asserts silence. An empty
        // out asserts nothing; a filled one must match the end of standard output.
        std::vector<std::string> args;
        int status;
        std::string err;      // standard error
        std::string out = ""; // the end of standard output, when given
    };
    auto none = [](fake_root &) {};
    // The zone stays in the root for all later rows, which is why the rows that need it come last.
    // A row that expects no zones has to go above the first one using this.
    auto zone = [](fake_root &f) { f.zone({"z1", 1, 4, "/usr", ""}); };
    // Rows run in order on one root. A successful row leaves 100002-01 installed, as the fake
    // back-end only logs the call, so later rows can ask for it again. Compare the two failing
    // back-ends: status 3 on the normal path becomes a warning and exit 1, while status 5 on the
    // old-style path, chosen here by -C, comes back unchanged and without a message.
    const std::vector<row> rows = {
        {"unknown option", none, {"-q", "100002-01"}, 1, USAGE},
        {"-? is no option", none, {"-?"}, 1, USAGE},
        // "-q" is read as an operand (no usage text), and refused as one.
        {"options end at the first operand",
         none,
         {"100002-01", "-q"},
         1,
         "Patch name -q cannot begin with \"-\".\n"},
        {"option-like operand", none, {"--", "-x"}, 1, "Patch name -x cannot begin with \"-\".\n"},
        {"option-like operand, old-style",
         none,
         {"-C", "/image", "100002-01", "-x"},
         1,
         "Patch name -x cannot begin with \"-\".\n"},
        {"-O word",
         none,
         {"-O", "zones=z1", "100002-01"},
         1,
         "Option <zones=z1> passed to -O is not recognized"},
        {"-O zone refused", none, {"-O", "zonelist=bad/name", "100002-01"}, 1, ""},
        {"-O zone unknown",
         none,
         {"-O", "zonelist=z9", "100002-01"},
         1,
         "Zone <z9> does not exist.\n"},
        {"no operand", none, {}, 1, "Patch to remove must be specified.\n" + USAGE},
        {"package database unusable",
         none,
         {"-R", "/nowhere", "100002-01"},
         1,
         "Cannot check name /nowhere/var/sadm/pkg.\n"},
        {"nothing to check",
         none,
         {"100099-01"},
         1,
         "Patch 100099-01 does not exist.\n",
         "\nNo patches to dependency check.\n"},
        {"nothing approved", none, {"100001-01"}, 1, "", "\nNo patches to remove.\n"},
        {"dry run", none, {"-a", "100002-01"}, 0, "Dry run exit.\n"},
        {"back-end failed",
         [](fake_root &f) { f.write("/etc/fake-backend.rc", "fixremove status 3\n"); },
         {"100002-01"},
         1,
         "WARNING: fixremove returned <3>\n"},
        {"success", none, {"100002-01"}, 0, ""},
        {"old-style status",
         [](fake_root &f) { f.write("/etc/fake-backend.rc", "fixremove status 5\n"); },
         {"-C", "/image", "100002-01"},
         5,
         ""},
        {"old-style success", none, {"-S", "svc", "100002-01"}, 0, ""},
        {"-t old-style", none, {"-t", "100002-01"}, 0, "Transition old-style patching.\n"},
        {"old-style dry run", none, {"-a", "-C", "/image", "100002-01"}, 0, "Dry run exit.\n"},
        // From here on the root has a zone.
        {"-O and -G",
         zone,
         {"-G", "-O", "zonelist=z1", "100002-01"},
         1,
         "The -G and -O zonelist options cannot be used together"},
        {"-t with zones",
         zone,
         {"-t", "100002-01"},
         1,
         "Transition patching (-t option) is not supported in a zones environment.\n"},
        {"global patch with a zone list",
         zone,
         {"-O", "zonelist=global,zonelist=z1", "100021-01"},
         1,
         "",
         "\nThe following patches are global patches and cannot be\napplied or removed using the "
         "'zonelist' "
         "option:\n100021-01 \n"},
    };
    for (const row &c : rows) {
        // Drops the back-end status set by an earlier row before this row's setup may write its
        // own; without this, "success" would still see the status 3 of the row above it.
        root.remove("/etc/fake-backend.rc");
        c.setup(root);
        run_result r = fixremove(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.what;
        if (!c.out.empty()) {
            EXPECT_TRUE(ends_with(r.out, c.out)) << c.what << "\n" << r.out;
        }
        // Inside the loop on purpose, so that a leftover is noticed in the row that made it.
        expect_clean();
    }
}

// The old-style runs pass everything straight on, with the root given.
TEST_F(Fixremove, OldStyleVectors)
{
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    // The options come back in the order given and, unlike on the normal path, no "-z nozones" is
    // added. -t and -e are consumed by the front-end: they select the old style and skip a test,
    // and do not reach the back-end.
    const std::vector<row> rows = {
        {{"-f", "-B", "/bk", "-C", "/image", "-R", "/", "100002-01"},
         "fixremove global sigint=ignored -f -B /bk -C /image -R / 100002-01\n"},
        {{"-V", "-g", "-r", "-S", "svc", "100002-01", "100001-01"},
         "fixremove global sigint=ignored -V -g -r -S svc 100002-01 100001-01\n"},
        {{"-t", "-e", "100002-01"}, "fixremove global sigint=ignored 100002-01\n"},
    };
    for (const row &c : rows) {
        root.remove("/var/log/fake-backend.log");
        run_result r = fixremove(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The expected pkgstate line is picked by the shape of the row: "-e" as second argument
        // means none, exactly eight arguments means the row with "-R /", anything else means the
        // plain line. With 8, 7 and 3 arguments the present rows fall one into each case; a new
        // row has to fit this choice or change it.
        std::string log = backend_log();
        // -e skips the diskless-client test.
        EXPECT_EQ(log, (c.args[1] == "-e"    ? ""
                        : c.args.size() == 8 ? PKGSTATE_ROOT
                                             : PKGSTATE) +
                           c.line);
    }
}

// The full path through two zones: the global check, the check in each zone, removal in the zones
// and last in the global zone. z2 refuses the patch because it does not have it, which holds back
// neither z1 nor the global zone.
TEST_F(Fixremove, AllZones)
{
    two_zones();
    // Makes the back-end in z1 print a line, to show that its output reaches the front-end's
    // standard output, after that patch's "Done!".
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "print removed in z1\n");
    run_result r = fixremove({"100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // No root given: the boot for the check is announced.
    EXPECT_EQ(
        r.err,
        "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n"
        "Booting non-global zone z2 for patching...\nRestoring state for non-global zone z2...\n");
    EXPECT_EQ(
        r.out,
        LOADED + CHECKED + ORDER_HDR + "100002-01 \n" + CHECKING_ZONES + REJECTED_HDR +
            "z2: Patch 100002-01 does not exist.\n" + PASSES + "\nNone.\n\n\nSummary for zones:\n" +
            zone_lines("z1", "", "100002-01 ") + zone_lines("z2", "100002-01 ", "") +
            "\nRemoving patches from non-global zones\n"
            "\nRemoving patches from zone z1\nRemoving patch 100002-01...\nDone!\nremoved in z1\n"
            "\nRemoving patches from zone z2\n"
            "\nRemoving patches from global zone\nRemoving patch 100002-01...\nDone!\n");
    // In a zone the back-end runs with the default SIGINT disposition and gets two more settings.
    // The inherited filesystem is the /usr given to root.zone() for z1.
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")),
              "fixremove z1 sigint=default -z nozones -l non_global_zone_install -z "
              "inherited-filesystem=/usr "
              "100002-01\n");
    // z2 still gets its heading in the output and is booted for patching, but with no approved
    // patch there no back-end runs in it.
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "");
    EXPECT_EQ(backend_log(), PKGSTATE + "fixremove global sigint=ignored -z nozones 100002-01\n");
    // The "/" is the zone's own root, as the command runs inside the zone.
    const std::string check =
        "/usr/lib/patch/fixorder local_zone_patches_check_to_remove / 100002-01";
    // Both locks are taken before anything else and held until all removals are done. z1 is
    // running and needs no state change; z2 goes from 2 to 4 and back twice, once for the check
    // and once for the removal phase. fs_enable and fs_restore enclose the zone work, with the
    // restore after the last unlock.
    EXPECT_EQ(zone_log(), "lock z1 4\nlock z2 4\nfs_enable online\nexec z1 " + check +
                              "\nstate z2 2->4\nexec z2 " + check +
                              "\nrestore z2 ->2\nexec z1 /usr/lib/patch/fixremove -z nozones -l "
                              "non_global_zone_install -z inherited-filesystem=/usr 100002-01\n"
                              "state z2 2->4\nrestore z2 ->2\nunlock z1\nunlock z2\nfs_restore \n");
    expect_states("z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\n");
    expect_unlocked({"z1", "z2"});
    expect_clean();
}

// Three runs on one root: a dry run, a failure in z1, then a failure in the global zone. They can
// all ask for the same patch because the fake back-end leaves it installed.
TEST_F(Fixremove, AllZonesFailures)
{
    two_zones();
    // A dry run stops after the summary, before any back-end.
    run_result r = fixremove({"-a", "100002-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ends_with(r.err, "Restoring state for non-global zone z2...\nDry run exit.\n"))
        << r.err;
    EXPECT_TRUE(ends_with(r.out, zone_lines("z2", "100002-01 ", ""))) << r.out;
    // The dry run did check the zones, booting z2 for it, but started no removal in the global
    // zone or in z1.
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    expect_unlocked({"z1", "z2"});
    root.remove("/var/log/fake-backend.log");

    // A failing zone removal keeps its status; the global zone still runs.
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "status 4\n");
    r = fixremove({"100002-01"});
    // The front-end's own failure status, not the 4 that the back-end in z1 returned. The messages
    // below show that z2 was still booted and restored after z1 had failed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n"
        "\nFixremove failed in zone z1 .\nBooting non-global zone z2 for patching...\n"
        "Restoring state for non-global zone z2...\n"
        "Fixremove failed in one or more non-global zones.\nFixremove exiting.\n");
    EXPECT_TRUE(ends_with(
        r.out, "\nRemoving patches from global zone\nRemoving patch 100002-01...\nDone!\n"));
    expect_unlocked({"z1", "z2"});

    // A failing global removal: the untranslated warning and status 1.
    root.write(fake_root::zone_root("z1") + "/etc/fake-backend.rc", "");
    root.write("/etc/fake-backend.rc", "fixremove status 3\n");
    // z1 succeeds again since its settings were emptied, so the warning and the status come from
    // the global removal alone.
    r = fixremove({"100002-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, "WARNING: fixremove returned <3> for global zone\n")) << r.err;
    expect_unlocked({"z1", "z2"});
    expect_states("z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\n");
    expect_clean();
}

// A zone that approved the removal and cannot be booted for it fails the
// run; a signal during the check restores the zone booted for it.
TEST_F(Fixremove, ZoneFailuresAroundTheCheck)
{
    two_zones();
    // Gives z2 the patch after all, so that it approves the removal and its second boot matters.
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}}, {},
                 fake_root::zone_root("z2"));
    root.write(fake_root::zone_root("z2") + SAVE + "/undo", "backout\n");
    const std::string booted =
        "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n";
    struct row {
        // One line for the simulated zones, naming the operation that goes wrong and the zone;
        // empty for none.
        std::string fault;
        int status;
        std::string err;
    };
    // "boot z2 2" lets the boot for the check succeed and fails the next one, for patching.
    // "signal z2 15" strikes during the check: z2 is restored first, then the run ends with 128 +
    // 15 = 143. The last row has no fault and shows that the failures before it left nothing
    // behind that stops a normal run.
    const std::vector<row> rows = {
        {"boot z2 2", 1,
         booted + "Booting non-global zone z2 for patching...\nWARNING - Failed to boot non-global "
                  "zone z2 to apply "
                  "patches.  This zone may be in an inconsistent state\nFixremove failed in one or "
                  "more non-global "
                  "zones.\nFixremove exiting.\n"},
        {"signal z2 15", 128 + SIGTERM,
         "Booting non-global z2 for patch check...\nRestoring state for non-global zone z2...\n "
         "Non-global zone check "
         "failed. No change made to the System.\nFixremove exiting.\n"},
        {"", 0,
         booted + "Booting non-global zone z2 for patching...\nRestoring state for non-global zone "
                  "z2...\n"},
    };
    for (const row &c : rows) {
        // Overwrites the fault of the row before, including with an empty line in the last row.
        root.write("/etc/orvane/zones/faults", c.fault + "\n");
        root.remove("/var/log/fake-backend.log");
        run_result r = fixremove({"100002-01"});
        EXPECT_EQ(r.status, c.status) << c.fault;
        EXPECT_EQ(r.err, c.err) << c.fault;
        // An equality of two conditions: the log holds only pkgstate exactly when the run was
        // ended by the signal. So for the failed boot, with status 1, it also asserts that a
        // back-end did run in the global zone.
        EXPECT_EQ(backend_log() == PKGSTATE, c.status > 128) << c.fault << backend_log();
        expect_states("z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\n");
        expect_unlocked({"z1", "z2"});
        expect_clean();
    }
    // Without the global zone an unknown id is removed in the zones
    // unchecked: one that looks like an option never gets that far.
    for (const std::string &at : {std::string(), fake_root::zone_root("z1")})
        root.remove(at + "/var/log/fake-backend.log");
    // All logs are emptied so that the checks below speak of the next run alone. That the zone log
    // stays empty shows the operand is refused before any zone is locked.
    root.remove("/var/log/orvane-zones.log");
    run_result r = fixremove({"-O", "zonelist=z1", "--", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Patch name -x cannot begin with \"-\".\n");
    EXPECT_EQ(backend_log(), "");
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    EXPECT_EQ(zone_log(), "");
}

// The global zone can approve 100021-01, as nothing there requires it, but z1 has 100022-01 on top
// of it. Since the patch is a global one, that single refusal stops the removal everywhere.
TEST_F(Fixremove, FatalGlobalRejectionRunsNoBackEnd)
{
    root.zone({"z1", 1, 4, "/usr", ""});
    // Without backout data the global check would refuse the patch itself and the zones would not
    // decide the outcome.
    root.write("/var/sadm/pkg/VLTRkern/save/100021-01/undo", "");
    root.package("VLTRkern", {{"100021-01", "", "", ""}, {"100022-01", "", "100021-01", ""}},
                 {"VLTR_PKG_ALLZONES=true"}, fake_root::zone_root("z1"));
    run_result r = fixremove({"100021-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The fatal rejection is listed once, after the summary.
    EXPECT_EQ(
        r.out,
        LOADED + CHECKED + ORDER_HDR + "100021-01 \n" + CHECKING_ZONES + PASSES +
            "\nNone.\n\n\nSummary for zones:\n" + zone_lines("z1", "100021-01 ", "") +
            "\nThe following requested global patches rejected on non-global zone.\nEntire patch "
            "installation is impossible until conflict with this zone\nis resolved.\n"
            "z1: Patch 100021-01 is required by patch 100022-01, which is installed on the "
            "system.\n"
            "Fatal failure occurred - impossible to remove any patches.\n");
    // The word "global" before the id marks it as a global patch for the check inside the zone;
    // ordinary patches are passed without it, as in AllZones.
    EXPECT_NE(zone_log().find("local_zone_patches_check_to_remove / global 100021-01\n"),
              std::string::npos);
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "");
    expect_unlocked({"z1"});
    expect_clean();
}

// A zone list without the global zone: an id the global zone does not
// have is approved there at level 0 without a word, and removed only in
// the zones.
TEST_F(Fixremove, ZoneListWithoutGlobal)
{
    two_zones();
    // Only z1 has this patch, and the global zone knows nothing of it. z2 exists but is not in the
    // list, so it must not appear in the summary.
    root.package("VLTRnet", {{"100050-01", "", "", ""}}, {}, fake_root::zone_root("z1"));
    run_result r = fixremove({"-O", "zonelist=z1", "100050-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Neither the global check nor a removal order is printed, and no global removal follows the
    // one in z1.
    EXPECT_EQ(r.out, LOADED + CHECKING_ZONES + PASSES + "100050-01 \n\n\nSummary for zones:\n" +
                         zone_lines("z1", "", "100050-01 ") +
                         "\nRemoving patches from non-global zones\n"
                         "\nRemoving patches from zone z1\nRemoving patch "
                         "100050-01...\nDone!\n");
    // The diskless-client test still runs in the global zone, but no removal does.
    EXPECT_EQ(backend_log(), PKGSTATE);
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")),
              "fixremove z1 sigint=default -z nozones -l non_global_zone_install -z "
              "inherited-filesystem=/usr "
              "100050-01\n");
    expect_unlocked({"z1", "z2"});
    expect_clean();
}

// Progress and comments follow the catalogue; the protocol keys, "fatal",
// the global-zone warning and the zone-attribute termination text do not,
// even where it has them (the install's warning: Fixinstall tests).
TEST_F(Fixremove, TranslationBoundary)
{
    // The raw string keeps \n as two characters, as a catalogue source needs it. Several entries
    // are traps: "required=", "approved=" and "fatal" are words the front-end reads back from the
    // check in the zone, so translating them there would break the reading.
    const auto binds = test_catalogue(root, R"(msgid "Done!\n"
msgstr "Fertig!\n"
msgid "Patch %s is required by patch %s, which is installed on the system."
msgstr "Patch %s wird von %s gebraucht."
msgid "required="
msgstr "gebraucht="
msgid "approved="
msgstr "gut="
msgid "fatal"
msgstr "FATAL"
msgid "Fatal failure occurred - impossible to remove any patches.\n"
msgstr "Nichts wird entfernt.\n"
msgid "WARNING: fixremove returned <%d> for global zone\n"
msgstr "WARNUNG %d\n"
msgid "\nFailed to do zone attributes check\nfixinstall is terminating\n"
msgstr "\nUEBERSETZT\n"
)");
    const std::vector<std::string> env{"LC_ALL=C.UTF-8", "LANGUAGE=de"};

    root.zone({"z1", 1, 4, "/usr", ""});
    // 100003-01 exists only in z1 and requires 100001-01. The global zone therefore approves both
    // requested patches, while z1 passes 100002-01 alone.
    root.package("VLTRcore",
                 {{"100001-01", "", "", ""},
                  {"100002-01", "", "100001-01", ""},
                  {"100003-01", "", "100001-01", ""}},
                 {}, fake_root::zone_root("z1"));
    root.write("/var/sadm/pkg/VLTRcore/save/100001-01/undo", "");
    // The failure is there to bring out the global-zone warning. The catalogue has an entry for
    // it, so seeing the English text shows that it is not looked up.
    root.write("/etc/fake-backend.rc", "fixremove status 3\n");
    run_result r = fixremove({"100002-01", "100001-01"}, env, binds);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, "WARNING: fixremove returned <3> for global zone\n")) << r.err;
    // The zone's comment was translated in the zone and read back through
    // untranslated keys: z1 refused 100001-01 and passed 100002-01.
    EXPECT_NE(r.out.find(REJECTED_HDR + "z1: Patch 100001-01 wird von 100003-01 gebraucht.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(zone_lines("z1", "100001-01 ", "100002-01 ")), std::string::npos) << r.out;
    // Five lines: one after loading, one after the check, one for 100002-01 in z1 and one for each
    // of the two global removals. The zero below rules out an untranslated one among them.
    EXPECT_EQ(count(r.out, "Fertig!\n"), 5u) << r.out;
    EXPECT_EQ(count(r.out, "Done!"), 0u);

    // The fatal key stays "fatal": the global patch's rejection ends the run.
    root.write("/var/sadm/pkg/VLTRkern/save/100021-01/undo", "");
    root.package("VLTRkern", {{"100021-01", "", "", ""}, {"100022-01", "", "100021-01", ""}},
                 {"VLTR_PKG_ALLZONES=true"}, fake_root::zone_root("z1"));
    root.remove("/var/log/fake-backend.log");
    r = fixremove({"100021-01"}, env, binds);
    EXPECT_EQ(r.status, 1);
    // Both halves matter: the comment and the closing text are translated, and the run still
    // recognised the refusal as fatal and stopped.
    EXPECT_TRUE(ends_with(
        r.out, "z1: Patch 100021-01 wird von 100022-01 gebraucht.\nNichts wird entfernt.\n"))
        << r.out;
    EXPECT_EQ(backend_log(), PKGSTATE);

    // The zone-attribute termination text stays as it is too.
    root.patch("/patches", "100040-01", {{"", "VLTRgone"}});
    // The patch is for VLTRgone, a package that this test installs nowhere, which makes the
    // zone-attribute check fail.
    r = run_in_root(root.path(), {"/opt/fixorder/fixorder", "check", "/", "/patches"}, env, binds);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nFailed to do zone attributes check\nfixinstall is terminating\n"),
              std::string::npos)
        << r.err;
    expect_unlocked({"z1"});
}

// An install under an alternate root whose zone answers 16: the removal
// it hands over to works on that root and its zones, not on the running
// system's.
TEST_F(Fixremove, HandOverUnderAnAlternateRoot)
{
    // /after is not a system to run on; it is there to produce the pkginfo that VLTRcore has once
    // 100002-01 is installed. The fake installs below copy that file, so the later removal finds
    // the patch present.
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100002-01", "", "100001-01", ""}}, {},
                 "/after");
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/alt");
    root.zone({"z1", 1, 4, "/usr", ""}, "/alt");
    const std::string z1 = "/alt" + fake_root::zone_root("z1");
    root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, z1);
    const std::string db = "/var/sadm/pkg/VLTRcore/pkginfo";
    // The running system's own zone would be the wrong one.
    root.zone({"z9", 9, 4, "/usr", ""});
    // A fake back-end copies from a path under its own root, so the prepared file is placed in the
    // running system, in /alt and in /alt's zone.
    for (const std::string &at : {std::string(), std::string("/alt"), z1})
        root.write(at + "/etc/VLTRcore.after", read_file(root.at("/after" + db)));
    // The global back-end installs into /alt (it is given -R /alt).
    root.write("/etc/fake-backend.rc", "fixinstall copy /etc/VLTRcore.after /alt" + db + "\n");
    // The install in z1 takes effect and then reports 16. The patch has to be recorded there
    // first, or the zone check of the removal would find nothing to remove.
    root.write(z1 + "/etc/fake-backend.rc",
               "fixinstall copy /etc/VLTRcore.after " + db + "\nfixinstall status 16\n");
    // The removal is checked like any other and needs backout data in /alt to be approved.
    root.write("/alt/var/sadm/pkg/VLTRcore/save/100002-01/undo", "");
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
    // /usr of the fake root is mounted on /alt/usr as well, so the back-ends are found under the
    // alternate root too.
    run_result r = run_in_root(
        root.path(), {"/opt/fixorder/fixinstall", "-R", "/alt", "-M", "/patches", "100002-01"}, {},
        {{root.at("/usr"), "/alt/usr"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(ends_with(
        r.out, "\nRemoving patches from zone z1\nRemoving patch 100002-01...\nDone!\n"
               "\nRemoving patches from global zone\nRemoving patch 100002-01...\nDone!\n"))
        << r.out;
    // /alt's zone was checked again for the removal, without a second lock.
    const std::string log = read_file(root.at("/alt/var/log/orvane-zones.log"));
    EXPECT_NE(
        log.find(
            "exec z1 /usr/lib/patch/fixorder local_zone_patches_check_to_remove / 100002-01\n"),
        std::string::npos)
        << log;
    // The removal works under the lock the install already holds. A second line here would mean
    // that the lock had been taken anew at the hand-over.
    EXPECT_EQ(count(log, "lock z1 4\n"), 1u) << log;
    // With a root, the in-zone removal addresses the zone by its scratch
    // name, which a running zone does not have: it fails there.
    EXPECT_EQ(r.err,
              "\nFixremove failed in zone z1 .\nFixremove failed in one or more non-global zones.\n"
              "Fixremove exiting.\n");
    EXPECT_TRUE(
        ends_with(backend_log(), "fixremove global sigint=ignored -R /alt -z nozones 100002-01\n"))
        << backend_log();
    // z9 belongs to the running system: no back-end ran in it, the system's zone log is empty, and
    // its lock is free.
    EXPECT_EQ(backend_log(fake_root::zone_root("z9")), "");
    EXPECT_EQ(read_file(root.at("/var/log/orvane-zones.log")), "");
    EXPECT_TRUE(zone_lock_free(root, "z9"));
    // Tries the lock of /alt's zone by its path. With -n, flock fails at once instead of waiting
    // if the lock is held, so status 0 means it was released.
    run_result lock =
        run_program({"/usr/bin/flock", "-n", root.at("/alt/var/run/orvane/zones/z1.lock"), "true"});
    EXPECT_EQ(lock.status, 0);
}

// The dispatcher hands its vector on, shifted by one.
TEST_F(Fixremove, ThroughTheDispatcher)
{
    run_result r = run_in_root(root.path(), {"/opt/fixorder/fixorder", "fixremove", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, LOADED + CHECKED + ORDER_HDR + "100002-01 \n");
    // Without operands the message and status are those of a direct call, so the dispatcher does
    // not count its own subcommand word as a patch.
    r = run_in_root(root.path(), {"/opt/fixorder/fixorder", "fixremove"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Patch to remove must be specified.\n" + USAGE);
}

} // namespace
