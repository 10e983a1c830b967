// The real binary on an installed obsoletion chain of 200,000 patches: the
// spreading passes walk all of it, up from the requested patch and down
// from every installed one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace
{

TEST(PatchLongChains, CheckWalksAnInstalledObsoletionChain)
{
    if (!sandbox_available())
        GTEST_SKIP()
            << "needs root, mount namespaces and a mounted \"/\" to run fixorder in a fake root";
    fake_root root;
    const int n = 200000;
    auto id = [](int i) {
        char s[32];
        snprintf(s, sizeof s, "%07d-01", 3000000 + i);
        return std::string(s);
    };
    // Each installed patch obsoletes the one before; the first obsoletes
    // the requested one, which is therefore refused.
    std::vector<installed_patch> chain;
    for (int i = 1; i <= n; i++)
        chain.push_back({id(i), id(i - 1), "", ""});
    root.package("VLTRcore", chain);
    root.patch("/patches", id(0), {{"", "VLTRcore"}});
    root.patch("/patches", "3999999-01", {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", id(n)}});
    run_result r = run_in_root(root.path(), {"/opt/fixorder/fixorder", "check", "/", "/patches"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3999999-01\n");
}

} // namespace
