// The repository reader over the file-backed repository: values applied and
// the exact messages for each failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qsc.h"
#include "tmpdir.h"

namespace {

struct Case {
    const char *name;
    const char *file;     // null: no service file
    const char *values[2];
    const char *messages;
};

TEST(QuillmarkQsc, SettingsTable)
{
    const Case cases[] = {
        {"both", "[quillmark]\nregistry_location = /srv/qm\ndiscovery_tcp_port = 8080\n",
         {"/srv/qm", "8080"}, ""},
        {"first value wins", "[quillmark]\nregistry_location = /a\nregistry_location = /b\ndiscovery_tcp_port=1\n",
         {"/a", "1"}, ""},
        {"empty value", "# comment\n[quillmark]\nregistry_location =\ndiscovery_tcp_port = 9\n", {"", "9"}, ""},
        {"no values", "[quillmark]\nregistry_location\ndiscovery_tcp_port = 9\n", {nullptr, "9"}, ""},
        {"missing property", "[quillmark]\nregistry_location = /a\n", {"/a", nullptr},
         "QSC property lookup error on /discovery_tcp_port/: entity not found\n"},
        {"other group", "[general]\nregistry_location = /a\n", {nullptr, nullptr},
         "QSC property group lookup error on quillmark: entity not found\nUnable to open QSC\n"},
        {"no service", nullptr, {nullptr, nullptr},
         "Unexpected QSC error: entity not found\nUnable to open QSC\n"},
        {"malformed", "registry_location = /a\n", {nullptr, nullptr},
         "Unexpected QSC error: repository file unreadable or malformed\nUnable to open QSC\n"},
    };
    for (const Case &c : cases) {
        TempDir d;
        if (c.file)
            d.file("network/qmfinder.conf", c.file);
        qsc_set_repository_dir(d.path.c_str());
        qsc_param_t table[] = {{1, "registry_location", nullptr}, {2, "discovery_tcp_port", nullptr}, {0, nullptr, nullptr}};
        testing::internal::CaptureStderr();
        process_qsm_properties(table, "svc:/network/qmfinder");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.name;
        for (int i = 0; i < 2; i++) {
            if (c.values[i]) {
                EXPECT_STREQ(table[i].value ? table[i].value : "(null)", c.values[i]) << c.name;
            } else {
                EXPECT_EQ(table[i].value, nullptr) << c.name;
            }
            free(table[i].value);
        }
    }
    qsc_set_repository_dir(nullptr);
}

TEST(QuillmarkQsc, RepositoryMissingAndIdentifiersThatLeaveIt)
{
    qsc_set_repository_dir("/nonexistent/qsc");
    qsc_param_t table[] = {{1, "registry_location", nullptr}, {0, nullptr, nullptr}};
    testing::internal::CaptureStderr();
    process_qsm_properties(table, "svc:/network/qmfinder");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot connect to QSM repository\nUnable to open QSC\n");

    TempDir d;
    d.file("secret.conf", "[quillmark]\nregistry_location = /x\n");
    qsc_set_repository_dir((d.path + "/sub").c_str());
    d.file("sub/network/ok.conf", "[quillmark]\n");
    for (const char *fmri : {"svc:/../secret", "svc:/network/../../secret", "network/ok", "svc:/", "svc://ok"}) {
        testing::internal::CaptureStderr();
        process_qsm_properties(table, fmri);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected QSC error: invalid argument\nUnable to open QSC\n")
            << fmri;
        EXPECT_EQ(table[0].value, nullptr);
    }
    qsc_set_repository_dir(nullptr);
}

} // namespace
