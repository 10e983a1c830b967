// Threaded mode: interrupts, soft interrupts and callouts on their own
// threads, the clock running fast. Detach races the watchdog's ticks and
// must leave no timeout behind.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "rig.h"

using namespace drvtest;

namespace
{

TEST(Threaded, DetachRacingTheWatchdogLeavesNoTimeout)
{
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    std::mt19937 rng(17);
    // Waits are bounded in host time, so the first scan needs real time to
    // finish: the clock runs only 100 times fast, and the watchdog ticks every
    // host second (10 ms) instead of every ten.
    struct Tick {
        int saved = u3hba_watchdog_tick;
        Tick() { u3hba_watchdog_tick = 1; }
        ~Tick() { u3hba_watchdog_tick = saved; }
    } tick;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        kh::Options o;
        o.mode = kh::Mode::threaded;
        o.scale = 100;
        o.callout_delay_us = 4000; // each tick starts late, so detach often meets one running
        rig.reset(o);
        // The scan's budget is host time, which runs 100 times faster than the
        // simulated CPU: a loaded machine under a sanitizer needs more than the
        // 300 ms of real time 30 host seconds give it.
        rig.result["AP_AutoConfigTimeout"] = 150;
        rig.add_adapter().add_disk(0);
        ASSERT_EQ(rig.load(), 0);
        ASSERT_EQ(host.attach_results().at(0), 0) << rig.console_text();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        EXPECT_EQ(host.detach(0), 0);
        EXPECT_TRUE(host.pending_timeouts().empty());
        EXPECT_EQ(rig.unload(), 0);
        host.stop_threads();
        EXPECT_TRUE(host.faults().empty())
            << host.faults()[0].kind << ": " << host.faults()[0].text;
        EXPECT_TRUE(rig.violations.empty()) << rig.violations[0];
        EXPECT_TRUE(host.total().zero()) << host.total().line();
    }
}

} // namespace
