// fixinstall end to end: the real binary chrooted over a fake root whose
// /usr carries the product as /usr/lib/patch/fixorder and fake back-ends,
// with simulated zones in which the in-zone fixorder really runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

const std::string FIXINSTALL = "/opt/fixorder/fixinstall";

std::string normalise(const std::string &s)
{
    static const std::regex skip("/tmp/\\.patches_were_skipped[A-Za-z0-9]{6}");
    static const std::regex mnt("patches\\.[0-9]+\\.[0-9]+");
    return std::regex_replace(std::regex_replace(s, skip, "/tmp/.patches_were_skippedXXXXXX"), mnt, "patches.N");
}

const std::string LOADED = "Validating patches...\n\nLoading patches installed on the system...\n\nDone!\n"
                           "\nLoading patches requested to install.\n\n"
                           "\n\nChecking for consistency of zone attributes\nbetween patch packages and installed "
                           "packages\nDone!\n";
const std::string CHECKED = "\nChecking patches that you specified for installation.\n\nDone!\n";
const std::string ORDER_HDR = "\nApproved patches will be installed in this order:\n\n";
const std::string PKGSTATE = "pkgstate global sigint=default is_diskless_client\n";
const std::string REJECTED_HDR = "\nThe following requested patches rejected on non-global zone.\nEntire installation "
                                 "is possible but those patches\nwill not be installed on non-global zone.\n\n";
const std::string PASSES = "\nThis patch passes the non-global zone check.\n";
const std::string CHECK_FAILED =
    " Non-global zone check failed. No change made to the System.\nFixinstall exiting.\n";

// Base system: VLTRcore with 100001-01, VLTRnet, VLTRkern (global-zone
// only) with 100021-01; patches in /patches.
class Fixinstall : public ::testing::Test {
  protected:
    fake_root root;
    void SetUp() override
    {
        if (!overlay_available())
            GTEST_SKIP() << "needs root, mount namespaces and overlayfs to put the product and fake back-ends "
                            "under /usr of a fake root";
        root.package("VLTRcore", {{"100001-01", "", "", ""}});
        root.package("VLTRnet", {});
        root.package("VLTRkern", {{"100021-01", "", "", ""}}, {"VLTR_PKG_ALLZONES=true"});
        add("100002-01", "VLTRcore", "100001-01");
        add("100003-01", "VLTRcore", "", "100001-01");
        add("100004-01", "VLTRcore", "100009-01");
        add("100005-01", "VLTRnet");
        root.patch("/patches", "100020-01",
                   {{"", "VLTRkern", "11.0,REV=2026.01.05", "i386", "100021-01", "", ""}});
        // The patch package of 100020-01 says what its installed package says.
        root.write("/patches/100020-01/VLTRkern/pkginfo",
                   read_file(root.at("/patches/100020-01/VLTRkern/pkginfo")) + "VLTR_PKG_ALLZONES=true\n");
    }
    void add(const std::string &id, const std::string &pkg, const std::string &req = "", const std::string &inc = "")
    {
        root.patch("/patches", id, {{"", pkg, "11.0,REV=2026.01.05", "i386", req, "", inc}});
    }
    run_result fixinstall(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{FIXINSTALL};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_in_root(root.path(), argv);
        r.out = normalise(r.out);
        r.err = normalise(r.err);
        return r;
    }
    std::string backend_log(const std::string &at = "") const
    {
        return normalise(read_file(root.at(at + "/var/log/fake-backend.log")));
    }
    std::string zone_log() const { return normalise(read_file(root.at("/var/log/orvane-zones.log"))); }
    std::vector<std::string> entries(const std::string &rel) const
    {
        std::vector<std::string> r;
        DIR *d = opendir(root.at(rel).c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                r.emplace_back(e->d_name);
        if (d)
            closedir(d);
        return r;
    }
    // The run left nothing in the root's temporary directories.
    void expect_clean() const
    {
        EXPECT_EQ(entries("/tmp"), std::vector<std::string>{});
        EXPECT_EQ(entries("/var/tmp"), std::vector<std::string>{});
    }
    void expect_unlocked(const std::vector<std::string> &zones) const
    {
        for (const std::string &z : zones) {
            run_result r = run_program({"/usr/bin/flock", "-n", root.at("/var/run/orvane/zones/" + z + ".lock"),
                                        "true"});
            EXPECT_EQ(r.status, 0) << z << " still locked";
        }
    }
    // z1 running with 100001-01, z2 installed (state 2) without it, z3
    // configured (state 1).
    void three_zones()
    {
        root.zone({"z1", 1, 4, "/usr", ""});
        root.zone({"z2", 2, 2, "/usr", ""});
        root.zone({"z3", 3, 1, "/usr", ""});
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
    for (const row &c : {row{"skip 100002-01\n", 1}, row{"status 7\n", 7}, row{"status 100002-01 16\n", 16}}) {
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
    EXPECT_EQ(r.out, LOADED + CHECKED + "\n" + ORDER_HDR + "100002-01 \n\n" +
                         "\nPreparing checklist for non-global zone check...\n\nChecking non-global zones...\n\n" +
                         REJECTED_HDR + "z2: For patch 100002-01, required patch 100001-01 does not exist.\n" +
                         PASSES + "\nNone.\n" +
                         "\n\nSummary for zones:\n"
                         "\nZone z1\n\nRejected patches:\nNone.\n\nPatches that passed the dependency check:\n"
                         "100002-01 \n"
                         "\nZone z2\n\nRejected patches:\n100002-01 \nPatches that passed the dependency check:\n"
                         "None.\n\n"
                         "\nZone z3\n\nRejected patches:\nNone.\n\nPatches that passed the dependency check:\n"
                         "None.\n\n"
                         "\nPatching global zone\nAdding patches...\nDone!\nPatching non-global zones...\n\n"
                         "\nPatching zone z1\nAdding patches...\nDone!\n"
                         "\nPatching zone z2\nAdding patches...\nDone!\n"
                         "\nPatching zone z3\n");
    EXPECT_EQ(r.err, "Restoring state for non-global zone z2...\nBooting non-global zone z2 for patching...\n"
                     "Restoring state for non-global zone z2...\n");
    EXPECT_EQ(backend_log(), PKGSTATE + "fixinstall global sigint=ignored -z nozones -Y "
                                        "/tmp/.patches_were_skippedXXXXXX -M /patches 100002-01\n");
    const std::string zone_vec = " sigint=ignored -n -z nozones -z enable-hollow-package-support -l "
                                 "non_global_zone_install -z inherited-filesystem=/usr -M "
                                 "/var/run/orvane/patches.N";
    EXPECT_EQ(backend_log(fake_root::zone_root("z1")), "fixinstall z1" + zone_vec + " 100002-01\n");
    EXPECT_EQ(backend_log(fake_root::zone_root("z2")), "fixinstall z2" + zone_vec + "\n");
    const std::string check = "/usr/lib/patch/fixorder local_zone_patches_check / patch=100002-01 "
                              "require=100001-01 package=VLTRcore";
    EXPECT_EQ(zone_log(), "lock z1 4\nlock z2 4\nlock z3 4\nfs_enable online\n"
                          "exec z1 " + check + "\nstate z2 2->4\nexec z2 " + check + "\nrestore z2 ->2\n"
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
    EXPECT_EQ(read_file(root.at("/etc/orvane/zones/index")),
              "z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\nz3:3:1:/zones/z3::/usr\n");
    expect_unlocked({"z1", "z2", "z3"});
    expect_clean();
}

} // namespace
