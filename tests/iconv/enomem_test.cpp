// _icv_open of every module when calloc fails. The binary defines calloc
// itself, so a module's call binds here before any library's.
#include "icv_test.h"

#include <cerrno>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace
{
bool fail_calloc = false;
void *(*next_calloc)(size_t, size_t) = nullptr;
bool resolving = false;
alignas(16) char early[4096];
size_t early_used = 0;
} // namespace

extern "C" void *calloc(size_t n, size_t size)
{
    if (fail_calloc) {
        errno = ENOMEM;
        return nullptr;
    }
    if (next_calloc == nullptr) {
        // dlsym itself may ask for zeroed memory before it can answer.
        if (resolving) {
            size_t want = (n * size + 15) & ~size_t(15);
            if (early_used + want > sizeof early)
                return nullptr;
            void *p = early + early_used;
            early_used += want;
            return p;
        }
        resolving = true;
        next_calloc = reinterpret_cast<void *(*)(size_t, size_t)>(dlsym(RTLD_NEXT, "calloc"));
        resolving = false;
    }
    return next_calloc(n, size);
}

namespace
{

class IconvEnomem : public testing::TestWithParam<icv_module_info>
{
};

TEST_P(IconvEnomem, OpenReportsENOMEM)
{
    icv_t cd = icv_open_file(icv_module_path(GetParam().key).c_str());
    ASSERT_NE(cd, nullptr) << icv_load_error();
    fail_calloc = true;
    errno = 0;
    void *st = icv_raw_open(cd)();
    int err = errno;
    fail_calloc = false;
    EXPECT_EQ(st, reinterpret_cast<void *>(-1));
    EXPECT_EQ(err, ENOMEM);

    // And the loader passes the failure on.
    fail_calloc = true;
    errno = 0;
    icv_t cd2 = icv_open(GetParam().to, GetParam().from, ICV_TEST_MODULE_DIR);
    err = errno;
    fail_calloc = false;
    EXPECT_EQ(cd2, nullptr);
    EXPECT_EQ(err, ENOMEM);
    icv_close(cd);
}

INSTANTIATE_TEST_SUITE_P(All, IconvEnomem, testing::ValuesIn(icv_modules),
                         [](const testing::TestParamInfo<icv_module_info> &info) {
                             return std::string(info.param.key);
                         });

} // namespace
