/*
 * Checks the in-memory tables of patches, packages and zones: key hashing and lookup, revision
 * chains, relation lists, list parsing, report records and the debug dump. The tables are global
 * arrays indexed by entry number, and the fixture calls Init before each test so that entry
 * numbers start again from 0. The tests create entries and then read the arrays directly, so the
 * order of creation is part of what they check.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tables.h"

namespace
{

class PatchTables : public ::testing::Test
{
  protected:
    void SetUp() override { Init(); }
};

TEST_F(PatchTables, HashKeyEdgeCases)
{
    int len = -1;
    // The result is the masked hash plus one, so it runs from 1 to 2048. The empty key gives 1,
    // "ab" gives 98 + 194 = 292 and so 293, and a lone 0xff byte gives 2047 + 1 = 2048.
    EXPECT_EQ(hash_key("", &len), 1);
    EXPECT_EQ(len, 0);
    // h = c + 2h over signed bytes: "ab" = 'b' + 2*'a'.
    EXPECT_EQ(hash_key("ab", &len), ((98 + 2 * 97) & 0x7FF) + 1);
    EXPECT_EQ(len, 2);
    // A byte above 127 counts as negative.
    EXPECT_EQ(hash_key("\xff", &len), ((-1) & 0x7FF) + 1);
    std::string longkey(5000, 'x');
    hash_key(longkey.c_str(), &len);
    EXPECT_EQ(len, 1024);
    // namecmp over more bytes than a text holds stops at its end.
    std::string a = "ab", b = "abc";
    // The sense is the reverse of strncmp: 1 means the compared bytes agree, 0 that they differ.
    EXPECT_EQ(namecmp(a.c_str(), b.c_str(), 2), 1);
    EXPECT_EQ(namecmp(a.c_str(), b.c_str(), 3), 0);
    EXPECT_EQ(namecmp(a.c_str(), std::string("ab").c_str(), 1000), 1);
}

TEST_F(PatchTables, IndexMatchesMapModelOnRandomKeys)
{
    std::mt19937 rng(1234);
    std::unordered_map<std::string, int> model;
    std::uniform_int_distribution<int> len(0, 40), ch(33, 126), pick(0, 3);
    for (int i = 0; i < 6000; i++) {
        std::string k;
        int n = len(rng);
        for (int j = 0; j < n; j++)
            k += static_cast<char>(ch(rng));
        // About one round in four repeats a known key, so hits are tested among the misses. The
        // first round has to keep its random key, because an empty map has no begin() to read.
        if (pick(rng) == 0 && !model.empty())
            k = model.begin()->first; // re-lookups of known keys
        auto it = model.find(k);
        int got = get_package(k.c_str());
        if (it == model.end()) {
            // The lookup runs before the entry is made, so a new key that wrongly matched another
            // one in its bucket would show up here.
            ASSERT_EQ(got, -1) << k;
            model[k] = new_package(k.c_str());
        } else {
            ASSERT_EQ(got, it->second) << k;
        }
    }
    // The second pass finds entries that a later insertion lost or renumbered.
    for (auto &[k, e] : model)
        ASSERT_EQ(get_package(k.c_str()), e);
    EXPECT_EQ(get_package("never-made"), -1);
}

TEST_F(PatchTables, KeysAgreeingInFirst1024BytesAreOneKey)
{
    std::string a(1024, 'k'), b = a + "tail-one", c = a + "other-tail";
    int e = new_zone(b.c_str());
    EXPECT_EQ(get_zone(c.c_str()), e);
    EXPECT_EQ(get_zone(a.c_str()), e);
    EXPECT_EQ(get_zone(std::string(1023, 'k').c_str()), -1);
}

TEST_F(PatchTables, IndexGrowsWithoutChangingEntriesOrLookups)
{
    // Ids of the usual shape, far more than the starting buckets: entry
    // numbers stay in creation order and every id (and a key known only by
    // its first 1024 bytes, made before the growth) is found after it.
    std::string longkey(1024, 'z');
    // This key takes entry 0, which is why ids[i] is expected at entry i + 1 below.
    int long_entry = new_patch((longkey + "-first").c_str());
    std::vector<std::string> ids;
    for (int b = 0; b < 15000; b++)
        for (int r = 1; r <= 3; r++) {
            char id[32];
            snprintf(id, sizeof id, "%06d-%02d", 200000 + b, r);
            ids.push_back(id);
        }
    // Revisions rise within each base, so the previous one is already there and each call adds one
    // entry. In falling order the first id would create the lower revisions too, and the i + 1
    // numbering would break.
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(get_or_create_patch(ids[i].c_str()), static_cast<int>(i) + 1) << ids[i];
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(get_patch(ids[i].c_str()), static_cast<int>(i) + 1) << ids[i];
    EXPECT_EQ(get_patch((longkey + "-second").c_str()), long_entry);
    // The bases end at 200000 + 14999 = 214999, so this is the first one never made.
    EXPECT_EQ(get_patch("215000-01"), -1);
    EXPECT_EQ(next_rev_a[get_patch("200007-01")], get_patch("200007-02"));
}

// Expected links of one table entry; -1 stands for no neighbour.
struct chain_row {
    int entry;
    const char *id;
    int prev, next;
};

TEST_F(PatchTables, RevisionChainOfThreeInEmptyTable)
{
    // Asking for revision 03 also creates 02 and 01. Entry numbers run against revisions: entry 0
    // is -03 and entry 2 is -01.
    new_patch("123456-03");
    const chain_row rows[] = {
        {0, "123456-03", 1, -1}, {1, "123456-02", 2, 0}, {2, "123456-01", -1, 1}};
    ASSERT_EQ(patch_num, 3);
    for (const chain_row &r : rows) {
        EXPECT_STREQ(patch_id_a[r.entry], r.id);
        EXPECT_EQ(prev_rev_a[r.entry], r.prev) << r.id;
        EXPECT_EQ(next_rev_a[r.entry], r.next) << r.id;
        EXPECT_EQ(patch_type_a[r.entry], 'V');
    }
}

TEST_F(PatchTables, RevisionChainEdges)
{
    // Revision 01, revision 00 and an id without a dash all end a chain, so three calls give three
    // entries.
    int a = new_patch("123456-01");
    int b = new_patch("123456-00");
    int c = new_patch("nodash");
    EXPECT_EQ(patch_num, 3);
    for (int e : {a, b, c})
        EXPECT_EQ(prev_rev_a[e], -1);
    EXPECT_EQ(next_rev_a[c], -1);
    // The existing previous revision gets its next link.
    int d = new_patch("123456-02");
    EXPECT_EQ(prev_rev_a[d], a);
    EXPECT_EQ(next_rev_a[a], d);

    Init();
    // The predecessor is found by number and written with at least two digits, so 100 leads to 99
    // although the id gets shorter.
    int e100 = new_patch("123456-100");
    int e99 = get_patch("123456-99");
    ASSERT_NE(e99, -1);
    EXPECT_EQ(prev_rev_a[e100], e99);
    EXPECT_EQ(next_rev_a[e99], e100);
    Init();
    int n99 = new_patch("777777-99");
    EXPECT_EQ(next_rev_a[n99], -1);
    int n100 = new_patch("777777-100");
    EXPECT_EQ(prev_rev_a[n100], n99);
    EXPECT_EQ(next_rev_a[n99], n100);
}

TEST_F(PatchTables, LongChainIsBuiltIterativelyInFallingOrder)
{
    // Entry e holds revision 5000 - e: entry 0 is -5000, and entry 4999 is -01, which has no
    // predecessor.
    new_patch("555555-5000");
    ASSERT_EQ(patch_num, 5000);
    for (int e = 0; e < 5000; e++) {
        char id[32];
        snprintf(id, sizeof id, "555555-%02d", 5000 - e);
        ASSERT_STREQ(patch_id_a[e], id);
        ASSERT_EQ(prev_rev_a[e], e == 4999 ? -1 : e + 1);
        ASSERT_EQ(next_rev_a[e], e == 0 ? -1 : e - 1);
    }
}

TEST_F(PatchTables, AbsurdRevisionIsRefusedWithoutBuildingTheChain)
{
    testing::internal::CaptureStderr();
    int e = new_patch("100001-99999999");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(patch_num, 1);
    EXPECT_EQ(prev_rev_a[e], -1);
    EXPECT_NE(err.find("100001-99999999"), std::string::npos);
    // This revision does not fit a 64-bit integer. It too must add its own entry and no chain.
    new_patch("100001-99999999999999999999999");
    EXPECT_EQ(patch_num, 2);
}

TEST_F(PatchTables, ListsSkipDuplicatesButCommentsKeepThem)
{
    int p = new_patch("A-01"), q = new_patch("B-01");
    add_require(p, q);
    add_require(p, q);
    add_obsolete(p, q);
    add_obsolete(p, q);
    EXPECT_EQ(require_a[p].num, 1);
    // add_require fills two lists, and both have to skip the repeat.
    EXPECT_EQ(actual_require_a[p].num, 1);
    EXPECT_EQ(obsolete_a[p].num, 1);
    add_comment(p, "same");
    add_comment(p, "same");
    ASSERT_EQ(patch_comments_a[p].num, 2);
    EXPECT_STREQ(patch_comments_a[p].v[1], "same");
}

TEST_F(PatchTables, LinkPackageAndPatchLetters)
{
    int p = new_patch("A-01");
    link_package_and_patch(p, "NEWpkg", 'S');
    int k = get_package("NEWpkg");
    EXPECT_EQ(package_type_a[k], 'S');
    EXPECT_EQ(check_patch_in_package(k, p), 1);
    int q = new_patch("B-01");
    // A later 'V' must not replace the 'S' the package already has.
    link_package_and_patch(q, "NEWpkg", 'V');
    EXPECT_EQ(package_type_a[k], 'S');
    link_package_and_patch(q, "NEWpkg", 'S');
    EXPECT_EQ(patch_package_a[q].num, 1);
    EXPECT_EQ(package_patch_a[k].num, 2);
}

TEST_F(PatchTables, ParseListTokens)
{
    int p = new_patch("P-01");
    // The leading "=", blanks and tabs separate tokens, and the trailing blanks must not produce
    // an empty one.
    parse_require(p, "=A-01 B-01\tC-01  ");
    ASSERT_EQ(require_a[p].num, 3);
    EXPECT_STREQ(patch_id_a[require_a[p].v[0]], "A-01");
    EXPECT_STREQ(patch_id_a[require_a[p].v[2]], "C-01");
    // parse_require also records the reverse link, so B-01 lists p among the patches that require
    // it.
    EXPECT_EQ(require_by_a[require_a[p].v[1]].v[0], p);
    // "=" ends only the first token.
    parse_incompatible(p, "X-01=Y-01 Z=01");
    ASSERT_EQ(incompatible_a[p].num, 3);
    EXPECT_STREQ(patch_id_a[incompatible_a[p].v[0]], "X-01");
    EXPECT_STREQ(patch_id_a[incompatible_a[p].v[1]], "Y-01");
    EXPECT_STREQ(patch_id_a[incompatible_a[p].v[2]], "Z=01");
    parse_obsolete(p, nullptr);
    parse_obsolete(p, "");
    EXPECT_EQ(obsolete_a[p].num, 0);
}

TEST_F(PatchTables, ReportRecords)
{
    EXPECT_EQ(patch_report_exist('N'), 0);
    testing::internal::CaptureStdout();
    print_patch_report('N');
    // The "%s" must come out unchanged: a record is printed as text and not used as a format.
    new_patch_report('S', "one %s\n");
    new_patch_report('N', "two\n");
    new_patch_report('S', "three\n");
    print_patch_report('S');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one %s\nthree\n");
    EXPECT_EQ(patch_report_exist('N'), 1);
}

TEST_F(PatchTables, DebugDump)
{
    // This also creates 100002-01 as entry 1, and the require adds 100001-01. Both are virtual, so
    // the dump shows entry 0 alone.
    int p = new_patch("100002-02");
    patch_type_a[p] = 'I';
    parse_require(p, "100001-01");
    link_package_and_patch(p, "VLTRcore", 'V');
    testing::internal::CaptureStdout();
    print_real_patches();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "0 100002-02 I\n\tObsolete\n\tRequire\n\t\t100001-01\n\tIncompatible\n\tObsolete "
              "BY\n\tRequire BY\n"
              "\tPackages\n\t\tVLTRcore\n\tPrevious Rev 100002-01\n\tNext Rev - none\n");
}

} // namespace
