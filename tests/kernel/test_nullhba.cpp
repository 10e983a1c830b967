// A null HBA on the framework: packets complete at once (polled) or from its
// soft interrupt, data reaches the packet through the IOMMU, and everything
// is released at detach. Both modes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>

#include "kh.h"
#include "khost.h"
#include "nullhba.h"
#include "sf.h"
#include "testdev.h"

using namespace khtest;
using namespace khtest::nullhba;

namespace
{

// Atomic because done may run on the soft interrupt's thread while the test waits.
std::atomic<int> completions{0};
std::atomic<bool> held_mutex_in_callback{false};
// Notes whether a mutex was held instead of asserting on the spot; the test checks the flag once
// all packets are back. This is what holds complete to dropping its mutex around the callback.
void done(sf_pkt *)
{
    if (kh::thread_holds_any_mutex())
        held_mutex_in_callback = true;
    completions++;
}

class NullHba : public ::testing::TestWithParam<bool>
{
};

TEST_P(NullHba, ProbesCompletesAndReleases)
{
    auto &host = kh::Host::get();
    host.reset(GetParam() ? threaded() : det());
    TestDev dev;
    // Set before the load, because attach copies the pointer.
    g_dev = &dev;
    host.add_node(&dev, 0, 4);
    ASSERT_EQ(host.load(&module), 0);
    ASSERT_EQ(host.attach_results().at(0), 0);
    kh_dev_t *dip = host.node(0);
    int pr = -1;
    EXPECT_EQ(sf_attach_target(dip, 7, 0, &pr), nullptr); // target init refuses
    sf_device *sd = sf_attach_target(dip, 2, 0, &pr);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(pr, SF_PROBE_EXISTS);
    ASSERT_NE(sd->sd_inq, nullptr);
    // These bytes show the whole data path: init_pkt bound the probe's buffer, start wrote to its
    // bus address, and the text arrived in memory.
    EXPECT_EQ(std::memcmp(sd->sd_inq + 8, "NULLHBA ", 8), 0);
    EXPECT_NE(sd->sd_tran, static_cast<sf_tran *>(kh_get_driver_private(dip))); // cloned
    completions = 0;
    std::vector<sf_pkt *> pkts;
    for (int i = 0; i < 50; ++i) {
        // The null buffer means that nothing is bound and no data moves. These packets test only
        // the way through the queue and the soft interrupt.
        sf_pkt *p = sf_init_pkt(&sd->sd_address, nullptr, nullptr, 6, sizeof(sf_arq_status), 0, 0,
                                SF_NULL_FUNC, nullptr);
        ASSERT_NE(p, nullptr);
        // Set before the transport, since complete may call it before sf_transport has returned.
        p->pkt_comp = done;
        EXPECT_EQ(sf_transport(p), 1);
        pkts.push_back(p);
    }
    // The packets may be destroyed only after this wait, as the HBA's queue can hold pointers to
    // them until the last callback.
    EXPECT_TRUE(wait_for([] { return completions == 50; }));
    EXPECT_FALSE(held_mutex_in_callback);
    for (sf_pkt *p : pkts)
        sf_destroy_pkt(p);
    // The target goes before the unload, which has to detach the HBA and find nothing left on it.
    sf_detach_target(sd);
    EXPECT_EQ(host.unload(), 0);
    host.stop_threads();
    EXPECT_TRUE(host.faults().empty()) << host.faults()[0].kind << " " << host.faults()[0].text;
    EXPECT_TRUE(host.total().zero()) << host.total().line();
    EXPECT_EQ(sf_live_trans(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NullHba, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "threaded" : "det"; });

} // namespace
