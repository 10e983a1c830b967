#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports.h"
#include "tables.h"

namespace {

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
            ids.push_back(new_patch(("P" + std::to_string(i)).c_str()));
        testing::internal::CaptureStdout();
        print_id_list(ids.data(), r.n);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out) << r.n;
    }
}

} // namespace
