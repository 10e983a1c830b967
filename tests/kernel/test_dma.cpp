// Binding: cookies split at count_max and segment boundaries, windows cut to
// sgllen, maxxfer and the granularity, TOOBIG without partial mapping.
#include <gtest/gtest.h>

#include <numeric>

#include "kh.h"
#include "khost.h"
#include "testdev.h"

using namespace khtest;

namespace
{

// One table row: how the buffer is fragmented, the limits put in the DMA attributes, and the
// expected bind result. windows is compared only when the bind maps something, so the TOOBIG row
// leaves it empty.
struct Case {
    const char *name;
    kh::Fragment fragment;
    // Sizes of the contiguous pieces when fragment is scripted. A script may be shorter than the
    // buffer: {512} with a length of 40 * 512 is expected to give 40 pieces of 512.
    std::vector<std::size_t> script;
    std::size_t len;
    // count_max is the largest cookie size less one. 4095 allows 4096 bytes, so 10000 bytes become
    // 4096 + 4096 + 1808.
    std::uint64_t count_max, seg;
    int sgllen;
    std::uint64_t maxxfer;
    std::uint32_t gran;
    bool partial, ignore_sgllen;
    int result;
    std::vector<std::vector<std::size_t>> windows; // cookie sizes per window
};

// In the granularity row, two cookies would reach 2000 bytes, which is cut to 1536, the nearest
// lower multiple of 512, giving 1000 + 536. The next window takes the 464 bytes left of the second
// piece and then 1000. Its 1464 bytes are no multiple of 512, which is allowed at the end of the
// buffer, as is the 904 in the maxxfer row.
const Case cases[] = {
    {"one contiguous cookie",
     kh::Fragment::contiguous,
     {},
     65536,
     0xffffff,
     ~0ull,
     32,
     0xfffffe,
     512,
     false,
     false,
     KH_DMA_MAPPED,
     {{65536}}},
    {"split at count_max",
     kh::Fragment::contiguous,
     {},
     10000,
     4095,
     ~0ull,
     32,
     0xfffffe,
     512,
     false,
     false,
     KH_DMA_MAPPED,
     {{4096, 4096, 1808}}},
    {"pages give one cookie each",
     kh::Fragment::pages,
     {},
     16384,
     0xffffff,
     ~0ull,
     32,
     0xfffffe,
     512,
     false,
     false,
     KH_DMA_MAPPED,
     {{4096, 4096, 4096, 4096}}},
    {"more cookies than sgllen without partial",
     kh::Fragment::pages,
     {},
     16384,
     0xffffff,
     ~0ull,
     2,
     0xfffffe,
     512,
     false,
     false,
     KH_DMA_TOOBIG,
     {}},
    {"windows of sgllen cookies",
     kh::Fragment::pages,
     {},
     16384,
     0xffffff,
     ~0ull,
     3,
     0xfffffe,
     512,
     true,
     false,
     KH_DMA_PARTIAL_MAP,
     {{4096, 4096, 4096}, {4096}}},
    {"window cut to the granularity",
     kh::Fragment::scripted,
     {1000, 1000, 1000},
     3000,
     0xffffff,
     ~0ull,
     2,
     0xfffffe,
     512,
     true,
     false,
     KH_DMA_PARTIAL_MAP,
     {{1000, 536}, {464, 1000}}},
    {"window cut at maxxfer",
     kh::Fragment::contiguous,
     {},
     5000,
     0xffffff,
     ~0ull,
     32,
     2048,
     512,
     true,
     false,
     KH_DMA_PARTIAL_MAP,
     {{2048}, {2048}, {904}}},
    {"sgllen ignored on request",
     kh::Fragment::scripted,
     {512},
     40 * 512,
     0xffffff,
     ~0ull,
     32,
     0xfffffe,
     512,
     false,
     true,
     KH_DMA_MAPPED,
     {std::vector<std::size_t>(40, 512)}},
};

// The parameter is an index into cases, so that a test name can be made from the row's name.
class Bind : public ::testing::TestWithParam<int>
{
};

// Binds the row's buffer, then walks each window and each cookie in it. The running sum in at
// shows that the windows follow one another without gap or overlap and cover the whole buffer.
TEST_P(Bind, CookiesAndWindows)
{
    const Case &c = cases[GetParam()];
    kh::Options o;
    o.fragment = c.fragment;
    o.script = c.script;
    o.ignore_sgllen = c.ignore_sgllen;
    auto &h = kh::Host::get();
    h.reset(o);
    TestDev dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 2);
    kh_dma_attr attr{KH_DMA_ATTR_V0, 0,     ~0ull,    c.count_max, 4, 0x7f, 1,
                     c.maxxfer,      c.seg, c.sgllen, c.gran,      0};
    kh_dma_handle_t dh;
    ASSERT_EQ(kh_dma_alloc_handle(dip, &attr, KH_DMA_DONTWAIT, nullptr, &dh), KH_SUCCESS);
    // Rounding the start up to a 4096 boundary skips at most 4095 bytes, so the 8192 spare bytes
    // still leave room for len. Without the rounding, the page rows would begin with a short
    // cookie.
    std::vector<std::uint8_t> storage(c.len + 8192);
    auto *buf = reinterpret_cast<std::uint8_t *>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + 4095) & ~4095ull);
    kh_buf bp{KH_B_READ, c.len, reinterpret_cast<kh_caddr_t>(buf), 0};
    kh_dma_cookie ck;
    unsigned n = 0;
    int r = kh_dma_buf_bind_handle(dh, &bp, KH_DMA_READ | (c.partial ? KH_DMA_PARTIAL : 0),
                                   KH_DMA_DONTWAIT, nullptr, &ck, &n);
    ASSERT_EQ(r, c.result);
    if (r == KH_DMA_MAPPED || r == KH_DMA_PARTIAL_MAP) {
        unsigned nwin = 0;
        ASSERT_EQ(kh_dma_numwin(dh, &nwin), KH_SUCCESS);
        ASSERT_EQ(nwin, c.windows.size());
        std::size_t at = 0;
        for (unsigned w = 0; w < nwin; ++w) {
            long off;
            std::size_t len;
            // Makes window w the active one and returns its first cookie in ck, which is why the
            // loop below calls nextcookie only from the second cookie on.
            ASSERT_EQ(kh_dma_getwin(dh, w, &off, &len, &ck, &n), KH_SUCCESS);
            EXPECT_EQ(static_cast<std::size_t>(off), at);
            ASSERT_EQ(n, c.windows[w].size()) << "window " << w;
            for (unsigned k = 0; k < n; ++k) {
                if (k)
                    kh_dma_nextcookie(dh, &ck);
                EXPECT_EQ(ck.dmac_size, c.windows[w][k]) << "window " << w << " cookie " << k;
                // Every byte of the active window is reachable by the device.
                std::uint8_t byte = static_cast<std::uint8_t>(k);
                // Writing to the last byte of the cookie shows that the mapping reaches as far as
                // dmac_size says.
                EXPECT_TRUE(dev.dma_write(ck.dmac_laddress + ck.dmac_size - 1, &byte, 1));
            }
            EXPECT_EQ(len,
                      std::accumulate(c.windows[w].begin(), c.windows[w].end(), std::size_t{0}));
            at += len;
        }
        EXPECT_EQ(at, c.len);
        kh_dma_nextcookie(dh, &ck); // past the last window's count
        EXPECT_TRUE(h.has_fault("nextcookie"));
        // The fault just provoked is taken off the list, so that the check for no faults at the
        // end sees only unexpected ones.
        h.take_faults();
        EXPECT_EQ(kh_dma_unbind_handle(dh), KH_SUCCESS);
    }
    // Reached by the TOOBIG row too, which has a handle but no binding to undo.
    kh_dma_free_handle(&dh);
    // The streamed text is evaluated only if the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(h.faults().empty()) << h.faults()[0].text;
    EXPECT_TRUE(h.total().zero()) << h.total().line();
}

// The range follows the size of the table, so a new row is run without a change here.
INSTANTIATE_TEST_SUITE_P(Table, Bind, ::testing::Range(0, static_cast<int>(std::size(cases))),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "split at count_max" becomes "split_at_count_max". Row names must
                             // still differ after this change.
                             std::string n = cases[info.param].name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// A segment mask of 0xfff keeps a cookie from crossing a 4096-byte boundary. 8192 bytes starting
// 100 into a page therefore split as 3996 + 4096 + 100, which makes three cookies.
TEST(Bind, SegmentBoundarySplitsACookie)
{
    auto &h = kh::Host::get();
    h.reset();
    TestDev dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 2);
    kh_dma_attr attr{KH_DMA_ATTR_V0, 0, ~0ull, 0xffffff, 4, 0x7f, 1, 0xffffff, 0xfff, 32, 1, 0};
    kh_dma_handle_t dh;
    ASSERT_EQ(kh_dma_alloc_handle(dip, &attr, KH_DMA_DONTWAIT, nullptr, &dh), KH_SUCCESS);
    alignas(4096) static std::uint8_t buf[3 * 4096];
    kh_dma_cookie ck;
    unsigned n;
    ASSERT_EQ(kh_dma_addr_bind_handle(dh, reinterpret_cast<kh_caddr_t>(buf + 100), 8192,
                                      KH_DMA_WRITE, KH_DMA_DONTWAIT, nullptr, &ck, &n),
              KH_DMA_MAPPED);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(ck.dmac_size, 4096u - 100);
    EXPECT_EQ(ck.dmac_laddress & 0xfff, 100u); // bus and virtual addresses agree below the page
    // A handle carries one binding at a time, so even 16 bytes are refused until the unbind below.
    EXPECT_EQ(kh_dma_addr_bind_handle(dh, reinterpret_cast<kh_caddr_t>(buf), 16, KH_DMA_WRITE,
                                      KH_DMA_DONTWAIT, nullptr, &ck, &n),
              KH_DMA_INUSE);
    kh_dma_unbind_handle(dh);
    kh_dma_free_handle(&dh);
    EXPECT_TRUE(h.total().zero());
}

TEST(Bind, BadAttributesAndInjectedFailures)
{
    auto &h = kh::Host::get();
    h.reset();
    TestDev dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 2);
    // The alignment of 3 is not a power of two. The attributes in ok differ in this field alone,
    // so it must be the cause of BADATTR.
    kh_dma_attr bad{KH_DMA_ATTR_V0, 0, ~0ull, 0xffffff, 3, 0x7f, 1, 0xffffff, ~0ull, 32, 1, 0};
    kh_dma_handle_t dh;
    EXPECT_EQ(kh_dma_alloc_handle(dip, &bad, KH_DMA_DONTWAIT, nullptr, &dh), KH_DMA_BADATTR);
    kh_dma_attr ok = bad;
    ok.dma_attr_align = 4;
    kh::FaultPlan p{-2, 1};
    h.plan(p);
    EXPECT_EQ(kh_dma_alloc_handle(dip, &ok, KH_DMA_DONTWAIT, nullptr, &dh), KH_DMA_NORESOURCES);
    // Setting a plan starts the count afresh: allocating the handle is call 1 and succeeds, and
    // the bind is call 2 and returns dma_result, although 64 bytes would fit these limits.
    p.nth = 2;
    p.dma_result = KH_DMA_TOOBIG;
    h.plan(p);
    ASSERT_EQ(kh_dma_alloc_handle(dip, &ok, KH_DMA_DONTWAIT, nullptr, &dh), KH_SUCCESS);
    static std::uint8_t buf[64];
    kh_buf bp{KH_B_WRITE, 64, reinterpret_cast<kh_caddr_t>(buf), 0};
    kh_dma_cookie ck;
    unsigned n;
    EXPECT_EQ(kh_dma_buf_bind_handle(dh, &bp, KH_DMA_WRITE, KH_DMA_DONTWAIT, nullptr, &ck, &n),
              KH_DMA_TOOBIG);
    // The bind failed, so the handle is freed with no unbind before it.
    kh_dma_free_handle(&dh);
    EXPECT_TRUE(h.total().zero());
}

} // namespace
