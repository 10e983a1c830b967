// Registry operations: codes, limits, texts and what reaches the file.
#include <libxml/parser.h>

#include <regex>
#include <dirent.h>
#include <vector>

#include "qm_test_util.h"
#include "quillmark/registry/qmfile.h"

using namespace qmtest;

namespace
{

// Gives a test its own temporary root with an open registry. TearDown validates the file against
// the DTD, so a test that removes or breaks either one has to restore it before it ends.
class QuillmarkRegistry : public ::testing::Test
{
  protected:
    TempRoot t;
    qm_env_t env{};
    void SetUp() override { ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0); }
    void TearDown() override
    {
        EXPECT_TRUE(xmllint_valid(t.file)) << slurp(t.file);
        qm_close(&env);
    }
    // Takes the record by value, so the caller's copy is not filled in. The returned string is how
    // a test learns a URN that the library generated.
    std::string add(qm_t r)
    {
        EXPECT_EQ(qm_add(&r, &env), 0);
        return r.instance_urn;
    }
};

// Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits, the usual text form of a UUID.
const std::regex kUrn("^urn:qm:[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");

TEST(QuillmarkRegistryInit, CreatesNewRegistry)
{
    TempRoot t;
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    EXPECT_EQ(qm_is_initialized(&env), 1);
    EXPECT_TRUE(std::regex_match(env.registry_urn, kUrn)) << env.registry_urn;
    EXPECT_STREQ(env.registry_version, "1.1.4");
    // This getter takes no environment: it reads a copy kept for the whole process.
    EXPECT_STREQ(qm_get_registry_urn(), env.registry_urn);
    EXPECT_EQ(std::string(env.registry_path), t.dir);
    EXPECT_EQ(std::string(env.registry), t.file);
    struct stat st {
    };
    ASSERT_EQ(stat(t.file.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly owner
    // read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = slurp(t.file);
    // The DOCTYPE names the DTD by its full path under the test root, so a moved registry would
    // still refer to the old place.
    EXPECT_NE(text.find("<!DOCTYPE registry SYSTEM \"" + t.dtd + "\">"), std::string::npos) << text;
    EXPECT_NE(text.find("version=\"1.1.4\""), std::string::npos);
    EXPECT_TRUE(xmllint_valid(t.file));
    // No stray temporary file is left beside it.
    int entries = 0;
    // Counts names that do not start with a dot. The two expected are the registry and its DTD, so
    // a leftover temporary file would make it three.
    if (DIR *d = opendir(t.dir.c_str())) {
        while (struct dirent *e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(entries, 2);
    // An open environment must be closed before it can be opened again; the refusal leaves it
    // usable, as the next lines read its URN.
    EXPECT_EQ(qm_initialize(t.root.c_str(), &env), QM_ERR_ENV_INITIALIZED);

    std::string urn = env.registry_urn;
    qm_close(&env);
    EXPECT_EQ(qm_is_initialized(&env), 0);
    EXPECT_EQ(std::string(qm_get_registry_urn()), urn); // the copy outlives close
    qm_t r = make_record();
    EXPECT_EQ(qm_add(&r, &env), QM_ERR_ENV_NOT_INITIALIZED);
    // Reopening keeps the file and its URN.
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    EXPECT_EQ(std::string(env.registry_urn), urn);
    qm_close(&env);
}

TEST(QuillmarkRegistryInit, OpenFailures)
{
    struct Case {
        const char *what;
        // Puts a fresh root into the broken state before the open is tried.
        std::function<void(TempRoot &)> prepare;
        int rc;
    };
    std::vector<Case> cases = {
        {"registry directory missing",
         [](TempRoot &t) {
             // The DTD goes first because rmdir removes only an empty directory.
             remove(t.dtd.c_str());
             rmdir(t.dir.c_str());
         },
         QM_ERR_OPEN},
        {"existing file without its DTD",
         [](TempRoot &t) {
             write_registry(t, 1, 0, "urn:p");
             remove(t.dtd.c_str());
         },
         QM_ERR_XML_INVALID},
        {"existing file that the DTD rejects",
         [](TempRoot &t) {
             spit(t.file, "<?xml version=\"1.0\"?>\n<!DOCTYPE registry SYSTEM \"" + t.dtd +
                              "\">\n<registry urn=\"u\" version=\"1\"><quillmark/></registry>\n");
         },
         QM_ERR_XML_INVALID},
        {"existing file that is not XML", [](TempRoot &t) { spit(t.file, "not xml"); },
         QM_ERR_XML_INVALID},
        {"empty existing file", [](TempRoot &t) { spit(t.file, ""); }, QM_ERR_XML_INVALID},
        {"dangling symlink at the registry path",
         [](TempRoot &t) { symlink((t.root + "/elsewhere.xml").c_str(), t.file.c_str()); },
         QM_ERR_XML_INVALID},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot t;
        c.prepare(t);
        // Taken after prepare, so the comparison below shows whether the failed open itself
        // changed the file.
        std::string before = slurp(t.file);
        qm_env_t env{};
        EXPECT_EQ(qm_initialize(t.root.c_str(), &env), c.rc);
        EXPECT_EQ(qm_is_initialized(&env), 0);
        // A failed open must also leave the process-wide URN empty, even if an earlier test in
        // this process opened a registry successfully.
        EXPECT_STREQ(qm_get_registry_urn(), "");
        EXPECT_STREQ(env.registry_urn, "");
        EXPECT_STREQ(env.registry_version, "");
        EXPECT_EQ(slurp(t.file), before); // never overwritten
        // For the dangling link, creating a new registry through it would bring its target into
        // being. The path therefore has to count as an existing, invalid file and not as a missing
        // one.
        EXPECT_NE(access((t.root + "/elsewhere.xml").c_str(), F_OK), 0);
    }
}

TEST(QuillmarkRegistryInit, RootPaths)
{
    qm_env_t env{};
    // root_dir takes at most 1023 characters and a terminator, so 1024 is one too many before any
    // path is built.
    std::string long_root(1024, 'a');
    EXPECT_EQ(qm_initialize(long_root.c_str(), &env), QM_ERR_FIELD_LENGTH);
    // 1023 fits root_dir, but not with the registry directory appended.
    std::string root1023(1023, 'a');
    EXPECT_EQ(qm_initialize(root1023.c_str(), &env), QM_ERR_FIELD_LENGTH);
    // The default root is only tried where this machine has no registry of its own.
    if (access("/var/sadm/quillmark/registry", F_OK) != 0) {
        // Null, "" and "/" all stand for the system root, and the path built from them starts with
        // a single slash. The open then fails because the directory is not there.
        for (const char *root : {static_cast<const char *>(nullptr), "", "/"}) {
            qm_env_t e{};
            EXPECT_EQ(qm_initialize(root, &e), QM_ERR_OPEN);
            EXPECT_STREQ(e.root_dir, "/");
            EXPECT_STREQ(e.registry_path, "/var/sadm/quillmark/registry");
        }
    }

    // A root ending in "/" gets a second one.
    TempRoot t;
    qm_env_t env3{};
    ASSERT_EQ(qm_initialize((t.root + "/").c_str(), &env3), 0);
    // The root is joined to the registry directory as it was given, without normalising. The
    // doubled slash also lands in the DOCTYPE, where the DTD is still found through it.
    EXPECT_EQ(std::string(env3.registry_path), t.root + "//var/sadm/quillmark/registry");
    EXPECT_NE(
        slurp(t.file).find("SYSTEM \"" + t.root + "//var/sadm/quillmark/registry/quillmark.dtd\""),
        std::string::npos);
    EXPECT_TRUE(xmllint_valid(t.file));
    qm_close(&env3);
}

TEST(QuillmarkRegistryInit, NullArguments)
{
    EXPECT_EQ(qm_initialize(nullptr, nullptr), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_is_initialized(nullptr), 0);
    // Closing and freeing accept null and do nothing, so cleanup code can call them without a
    // check.
    qm_close(nullptr);
    qm_free_instance_urns(nullptr);
    qm_free_xml(nullptr);
}

TEST(QuillmarkRegistryErrors, Texts)
{
    // Zero gives an empty text. Numbers between the defined codes, such as -32003, and those
    // outside their range, such as 1 and -1, give "Unknown error".
    const std::pair<int, const char *> table[] = {
        {0, ""},
        {-32000, "Environment already initialized"},
        {-32001, "Environment not initialized"},
        {-32002, "Unable to generate UUID"},
        {-32005, "Unable to allocate memory"},
        {-32010, "Unable to open directory or file"},
        {-32011, "Not authorized"},
        {-32020, "Unable to parse XML"},
        {-32021, "XML file is empty"},
        {-32022, "xmlNewDoc failed"},
        {-32023, "xmlNewNode failed"},
        {-32024, "xmlCreateIntSubset failed"},
        {-32025, "xmlSaveFileEnc failed; unable to save registry"},
        {-32026, "Invalid XML"},
        {-32030, "Duplicate record"},
        {-32031, "Record not found"},
        {-32032, "Missing required field(s)"},
        {-32033, "Max. field length exceeded"},
        {-32035, "Max. number of records exceeded"},
        {-32050, "File error"},
        {-32051, "File lock error"},
        {-32052, "Max. number of records per user exceeded"},
        {1, "Unknown error"},
        {-32003, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (auto [code, text] : table)
        EXPECT_STREQ(qm_error(code), text) << code;
}

TEST(QuillmarkRegistryErrors, ClosedEnvironment)
{
    // A zeroed environment counts as closed, the same state that qm_close is expected to leave.
    qm_env_t env{};
    qm_t r = make_record("urn:p", "urn:qm:x");
    char **urns = reinterpret_cast<char **>(&r); // must be reset to null
    xmlDocPtr doc = nullptr;
    char *xml = nullptr;
    EXPECT_EQ(qm_add(&r, &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_update(&r, &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_get(&r, &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_delete("urn:qm:x", &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_get_instance_urns("urn:p", &urns, &env), QM_ERR_ENV_NOT_INITIALIZED);
    // The list pointer is cleared even though the call fails at its first check, so a caller may
    // free it whatever the result.
    EXPECT_EQ(urns, nullptr);
    EXPECT_EQ(qm_get_registry_doc(&doc, &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(qm_get_registry_xml(&xml, &env), QM_ERR_ENV_NOT_INITIALIZED);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(xml, nullptr);
    // A null environment gives the same code as a closed one.
    EXPECT_EQ(qm_add(&r, nullptr), QM_ERR_ENV_NOT_INITIALIZED);
}

TEST(QuillmarkRegistryUrn, Form)
{
    char a[256], b[256];
    EXPECT_EQ(generate_urn(a, "qm"), 0);
    EXPECT_EQ(generate_urn(b, "qm"), 0);
    EXPECT_TRUE(std::regex_match(a, kUrn)) << a;
    // Two calls in a row must differ, or records added without a URN would collide as duplicates.
    EXPECT_STRNE(a, b);
    generate_urn(a, "other");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(a).rfind("urn:other:", 0), 0u);
}

TEST_F(QuillmarkRegistry, AddStoresRecord)
{
    qm_t r = make_record();
    put(r.product_parent_urn, "urn:parent");
    r.installer_uid = 777; // ignored: the library sets it
    ASSERT_EQ(qm_add(&r, &env), 0);
    EXPECT_TRUE(std::regex_match(r.instance_urn, kUrn)) << r.instance_urn;
    EXPECT_TRUE(std::regex_match(r.timestamp,
                                 std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d GMT$")))
        << r.timestamp;
    EXPECT_EQ(r.installer_uid, static_cast<int>(getuid()));

    qm_t g{};
    put(g.instance_urn, r.instance_urn);
    ASSERT_EQ(qm_get(&g, &env), 0);
    // Compares whole structures, bytes behind the string terminators included, so both the add and
    // the read must leave the unused tail of a field zeroed.
    EXPECT_EQ(memcmp(&g, &r, sizeof g), 0);

    // Given URN kept; the same URN again is a duplicate.
    qm_t named = make_record("urn:prod:test", "urn:qm:named");
    ASSERT_EQ(qm_add(&named, &env), 0);
    EXPECT_STREQ(named.instance_urn, "urn:qm:named");
    // The product URN differs from the stored one, which shows that the instance URN alone is the
    // key.
    qm_t again = make_record("urn:prod:other", "urn:qm:named");
    EXPECT_EQ(qm_add(&again, &env), QM_ERR_DUPLICATE);

    // The elements are written in file order, the optional ones empty.
    std::string text = slurp(t.file);
    const char *order[] = {"instance_urn",
                           "product_name",
                           "product_version",
                           "product_urn",
                           "product_parent_urn",
                           "product_parent",
                           "product_defined_inst_id",
                           "product_vendor",
                           "platform_arch",
                           "timestamp",
                           "container",
                           "source",
                           "installer_uid"};
    // The search position moves forward with each element found, so an element written too early
    // is not found, or is found only in a later record.
    size_t at = text.find("<quillmark>");
    for (const char *e : order) {
        size_t open = text.find(std::string("<") + e + ">", at),
               empty = text.find(std::string("<") + e + "/>", at);
        // An element may appear as <x> or <x/>. A failed search gives npos, the largest size_t, so
        // the smaller of the two is the one that exists, and npos remains only when both are
        // missing.
        size_t next = open < empty ? open : empty;
        ASSERT_NE(next, std::string::npos) << e;
        EXPECT_GT(next, at);
        at = next;
    }
    EXPECT_NE(text.find("<installer_uid>" + std::to_string(getuid()) + "</installer_uid>"),
              std::string::npos);
    // Optional fields not given are empty elements, and later saves keep a
    // record's bytes as they were first written.
    EXPECT_NE(text.find("<product_parent_urn/><product_parent>Test Suite</product_parent>"
                        "<product_defined_inst_id/>"),
              std::string::npos)
        << text;
    // The 12 is the length of "</quillmark>", so the cut includes the closing tag.
    size_t from = text.find("<quillmark>"), to = text.find("</quillmark>") + 12;
    std::string first = text.substr(from, to - from);
    add(make_record("urn:prod:test", "urn:qm:later"));
    // The same offsets are used after a second add, so the new record must come after the first
    // and nothing ahead of it may change length.
    EXPECT_EQ(slurp(t.file).substr(from, to - from), first);
}

TEST_F(QuillmarkRegistry, AddChecksInOrder)
{
    struct Case {
        const char *what;
        std::function<void(qm_t &)> change;
        int rc;
    };
    // Lengths just inside and just over the two field limits: 255 and 256 for long fields, 63 and
    // 64 for short ones, where one byte is kept for the terminator.
    std::string s255(255, 'x'), s256(256, 'x'), s63(63, 'x'), s64(64, 'x');
    std::vector<Case> cases = {
        {"no product_name", [](qm_t &r) { r.product_name[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no product_version", [](qm_t &r) { r.product_version[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no product_urn", [](qm_t &r) { r.product_urn[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no product_parent", [](qm_t &r) { r.product_parent[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no product_vendor", [](qm_t &r) { r.product_vendor[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no platform_arch", [](qm_t &r) { r.platform_arch[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no container", [](qm_t &r) { r.container[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"no source", [](qm_t &r) { r.source[0] = 0; }, QM_ERR_MISSING_FIELD},
        {"duplicate", [](qm_t &r) { put(r.instance_urn, "urn:qm:exists"); }, QM_ERR_DUPLICATE},
        {"duplicate before missing field",
         [](qm_t &r) {
             // The instance URN is settled first: its length, then whether it exists. Only then
             // come missing fields, and after them the length of the other fields.
             put(r.instance_urn, "urn:qm:exists");
             r.source[0] = 0;
         },
         QM_ERR_DUPLICATE},
        {"duplicate before long field",
         [&](qm_t &r) {
             put(r.instance_urn, "urn:qm:exists");
             put(r.container, s64);
         },
         QM_ERR_DUPLICATE},
        {"missing field before long field",
         [&](qm_t &r) {
             r.source[0] = 0;
             put(r.product_name, s256);
         },
         QM_ERR_MISSING_FIELD},
        {"instance_urn 256", [&](qm_t &r) { put(r.instance_urn, s256); }, QM_ERR_FIELD_LENGTH},
        {"instance_urn 256 before missing field",
         [&](qm_t &r) {
             put(r.instance_urn, s256);
             r.source[0] = 0;
         },
         QM_ERR_FIELD_LENGTH},
        {"product_name 256", [&](qm_t &r) { put(r.product_name, s256); }, QM_ERR_FIELD_LENGTH},
        {"product_urn 256", [&](qm_t &r) { put(r.product_urn, s256); }, QM_ERR_FIELD_LENGTH},
        {"product_parent_urn 256", [&](qm_t &r) { put(r.product_parent_urn, s256); },
         QM_ERR_FIELD_LENGTH},
        {"product_parent 256", [&](qm_t &r) { put(r.product_parent, s256); }, QM_ERR_FIELD_LENGTH},
        {"product_defined_inst_id 256", [&](qm_t &r) { put(r.product_defined_inst_id, s256); },
         QM_ERR_FIELD_LENGTH},
        {"product_version 64", [&](qm_t &r) { put(r.product_version, s64); }, QM_ERR_FIELD_LENGTH},
        {"product_vendor 64", [&](qm_t &r) { put(r.product_vendor, s64); }, QM_ERR_FIELD_LENGTH},
        {"platform_arch 64", [&](qm_t &r) { put(r.platform_arch, s64); }, QM_ERR_FIELD_LENGTH},
        {"container 64", [&](qm_t &r) { put(r.container, s64); }, QM_ERR_FIELD_LENGTH},
        {"source 64", [&](qm_t &r) { put(r.source, s64); }, QM_ERR_FIELD_LENGTH},
        {"control character", [](qm_t &r) { put(r.product_name, "a\x01z"); }, QM_ERR_XML_INVALID},
        {"broken UTF-8", [](qm_t &r) { put(r.product_vendor, "a\xff"); }, QM_ERR_XML_INVALID},
        {"overlong UTF-8", [](qm_t &r) { put(r.source, "\xc0\xaf"); }, QM_ERR_XML_INVALID},
        {"UTF-16 surrogate", [](qm_t &r) { put(r.container, "\xed\xa0\x80"); }, QM_ERR_XML_INVALID},
        {"garbage timestamp is ignored",
         [](qm_t &r) { memset(r.timestamp, 0xff, sizeof r.timestamp); }, 0},
        {"all at their maximum",
         [&](qm_t &r) {
             // The prefix has 7 characters, so 248 more make 255, the longest URN accepted.
             put(r.instance_urn, "urn:qm:" + std::string(248, 'u'));
             // Copying 256 bytes from a 255-character string brings its terminator along; the
             // 64-byte copies below do the same with 63 characters.
             for (char *f : {r.product_name, r.product_urn, r.product_parent_urn, r.product_parent,
                             r.product_defined_inst_id})
                 memcpy(f, s255.c_str(), 256);
             for (char *f :
                  {r.product_version, r.product_vendor, r.platform_arch, r.container, r.source})
                 memcpy(f, s63.c_str(), 64);
         },
         0},
        {"tab, line ends and non-ASCII kept",
         [](qm_t &r) { put(r.product_name, "t\tl\nc\r \xc3\xa9 \xf0\x9f\x98\x80"); }, 0},
    };
    // The record that the duplicate cases collide with; it has to exist before the loop starts.
    add(make_record("urn:p", "urn:qm:exists"));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        qm_t r = make_record();
        c.change(r);
        // qm_add writes into its argument, so the values as the caller gave them are kept for the
        // comparison after the read.
        qm_t copy = r;
        EXPECT_EQ(qm_add(&r, &env), c.rc);
        if (c.rc == 0) {
            qm_t g{};
            put(g.instance_urn, r.instance_urn);
            ASSERT_EQ(qm_get(&g, &env), 0);
            EXPECT_STREQ(g.product_name, r.product_name);
            // Compared with the input and not just with what qm_add left in r. An XML parser turns
            // a raw carriage return into a line feed, so the name with "\r" survives only if it
            // was saved as a character reference.
            EXPECT_EQ(memcmp(g.product_name, copy.product_name, strnlen(copy.product_name, 256)),
                      0);
        }
    }
    // A null record is reported like one with an empty required field.
    EXPECT_EQ(qm_add(nullptr, &env), QM_ERR_MISSING_FIELD);
}

TEST_F(QuillmarkRegistry, AddWithoutDtdSkipsDuplicateLookupOnly)
{
    std::string urn = add(make_record("urn:p", "urn:qm:dup"));
    remove(t.dtd.c_str());
    // The lookup cannot read the file, but the locked re-check still refuses
    // a second record under the same key.
    qm_t r = make_record("urn:p", "urn:qm:dup");
    EXPECT_EQ(qm_add(&r, &env), QM_ERR_DUPLICATE);
    qm_t other = make_record("urn:p", "urn:qm:fresh");
    EXPECT_EQ(qm_add(&other, &env), 0);
    // The DTD must be back before TearDown validates the file.
    t.install_dtd();
}

TEST_F(QuillmarkRegistry, GetCases)
{
    qm_t r = make_record();
    put(r.product_defined_inst_id, "id-1");
    std::string urn = add(r);

    qm_t g{};
    // Filling the structure with 'z' shows that a failed lookup clears stale contents and does not
    // merely leave them alone.
    memset(&g, 'z', sizeof g);
    put(g.instance_urn, "urn:qm:unknown");
    EXPECT_EQ(qm_get(&g, &env), QM_ERR_NOT_FOUND);
    // The expected record is zero everywhere but the URN, so installer_uid must read 0 here, not
    // the -1 that an empty stored element gives.
    qm_t expect{};
    put(expect.instance_urn, "urn:qm:unknown");
    EXPECT_EQ(memcmp(&g, &expect, sizeof g), 0) << "all empty but the URN";

    qm_t e{};
    EXPECT_EQ(qm_get(&e, &env), QM_ERR_MISSING_FIELD);
    EXPECT_EQ(qm_get(nullptr, &env), QM_ERR_MISSING_FIELD);
    put(e.instance_urn, std::string(256, 'u'));
    EXPECT_EQ(qm_get(&e, &env), QM_ERR_FIELD_LENGTH);
    // 255 characters pass the length check, so the answer changes from a length error to a plain
    // not found.
    put(e.instance_urn, std::string(255, 'u'));
    EXPECT_EQ(qm_get(&e, &env), QM_ERR_NOT_FOUND);

    remove(t.dtd.c_str());
    qm_t h{};
    put(h.instance_urn, urn);
    // A read reports the missing DTD as invalid XML, whereas update and delete answer not found in
    // the same state.
    EXPECT_EQ(qm_get(&h, &env), QM_ERR_XML_INVALID);
    t.install_dtd();
    // The same structure is used again without setting its URN, so the failed call must have kept
    // it.
    ASSERT_EQ(qm_get(&h, &env), 0);
    EXPECT_STREQ(h.product_defined_inst_id, "id-1");
}

TEST_F(QuillmarkRegistry, GetReadsHandEditedRecords)
{
    // Empty elements clear their field; empty uid text reads as -1; over-long
    // stored text is cut to the field; first match wins.
    std::string s =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE registry SYSTEM \"" + t.dtd +
        "\">\n<registry urn=\"urn:qm:hand\" version=\"9\">\n  <quillmark>"
        "<instance_urn>urn:qm:h</instance_urn><product_name>" +
        std::string(300, 'n') +
        "</product_name><product_version></product_version><product_urn>p</product_urn>"
        "<product_parent_urn/><product_parent>a &amp; b</product_parent>"
        "<product_defined_inst_id/><product_vendor>v</product_vendor>"
        "<platform_arch>x</platform_arch><timestamp>" +
        std::string(40, 't') +
        "</timestamp><container>c</container><source>s</source><installer_uid/>"
        "</quillmark>\n  <quillmark><instance_urn>urn:qm:h</instance_urn><product_name>second"
        "</product_name><product_version/><product_urn/><product_parent_urn/><product_parent/>"
        "<product_defined_inst_id/><product_vendor/><platform_arch/><timestamp/><container/>"
        "<source/><installer_uid> 42</installer_uid></quillmark>\n</registry>\n";
    // Replaces the file while the environment is open. Two records share one URN, which the DTD
    // does not forbid; only the library's own duplicate check keeps URNs unique.
    spit(t.file, s);
    qm_t g{};
    put(g.instance_urn, "urn:qm:h");
    ASSERT_EQ(qm_get(&g, &env), 0);
    // Of 300 stored characters 255 remain and of 40 in the timestamp 24, each one less than its
    // field to leave room for the terminator.
    EXPECT_EQ(std::string(g.product_name), std::string(255, 'n'));
    EXPECT_EQ(std::string(g.timestamp), std::string(24, 't'));
    EXPECT_STREQ(g.product_version, "");
    EXPECT_STREQ(g.product_parent, "a & b");
    // The empty uid of the first record reads as -1. A result of 42 would mean that the second
    // record with this URN had been taken.
    EXPECT_EQ(g.installer_uid, -1);
    EXPECT_STREQ(env.registry_urn, "urn:qm:hand"); // every read refreshes these
    EXPECT_STREQ(env.registry_version, "9");
}

TEST_F(QuillmarkRegistry, UpdateCases)
{
    qm_t r = make_record();
    // Both changeable fields start with a value, so a case that sets one of them can show that the
    // other is kept.
    put(r.product_parent_urn, "urn:old-parent");
    put(r.product_defined_inst_id, "old-id");
    std::string urn = add(r);

    struct Case {
        const char *what;
        // An empty parent URN or id means "not given", so an update cannot clear either field.
        std::string urn, parent_urn, inst_id;
        int rc;
    };
    // The successful cases edit the same record one after another, so each starts from what the
    // last one stored. Values are plain text: "a&amp;b" must come back as those seven characters
    // and "&#65;" must not turn into "A".
    std::vector<Case> cases = {
        {"neither field", urn, "", "", QM_ERR_MISSING_FIELD},
        {"no URN", "", "p", "", QM_ERR_MISSING_FIELD},
        {"URN 256", std::string(256, 'u'), "p", "", QM_ERR_FIELD_LENGTH},
        {"parent URN 256", urn, std::string(256, 'p'), "", QM_ERR_FIELD_LENGTH},
        {"id 256", urn, "", std::string(256, 'i'), QM_ERR_FIELD_LENGTH},
        {"unknown URN", "urn:qm:none", "p", "", QM_ERR_NOT_FOUND},
        {"control character", urn, "a\x02", "", QM_ERR_XML_INVALID},
        {"ampersand kept", urn, "x & y", "", 0},
        {"entity text kept", urn, "", "a&amp;b", 0},
        {"markup kept", urn, "<b>bold</b>", "]]>&#65;", 0},
        {"maximum length", urn, std::string(255, 'p'), std::string(255, 'i'), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Reads the real record even when the case uses another URN, so a failed update can be
        // checked for leaving it untouched.
        qm_t before{};
        put(before.instance_urn, urn);
        ASSERT_EQ(qm_get(&before, &env), 0);

        // Only the key and the two changeable fields are filled in; the update itself has to
        // supply the rest.
        qm_t u{};
        put(u.instance_urn, c.urn);
        put(u.product_parent_urn, c.parent_urn);
        put(u.product_defined_inst_id, c.inst_id);
        EXPECT_EQ(qm_update(&u, &env), c.rc);
        qm_t after{};
        put(after.instance_urn, urn);
        ASSERT_EQ(qm_get(&after, &env), 0);
        if (c.rc != 0) {
            EXPECT_EQ(memcmp(&before, &after, sizeof after), 0);
            continue;
        }
        EXPECT_EQ(std::string(after.product_parent_urn),
                  c.parent_urn.empty() ? before.product_parent_urn : c.parent_urn);
        EXPECT_EQ(std::string(after.product_defined_inst_id),
                  c.inst_id.empty() ? before.product_defined_inst_id : c.inst_id);
        EXPECT_STREQ(after.product_name, before.product_name);
        // An update hands the record to the user who made it, so the uid is that of the caller.
        EXPECT_EQ(after.installer_uid, static_cast<int>(getuid()));
        // The caller's record holds the whole stored record.
        EXPECT_EQ(memcmp(&u, &after, sizeof u), 0);
    }
    EXPECT_EQ(qm_update(nullptr, &env), QM_ERR_MISSING_FIELD);
    // The lookup validates: without the DTD the record is not found.
    remove(t.dtd.c_str());
    // The code is that of an unknown URN, so a caller cannot tell from it that validation failed.
    EXPECT_EQ(update_id(&env, urn, "x"), QM_ERR_NOT_FOUND);
    t.install_dtd();
}

TEST_F(QuillmarkRegistry, UpdateByRootSetsUidZero)
{
    // The point is a change from another user's uid to 0, which needs a caller whose uid is 0.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The record belongs to uid 4242 beforehand, so a 0 read back can only come from the update.
    write_registry(t, 1, 4242, "urn:p");
    qm_t u{};
    put(u.instance_urn, "urn:qm:pre-0");
    put(u.product_defined_inst_id, "mine now");
    ASSERT_EQ(qm_update(&u, &env), 0);
    qm_t g{};
    put(g.instance_urn, "urn:qm:pre-0");
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_EQ(g.installer_uid, 0);
    EXPECT_STREQ(g.product_defined_inst_id, "mine now");
}

TEST_F(QuillmarkRegistry, DeleteCases)
{
    std::string a = add(make_record("urn:p", "urn:qm:a"));
    std::string b = add(make_record("urn:p", "urn:qm:b"));
    EXPECT_EQ(qm_delete(nullptr, &env), QM_ERR_MISSING_FIELD);
    EXPECT_EQ(qm_delete("", &env), QM_ERR_MISSING_FIELD);
    // As in the other calls, the length is checked before the lookup, so 256 characters give a
    // length error and not "not found".
    EXPECT_EQ(qm_delete(std::string(256, 'u').c_str(), &env), QM_ERR_FIELD_LENGTH);
    EXPECT_EQ(qm_delete("urn:qm:none", &env), QM_ERR_NOT_FOUND);
    EXPECT_EQ(qm_delete(a.c_str(), &env), 0);
    // The second delete finds nothing, while the neighbouring record b must still be readable.
    EXPECT_EQ(qm_delete(a.c_str(), &env), QM_ERR_NOT_FOUND);
    qm_t g{};
    put(g.instance_urn, b);
    EXPECT_EQ(qm_get(&g, &env), 0);
    remove(t.dtd.c_str());
    // Record b still exists, but the lookup validates the file first and reports a failure there
    // as not found.
    EXPECT_EQ(qm_delete(b.c_str(), &env), QM_ERR_NOT_FOUND);
    t.install_dtd();
}

TEST_F(QuillmarkRegistry, InstanceUrns)
{
    std::vector<std::string> mine;
    // The two products alternate in the file, so the result must be filtered by product and still
    // keep the order of the adds.
    for (int i = 0; i < 3; ++i) {
        mine.push_back(add(make_record("urn:prod:a")));
        add(make_record("urn:prod:b"));
    }
    char **urns = nullptr;
    ASSERT_EQ(qm_get_instance_urns("urn:prod:a", &urns, &env), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(urns[i]), mine[i]);
    qm_free_instance_urns(urns);
    EXPECT_EQ(qm_get_instance_urns("urn:prod:none", &urns, &env), 0);
    // No match is a success with count 0. It still returns an array, which the caller has to free
    // like a filled one.
    EXPECT_NE(urns, nullptr);
    qm_free_instance_urns(urns);

    EXPECT_EQ(qm_get_instance_urns(nullptr, &urns, &env), QM_ERR_MISSING_FIELD);
    // The pointer still held the array freed above. Clearing it on failure keeps the caller from
    // using or freeing that again.
    EXPECT_EQ(urns, nullptr);
    EXPECT_EQ(qm_get_instance_urns("", &urns, &env), QM_ERR_MISSING_FIELD);
    EXPECT_EQ(qm_get_instance_urns(std::string(256, 'p').c_str(), &urns, &env),
              QM_ERR_FIELD_LENGTH);
    // Without a place for the result the call is refused like one with a missing field.
    EXPECT_EQ(qm_get_instance_urns("urn:prod:a", nullptr, &env), QM_ERR_MISSING_FIELD);
    remove(t.dtd.c_str());
    EXPECT_EQ(qm_get_instance_urns("urn:prod:a", &urns, &env), QM_ERR_XML_INVALID);
    EXPECT_EQ(urns, nullptr);
    t.install_dtd();
}

TEST_F(QuillmarkRegistry, InstanceUrnLimit)
{
    // 256 is the most one call returns. With 257 matches it fails as a whole and hands back no
    // shortened list.
    for (int n : {256, 257}) {
        SCOPED_TRACE(n);
        write_registry(t, n, 0, "urn:prod:many");
        char **urns = nullptr;
        int rc = qm_get_instance_urns("urn:prod:many", &urns, &env);
        if (n == 256) {
            ASSERT_EQ(rc, 256);
            // The generated records are numbered from 0, so the last of 256 is pre-255.
            EXPECT_STREQ(urns[255], "urn:qm:pre-255");
            qm_free_instance_urns(urns);
        } else {
            EXPECT_EQ(rc, QM_ERR_MAX_RECORDS);
            EXPECT_EQ(urns, nullptr);
        }
    }
}

TEST_F(QuillmarkRegistry, QuotaForRoot)
{
    // The 499 records carry the uid of whoever runs the test, so they count against the adds
    // below. The first add reaches the limit of 500 and the next one goes over it.
    write_registry(t, QM_MAX_RECORDS_PER_UID - 1, static_cast<int>(getuid()), "urn:p");
    qm_t r = make_record();
    EXPECT_EQ(qm_add(&r, &env), 0) << "the 500th";
    qm_t over = make_record();
    EXPECT_EQ(qm_add(&over, &env), QM_ERR_USER_QUOTA) << "the 501st";
    // A refused add must not leave a generated URN behind, or the caller could take the record for
    // stored.
    EXPECT_EQ(over.instance_urn[0], '\0');
}

TEST_F(QuillmarkRegistry, RegistryDocAndXml)
{
    std::string a = add(make_record("urn:p", "urn:qm:a"));
    qm_t b = make_record("urn:p", "urn:qm:b");
    // Characters with a meaning in XML, to see below that the text form escapes them.
    put(b.product_name, "x & <y>");
    ASSERT_EQ(qm_add(&b, &env), 0);

    xmlDocPtr doc = nullptr;
    ASSERT_EQ(qm_get_registry_doc(&doc, &env), 0);
    ASSERT_NE(doc, nullptr);
    // The document is handed out without its DOCTYPE, so it does not depend on the path of the
    // DTD.
    EXPECT_EQ(doc->intSubset, nullptr);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // xmlGetProp returns a copy that the caller must release with xmlFree.
    xmlChar *urn = xmlGetProp(root, BAD_CAST "urn");
    EXPECT_STREQ(reinterpret_cast<char *>(urn), env.registry_urn);
    xmlFree(urn);
    int n = 0;
    // The children can include whitespace text nodes, so only elements named quillmark are
    // counted.
    for (xmlNodePtr c = root->children; c; c = c->next)
        n += c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "quillmark");
    EXPECT_EQ(n, 2);
    // On success the document belongs to the caller.
    xmlFreeDoc(doc);

    char *xml = nullptr;
    ASSERT_EQ(qm_get_registry_xml(&xml, &env), 0);
    // Copied into a string so that the library's buffer can be freed before the checks.
    std::string text = xml;
    qm_free_xml(xml);
    // The root element must follow the XML declaration directly, which leaves no place for a
    // DOCTYPE between them.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry urn=\"", 0), 0u)
        << text;
    // The text is indented for reading, unlike the file, where added records are written without
    // space between their elements.
    EXPECT_NE(text.find("\n  <quillmark>\n    <instance_urn>urn:qm:a</instance_urn>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<product_name>x &amp; &lt;y&gt;</product_name>"), std::string::npos);
    EXPECT_EQ(text.find("DOCTYPE"), std::string::npos);

    remove(t.dtd.c_str());
    // Any address that is not null serves as a marker here; it is compared but not used as a
    // document.
    doc = reinterpret_cast<xmlDocPtr>(&text);
    EXPECT_EQ(qm_get_registry_doc(&doc, &env), QM_ERR_XML_INVALID);
    EXPECT_EQ(doc, reinterpret_cast<xmlDocPtr>(&text)) << "set only on success";
    EXPECT_EQ(qm_get_registry_xml(&xml, &env), QM_ERR_XML_INVALID);
    // Unlike the document pointer above, the text pointer is cleared on failure. It still held the
    // buffer freed earlier.
    EXPECT_EQ(xml, nullptr);
    t.install_dtd();
}

// Valid but hand-made markup: an internal-subset entity, a CDATA section and
// comments inside a record read as their text in every operation.
TEST_F(QuillmarkRegistry, ReadsEntitiesCdataAndComments)
{
    // The product URN is written as an entity reference, which has no meaning until the internal
    // subset below declares it.
    write_registry(t, 1, 0, "&pe;");
    std::string s = slurp(t.file);
    auto swap = [&s](const std::string &from, const std::string &to) {
        // Replaces the first match only. If the text is missing, find gives npos and replace
        // throws, so a changed template is noticed at once.
        s.replace(s.find(from), from.size(), to);
    };
    // Puts the declaration inside the DOCTYPE and keeps the reference to the external DTD, so the
    // file still validates.
    swap("quillmark.dtd\">", "quillmark.dtd\" [<!ENTITY pe \"urn:p\">]>");
    swap("<product_name>P</product_name>", "<product_name><![CDATA[a<b]]>&pe;</product_name>");
    swap("<quillmark>", "<quillmark>\n  <!-- hand-made -->");
    spit(t.file, s);

    qm_t g{};
    put(g.instance_urn, "urn:qm:pre-0");
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_STREQ(g.product_urn, "urn:p");
    // The CDATA part gives "a<b" and the entity gives "urn:p", which joined without a separator
    // read "a<burn:p".
    EXPECT_STREQ(g.product_name, "a<burn:p");
    char **urns = nullptr;
    // The search has to compare the expanded text, since the file holds "&pe;" and not "urn:p".
    ASSERT_EQ(qm_get_instance_urns("urn:p", &urns, &env), 1);
    EXPECT_STREQ(urns[0], "urn:qm:pre-0");
    qm_free_instance_urns(urns);
    xmlDocPtr doc = nullptr;
    ASSERT_EQ(qm_get_registry_doc(&doc, &env), 0);
    xmlFreeDoc(doc);
    char *xml = nullptr;
    ASSERT_EQ(qm_get_registry_xml(&xml, &env), 0);
    qm_free_xml(xml);
    // The edit rewrites the file, so this also checks that the entity can still be resolved after
    // a save.
    EXPECT_EQ(update_id(&env, "urn:qm:pre-0", "id"), 0);
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_STREQ(g.product_urn, "urn:p");
    EXPECT_STREQ(g.product_defined_inst_id, "id");
}

TEST_F(QuillmarkRegistry, SavedLikeSaveFileEnc)
{
    add(make_record("urn:p", "urn:qm:a"));
    qm_t r = make_record();
    put(r.product_parent, "a & b < c");
    ASSERT_EQ(qm_add(&r, &env), 0);
    // Our write path must produce what xmlSaveFileEnc would have written.
    xmlDocPtr doc = xmlParseFile(t.file.c_str());
    ASSERT_NE(doc, nullptr);
    // Adds an element made in memory, so the document is no longer just what the parser read from
    // the file.
    xmlNewTextChild(xmlDocGetRootElement(doc), nullptr, BAD_CAST "quillmark", BAD_CAST "");
    std::string other = t.root + "/saved.xml";
    // Returns the number of bytes written, or -1 on failure.
    ASSERT_GT(xmlSaveFileEnc(other.c_str(), doc, "UTF-8"), 0);
    xmlChar *mem = nullptr;
    int len = 0;
    ASSERT_TRUE(qm::dump_doc(doc, &mem, &len, false));
    // Built with the length that dump_doc reports, so the comparison covers the whole output and
    // its exact size.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mem), len), slurp(other));
    xmlFree(mem);
    xmlFreeDoc(doc);
}

TEST_F(QuillmarkRegistry, EditKeepsOwnerAndMode)
{
    // Giving the file to another user takes root rights.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(chown(t.file.c_str(), kNobody, kNobody), 0);
    // Differs from the 0600 of a new registry, so the mode must be carried over from the old file
    // and cannot come from the default.
    ASSERT_EQ(chmod(t.file.c_str(), 0640), 0);
    struct stat before {
    };
    stat(t.file.c_str(), &before);
    add(make_record());
    struct stat after {
    };
    stat(t.file.c_str(), &after);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A new inode number means that the save put a new file in place of the old one. Owner and
    // mode would be lost in that step if they were not copied.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten";
}

TEST_F(QuillmarkRegistry, SymlinkedRegistryIsNotEdited)
{
    // The real file moves aside in the same directory, and the usual path becomes a link to it.
    std::string real = t.dir + "/real.xml";
    ASSERT_EQ(rename(t.file.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), t.file.c_str()), 0);
    std::string before = slurp(real);
    qm_t r = make_record();
    // A save that replaces the path would turn the link into a plain file and leave the real one
    // out of date, so the edit is refused.
    EXPECT_EQ(qm_add(&r, &env), QM_ERR_FILE);
    EXPECT_EQ(slurp(real), before);
    struct stat st {
    };
    // lstat looks at the link itself where stat would follow it, so this proves that the link was
    // not replaced.
    EXPECT_EQ(lstat(t.file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Reading through the link still works.
    char **urns = nullptr;
    EXPECT_EQ(qm_get_instance_urns("urn:p", &urns, &env), 0);
    qm_free_instance_urns(urns);
    // Removes the link and puts the real file back for the validation in TearDown.
    remove(t.file.c_str());
    rename(real.c_str(), t.file.c_str());
}

TEST_F(QuillmarkRegistry, EditsOfABrokenFile)
{
    std::string urn = add(make_record("urn:p", "urn:qm:a"));
    struct Case {
        const char *what;
        std::function<void()> prepare;
        // The codes expected from the three edits. Update and delete look the record up first and
        // report any failure there as not found, while an add gets as far as parsing the file
        // again.
        int add, update, del;
    };
    std::vector<Case> cases = {
        // An add reads the registry before it opens it for the save.
        {"registry removed", [&] { remove(t.file.c_str()); }, QM_ERR_XML_PARSE, QM_ERR_NOT_FOUND,
         QM_ERR_NOT_FOUND},
        {"registry not XML", [&] { spit(t.file, "<registry"); }, QM_ERR_XML_PARSE, QM_ERR_NOT_FOUND,
         QM_ERR_NOT_FOUND},
        {"registry a directory", [&] { mkdir(t.file.c_str(), 0700); }, QM_ERR_XML_PARSE,
         QM_ERR_NOT_FOUND, QM_ERR_NOT_FOUND},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // No URN is given, so the add has no key of the caller's to look up and gets its code from
        // reading the registry for the save.
        qm_t r = make_record();
        EXPECT_EQ(qm_add(&r, &env), c.add);
        EXPECT_EQ(update_id(&env, urn, "x"), c.update);
        EXPECT_EQ(qm_delete(urn.c_str(), &env), c.del);
        // Clears whatever the case left, directory or file; a call that finds nothing simply
        // fails. The next case needs the path free, as mkdir would not work over a file.
        rmdir(t.file.c_str());
        remove(t.file.c_str());
    }
    // TearDown needs a valid file, so an empty registry is written in place of the one the cases
    // destroyed.
    write_registry(t, 0, 0, "urn:p");
}

// A registry that is not a regular file is refused, never waited on: a FIFO
// would block every open and read for good.
TEST(QuillmarkRegistryInit, FifoRegistryIsRefused)
{
    TempRoot t;
    ASSERT_EQ(mkfifo(t.file.c_str(), 0600), 0);
    EXPECT_EQ(run_child([&] {
                  // If a call blocks on the FIFO, the signal kills the child after ten seconds, so
                  // a hang becomes a failed test and does not stall the run.
                  alarm(10);
                  qm_env_t env{};
                  return qm_initialize(t.root.c_str(), &env);
              }),
              QM_ERR_XML_INVALID);
    // One that turns into a FIFO after opening.
    remove(t.file.c_str());
    EXPECT_EQ(run_child([&] {
                  alarm(10);
                  qm_env_t env{};
                  // The open must succeed on a regular file first; its code is passed on so that a
                  // failure here is not mistaken for one of the later checks.
                  if (int rc = qm_initialize(t.root.c_str(), &env))
                      return rc;
                  remove(t.file.c_str());
                  if (mkfifo(t.file.c_str(), 0600) != 0)
                      return -1;
                  qm_t g{};
                  put(g.instance_urn, "urn:qm:x");
                  int get = qm_get(&g, &env);
                  char **urns = nullptr;
                  int list = qm_get_instance_urns("urn:p", &urns, &env);
                  qm_t r = make_record();
                  int add = qm_add(&r, &env);
                  // Both reads report invalid XML and the add a parse error, the same code that an
                  // add gives for a registry that is missing or broken.
                  return get == QM_ERR_XML_INVALID && list == QM_ERR_XML_INVALID &&
                                 add == QM_ERR_XML_PARSE
                             ? 0
                             : 1;
              }),
              0);
}

// Comments and processing instructions around the root are valid XML; edits
// keep them and still save.
TEST_F(QuillmarkRegistry, EditsKeepNodesAroundTheRoot)
{
    // After this insertion the last top-level node is a comment or a processing instruction, so an
    // edit cannot take the last node for the root element.
    for (const char *tail : {"<!-- trailing -->", "<?qm note?>"}) {
        SCOPED_TRACE(tail);
        write_registry(t, 1, 0, "urn:p");
        std::string text = slurp(t.file);
        // Goes between the DOCTYPE and the root, so the root is not the first node after the
        // DOCTYPE either.
        text.insert(text.find("<registry"), "<!-- lead -->");
        spit(t.file, text + tail + "\n");
        // Add, update and delete each rewrite the file, so the extra nodes have to survive three
        // saves in a row.
        std::string urn = add(make_record("urn:p"));
        EXPECT_EQ(update_id(&env, urn, "id"), 0);
        EXPECT_EQ(qm_delete("urn:qm:pre-0", &env), 0);
        text = slurp(t.file);
        EXPECT_NE(text.find(tail), std::string::npos) << text;
        EXPECT_NE(text.find("<!-- lead -->"), std::string::npos) << text;
        EXPECT_TRUE(xmllint_valid(t.file)) << text;
    }
}

TEST_F(QuillmarkRegistry, DebugOutput)
{
    qm_t r = make_record("urn:p", "urn:qm:dbg");
    r.installer_uid = 12;
    testing::internal::CaptureStdout();
    qm_debug(&env, &r);
    // Null arguments print nothing: the expected text below ends with the record from the first
    // call.
    qm_debug(nullptr, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // Empty fields are printed with nothing after the equals sign, so the number and order of the
    // lines do not depend on the record.
    std::string expect = "root_dir=" + t.root + "\nregistry_path=" + t.dir +
                         "\nregistry=" + t.file + "\nregistry_urn=" + env.registry_urn +
                         "\nregistry_version=1.1.4\ninitialized_flag=1\n"
                         "instance_urn=urn:qm:dbg\nproduct_name=Test Product\nproduct_version=1.0\n"
                         "product_urn=urn:p\nproduct_parent_urn=\nproduct_parent=Test Suite\n"
                         "product_defined_inst_id=\nproduct_vendor=Example\nplatform_arch=i386\n"
                         "timestamp=\ncontainer=global\nsource=test\ninstaller_uid=12\n";
    EXPECT_EQ(out, expect);
}

} // namespace

namespace
{

// libxml2 allocations through a counter that fails exactly the Nth one.
struct FailingAllocator {
    // Allocations left before the failure; a negative value means that none is pending. It is
    // static, like the saved functions, because libxml2's callbacks get no pointer to an object.
    static inline long countdown = -1;
    static inline xmlFreeFunc real_free;
    static inline xmlMallocFunc real_malloc;
    static inline xmlReallocFunc real_realloc;
    static inline xmlStrdupFunc real_strdup;
    // Counts from zero. With a start of 2 the first two calls succeed, the third sees 0 and fails,
    // and the counter ends at -1, so all later calls succeed again.
    static bool ok() { return countdown < 0 || countdown-- != 0; }
    static void *m(size_t n) { return ok() ? real_malloc(n) : nullptr; }
    static void *r(void *p, size_t n) { return ok() ? real_realloc(p, n) : nullptr; }
    static char *s(const char *p) { return ok() ? real_strdup(p) : nullptr; }
    explicit FailingAllocator(long nth)
    {
        // Must run before xmlMemSetup, because m, r and s forward to the functions saved here.
        xmlMemGet(&real_free, &real_malloc, &real_realloc, &real_strdup);
        countdown = nth;
        // The free function stays the real one, so a block can be released whether it was
        // allocated before, during or after the injection.
        xmlMemSetup(real_free, m, r, s);
    }
    ~FailingAllocator()
    {
        // Puts the real functions back at the end of the scope, so checks made afterwards cannot
        // be hit by the failure.
        xmlMemSetup(real_free, real_malloc, real_realloc, real_strdup);
        countdown = -1;
    }
    // True once the failure was used up. It must be asked while the object lives, because the
    // destructor also sets the counter to -1.
    bool fired() const { return countdown < 0; }
};

// Validation in this process, cheap enough to run after every injected failure.
bool valid_here(const std::string &file)
{
    // The DTD is named in the file's DOCTYPE and loaded by xmlValidateDocument. XML_PARSE_NONET
    // keeps the parser off the network.
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc)
        return false;
    xmlValidCtxtPtr v = xmlNewValidCtxt();
    int ok = xmlValidateDocument(v, doc);
    xmlFreeValidCtxt(v);
    xmlFreeDoc(doc);
    // The result is 1 for a valid document. A file that cannot be parsed has already returned
    // false above.
    return ok == 1;
}

TEST_F(QuillmarkRegistry, AllocationFailuresKeepTheFile)
{
    std::string keep = add(make_record("urn:p", "urn:qm:keep"));
    add(make_record("urn:p", "urn:qm:gone"));
    // The exact bytes to return to before each run and to compare with after a failed one.
    const std::string baseline = slurp(t.file);
    struct Op {
        const char *what;
        // Gives 0 on success and another value on failure; operations with a different result
        // convert it.
        std::function<int()> run;
    };
    std::vector<Op> ops = {
        {"add",
         [&] {
             qm_t r = make_record("urn:p", "urn:qm:new");
             return qm_add(&r, &env);
         }},
        {"update", [&] { return update_id(&env, keep, "changed & more"); }},
        {"delete", [&] { return qm_delete("urn:qm:gone", &env); }},
        {"get",
         [&] {
             qm_t g{};
             put(g.instance_urn, keep);
             return qm_get(&g, &env);
         }},
        {"instance urns",
         [&] {
             char **u = nullptr;
             // Success is a count of records here, so values from 0 upwards become 0 and error
             // codes pass through.
             int n = qm_get_instance_urns("urn:p", &u, &env);
             qm_free_instance_urns(u);
             return n < 0 ? n : 0;
         }},
        {"registry xml",
         [&] {
             char *x = nullptr;
             int rc = qm_get_registry_xml(&x, &env);
             // A text cut short is a failure, never a success.
             if (rc == 0 && !std::string_view(x).ends_with("</quillmark>\n</registry>\n"))
                 rc = 1;
             qm_free_xml(x);
             return rc;
         }},
    };
    // Run in a child: libxml2 leaks on some of its own out-of-memory paths,
    // which is not what this looks for. Its messages go to /dev/null.
    std::string log = t.root + "/fault.log";
    int failures = run_child([&] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
        std::string out;
        int bad = 0;
        for (auto &op : ops) {
            // The failure moves one allocation further with each run. The loop ends at the first
            // run in which it did not fire, which means that the operation needs exactly n
            // allocations.
            for (long n = 0;; ++n) {
                // A successful earlier run may have changed the registry, so each run starts from
                // the same bytes.
                spit(t.file, baseline);
                int rc;
                bool fired;
                {
                    // The inner scope ends the injection before the file is read and validated,
                    // and fired() is read while the object still exists.
                    FailingAllocator fail(n);
                    rc = op.run();
                    fired = fail.fired();
                }
                std::string now = slurp(t.file);
                std::string why;
                // The first rule broken is reported. A run may succeed in spite of the injected
                // failure as long as the file stays valid. The cut-short text above returns 1, for
                // which qm_error has no text, so it is caught here.
                if (rc != 0 && std::string(qm_error(rc)) == "Unknown error")
                    why = "unknown code";
                else if (!valid_here(t.file))
                    why = "registry not valid:\n" + now;
                else if (rc != 0 && now != baseline)
                    why = "failed but changed the registry";
                else if (!fired && rc != 0)
                    why = "failed with no failure injected";
                if (!why.empty()) {
                    ++bad;
                    out += std::string(op.what) + " allocation " + std::to_string(n) + " rc " +
                           std::to_string(rc) + ": " + why + "\n";
                }
                if (!fired) {
                    // Written only when an operation has run to its end, so the report shows how
                    // many allocations it made.
                    out += std::string(op.what) + ": " + std::to_string(n) + " allocations\n";
                    break;
                }
            }
        }
        spit(log, out);
        return bad;
    });
    std::string report = slurp(log);
    EXPECT_EQ(failures, 0) << report;
    // This line comes from the last operation in the list, so finding it proves that the child got
    // through all of them.
    EXPECT_NE(report.find("registry xml: "), std::string::npos) << report;
    // Leaves a valid registry for TearDown, whatever the child did to it last.
    spit(t.file, baseline);
}

} // namespace

namespace
{

// The DTD accepts exactly the registry layout: judged by xmllint on its own.
TEST_F(QuillmarkRegistry, WriterRemovesOnlyItsStaleTemporaryFiles)
{
    // What writers killed mid-save leave, beside look-alikes that are not theirs.
    struct Entry {
        std::string name;
        enum { file, link, dir } kind;
        // Whether the file should be gone after an edit. That takes a regular file named
        // "quillmark.xml.tmp." plus exactly six letters or digits: five, seven, a "-" or another
        // character in place of a dot all spare it.
        bool removed;
    } entries[] = {
        {"quillmark.xml.tmp.Ab3xZ9", Entry::file, true},
        {"quillmark.xml.tmp.000000", Entry::file, true},
        {"quillmark.xml.tmp.Ab3xZ", Entry::file, false},
        {"quillmark.xml.tmp.Ab3xZ90", Entry::file, false},
        {"quillmark.xml.tmp.Ab-xZ9", Entry::file, false},
        {"quillmark.xml.tmpXAb3xZ9", Entry::file, false},
        {"quillmark.xmlXtmp.Ab3xZ9", Entry::file, false},
        {"other.xml.tmp.Ab3xZ9", Entry::file, false},
        {"quillmark.xml.tmp.Lnk123", Entry::link, false},
        {"quillmark.xml.tmp.Dir123", Entry::dir, false},
        // Copies someone keeps beside the registry, whatever their length.
        {"quillmark.xml.backup", Entry::file, false},
        {"quillmark.xml.bak001", Entry::file, false},
        {"quillmark.xml.Ab3xZ9", Entry::file, false},
    };
    // The target of the link entry. Its contents are checked after the edit to show that the
    // cleanup did not reach through the link.
    std::string outside = t.root + "/outside";
    spit(outside, "not ours");
    for (auto &e : entries) {
        std::string path = t.dir + "/" + e.name;
        if (e.kind == Entry::file)
            spit(path, "<?xml version=\"1.0\"?>\n<registry");
        else if (e.kind == Entry::link)
            ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    auto present = [&](const Entry &e) {
        struct stat st {
        };
        // lstat examines the entry itself, so a link counts as present whatever its target is.
        return lstat((t.dir + "/" + e.name).c_str(), &st) == 0;
    };
    // Readers take no lock and touch nothing.
    qm_t g{};
    put(g.instance_urn, "urn:qm:none");
    EXPECT_EQ(qm_get(&g, &env), QM_ERR_NOT_FOUND);
    for (auto &e : entries)
        EXPECT_TRUE(present(e)) << e.name;

    // The add takes the lock, which is the moment when stale files of dead writers can be told
    // from one in use.
    std::string urn = add(make_record());
    for (auto &e : entries)
        EXPECT_EQ(present(e), !e.removed) << e.name;
    EXPECT_EQ(slurp(outside), "not ours");
    // A refused edit holds the lock too.
    spit(t.dir + "/quillmark.xml.tmp.Again1", "x");
    EXPECT_EQ(qm_delete("urn:qm:none", &env), QM_ERR_NOT_FOUND);
    // Only the name matters to present(); the kind and the flag merely complete the structure.
    EXPECT_FALSE(present({"quillmark.xml.tmp.Again1", Entry::file, true}));
    EXPECT_FALSE(urn.empty());
}

// Keeps the validated document (as qmreg and the responder ask) for one test.
struct KeepValidated {
    // The setting takes no environment and so holds for the whole process. The destructor turns it
    // off again even when an assertion leaves the test early.
    KeepValidated() { qm_keep_validated_document(1); }
    ~KeepValidated() { qm_keep_validated_document(0); }
};

TEST(QuillmarkRegistryInit, FirstOperationAfterOpenSeesLaterChanges)
{
    // Opening remembers the validated document for the next operation (as
    // qmreg asks); any change to the file or its DTD in between must still
    // be seen.
    KeepValidated keep;
    TempRoot t;
    qm_env_t a{};
    // The first open creates the file. Only the second reads and validates an existing one, which
    // is the case this test is about.
    ASSERT_EQ(qm_initialize(t.root.c_str(), &a), 0); // creates it
    qm_close(&a);
    ASSERT_EQ(qm_initialize(t.root.c_str(), &a), 0); // reads and validates it
    // Another writer, in a process of its own.
    ASSERT_EQ(run_child([&] {
                  qm_env_t b{};
                  qm_t r = make_record("urn:p", "urn:qm:from-b");
                  // The ?: form without a middle part returns the open's code if it is not zero
                  // and runs the add otherwise.
                  return qm_initialize(t.root.c_str(), &b) ?: qm_add(&r, &b);
              }),
              0);
    qm_t r = make_record("urn:p", "urn:qm:from-a");
    ASSERT_EQ(qm_add(&r, &a), 0);
    char **urns = nullptr;
    // Both records must be there. An add that built on the remembered document would have
    // overwritten the child's record and left one.
    ASSERT_EQ(qm_get_instance_urns("urn:p", &urns, &a), 2);
    qm_free_instance_urns(urns);
    qm_close(&a);

    // The same bytes, but a DTD that now rejects them.
    ASSERT_EQ(qm_initialize(t.root.c_str(), &a), 0);
    // This DTD allows only an empty registry, so the unchanged file with its two records is no
    // longer valid.
    spit(t.dtd, "<!ELEMENT registry EMPTY>\n");
    qm_t g{};
    put(g.instance_urn, "urn:qm:from-a");
    EXPECT_EQ(qm_get(&g, &a), QM_ERR_XML_INVALID);
    qm_close(&a);
    // And a DTD that went away, before an edit that validates.
    ASSERT_EQ(unlink(t.dtd.c_str()), 0);
    qm_t u{};
    put(u.instance_urn, "urn:qm:from-a");
    put(u.product_defined_inst_id, "x");
    // The right DTD has to be back for the open to succeed and remember the document; it is
    // removed again only after that.
    spit(t.dtd, slurp(QM_TEST_DTD));
    ASSERT_EQ(qm_initialize(t.root.c_str(), &a), 0);
    ASSERT_EQ(unlink(t.dtd.c_str()), 0);
    // The update must validate again and not rely on the remembered result. As elsewhere, it
    // reports the failed lookup as not found.
    EXPECT_EQ(qm_update(&u, &a), QM_ERR_NOT_FOUND);
    qm_close(&a);
}

// The product name of a record as a kept-document reader sees it; "" when
// the registry cannot be read.
std::string name_of(qm_env_t *env, const char *urn)
{
    qm_t g{};
    put(g.instance_urn, urn);
    return qm_get(&g, env) == 0 ? g.product_name : "";
}

// Counts the records qm_visit_registry shows.
int visited(qm_env_t *env)
{
    // Starts at -1, so a success in which the callback did not run cannot pass for an empty
    // registry.
    int n = -1;
    // A lambda without captures converts to the plain function pointer of a C interface, so the
    // count travels through arg.
    auto count = [](xmlNodePtr root, void *arg) {
        int *k = static_cast<int *>(arg);
        *k = 0;
        for (xmlNodePtr c = root->children; c; c = c->next)
            *k += c->type == XML_ELEMENT_NODE;
    };
    int rc = qm_visit_registry(env, count, &n);
    // Error codes are negative and counts are not, so one return value can carry either.
    return rc == 0 ? n : rc;
}

TEST(QuillmarkRegistryInit, KeptDocumentFollowsEveryChange)
{
    // A daemon keeps the validated document across requests: every change
    // of the registry's or the DTD's bytes between two reads must be seen,
    // also one that keeps the size and the modification time.
    KeepValidated keep;
    TempRoot t;
    // Writes three records, pre-0 to pre-2, all with the product name "P".
    write_registry(t, 3, 0, "urn:p");
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "P");
    EXPECT_EQ(visited(&env), 3);

    struct stat before {
    };
    ASSERT_EQ(stat(t.file.c_str(), &before), 0);
    std::string bytes = slurp(t.file);
    std::string changed = bytes;
    // The search starts at the URN of the second record, so it finds that record's name and not
    // the first one's.
    size_t at = changed.find("<product_name>P<", changed.find("urn:qm:pre-1"));
    // "<product_name>" has 14 characters, so this is the single letter of the name. Replacing one
    // letter keeps the file size the same.
    changed[at + 14] = 'Q';
    auto put_back_times = [&] {
        // The order is access time, then modification time. With size and modification time equal
        // to before, a check of those two alone would miss the change.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, t.file.c_str(), times, 0), 0);
    };
    spit(t.file, changed);
    put_back_times();
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "Q");
    spit(t.file, bytes);
    put_back_times();
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "P");

    // The DTD: one that rejects the file, then the right one again.
    spit(t.dtd, "<!ELEMENT registry EMPTY>\n");
    // The registry's bytes are unchanged here; only the DTD differs, and the kept document must
    // not be served.
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "");
    EXPECT_EQ(visited(&env), QM_ERR_XML_INVALID);
    t.install_dtd();
    EXPECT_EQ(visited(&env), 3);

    // A DTD that takes its declarations from another file: a change there
    // alone must also count.
    std::string body = t.dir + "/body.dtd";
    spit(body, slurp(QM_TEST_DTD));
    // The relative name is resolved against the directory of the DTD that refers to it. The DTD
    // itself stays the same from here on while body.dtd changes.
    spit(t.dtd, "<!ENTITY % body SYSTEM \"body.dtd\">\n%body;\n");
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "P");
    // Asked twice on purpose: the first read follows the change of the DTD, the second could be
    // answered from what the first one kept.
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "P");
    spit(body, "<!ELEMENT registry EMPTY>\n");
    EXPECT_EQ(name_of(&env, "urn:qm:pre-1"), "");
    t.install_dtd();

    // Edits start from the kept document and later reads see what they wrote.
    EXPECT_EQ(name_of(&env, "urn:qm:pre-2"), "P");
    EXPECT_EQ(update_id(&env, "urn:qm:pre-2", "edited"), 0);
    qm_t g{};
    put(g.instance_urn, "urn:qm:pre-2");
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_STREQ(g.product_defined_inst_id, "edited");
    EXPECT_EQ(qm_delete("urn:qm:pre-0", &env), 0);
    // Three records less the deleted pre-0.
    EXPECT_EQ(visited(&env), 2);
    EXPECT_TRUE(xmllint_valid(t.file));
    qm_close(&env);
    // Closing ends access to the kept document too, although the setting is still on.
    EXPECT_EQ(visited(&env), QM_ERR_ENV_NOT_INITIALIZED);
}

TEST(QuillmarkRegistryDtd, AcceptsExactlyTheLayout)
{
    TempRoot t;
    // The order matters: record() writes the elements in this sequence, and the DTD accepts no
    // other.
    const std::string fields[] = {"instance_urn",
                                  "product_name",
                                  "product_version",
                                  "product_urn",
                                  "product_parent_urn",
                                  "product_parent",
                                  "product_defined_inst_id",
                                  "product_vendor",
                                  "platform_arch",
                                  "timestamp",
                                  "container",
                                  "source",
                                  "installer_uid"};
    // Builds one record by asking the given function how to write each field. A function that
    // returns "" drops a field, and one that returns more adds to it.
    auto record = [&](std::function<std::string(const std::string &)> each) {
        std::string s = "<quillmark>";
        for (const auto &f : fields)
            s += each(f);
        return s + "</quillmark>";
    };
    auto full = [](const std::string &f) { return "<" + f + ">v</" + f + ">"; };
    const std::string head = "<registry urn=\"urn:qm:x\" version=\"1.1.4\">";
    struct Case {
        const char *what;
        std::string body;
        bool valid;
    };
    std::vector<Case> cases = {
        {"empty registry", head + "</registry>", true},
        {"self-closed registry", "<registry urn=\"u\" version=\"v\"/>", true},
        {"one record", head + record(full) + "</registry>", true},
        {"empty elements both ways", head + record([](const std::string &f) {
                                         // Mixes both spellings by the length of the name:
                                         // "container" has 9 letters and becomes <container/>,
                                         // "source" has 6 and becomes <source></source>.
                                         return f.size() % 2 ? "<" + f + "/>"
                                                             : "<" + f + "></" + f + ">";
                                     }) + "</registry>",
         true},
        {"indented",
         head + "\n  " +
             record([](const std::string &f) { return "\n    <" + f + ">v</" + f + ">"; }) +
             "\n  " + record(full) + "\n</registry>",
         true},
        {"record without product_vendor", head + record([&](const std::string &f) {
                                              // A field may be empty but not absent.
                                              return f == "product_vendor" ? std::string()
                                                                           : full(f);
                                          }) + "</registry>",
         false},
        {"record out of order", head + record([&](const std::string &f) {
                                    // Takes product_name from its place and puts it after source,
                                    // so all elements are present once and only the order is
                                    // wrong.
                                    return f == "product_name" ? std::string()
                                           : f == "source"     ? full(f) + full("product_name")
                                                               : full(f);
                                }) + "</registry>",
         false},
        {"extra element", head + record([&](const std::string &f) {
                              return f == "source" ? full(f) + "<extra/>" : full(f);
                          }) + "</registry>",
         false},
        {"markup inside a field", head + record([&](const std::string &f) {
                                      // Fields hold text only, so a child element inside one is
                                      // refused.
                                      return f == "source" ? "<source><b/></source>" : full(f);
                                  }) + "</registry>",
         false},
        {"no urn", "<registry version=\"1\"></registry>", false},
        {"no version", "<registry urn=\"u\"></registry>", false},
        {"text between records", head + "text" + record(full) + "</registry>", false},
        {"other root", "<quillmark/>", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = t.root + "/case.xml";
        // The case has no DOCTYPE, so the DTD comes from the command line instead.
        spit(file, "<?xml version=\"1.0\"?>\n" + c.body + "\n");
        std::string cmd =
            "xmllint --noout --dtdvalid '" + t.dtd + "' '" + file + "' >/dev/null 2>&1";
        // xmllint exits with 0 only when the file is well-formed and valid, and its messages are
        // discarded.
        EXPECT_EQ(std::system(cmd.c_str()) == 0, c.valid) << c.body;
    }
}

} // namespace
