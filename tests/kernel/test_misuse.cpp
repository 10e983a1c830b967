// A deliberately wrong driver: each row commits one misuse in one context,
// in both delivery modes, and the host must record exactly that fault kind
// with the driver's call site.
#include <gtest/gtest.h>

#include <atomic>

#include "kh.h"
#include "khost.h"
#include "testdev.h"

using namespace khtest;

namespace
{

// The context in which a row's body runs: the test's own thread, a device interrupt, a soft
// interrupt or a timeout. run_at turns each value into the matching call.
enum class At { base, hard, soft, callout };

// The objects a row may misuse, built anew for each test. The test makes spin with the interrupt
// cookie and the other three mutexes without one, which is what separates a spin mutex from an
// adaptive one here. The DMA members are filled by the rows that bind memory.
struct World {
    TestDev dev;
    kh_dev_t *dip = nullptr;
    kh_mutex_t spin{}, adaptive{}, a{}, b{};
    kh_cv_t cv{};
    kh_iblock_cookie_t cookie{};
    kh_dma_handle_t dmah{};
    kh_acc_handle_t memh{};
    kh_caddr_t mem = nullptr;
    kh_dma_cookie ck{};
    unsigned count = 0;
};

World *g_w = nullptr;
// The handlers are registered with a null argument, so the body and the World reach them through
// these globals.
std::function<void()> g_body;
// Atomic because in threaded mode a handler may run on another thread than the one waiting for it.
std::atomic<int> g_ran{0};

unsigned hard_handler(void *)
{
    // Lowers the line that run_at raised; left up, it would call for the handler again.
    g_w->dev.clear();
    g_body();
    // Counted after the body, so that a waiter that sees a nonzero count knows the body has
    // finished.
    g_ran++;
    return KH_INTR_CLAIMED;
}
unsigned soft_handler(void *)
{
    g_body();
    g_ran++;
    return KH_INTR_CLAIMED;
}
void callout(void *)
{
    g_body();
    g_ran++;
}

// Runs body in the chosen context and waits until it has run. The wait matters because the body
// refers to the caller's World. An ASSERT that fails here leaves only this function, not the test
// that called it.
void run_at(World &w, At at, std::function<void()> body)
{
    g_body = std::move(body);
    g_ran = 0;
    switch (at) {
    case At::base:
        g_body();
        return;
    case At::hard: {
        ASSERT_EQ(kh_add_intr(w.dip, 0, nullptr, hard_handler, nullptr), 0);
        w.dev.raise();
        EXPECT_TRUE(wait_for([] { return g_ran > 0; }));
        // The handler is removed before returning, so that it cannot be entered once the World is
        // being torn down.
        kh_remove_intr(w.dip, 0, w.cookie);
        return;
    }
    case At::soft: {
        kh_softintr_t id;
        ASSERT_EQ(kh_add_softintr(w.dip, KH_SOFTINT_MED, &id, nullptr, soft_handler, nullptr), 0);
        kh_trigger_softintr(id);
        EXPECT_TRUE(wait_for([] { return g_ran > 0; }));
        kh_remove_softintr(id);
        return;
    }
    case At::callout:
        // Nothing is cancelled afterwards: the timeout fires once, and the wait below lasts until
        // it has.
        kh_timeout(callout, nullptr, 1);
        EXPECT_TRUE(wait_for([] { return g_ran > 0; }));
        return;
    }
}

// Allocates a handle and DMA memory, binds the two and leaves everything in w for unbind_free. The
// direction comes from flags alone, so a row can ask for memory to device only.
void bind_rw(World &w, unsigned flags, std::size_t len = 8192)
{
    kh_dma_attr attr{KH_DMA_ATTR_V0, 0, ~0ull, 0xffffff, 4, 0x7f, 1, 0xffffff, ~0ull, 32, 512, 0};
    ASSERT_EQ(kh_dma_alloc_handle(w.dip, &attr, KH_DMA_DONTWAIT, nullptr, &w.dmah), KH_SUCCESS);
    std::size_t real;
    ASSERT_EQ(kh_dma_mem_alloc(w.dmah, len, nullptr, KH_DMA_CONSISTENT, KH_DMA_DONTWAIT, nullptr,
                               &w.mem, &real, &w.memh),
              KH_SUCCESS);
    ASSERT_EQ(kh_dma_addr_bind_handle(w.dmah, w.mem, len, flags, KH_DMA_DONTWAIT, nullptr, &w.ck,
                                      &w.count),
              KH_DMA_MAPPED);
}
// The reverse of bind_rw: the binding goes first, because a bound handle may not be freed, and the
// memory goes last, when nothing maps it any more.
void unbind_free(World &w)
{
    kh_dma_unbind_handle(w.dmah);
    kh_dma_free_handle(&w.dmah);
    kh_dma_mem_free(&w.memh);
}

int mod_info(kh_modinfo *)
{
    return 0;
}
void never(void *) {}

// Only the first recorded fault is compared with kind, so a misuse may cause further faults after
// it without failing its row.
struct Row {
    const char *name;
    const char *kind; // fault kind expected; null: no fault
    At at;
    std::function<void(World &)> body;
};

// A body gives back the memory, handles and registrations it takes even though it misuses them,
// because the test ends by requiring every total to be zero.
const Row rows[] = {
    {"sleeping alloc at interrupt", "sleep-at-interrupt", At::hard,
     [](World &) { kh_kmem_free(kh_kmem_alloc(16, KH_SLEEP), 16); }},
    {"sleeping alloc at soft level", "sleep-at-interrupt", At::soft,
     [](World &) { kh_kmem_free(kh_kmem_alloc(16, KH_SLEEP), 16); }},
    {"sleeping alloc in a callout", "sleep-at-interrupt", At::callout,
     [](World &) { kh_kmem_free(kh_kmem_alloc(16, KH_SLEEP), 16); }},
    {"sleeping alloc under a spin mutex", "sleep-at-interrupt", At::base,
     [](World &w) {
         // Holding a spin mutex counts as interrupt level, so the same fault kind is expected
         // although the body runs on the test's own thread.
         kh_mutex_enter(&w.spin);
         kh_kmem_free(kh_kmem_alloc(16, KH_SLEEP), 16);
         kh_mutex_exit(&w.spin);
     }},
    {"no-sleep alloc at interrupt is fine", nullptr, At::hard,
     [](World &) { kh_kmem_free(kh_kmem_alloc(16, KH_NOSLEEP), 16); }},
    {"wait at interrupt level", "sleep-at-interrupt", At::hard,
     [](World &w) {
         kh_mutex_enter(&w.spin);
         // The mutex belongs to the caller, as a wait requires, so the context is the only
         // mistake. Nobody signals cv; the deadline one tick ahead keeps the body from hanging if
         // the host does wait.
         kh_cv_timedwait_sig(&w.cv, &w.spin, kh_lbolt() + 1);
         kh_mutex_exit(&w.spin);
     }},
    {"wait under another spin mutex", "sleep-at-interrupt", At::base,
     [](World &w) {
         kh_mutex_enter(&w.spin);
         kh_mutex_enter(&w.a);
         // The wait lets go of a only. spin would stay held during the sleep, and that is the
         // fault.
         kh_cv_timedwait_sig(&w.cv, &w.a, kh_lbolt() + 1);
         kh_mutex_exit(&w.a);
         kh_mutex_exit(&w.spin);
     }},
    {"recursive enter", "recursive-enter", At::base,
     [](World &w) {
         kh_mutex_enter(&w.a);
         // The host has to record this and return, since really waiting for a mutex that the
         // thread itself owns would never end.
         kh_mutex_enter(&w.a);
         kh_mutex_exit(&w.a);
         kh_mutex_exit(&w.a);
     }},
    {"exit by non-owner", "exit-by-non-owner", At::base, [](World &w) { kh_mutex_exit(&w.a); }},
    {"adaptive mutex at interrupt level", "adaptive-at-interrupt", At::hard,
     [](World &w) {
         kh_mutex_enter(&w.adaptive);
         kh_mutex_exit(&w.adaptive);
     }},
    {"lock-order cycle", "lock-order", At::base,
     [](World &w) {
         // The first half teaches the host the order a, then b; the second takes them the other
         // way round. One thread cannot deadlock on this, so the fault has to come from the
         // recorded order.
         kh_mutex_enter(&w.a);
         kh_mutex_enter(&w.b);
         kh_mutex_exit(&w.b);
         kh_mutex_exit(&w.a);
         kh_mutex_enter(&w.b);
         kh_mutex_enter(&w.a);
         kh_mutex_exit(&w.a);
         kh_mutex_exit(&w.b);
     }},
    {"destroy while held", "destroy-held", At::base,
     [](World &) {
         // A local mutex, because the test destroys the four in World itself afterwards.
         kh_mutex_t m;
         kh_mutex_init(&m, "doomed", KH_MUTEX_DRIVER, nullptr);
         kh_mutex_enter(&m);
         kh_mutex_destroy(&m);
     }},
    {"cv wait without its mutex", "cv-wait-without-mutex", At::base,
     [](World &w) { kh_cv_timedwait_sig(&w.cv, &w.a, kh_lbolt() + 1); }},
    {"DMA outside the bound cookies", "dma-outside", At::base,
     [](World &w) {
         bind_rw(w, KH_DMA_RDWR | KH_DMA_CONSISTENT);
         std::uint8_t x[16] = {};
         // Starts 8 bytes before the end of the 8192 bound bytes and writes 16, so the first half
         // lies inside the binding and the second half outside.
         w.dev.dma_write(w.ck.dmac_laddress + 8192 - 8, x, 16);
         unbind_free(w);
     }},
    {"DMA after unbind", "dma-after-unbind", At::base,
     [](World &w) {
         bind_rw(w, KH_DMA_RDWR | KH_DMA_CONSISTENT);
         // The address is saved while the binding exists, as a device would do that goes on using
         // it too long.
         std::uint64_t bus = w.ck.dmac_laddress;
         unbind_free(w);
         std::uint8_t x[4];
         w.dev.dma_read(bus, x, 4);
     }},
    {"DMA against the direction", "dma-direction", At::base,
     [](World &w) {
         bind_rw(w, KH_DMA_WRITE | KH_DMA_CONSISTENT); // memory to device only
         std::uint8_t x[4] = {};
         w.dev.dma_write(w.ck.dmac_laddress, x, 4);
         unbind_free(w);
     }},
    {"DMA outside the active window", "dma-window", At::base,
     [](World &w) {
         // Cookies of at most 4096 bytes and two to a window cut the 16384-byte buffer into two
         // windows of 8192. Window 0 is active after the bind, so the fourth page, at offset
         // 12288, is out of reach.
         kh_dma_attr attr{KH_DMA_ATTR_V0, 0, ~0ull, 0xfff, 4, 0x7f, 1, 0xffffff, ~0ull, 2, 512, 0};
         ASSERT_EQ(kh_dma_alloc_handle(w.dip, &attr, KH_DMA_DONTWAIT, nullptr, &w.dmah),
                   KH_SUCCESS);
         static std::uint8_t buf[4 * 4096] __attribute__((aligned(4096)));
         kh_buf bp{KH_B_READ, sizeof buf, reinterpret_cast<kh_caddr_t>(buf), 0};
         ASSERT_EQ(kh_dma_buf_bind_handle(w.dmah, &bp, KH_DMA_READ | KH_DMA_PARTIAL,
                                          KH_DMA_DONTWAIT, nullptr, &w.ck, &w.count),
                   KH_DMA_PARTIAL_MAP);
         std::uint8_t x[4] = {};
         EXPECT_TRUE(w.dev.dma_write(w.ck.dmac_laddress, x, 4));
         EXPECT_FALSE(w.dev.dma_write(w.ck.dmac_laddress + 3 * 4096, x, 4)); // window 1
         kh_dma_unbind_handle(w.dmah);
         kh_dma_free_handle(&w.dmah);
     }},
    {"freeing a bound handle", "free-bound-handle", At::base,
     [](World &w) {
         bind_rw(w, KH_DMA_RDWR | KH_DMA_CONSISTENT);
         // The unbind is left out on purpose. The memory is still freed below, so that the totals
         // come to zero.
         kh_dma_free_handle(&w.dmah);
         kh_dma_mem_free(&w.memh);
     }},
    {"softint triggered after removal", "softint-unregistered", At::base,
     [](World &w) {
         kh_softintr_t id;
         kh_add_softintr(w.dip, KH_SOFTINT_MED, &id, nullptr, soft_handler, nullptr);
         kh_remove_softintr(id);
         // The host must record this without running the handler: soft_handler calls g_body, which
         // at this moment is this very body.
         kh_trigger_softintr(id);
     }},
    {"register access outside its map", "register-outside-map", At::base,
     [](World &w) {
         kh_caddr_t base;
         kh_acc_handle_t h;
         kh_device_acc_attr attr{KH_DEVICE_ATTR_V0, KH_STRUCTURE_LE_ACC, KH_STRICTORDER_ACC};
         ASSERT_EQ(kh_regs_map_setup(w.dip, 1, &base, 0, 8, &attr, &h), 0);
         // The map covers 8 bytes, offsets 0 to 7, so offset 12 lies beyond it.
         kh_get8(h, reinterpret_cast<std::uint8_t *>(base + 12));
         kh_regs_map_free(&h);
     }},
};

// The parameters are the index of a row and whether the host runs threaded, so each row is tested
// in both modes.
class Misuse : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(Misuse, RecordsTheFault)
{
    const Row &row = rows[std::get<0>(GetParam())];
    bool threaded_mode = std::get<1>(GetParam());
    auto &h = kh::Host::get();
    h.reset(threaded_mode ? threaded() : det());
    World w;
    g_w = &w;
    w.dip = h.add_node(&w.dev, 0, 3);
    // The cookie has to be fetched before the mutexes are made, because it is what ties spin to
    // the interrupt level.
    kh_get_iblock_cookie(w.dip, 0, &w.cookie);
    kh_mutex_init(&w.spin, "spin", KH_MUTEX_DRIVER, w.cookie);
    kh_mutex_init(&w.adaptive, "adaptive", KH_MUTEX_DRIVER, nullptr);
    kh_mutex_init(&w.a, "a", KH_MUTEX_DRIVER, nullptr);
    kh_mutex_init(&w.b, "b", KH_MUTEX_DRIVER, nullptr);
    kh_cv_init(&w.cv, "cv", KH_CV_DRIVER, nullptr);
    // The lambda holds references to row and w, which stay valid because run_at waits for the
    // body.
    run_at(w, row.at, [&] { row.body(w); });
    kh_cv_destroy(&w.cv);
    for (kh_mutex_t *m : {&w.spin, &w.adaptive, &w.a, &w.b})
        kh_mutex_destroy(m);
    // The threads are stopped before the faults are taken, so that none can add a fault after the
    // list is read.
    h.stop_threads();
    auto faults = h.take_faults();
    if (!row.kind) {
        EXPECT_TRUE(faults.empty()) << faults[0].kind << ": " << faults[0].text;
    } else {
        ASSERT_FALSE(faults.empty()) << row.name;
        EXPECT_EQ(faults[0].kind, row.kind) << faults[0].text;
        // The call site is the wrong driver's line, or the device for DMA faults.
        EXPECT_TRUE(faults[0].site.rfind("test_misuse.cpp:", 0) == 0 ||
                    faults[0].site.rfind("device:", 0) == 0)
            << faults[0].site;
    }
    EXPECT_TRUE(h.total().zero()) << h.total().line();
}

INSTANTIATE_TEST_SUITE_P(Table, Misuse,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(rows))),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             std::string n = rows[std::get<0>(info.param)].name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             // The suffix keeps the two modes of one row apart, as in
                             // "recursive_enter_det" and "recursive_enter_threaded".
                             return n + (std::get<1>(info.param) ? "_threaded" : "_det");
                         });

// Faults that need a life cycle of their own.
class Lifecycle : public ::testing::TestWithParam<bool>
{
};

// Neither claims the interrupt nor clears the device, so the line it is called for stays raised.
unsigned unclaimed_handler(void *)
{
    return KH_INTR_UNCLAIMED;
}

// The host has to give up on a line that no handler claims, or it would deliver it without end.
// The wait ends when the fault is recorded, and the cookie is fetched only because the removal
// takes one.
TEST_P(Lifecycle, StuckLineIsMaskedAndRecorded)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    TestDev dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 3);
    ASSERT_EQ(kh_add_intr(dip, 0, nullptr, unclaimed_handler, nullptr), 0);
    dev.raise();
    EXPECT_TRUE(wait_for([&] { return h.has_fault("line-unclaimed"); }));
    kh_iblock_cookie_t c;
    kh_get_iblock_cookie(dip, 0, &c);
    kh_remove_intr(dip, 0, c);
    h.stop_threads();
}

kh_mutex_t g_soft_m;
std::atomic<int> g_soft_runs{0};
// Enters the same mutex that the test holds while it removes this soft interrupt.
unsigned taking_handler(void *)
{
    kh_mutex_enter(&g_soft_m);
    g_soft_runs++;
    kh_mutex_exit(&g_soft_m);
    return KH_INTR_CLAIMED;
}

TEST_P(Lifecycle, SoftintRemovedUnderItsMutex)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    TestDev dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 3);
    kh_mutex_init(&g_soft_m, "soft", KH_MUTEX_DRIVER, nullptr);
    kh_softintr_t id;
    ASSERT_EQ(kh_add_softintr(dip, KH_SOFTINT_MED, &id, nullptr, taking_handler, nullptr), 0);
    g_soft_runs = 0;
    kh_trigger_softintr(id);
    kh_trigger_softintr(id); // coalesces
    ASSERT_TRUE(wait_for([] { return g_soft_runs > 0; }));
    // A removal that waits for a running handler could never end if that handler were waiting for
    // this mutex, so holding it here is the mistake. The wait above ensures that the handler has
    // already entered the mutex once.
    kh_mutex_enter(&g_soft_m);
    kh_remove_softintr(id);
    kh_mutex_exit(&g_soft_m);
    kh_mutex_destroy(&g_soft_m);
    h.stop_threads();
    EXPECT_TRUE(h.has_fault("softint-remove-under-mutex"));
    // The soft-interrupt thread may run the first trigger before the second
    // arrives; only the pump of the deterministic mode always coalesces them.
    if (GetParam())
        EXPECT_TRUE(g_soft_runs == 1 || g_soft_runs == 2) << g_soft_runs;
    else
        EXPECT_EQ(g_soft_runs, 1);
}

int pending_init()
{
    // The id is dropped and pending_fini cancels nothing, so a delay of 1000 ticks leaves the
    // timeout pending when the module is unloaded.
    kh_timeout(never, nullptr, 1000);
    return 0;
}
int pending_fini()
{
    return 0;
}

TEST_P(Lifecycle, TimeoutPendingAtUnload)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    static const kh_module_record mod{KH_MODULE_MAGIC, "leaky",      nullptr,
                                      pending_init,    pending_fini, mod_info};
    ASSERT_EQ(h.load(&mod), 0);
    // The unload still succeeds: the pending timeout is reported as a fault whose text names this
    // source file, and it stays counted in the ledger.
    ASSERT_EQ(h.unload(), 0);
    h.stop_threads();
    EXPECT_TRUE(h.has_fault("timeout-at-unload"));
    auto f = h.take_faults();
    EXPECT_NE(f[0].text.find("test_misuse.cpp"), std::string::npos) << f[0].text;
    EXPECT_EQ(h.ledger(-1).timeouts, 1);
}

TEST_P(Lifecycle, LeakedKmemIsListedWithItsSite)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    void *p = kh_kmem_alloc(48, KH_NOSLEEP);
    ASSERT_NE(p, nullptr);
    auto leaks = h.leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].find("48 bytes from test_misuse.cpp:"), std::string::npos) << leaks[0];
    // The block was allocated with 48 bytes. The host records the wrong size but still takes the
    // block back, so the total is zero afterwards.
    kh_kmem_free(p, 40); // wrong size
    EXPECT_TRUE(h.has_fault("kmem-size"));
    EXPECT_TRUE(h.total().zero());
    h.stop_threads();
}

INSTANTIATE_TEST_SUITE_P(Modes, Lifecycle, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "threaded" : "det"; });

// The plan fails call 2. a is call 1 and succeeds, b is call 2 and fails, c sleeps and is not
// counted, and d is call 3 and succeeds, which makes three injectable calls.
TEST(FaultPlan, FailsTheNthNoSleepCallOnly)
{
    auto &h = kh::Host::get();
    h.reset();
    h.plan({-2, 2});
    void *a = kh_kmem_alloc(8, KH_NOSLEEP);
    void *b = kh_kmem_alloc(8, KH_NOSLEEP);
    void *c = kh_kmem_alloc(8, KH_SLEEP); // sleeping allocations never fail and are not counted
    void *d = kh_kmem_alloc(8, KH_NOSLEEP);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(h.injectable_calls(-2), 3);
    // b is left out because its allocation failed and there is nothing to free.
    for (void *p : {a, c, d})
        kh_kmem_free(p, 8);
    EXPECT_TRUE(h.faults().empty());
}

} // namespace
