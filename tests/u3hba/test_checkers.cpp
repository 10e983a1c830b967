// The test bed's own checkers, each shown to catch the fault it exists for:
// a SCSI interrupt whose cause is left set, a sequencer resumed without the
// restart its stop prescribes, an SCB fetched while the firmware still holds
// it, and an entry call that never stops calling back.
#include <gtest/gtest.h>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;
using u3hbatest::read10;

namespace
{

bool mentions(const std::vector<std::string> &v, const std::string &what)
{
    for (const auto &s : v)
        if (s.find(what) != std::string::npos)
            return true;
    return false;
}

struct Checkers : ::testing::TestWithParam<bool> {
    void SetUp() override
    {
        host = std::make_unique<HimHost>(u3hbatest::chip_l(!GetParam()));
        host->scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(1024, 1));
        ASSERT_EQ(host->bringUp(), 0);
        ASSERT_EQ(host->createTargets(), 1);
    }
    std::unique_ptr<HimHost> host;
};

} // namespace

TEST(U3hbaCheckers, ScsiInterruptIsALevel)
{
    adsim::BusMemory mem;
    adsim::Chip c({}, &mem);
    c.write(SIMODE1, 0xa4);
    c.regs[SSTAT1] = SELTO;
    c.raise_interrupt(SCSIINT);
    c.write(CLRINTSTAT, SCSIINT);
    EXPECT_EQ(c.regs[INTSTAT] & SCSIINT, SCSIINT) << "the time-out status still stands";
    EXPECT_EQ(c.relatches, 1u);
    c.write(SSTAT1, SELTO);
    c.write(CLRINTSTAT, SCSIINT);
    EXPECT_EQ(c.regs[INTSTAT] & SCSIINT, 0);
    c.write(SIMODE1, 0); // a masked cause does not interrupt
    c.regs[SSTAT1] = SELTO;
    c.write(CLRINTSTAT, SCSIINT);
    EXPECT_EQ(c.regs[INTSTAT] & SCSIINT, 0);
}

// A CHECK CONDITION stops the firmware with COMMAND COMPLETE latched; the host
// must restart it at the idle loop. Resuming it in place is a finding.
TEST_P(Checkers, ResumeAfterCheckConditionNeedsTheIdleRestart)
{
    for (bool restart : {true, false}) {
        host->scsi[0].addFault(simscsi::Fault::check(simscsi::fixedSense(6, 0x29, 0)));
        auto io = host->make({.target = host->target(0, 0), .cdb = {0, 0, 0, 0, 0, 0}});
        host->queue(*io);
        host->firmware.poke();
        ASSERT_EQ(host->chip.regs[INTSTAT] & 0xf1, 0x51);
        if (restart) {
            host->chip.write(SEQPC0, 0);
            host->chip.write(SEQPC1, 0);
        }
        host->chip.write(CLRINTSTAT, SEQINT);
        host->chip.write(HCNTRL, INTEN);
        EXPECT_EQ(mentions(host->chip.violations, "resumed the sequencer in place"), !restart);
        host->chip.violations.clear();
        // Let the module finish the command the way it does.
        host->service();
    }
}

// The firmware holds a disconnected command's SCB; handing it out again
// must be caught even when everything else about the fetch is in order.
TEST_P(Checkers, FetchingAnScbTheFirmwareHoldsIsAFinding)
{
    host->scsi[0].setHold(true);
    auto io = host->make({.target = host->target(0, 0), .cdb = read10(0, 1), .sg = {512}});
    host->queue(*io);
    host->kick();
    ASSERT_EQ(host->scsi[0].heldCount(), 1u);
    SCSI_HHCB &h = host->tscb->hhcb;
    const HIM_UEXACT8 held =
        reinterpret_cast<SCSI_IOB_RESERVE *>(io->reserve.get())->hiob.scbNumber;
    const HIM_UEXACT8 next = h.hhcbReserve.firmwareDescriptor->QNextScb;
    host->chip.write(HCNTRL, PAUSE | INTEN);
    host->chip.write(next, held);
    host->chip.write(HNEWQOFF, std::uint8_t(host->chip.regs[HNEWQOFF] + 1));
    host->chip.write(HCNTRL, INTEN);
    EXPECT_TRUE(mentions(host->chip.violations, "which the firmware still holds"));
    host->chip.violations.clear();
    host->scsi[0].setHold(false);
    host->scsi[0].busReset(); // nothing of this test may run on
}

// A wait without a bound inside an entry call: with the bound lowered, an
// ordinary bus reset (2 s of bounded waits) stands in for it.
TEST_P(Checkers, AnEntryCallThatKeepsCallingBackIsAFinding)
{
    host->osm.entryCallbackBound = 1000;
    auto reset = host->make({.function = HIM_FN_RESET_BUS_OR_TARGET});
    host->queue(*reset);
    EXPECT_EQ(reset->posts, 1);
    EXPECT_TRUE(mentions(host->chip.violations, "a wait without a bound"));
    host->chip.violations.clear();
    host->osm.entryCallbackBound = 10'000'000;
    auto io = host->make({.target = host->target(0, 0), .cdb = read10(0, 1), .sg = {512}});
    EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
    EXPECT_TRUE(host->chip.violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, Checkers, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Swapping" : "Standard"; });

// Every SCB in use at once, and more commands waiting for one: the ring must
// keep the SCB the firmware fetches next out of the host's hands.
TEST_P(Checkers, AllScbsInUseThenMore)
{
    HostOptions o;
    o.max_scbs = 7;
    HimHost h(u3hbatest::chip_l(!GetParam()), o);
    h.scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(256, 1));
    h.scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(256, 3));
    ASSERT_EQ(h.bringUp(), 0);
    ASSERT_EQ(h.createTargets(), 2);
    h.scsi[0].setHold(true);
    h.scsi[3].setHold(true);
    std::vector<std::unique_ptr<Io>> ios;
    for (int i = 0; i < 12; ++i) {
        ios.push_back(h.make({.target = h.target(i % 2 ? 3 : 0, 0),
                              .cdb = read10(std::uint32_t(i), 1),
                              .sg = {512}}));
        h.queue(*ios.back());
        h.kick();
    }
    h.scsi[0].setHold(false);
    h.scsi[3].setHold(false);
    for (int i = 0; i < 40; ++i)
        h.kick();
    for (auto &io : ios) {
        EXPECT_EQ(io->posts, 1);
        EXPECT_EQ(io->status, HIM_TASK_GOOD);
    }
}
