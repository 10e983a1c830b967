// Fixture of the I/O tests: one adapter (either firmware mode) with disks,
// the module loaded, targets attached through the disk target driver; at
// the end every ledger, the module wrapper, the chip model and the
// completion trampoline must be clean.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rig.h"
#include "sfdisk.h"

namespace drvtest
{

// Gives I/O tests a loaded driver over one simulated adapter and takes it apart again. bring_up()
// resets the host, adds the adapter and its disks, then loads; disk() and req() note what they
// hand out in lists. TearDown() walks those lists, requests before disks, unloads, and only then
// reads the ledger, since a loaded driver still holds memory.
struct IoFixture : ::testing::TestWithParam<bool> {
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    u3hba_config_t *cfp = nullptr;
    std::vector<sfdisk::Disk *> disks;
    std::vector<sfdisk::Request *> reqs;

    // Disks at 3 (1 MiB) and 5; adapter ID 7.
    void SetUp() override { bring_up(); }
    // A failed ASSERT returns from here at once, so cfp is set only when load and attach have both
    // succeeded.
    void bring_up(const kh::Options &o = {})
    {
        rig.reset(o);
        sfdisk::clear_violations();
        adsim::PciSlot &s = rig.add_adapter(0x008F9005, GetParam());
        s.add_disk(3);
        s.add_disk(5);
        ASSERT_EQ(rig.load(), 0);
        ASSERT_EQ(host.attach_results().at(0), 0) << rig.console_text();
        cfp = rig.cfp(0);
    }
    void TearDown() override
    {
        for (auto *r : reqs)
            sfdisk::destroy(r);
        reqs.clear();
        for (auto *d : disks)
            sfdisk::detach(d);
        disks.clear();
        if (host.loaded()) {
            EXPECT_EQ(rig.unload(), 0);
        }
        for (auto &f : host.faults())
            ADD_FAILURE() << f.kind << ": " << f.text << " at " << f.site;
        for (auto &v : rig.violations)
            ADD_FAILURE() << v;
        for (auto &v : sfdisk::violations())
            ADD_FAILURE() << v;
        EXPECT_TRUE(host.total().zero()) << host.total().line();
        for (auto &s : rig.slots)
            EXPECT_TRUE(s->chip.violations.empty()) << s->chip.violations[0];
    }
    sfdisk::Disk *disk(int target, int lun = 0)
    {
        sfdisk::Disk *d = sfdisk::attach(host.node(0), target, lun);
        if (d)
            disks.push_back(d);
        return d;
    }
    sfdisk::Request *req(sfdisk::Disk *d, sfdisk::Op op, std::uint32_t lba, void *data,
                         std::size_t n, const sfdisk::Params &p = {})
    {
        sfdisk::Request *r = sfdisk::make(d, op, lba, data, n, p);
        if (r)
            reqs.push_back(r);
        return r;
    }
    // Takes the request off the list first, so that TearDown() does not destroy it a second time.
    void drop(sfdisk::Request *r)
    {
        std::erase(reqs, r);
        sfdisk::destroy(r);
    }
    // Starts and waits up to `seconds` of host time.
    bool run(sfdisk::Request *r, double seconds = 60)
    {
        // A start that answers anything but 1 counts as a failure and is not waited for.
        if (sfdisk::start(r) != 1)
            return false;
        // 60 seconds become 60,000,000,000 here, which needs 64 bits.
        return sfdisk::wait(r, static_cast<std::uint64_t>(seconds * 1e9));
    }
    static u3hba_scsi_cmd *cmd(sfdisk::Request *r)
    {
        return static_cast<u3hba_scsi_cmd *>(r->pkt->pkt_ha_private);
    }
    simscsi::Target &target(int id) { return rig.slot(0).scsi[static_cast<unsigned>(id)]; }
    std::span<std::uint8_t> media(int id) { return target(id).lunDisk(0)->bytes(); }
    long count(const std::string &name) { return rig.counts[name]; }
};

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> v(n);
    // Since 512 * 131 is a multiple of 256, the first term repeats in each 512-byte block; i >> 9
    // adds the block number to tell blocks apart. With seed 1, byte 0 is 7 and byte 512 is 8.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return v;
}

} // namespace drvtest
