// The spool sub-commands of the real binary on a diskless server's fake
// root: a service area, a spool and a directory of new patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace
{

const std::string SPOOL = "/export/diskless/Patches";

class PatchSpool : public ::testing::Test
{
  protected:
    fake_root root;
    void SetUp() override
    {
        if (!sandbox_available())
            GTEST_SKIP() << "needs root, mount namespaces and a mounted \"/\" to run fixorder in a "
                            "fake root";
        // A service area with 100001-01 installed, 100002-01 in the spool,
        // and its next revision (requiring 100001-01) to be spooled.
        root.write("/export/Orvane_11_i386/var/sadm/system/admin/INST_RELEASE",
                   "OS=Orvane\nVERSION=11\n");
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, "/export/Orvane_11_i386");
        root.package("VLTRcore", {});
        root.patch(SPOOL, "100002-01", {{"", "VLTRcore"}});
        root.patch("/patches3", "100002-02",
                   {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
        // What a copy must keep: a hidden file, a link (never followed, so
        // its target need not exist), a nested directory, old mtimes.
        root.write("/patches3/100002-02/.hidden", "hidden\n");
        root.write("/patches3/100002-02/VLTRcore/reloc/usr/bin/tool", "#!/bin/sh\n");
        chmod(root.at("/patches3/100002-02/VLTRcore/reloc/usr/bin/tool").c_str(), 0750);
        symlink("../../../etc/shadow", root.at("/patches3/100002-02/VLTRcore/shadow-link").c_str());
        run_program({"/usr/bin/touch", "-h", "-d", "2020-02-03 04:05:06",
                     root.at("/patches3/100002-02/.hidden"),
                     root.at("/patches3/100002-02/VLTRcore/shadow-link"),
                     root.at("/patches3/100002-02/VLTRcore/reloc/usr/bin/tool"),
                     root.at("/patches3/100002-02/VLTRcore/reloc"),
                     root.at("/patches3/100002-02")});
    }
    run_result fixorder(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"/opt/fixorder/fixorder"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in_root(root.path(), argv);
    }
    // Every entry below rel with its type, mode, size, mtime and link text.
    std::string tree(const std::string &rel) const
    {
        return run_program(
                   {"/usr/bin/find", root.at(rel), "-xdev", "-printf", "%P %y %m %s %T@ %l\n"})
            .out;
    }
    std::string sorted_tree(const std::string &rel) const
    {
        std::string t = tree(rel);
        std::vector<std::string> lines;
        // The test bed's own /usr overlay directories (and the root entry
        // they change) are no part of the product's tree.
        for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
            if (rel != "" || (t.compare(at, 1, " ") != 0 && t.compare(at, 5, ".usr-") != 0))
                lines.push_back(t.substr(at, nl - at));
        std::sort(lines.begin(), lines.end());
        std::string s;
        for (const std::string &l : lines)
            s.append(l).append("\n");
        return s;
    }
};

TEST_F(PatchSpool, CheckSpoolListsAndOnlySimulates)
{
    std::string before = sorted_tree("");
    run_result r = fixorder({"check_spool", "/patches3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Patches on the system\n100001-01 \n"
              "Patches in the spool\n100002-01 \n"
              "Patches to install\n100002-02 \n"
              "Simulation - Copying /patches3/100002-02 to /export/diskless/Patches/100002-02\n"
              "Simulation - Removing /export/diskless/Patches/100002-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sorted_tree(""), before);
}

TEST_F(PatchSpool, SpoolReplacesTheLowerRevisionWithAnExactCopy)
{
    run_result r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The lower revision goes once its successor is in place.
    EXPECT_EQ(r.out, "Copying /patches3/100002-02 to /export/diskless/Patches/100002-02\n"
                     "Removing /export/diskless/Patches/100002-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(access(root.at(SPOOL + "/100002-01").c_str(), F_OK), -1);
    std::string copy = root.at(SPOOL + "/100002-02");
    EXPECT_EQ(run_program(
                  {"/usr/bin/diff", "-r", "--no-dereference", root.at("/patches3/100002-02"), copy})
                  .status,
              0);
    // Same entries, types, modes, sizes, mtimes and link texts; the top
    // directory is made 755.
    std::string src = sorted_tree("/patches3/100002-02"), dst = sorted_tree(SPOOL + "/100002-02");
    EXPECT_NE(src.find(".hidden f 644"), std::string::npos) << src;
    EXPECT_NE(src.find("VLTRcore/shadow-link l 777 19 1580702706.0000000000 ../../../etc/shadow"),
              std::string::npos)
        << src;
    EXPECT_EQ(dst, src);
    struct stat st;
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PatchSpool, SelectionSkipsAndOrdersByLevel)
{
    // Obsoleted by an installed patch; superseded by an installed higher
    // revision; declared incompatible with an installed patch; a requested
    // pair declaring each other incompatible; a requirement on another
    // requested patch, which goes first.
    root.package("VLTRcore",
                 {{"100001-01", "", "", ""},
                  {"100006-01", "100005-01", "", ""},
                  {"100007-02", "", "", ""},
                  {"100009-01", "", "", ""}},
                 {}, "/export/Orvane_11_i386");
    auto req = [&](const std::string &id, const std::string &requires_,
                   const std::string &incompat = "") {
        root.patch("/patches3", id,
                   {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", requires_, "", incompat}});
    };
    req("100005-01", "");
    req("100007-01", "");
    req("100008-01", "", "100009-01");
    req("100010-01", "", "100011-01");
    req("100011-01", "", "100010-01");
    req("100012-01", "100013-01");
    req("100013-01", "");
    run_result r = fixorder({"check_spool", "/patches3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Skip 100005-01 because it is obsoleted by 100006-01 (S)\n",
                             "Skip patch 100007-01 because higher revision exist 100007-02 (S)\n",
                             "Skip 100008-01 because incompatible with 100009-01 (S)\n",
                             "Skip 100010-01 because incompatible with 100011-01 (I)\n",
                             "Skip 100011-01 because incompatible with 100010-01 (I)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    size_t first = r.out.find("Copying /patches3/100013-01 "),
           second = r.out.find("Copying /patches3/100012-01 ");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    for (const char *skipped :
         {"100005-01 to", "100007-01 to", "100008-01 to", "100010-01 to", "100011-01 to"})
        EXPECT_EQ(r.out.find(skipped), std::string::npos) << skipped;
}

TEST_F(PatchSpool, CycleEndsWithAMessage)
{
    root.patch("/patches3", "100020-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100021-01"}});
    root.patch("/patches3", "100021-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100020-01"}});
    std::string before = sorted_tree(SPOOL);
    run_result r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Circular dependency detected for patch 1000"), std::string::npos)
        << r.err;
    EXPECT_EQ(sorted_tree(SPOOL), before);
}

TEST_F(PatchSpool, IdsNeverReachOutsideTheSpool)
{
    // A spooled patch and its next revision whose ids climb out of the
    // spool: neither the removal nor the copy may touch /export/diskless.
    root.patch(SPOOL, "v1", {{"", "VLTRcore"}}, "PATCHID=../x-01\n");
    root.write(SPOOL + "/v1/VLTRcore/pkginfo",
               "PKG=VLTRcore\nARCH=i386\nVERSION=11.0,REV=2026.01.05\nVLTR_PATCHID=../x-01\n");
    root.write("/export/diskless/x-01/keep", "victim\n");
    root.patch("/patches3", "v2", {{"", "VLTRcore"}}, "PATCHID=../x-02\n");
    root.write("/patches3/v2/VLTRcore/pkginfo",
               "PKG=VLTRcore\nARCH=i386\nVERSION=11.0,REV=2026.01.05\nVLTR_PATCHID=../x-02\n");
    root.mkdir("/patches3/../x-02");
    // The refused copy fails the run.
    run_result r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot open directory /export/diskless/Patches.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(root.at("/export/diskless/x-01/keep")), "victim\n");
    EXPECT_EQ(access(root.at("/export/diskless/x-02").c_str(), F_OK), -1);
    EXPECT_EQ(r.out.find("x-01"), std::string::npos) << r.out;
}

// A spool on a file system too small for the copies: each failed copy is
// named, leaves nothing behind, and fails the run.
TEST_F(PatchSpool, FailedCopiesAreNamedAndLeaveNothing)
{
    root.patch("/patches3", "100003-01", {{"", "VLTRcore"}});
    for (const char *id : {"100002-02", "100003-01"})
        root.write(std::string("/patches3/") + id + "/VLTRcore/reloc/big",
                   std::string(64 * 1024, 'x'));
    run_result r = run_in_root(
        root.path(), {"/bin/sh", "-c",
                      "mount -t tmpfs -o size=12k,nr_inodes=14 tmpfs /export/diskless || exit 9; "
                      "/opt/fixorder/fixorder spool /patches3; echo \"status $?\"; find "
                      "/export/diskless | sort"});
    // The two copies come in the order the directory gave the patches.
    for (const char *id : {"100002-02", "100003-01"}) {
        const std::string copy =
            std::string("/patches3/") + id + " to /export/diskless/Patches/" + id;
        EXPECT_NE(r.err.find("\nCannot copy " + copy + ".\n"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Copying " + copy + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err.size(),
              std::string("Cannot check name /export/diskless/Patches.\n").size() +
                  2 * std::string("Cannot copy /patches3/100002-02 to /export/diskless/Patches/"
                                  "100002-02.\n")
                          .size());
    const std::string tail = "status 1\n/export/diskless\n/export/diskless/Patches\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out;
}

// A name in the spool that cannot be cleared, for the new copy or for the
// lower revision: the failure is named and fails the run, and a client
// never loses the revision it has to a copy that could not go in.
TEST_F(PatchSpool, FailedRenameOrRemovalKeepsWhatTheClientHas)
{
    struct row {
        std::string pinned, err;
    };
    const std::vector<row> rows = {
        {"100002-02", "Cannot copy /patches3/100002-02 to /export/diskless/Patches/100002-02.\n"},
        {"100002-01", "Cannot remove /export/diskless/Patches/100002-01.\n"},
    };
    // Nothing else is left in the spool, no hidden copy either.
    const std::string left =
        "/export/diskless/Patches/100002-01\n/export/diskless/Patches/100002-02\n";
    for (const row &c : rows) {
        root.remove(SPOOL + "/100002-02");
        root.patch(SPOOL, "100002-01", {{"", "VLTRcore"}});
        // A file system mounted below the name: the removal never enters it.
        root.mkdir(SPOOL + "/" + c.pinned + "/pin");
        run_result r = run_in_root(
            root.path(),
            {"/bin/sh", "-c",
             "mount -t tmpfs tmpfs " + SPOOL + "/" + c.pinned +
                 "/pin || exit 9; "
                 "/opt/fixorder/fixorder spool /patches3 2>&1 >/dev/null; echo \"status $?\"; "
                 "umount " +
                 SPOOL + "/" + c.pinned +
                 "/pin; "
                 "find " +
                 SPOOL + " -mindepth 1 -maxdepth 1 | sort"});
        EXPECT_NE(r.out.find(c.err), std::string::npos) << c.pinned << r.out << r.err;
        const std::string tail = "status 1\n" + left;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail)
            << c.pinned << r.out;
        // The copy that could not take its name leaves the old revision
        // whole; a removal that failed halfway has the new one beside it.
        const std::string kept = c.pinned == "100002-02" ? "100002-01" : "100002-02";
        EXPECT_EQ(access(root.at(SPOOL + "/" + kept + "/VLTRcore/pkginfo").c_str(), F_OK), 0)
            << c.pinned;
        root.remove(SPOOL + "/" + c.pinned + "/pin");
    }
}

// A patch that came as an archive is refused by name, the others are
// spooled; a hidden copy in the making counts as nothing spooled.
TEST_F(PatchSpool, ArchivesAreRefusedAndHiddenCopiesDoNotCount)
{
    root.patch("/patches3", "100004-01", {{"", "VLTRcore"}});
    root.jar("/patches3", "100004-01");
    root.patch(SPOOL, ".copy-100002-02-AbCdEf", {{"", "VLTRcore"}}, "PATCHID=100002-02\n");
    root.write(SPOOL + "/.copy-100002-02-AbCdEf/VLTRcore/pkginfo",
               "PKG=VLTRcore\nARCH=i386\nVERSION=11.0,REV=2026.01.05\nVLTR_PATCHID=100002-02\n");
    const std::string refused =
        "Cannot spool /patches3/100004-01.jar: patches delivered as archives are not "
        "spooled; unpack it first.\n";
    // The simulation foretells the refusal and the status.
    run_result r = fixorder({"check_spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_NE(
        r.out.find(
            "Simulation - Copying /patches3/100002-02 to /export/diskless/Patches/100002-02\n"),
        std::string::npos)
        << r.out;
    r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot spool /patches3/100004-01.jar: patches delivered as archives are not "
                     "spooled; unpack "
                     "it first.\n");
    EXPECT_NE(r.out.find("Copying /patches3/100002-02 to /export/diskless/Patches/100002-02\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(access(root.at(SPOOL + "/100004-01").c_str(), F_OK), -1);
    EXPECT_EQ(access(root.at(SPOOL + "/100002-02/VLTRcore/pkginfo").c_str(), F_OK), 0);
}

// A patch of the directory that cannot be read: the spool is left as it
// is; check_spool still shows what it read, with status 1.
TEST_F(PatchSpool, DamagedArchiveSpoolsNothing)
{
    root.patch("/patches3", "100002-03", {{"", "VLTRcore"}});
    root.jar("/patches3", "100002-03");
    root.write("/patches3/100002-03.jar",
               read_file(root.at("/patches3/100002-03.jar")).substr(0, 150));
    std::string before = sorted_tree(SPOOL);
    run_result r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File /patches3/100002-03.jar must be in jar format.\n"),
              std::string::npos)
        << r.err;
    const std::string tail = "Not all patches in /patches3 could be loaded.\nNothing is spooled.\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sorted_tree(SPOOL), before);
    r = fixorder({"check_spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Simulation - Copying /patches3/100002-02"), std::string::npos) << r.out;
    EXPECT_EQ(sorted_tree(SPOOL), before);
    // The same for a spool entry that cannot be read: what the spool holds
    // is not known, so nothing is copied into it or taken out.
    root.remove("/patches3/100002-03.jar");
    root.patch(SPOOL, "100003-01", {{"", "VLTRcore"}});
    root.jar(SPOOL, "100003-01");
    root.write(SPOOL + "/100003-01.jar",
               read_file(root.at(SPOOL + "/100003-01.jar")).substr(0, 150));
    before = sorted_tree(SPOOL);
    r = fixorder({"spool", "/patches3"});
    EXPECT_EQ(r.status, 1);
    const std::string spool_tail =
        "Not all patches in " + SPOOL + " could be loaded.\nNothing is spooled.\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), spool_tail.size())), spool_tail)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sorted_tree(SPOOL), before);
}

TEST_F(PatchSpool, ArgumentCounts)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"spool"},
                                               {"check_spool"},
                                               {"spool", "/", "/patches3", "x"},
                                               {"check_spool", "/", "/patches3", "x"}}) {
        run_result r = fixorder(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args.size();
        EXPECT_EQ(r.err, "USAGE: fixorder command [command arguments]\n");
        EXPECT_EQ(r.out, "");
    }
    // With a root, the root's spool is used.
    run_result r = fixorder({"check_spool", "/", "/patches3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Simulation - Removing //export/diskless/Patches/100002-01\n"),
              std::string::npos)
        << r.out;
}

} // namespace
