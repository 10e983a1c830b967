// The repository reader over the file-backed repository: values applied and
// the exact messages for each failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "qsc.h"
#include "tmpdir.h"

namespace
{

// One service file with the values it must yield for the two table entries, null where an entry
// stays unset, and the exact text on standard error.
struct Case {
    const char *name;
    const char *file; // null: no service file
    const char *values[2];
    const char *messages;
};

TEST(QuillmarkQsc, SettingsTable)
{
    // Three kinds of absence are kept apart. A property with '=' and nothing behind it gives an
    // empty string, a property without '=' gives null with no message, and a property that is not
    // there gives null and a lookup error. A missing group or file stops the whole read, so both
    // values stay null.
    const Case cases[] = {
        {"both",
         "[quillmark]\nregistry_location = /srv/qm\ndiscovery_tcp_port = 8080\n",
         {"/srv/qm", "8080"},
         ""},
        {"first value wins",
         "[quillmark]\nregistry_location = /a\nregistry_location = /b\ndiscovery_tcp_port=1\n",
         {"/a", "1"},
         ""},
        {"empty value",
         "# comment\n[quillmark]\nregistry_location =\ndiscovery_tcp_port = 9\n",
         {"", "9"},
         ""},
        {"no values",
         "[quillmark]\nregistry_location\ndiscovery_tcp_port = 9\n",
         {nullptr, "9"},
         ""},
        {"missing property",
         "[quillmark]\nregistry_location = /a\n",
         {"/a", nullptr},
         "QSC property lookup error on /discovery_tcp_port/: entity not found\n"},
        {"other group",
         "[general]\nregistry_location = /a\n",
         {nullptr, nullptr},
         "QSC property group lookup error on quillmark: entity not found\nUnable to open QSC\n"},
        {"no service",
         nullptr,
         {nullptr, nullptr},
         "Unexpected QSC error: entity not found\nUnable to open QSC\n"},
        {"malformed",
         "registry_location = /a\n",
         {nullptr, nullptr},
         "Unexpected QSC error: repository file unreadable or malformed\nUnable to open QSC\n"},
        {"open section",
         "[quillmark\nregistry_location = /a\n",
         {nullptr, nullptr},
         "Unexpected QSC error: repository file unreadable or malformed\nUnable to open QSC\n"},
        {"CRLF lines",
         "[quillmark]\r\nregistry_location = /a\r\ndiscovery_tcp_port = 7\r\n",
         {"/a", "7"},
         ""},
        {"value with #",
         "[quillmark]\nregistry_location = /srv/#1\ndiscovery_tcp_port = 7\n",
         {"/srv/#1", "7"},
         ""},
    };
    for (const Case &c : cases) {
        TempDir d;
        if (c.file)
            d.file("network/qmfinder.conf", c.file);
        // The service name maps to a path below this directory: "svc:/network/qmfinder" is read
        // from network/qmfinder.conf.
        qsc_set_repository_dir(d.path.c_str());
        // The entry with the null name ends the table. The values start as null, so an entry that
        // was not filled in can be told apart afterwards.
        qsc_param_t table[] = {{1, "registry_location", nullptr},
                               {2, "discovery_tcp_port", nullptr},
                               {0, nullptr, nullptr}};
        // Capturing starts just before the call and ends when the text is fetched, so each case
        // sees only its own messages.
        testing::internal::CaptureStderr();
        process_qsm_properties(table, "svc:/network/qmfinder");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.name;
        for (int i = 0; i < 2; i++) {
            if (c.values[i]) {
                EXPECT_STREQ(table[i].value ? table[i].value : "(null)", c.values[i]) << c.name;
            } else {
                EXPECT_EQ(table[i].value, nullptr) << c.name;
            }
            // The caller owns the values that were filled in. Freeing a null one does nothing.
            free(table[i].value);
        }
    }
    // Bytes no settings file holds make the whole file unreadable.
    const std::string bad[] = {"[quillmark]\nregistry_location = " + std::string(5000, 'x') + "\n",
                               std::string("[quillmark]\nregistry_location = /a\0b\n", 37)};
    // The first file has a 5000-character value, the second a NUL byte inside a value. The second
    // is built with its length of 37 because a plain C string would end at that NUL.
    for (const std::string &file : bad) {
        TempDir d;
        d.file("network/qmfinder.conf", file);
        qsc_set_repository_dir(d.path.c_str());
        qsc_param_t table[] = {{1, "registry_location", nullptr}, {0, nullptr, nullptr}};
        testing::internal::CaptureStderr();
        process_qsm_properties(table, "svc:/network/qmfinder");
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "Unexpected QSC error: repository file unreadable or malformed\nUnable to open QSC\n");
        EXPECT_EQ(table[0].value, nullptr);
    }
    // The directory setting is global, so it is reset for the tests that follow.
    qsc_set_repository_dir(nullptr);
}

TEST(QuillmarkQsc, RepositoryMissingAndIdentifiersThatLeaveIt)
{
    // A missing repository directory is reported as a failed connection, unlike a missing service
    // file inside an existing one.
    qsc_set_repository_dir("/nonexistent/qsc");
    qsc_param_t table[] = {{1, "registry_location", nullptr}, {0, nullptr, nullptr}};
    testing::internal::CaptureStderr();
    process_qsm_properties(table, "svc:/network/qmfinder");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot connect to QSM repository\nUnable to open QSC\n");

    TempDir d;
    d.file("secret.conf", "[quillmark]\nregistry_location = /x\n");
    // The repository is the sub directory and secret.conf lies beside it, so a name with ".."
    // would reach a real, readable file if it were followed.
    qsc_set_repository_dir((d.path + "/sub").c_str());
    d.file("sub/network/ok.conf", "[quillmark]\n");
    // The other names lack the "svc:/" prefix, have nothing after it, or have an empty first part.
    // All are turned down as invalid arguments, before any lookup error could be reported.
    for (const char *fmri :
         {"svc:/../secret", "svc:/network/../../secret", "network/ok", "svc:/", "svc://ok"}) {
        testing::internal::CaptureStderr();
        process_qsm_properties(table, fmri);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unexpected QSC error: invalid argument\nUnable to open QSC\n")
            << fmri;
        EXPECT_EQ(table[0].value, nullptr);
    }
    qsc_set_repository_dir(nullptr);
}

TEST(QuillmarkQsc, OnlyRegularFilesAreRead)
{
    // A FIFO (or a directory) in place of the service file is refused at
    // once rather than waited on.
    TempDir d;
    // This file is only there so that the network directory exists for mkfifo and mkdir.
    d.file("network/keep", "");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(mkfifo((d.path + "/network/qmfinder.conf").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((d.path + "/network/qmresponder.conf").c_str(), 0700), 0);
    qsc_set_repository_dir(d.path.c_str());
    for (const char *fmri : {"svc:/network/qmfinder", "svc:/network/qmresponder"}) {
        qsc_param_t table[] = {{1, "registry_location", nullptr}, {0, nullptr, nullptr}};
        testing::internal::CaptureStderr();
        process_qsm_properties(table, fmri);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "Unexpected QSC error: repository file unreadable or malformed\nUnable to open QSC\n")
            << fmri;
        EXPECT_EQ(table[0].value, nullptr);
    }
    qsc_set_repository_dir(nullptr);
}

} // namespace
