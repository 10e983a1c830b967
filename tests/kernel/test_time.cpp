// Timeouts and the clock in both modes; cv waits that time out, are woken or
// are interrupted by a posted signal.
#include <gtest/gtest.h>

#include <atomic>

#include "kh.h"
#include "khost.h"
#include "testdev.h"

using namespace khtest;

namespace
{

// Atomic because in threaded mode the callbacks may run on another thread than the test that reads
// these values.
std::atomic<int> fired{0};
std::atomic<long> fired_at{0};
void tick(void *)
{
    fired++;
    fired_at = kh_lbolt();
}

std::atomic<kh_timeout_id_t> self_id{0};
void cancels_itself(void *)
{
    kh_untimeout(self_id); // from inside: must not wait for itself
    fired++;
}

class Time : public ::testing::TestWithParam<bool>
{
};

TEST_P(Time, FiresAfterItsTicksOnlyFromDelivery)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    fired = 0;
    kh_timeout(tick, nullptr, 100); // 1 s
    kh_drv_usecwait(2'000'000);     // spinning delivers nothing
    // The 2 s spin is twice the delay, so the timeout is already due. Threaded mode may have
    // delivered it meanwhile, so zero is expected in deterministic mode alone.
    if (!GetParam()) {
        EXPECT_EQ(fired, 0);
    }
    EXPECT_TRUE(wait_for([] { return fired > 0; }, 5));
    EXPECT_GE(fired_at, 100);
    EXPECT_EQ(h.total().timeouts, 0);
    h.stop_threads();
}

TEST_P(Time, UntimeoutCancelsAndReportsTheRest)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    fired = 0;
    kh_timeout_id_t id = kh_timeout(tick, nullptr, 1000);
    kh_clock_t left = kh_untimeout(id);
    // Cancelled almost at once, so nearly all of the 1000 ticks are left; the bound lets up to 99
    // of them pass between the two calls.
    EXPECT_GT(left, 900);
    EXPECT_EQ(kh_untimeout(id), -1);
    self_id = kh_timeout(cancels_itself, nullptr, 1);
    EXPECT_TRUE(wait_for([] { return fired > 0; }, 5));
    // Another 2 s, or 200 ticks, in which the one-tick callback must not run a second time: fired
    // stays 1.
    h.advance_ns(2'000'000'000);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(h.total().zero());
    h.stop_threads();
}

TEST_P(Time, TimedWaitTimesOutIsWokenOrSignalled)
{
    auto &h = kh::Host::get();
    h.reset(GetParam() ? threaded() : det());
    kh_mutex_t m;
    kh_cv_t cv;
    kh_mutex_init(&m, "m", KH_MUTEX_DRIVER, nullptr);
    kh_cv_init(&cv, "cv", KH_CV_DRIVER, nullptr);
    kh_mutex_enter(&m);
    kh_clock_t start = kh_lbolt();
    // The deadline is an absolute tick value, not a duration. Nothing signals cv, so the result is
    // -1 for a timeout.
    EXPECT_EQ(kh_cv_timedwait_sig(&cv, &m, start + 100), -1);
    EXPECT_GE(kh_lbolt() - start, 100);
    h.post_signal();
    // The signal was posted before this wait began and must still end it, with 0 rather than the
    // -1 of a timeout.
    EXPECT_EQ(kh_cv_timedwait_sig(&cv, &m, kh_lbolt() + 1000), 0);
    EXPECT_TRUE(kh_mutex_owned(&m));
    kh_mutex_exit(&m);
    kh_cv_destroy(&cv);
    kh_mutex_destroy(&m);
    EXPECT_TRUE(h.faults().empty());
    h.stop_threads();
}

INSTANTIATE_TEST_SUITE_P(Modes, Time, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "threaded" : "det"; });

// Deterministic: a wait runs due timeouts, whose callback wakes the waiter.
struct Waker {
    kh_mutex_t m;
    kh_cv_t cv;
};
void wake(void *arg)
{
    auto *w = static_cast<Waker *>(arg);
    // The waiter entered this mutex before it waited, so the callback can get it only because the
    // wait gave it up.
    kh_mutex_enter(&w->m);
    kh_cv_signal(&w->cv);
    kh_mutex_exit(&w->m);
}

TEST(Time, WaitRunsTheCalloutThatWakesIt)
{
    auto &h = kh::Host::get();
    h.reset();
    Waker w;
    kh_mutex_init(&w.m, "m", KH_MUTEX_DRIVER, nullptr);
    kh_cv_init(&w.cv, "cv", KH_CV_DRIVER, nullptr);
    kh_timeout(wake, &w, 50);
    kh_mutex_enter(&w.m);
    EXPECT_GT(kh_cv_timedwait_sig(&w.cv, &w.m, kh_lbolt() + 1000), 0);
    // The clock starts at 0 after reset and moves just to the due time of the callout, 50, not to
    // the deadline at 1000.
    EXPECT_EQ(kh_lbolt(), 50);
    kh_mutex_exit(&w.m);
    kh_cv_destroy(&w.cv);
    kh_mutex_destroy(&w.m);
    EXPECT_TRUE(h.faults().empty());
}

} // namespace

namespace
{

std::atomic<int> hard_runs{0}, soft_runs{0};
khtest::TestDev *g_dev = nullptr;
unsigned on_hard(void *)
{
    // Clears the status register, which drops the level line; left set, it would keep the
    // interrupt asserted after the handler returned.
    g_dev->clear();
    hard_runs++;
    return KH_INTR_CLAIMED;
}
unsigned on_soft(void *)
{
    soft_runs++;
    return KH_INTR_CLAIMED;
}

// Deterministic: an asserted line, a triggered soft interrupt and a due
// timeout wait while driver code spins or touches registers; the pump runs them.
TEST(Delivery, OnlyFromThePump)
{
    auto &h = kh::Host::get();
    h.reset();
    khtest::TestDev dev;
    g_dev = &dev;
    kh_dev_t *dip = h.add_node(&dev, 0, 3);
    hard_runs = soft_runs = fired = 0;
    ASSERT_EQ(kh_add_intr(dip, 0, nullptr, on_hard, nullptr), 0);
    kh_softintr_t sid;
    ASSERT_EQ(kh_add_softintr(dip, KH_SOFTINT_MED, &sid, nullptr, on_soft, nullptr), 0);
    kh_timeout(tick, nullptr, 1);
    dev.raise();
    kh_trigger_softintr(sid);
    // 50 ms is 5 ticks at 100 per second, so the one-tick timeout is overdue before the pump runs.
    kh_drv_usecwait(50'000);
    kh_caddr_t base;
    kh_acc_handle_t regs;
    kh_device_acc_attr attr{KH_DEVICE_ATTR_V0, KH_STRUCTURE_LE_ACC, KH_STRICTORDER_ACC};
    ASSERT_EQ(kh_regs_map_setup(dip, 1, &base, 0, 64, &attr, &regs), 0);
    // Offset 5 is neither the enable nor the status register, so the write leaves the line
    // asserted.
    kh_put8(regs, reinterpret_cast<std::uint8_t *>(base + 5), 1);
    EXPECT_EQ(hard_runs + soft_runs + fired, 0);
    EXPECT_TRUE(h.pump());
    EXPECT_EQ(hard_runs, 1);
    EXPECT_EQ(soft_runs, 1);
    EXPECT_EQ(fired, 1);
    kh_regs_map_free(&regs);
    kh_remove_softintr(sid);
    kh_iblock_cookie_t c;
    kh_get_iblock_cookie(dip, 0, &c);
    kh_remove_intr(dip, 0, c);
    EXPECT_TRUE(h.faults().empty());
    EXPECT_TRUE(h.total().zero()) << h.total().line();
}

} // namespace
