// Negotiation and the host-driven message phases end to end: the module
// talks to simulated targets whose message layer follows the SCSI Parallel
// Interface rules, in both firmware modes and with extended messages handed
// over by code 0x40 or 0x70. Every data phase is checked against the
// agreement the target holds (a mismatch fails the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;
using simscsi::MessageEngine;
using u3hbatest::read10;
using Bytes = std::vector<std::uint8_t>;

namespace
{

std::shared_ptr<simscsi::InMemoryDisk> u160Disk(std::uint32_t seed)
{
    auto d = std::make_shared<simscsi::InMemoryDisk>(256, seed);
    d->inquiryFlags7 = 0x32; // wide 16, synchronous, command queueing
    d->inquiryLength = 64;
    d->inquiryClocking = 3; // ST and DT
    return d;
}

struct Nego : ::testing::TestWithParam<std::tuple<bool, bool>> {
    void SetUp() override { build(imageU160()); }
    void build(std::vector<std::uint16_t> image, std::uint8_t sblkctl = 0x0a)
    {
        HostOptions o;
        o.eeprom = std::move(image);
        auto c = u3hbatest::chip_l(!swapping());
        c.sblkctl = sblkctl;
        host = std::make_unique<HimHost>(c, o);
        host->scsi[0].mapLun(0, u160Disk(1));
        host->scsi[3].mapLun(0, u160Disk(3));
        ASSERT_EQ(host->bringUp(), 0);
        fw = host->firmware.running();
        ASSERT_NE(fw, nullptr);
        fw->extendedVia70 = via70();
        ASSERT_EQ(host->createTargets(), 2);
        for (unsigned id : {0u, 3u})
            host->scsi[id].msg.log.clear();
    }
    void TearDown() override { EXPECT_FALSE(host->runaway); }
    bool swapping() const { return std::get<0>(GetParam()); }
    bool via70() const { return std::get<1>(GetParam()); }
    SCSI_HHCB &hhcb() { return host->tscb->hhcb; }
    std::unique_ptr<Io> read(int id, std::uint32_t lba, std::uint8_t attr = HIM_TASK_SIMPLE,
                             std::uint32_t len = 512)
    {
        std::uint16_t blocks = std::uint16_t((len + 511) / 512);
        return host->make({.target = host->target(id, 0),
                           .cdb = read10(lba, blocks),
                           .sg = {len},
                           .taskAttribute = attr});
    }
    void expectRead(int id, std::uint32_t lba)
    {
        auto io = read(id, lba);
        EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
        EXPECT_EQ(io->data(), host->diskBytes(id, 0, lba, 1));
    }
    // Messages in bus order: initiator's (false) or target's (true).
    std::vector<Bytes> sent(int id, bool byTarget) const
    {
        std::vector<Bytes> v;
        for (const auto &r : host->scsi[unsigned(id)].msg.log)
            if (r.fromTarget == byTarget)
                v.push_back(r.bytes);
        return v;
    }
    std::uint16_t option(int id)
    {
        SCSIhPauseBracket bracket(&hhcb());
        return hhcb().hhcbReserve.firmwareDescriptor->SCSIhGetXfer(&hhcb(), std::uint8_t(id));
    }
    void renegotiate(int id)
    {
        SCSIhPauseBracket bracket(&hhcb());
        hhcb().hhcbReserve.firmwareDescriptor->SCSIhXferAssign(&hhcb(), std::uint8_t(id),
                                                               SCSI_XFER_NEGO_PENDING);
    }
    std::pair<int, int> rate(int id) const
    {
        return {host->chip.rate_table[0x10 | id], host->chip.rate_table[id]};
    }

    std::unique_ptr<HimHost> host;
    simadapter::Firmware160m *fw = nullptr;
};

const Bytes kPpr = {0x01, 0x06, 0x04, 0x09, 0x00, 0x7f, 0x01, 0x02};
const Bytes kPprAnswer = {0x01, 0x06, 0x04, 0x09, 0x00, 0x3f, 0x01, 0x02};
const Bytes kWdtr = {0x01, 0x02, 0x03, 0x01};
const Bytes kSdtr = {0x01, 0x03, 0x01, 0x0a, 0x7f};
const Bytes kSdtrAnswer = {0x01, 0x03, 0x01, 0x0a, 0x3f};

TEST_P(Nego, PprToUltra160)
{
    expectRead(0, 5);
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
    EXPECT_EQ(sent(0, true), std::vector<Bytes>{kPprAnswer});
    EXPECT_EQ(rate(0), std::make_pair(0xc2, 0x3f));
    EXPECT_EQ(option(0), 0x3fc2);
    EXPECT_TRUE(hhcb().deviceTable[0].flags2.negotiateDtc);
    // Agreed once: the next command goes without messages.
    expectRead(0, 6);
    EXPECT_EQ(sent(0, false).size(), 1u);
}

TEST_P(Nego, PprRejectedFallsBackToWideThenSync)
{
    host->scsi[0].msg.rejects = {MessageEngine::kPpr};
    expectRead(0, 5);
    EXPECT_EQ(sent(0, false), (std::vector<Bytes>{kPpr, kWdtr, kSdtr}));
    EXPECT_EQ(sent(0, true), (std::vector<Bytes>{{0x07}, kWdtr, kSdtrAnswer}));
    EXPECT_EQ(option(0), 0x3f93);
    EXPECT_EQ(rate(0), std::make_pair(0x93, 0x3f));
    EXPECT_FALSE(hhcb().deviceTable[0].flags2.negotiateDtc);
}

TEST_P(Nego, SingleEndedBusAsksForFactor12WithoutDt)
{
    build(imageU160(), 0x0e); // SBLKCTL 0x04: single-ended
    expectRead(0, 5);
    ASSERT_FALSE(sent(0, false).empty());
    EXPECT_EQ(sent(0, false)[0], (Bytes{0x01, 0x06, 0x04, 0x0c, 0x00, 0x7f, 0x01, 0x00}));
    EXPECT_FALSE(hhcb().deviceTable[0].flags2.negotiateDtc);
    EXPECT_EQ(option(0), 0x3f95);
}

TEST_P(Nego, TargetSentSdtrWhilePendingIsAnsweredNarrow)
{
    // The command is built before the target is marked, so the target speaks
    // first while its option is still 0x8f.
    auto io = read(0, 5);
    hhcb().deviceTable[0].xferOptionHost = 0;
    fw->stalls.noFetch = true;
    host->queue(*io);
    hhcb().deviceTable[0].xferOptionHost = SCSI_XFER_NEGO_PENDING;
    host->scsi[0].msg.agreement = {};
    host->scsi[0].msg.initiate = {0x01, 0x03, 0x01, 0x0c, 0x20};
    fw->releaseStalls();
    for (int i = 0; i < 100 && !io->posts; ++i)
        host->kick();
    EXPECT_EQ(io->status, HIM_TASK_GOOD);
    // Our answer: the target's period (slower than ours), the smaller offset.
    EXPECT_EQ(sent(0, false), (std::vector<Bytes>{{0x01, 0x03, 0x01, 0x0c, 0x20}}));
    EXPECT_EQ(option(0), 0x2015); // narrow
    EXPECT_EQ(rate(0), std::make_pair(0x15, 0x20));
}

TEST_P(Nego, TargetSentWdtrLeavesItAsynchronous)
{
    expectRead(0, 5); // Ultra160 agreed
    host->scsi[0].msg.initiate = {0x01, 0x02, 0x03, 0x01};
    expectRead(0, 6);
    EXPECT_EQ(sent(0, false).back(), kWdtr);
    EXPECT_EQ(option(0), 0x0080);
    EXPECT_EQ(rate(0).second, 0);
    EXPECT_EQ(hhcb().hhcbReserve.flags.respondToWideOrSynch, 1u);
}

// The target starts a negotiation and refuses our answer with MESSAGE
// REJECT. Both sides go back to the defaults for what the request was about
// (asynchronous; narrow without DT after WDTR and PPR, SDTR leaves the width
// alone), the rest of the command runs at that rate (the agreement checker
// watches its data phase), and the next command negotiates again.
TEST_P(Nego, RefusedAnswerToTheTargetsRequestIsTakenBack)
{
    struct Case {
        const char *name;
        std::uint16_t kind;
        Bytes request, answer;
        std::pair<int, int>
            rate; // rate table (rate code with 0x80 for wide, offset) after the reject
        simscsi::Agreement agreement;
    };
    const Case cases[] = {
        {"WDTR", MessageEngine::kWdtr, kWdtr, kWdtr, {0x00, 0}, {}},
        {"SDTR",
         MessageEngine::kSdtr,
         {0x01, 0x03, 0x01, 0x0a, 0x3f},
         {0x01, 0x03, 0x01, 0x0a, 0x3f},
         {0x80, 0},
         {0, 0, true, false}},
        {"PPR", MessageEngine::kPpr, kPprAnswer, kPprAnswer, {0x00, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renegotiate(0);
        expectRead(0, 5); // Ultra160 agreed
        ASSERT_EQ(option(0), 0x3fc2);
        simscsi::MessageEngine &m = host->scsi[0].msg;
        m.log.clear();
        m.rejectAnswers = {c.kind};
        m.initiate = c.request;
        expectRead(0, 6); // its data phase runs after the reject, at the rate set then
        EXPECT_EQ(sent(0, true), (std::vector<Bytes>{c.request, {0x07}}));
        EXPECT_EQ(sent(0, false), std::vector<Bytes>{c.answer});
        EXPECT_EQ(m.agreement, c.agreement);
        EXPECT_EQ(rate(0), c.rate);
        EXPECT_EQ(option(0), SCSI_XFER_NEGO_PENDING) << "the next command negotiates";
        EXPECT_FALSE(hhcb().deviceTable[0].flags2.negotiateDtc);
        m.rejectAnswers.clear();
        m.log.clear();
        expectRead(0, 7);
        EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
        EXPECT_EQ(sent(0, true), std::vector<Bytes>{kPprAnswer});
        EXPECT_EQ(option(0), 0x3fc2);
        EXPECT_EQ(rate(0), std::make_pair(0xc2, 0x3f));
    }
}

// Our answer to the target's SDTR stood (the target went on to its data and
// status), so a MESSAGE REJECT when the hiob's SCB goes out again, here for
// REQUEST SENSE, refuses the IDENTIFY of that selection, not the answer: it
// goes the way of a refused IDENTIFY, and the agreement is not taken back
// while the target still holds it.
TEST_P(Nego, RejectAfterTheAnswerStoodIsNotReadAsRefusingIt)
{
    const Bytes sdtr{0x01, 0x03, 0x01, 0x0a, 0x3f};
    renegotiate(0);
    expectRead(0, 5);
    simscsi::MessageEngine &m = host->scsi[0].msg;
    m.log.clear();
    m.initiate = sdtr;
    host->scsi[0].addFault(simscsi::Fault::make(simscsi::Fault::Kind::CheckAfterData));
    bool status = false, refused = false;
    int image = -1;
    fw->onSeqint = [&](std::uint8_t code) {
        if (code == 0x50 && !status) {
            status = true;
            m.rejects = {0x80}; // the sense's selection
        } else if (code == 0x40 && status && !refused) {
            refused = true;
            image = host->chip.regs[0x9c];
            m.rejects.clear();
        }
    };
    auto io = host->make(
        {.target = host->target(0, 0), .cdb = read10(6, 1), .sg = {512}, .senseLength = 18});
    host->run(*io);
    fw->onSeqint = nullptr;
    ASSERT_TRUE(refused);
    EXPECT_EQ(image & 0xa0, 0x80) << "the reject names IDENTIFY";
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{sdtr}) << "our answer went out and stood";
    EXPECT_EQ(io->posts, 1);
    EXPECT_EQ(io->status, HIM_TASK_ADAPTER_FAILURE)
        << "a refused IDENTIFY ends in the last-resort recovery";
    EXPECT_TRUE(host->chip.violations.empty()) << host->chip.violations.front();
    m.log.clear();
    expectRead(0, 7);
}

TEST_P(Nego, PprRejectedWithNothingElseWanted)
{
    host->scsi[0].msg.rejects = {MessageEngine::kPpr};
    expectRead(0, 1); // agreed; now allow neither and negotiate again
    host->scsi[0].msg.log.clear();
    hhcb().deviceTable[0].scsiOption = 0;
    renegotiate(0);
    const auto ins = fw->stats().messageBytesIn;
    expectRead(0, 5);
    // Neither offset nor width to offer: factor 10, no DT.
    EXPECT_EQ(sent(0, false),
              (std::vector<Bytes>{{0x01, 0x06, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(sent(0, true), std::vector<Bytes>{{0x07}});
    EXPECT_EQ(fw->stats().messageBytesIn - ins, 1u); // one acknowledge
    EXPECT_EQ(option(0), 0);
}

// Answers with a period slower than the slowest we take are rejected; with
// offset 0 the same answer is taken as asynchronous.
TEST_P(Nego, TooSlowAnswersAreRejected)
{
    struct Case {
        std::uint8_t minPeriod, maxOffset;
        bool rejected;
    };
    for (Case c : {Case{120, 30, true}, Case{120, 0, false}}) {
        SCOPED_TRACE(int(c.maxOffset));
        host->scsi[0].msg.caps.minPeriod = c.minPeriod;
        host->scsi[0].msg.caps.maxOffset = c.maxOffset;
        host->scsi[0].msg.log.clear();
        renegotiate(0);
        expectRead(0, 5);
        const auto out = sent(0, false);
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out.back() == Bytes{0x07}, c.rejected);
        EXPECT_EQ(option(0) >> 8, 0);
        EXPECT_EQ(rate(0).second, 0);
    }
}

TEST_P(Nego, ModifyDataPointerIsRejected)
{
    expectRead(0, 1);
    host->scsi[0].msg.initiate = {0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00};
    const std::size_t from = host->chip.watched.size();
    expectRead(0, 2);
    EXPECT_EQ(sent(0, false).back(), Bytes{0x07});
    // The sequencer goes on at instruction 2.
    bool restarted = false;
    for (std::size_t i = from; i < host->chip.watched.size(); ++i)
        restarted =
            restarted || (host->chip.watched[i].reg == SEQPC0 && host->chip.watched[i].value == 2);
    EXPECT_TRUE(restarted);
}

TEST_P(Nego, UnknownMessagesAreRejected)
{
    expectRead(0, 1);
    host->scsi[0].msg.initiate = {0x01, 0x03, 0x55, 0x00, 0x00}; // an extended code we do not know
    expectRead(0, 2);
    EXPECT_EQ(sent(0, false).back(), Bytes{0x07});
    host->scsi[0].msg.initiate = {0x0f}; // a one-byte message we do not support
    expectRead(0, 3);
    EXPECT_EQ(sent(0, false).back(), Bytes{0x07});
}

// Hostile lengths: only what the codes define is stored; the rest is
// dropped, the neighbours of the message buffer stay as they were, and
// the command still completes.
TEST_P(Nego, HostileExtendedMessagesLeaveMemoryAlone)
{
    expectRead(0, 1);
    std::vector<Bytes> hostile;
    Bytes big = {0x01, 0x40};
    for (int i = 0; i < 0x40; ++i)
        big.push_back(std::uint8_t(0xa0 + i));
    hostile.push_back(big);
    Bytes huge = {0x01, 0xff};
    for (int i = 0; i < 0xff; ++i)
        huge.push_back(std::uint8_t(i));
    hostile.push_back(huge);
    Bytes zero = {0x01, 0x00}; // length 0 means 256 bytes
    for (int i = 0; i < 256; ++i)
        zero.push_back(std::uint8_t(i));
    hostile.push_back(zero);
    hostile.push_back({0x01, 0x02, 0x01, 0x0a}); // SDTR with the wrong length
    hostile.push_back({0x01, 0x03, 0x01, 0x0a}); // cut short
    for (const Bytes &m : hostile) {
        SCOPED_TRACE(int(m[1]));
        host->scsi[0].msg.initiate = m;
        auto io = read(0, 2);
        host->queue(*io);
        // The reserve area is allocated to its exact size: ASan catches a write
        // past it; the bytes next to the message buffer are checked here.
        const auto *r = reinterpret_cast<const SCSI_IOB_RESERVE *>(io->reserve.get());
        const SCSI_IOB_RESERVE before = *r;
        for (int i = 0; i < 1000 && !io->posts; ++i)
            host->kick();
        EXPECT_EQ(io->posts, 1);
        EXPECT_EQ(io->status, HIM_TASK_GOOD);
        EXPECT_EQ(r->hiob.unitHandle.targetUnit, before.hiob.unitHandle.targetUnit);
        EXPECT_EQ(r->hiob.scbDescriptor, before.hiob.scbDescriptor);
        EXPECT_EQ(r->iob, before.iob);
        EXPECT_EQ(host->scsi[0].taskCount(), 0u);
    }
}

TEST_P(Nego, RenegotiatesAfterSelectionTimeoutResetAndCheckCondition)
{
    expectRead(0, 1);
    ASSERT_EQ(option(0), 0x3fc2);
    // Selection time-out: the target comes back with no agreement.
    host->scsi[0].addFault(simscsi::Fault::make(simscsi::Fault::Kind::SelectionTimeout));
    auto gone = read(0, 2);
    EXPECT_EQ(host->run(*gone), HIM_TASK_SELECTION_TIMEOUT);
    host->scsi[0].msg.log.clear();
    expectRead(0, 3);
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
    // Bus device reset: the target forgets its agreement; so does the module.
    auto bdr = host->make({.target = host->target(0, 0), .function = HIM_FN_RESET_BUS_OR_TARGET});
    host->run(*bdr);
    EXPECT_EQ(bdr->status, HIM_TASK_GOOD);
    host->scsi[0].msg.log.clear();
    expectRead(0, 4);
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
    // CHECK CONDITION: the next command negotiates again.
    host->scsi[0].addFault(simscsi::Fault::check(simscsi::fixedSense(0x06, 0x29, 0x00)));
    auto cc = host->make(
        {.target = host->target(0, 0), .cdb = read10(4, 1), .sg = {512}, .senseLength = 18});
    host->run(*cc);
    host->scsi[0].msg.log.clear();
    expectRead(0, 5);
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
}

// A target that stops asserting REQ after our PPR: the wait ends, the
// last-resort recovery runs and reports it, and the chip works afterwards.
TEST_P(Nego, EveryWaitIsBounded)
{
    host->scsi[0].msg.hangAfterRequest = true;
    const std::uint64_t t0 = host->chip.now_ns();
    auto io = read(0, 5);
    host->run(*io);
    EXPECT_EQ(io->posts, 1);
    EXPECT_NE(io->status, HIM_TASK_GOOD);
    EXPECT_GE(host->chip.now_ns() - t0, 2'000'000'000ull); // 400,000 polls of 5 us
    std::vector<HIM_UINT16> events;
    for (const auto &e : host->osm.events)
        events.push_back(e.event);
    EXPECT_EQ(events, (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_HA_FAILED}));
    host->scsi[0].msg.hangAfterRequest = false;
    host->scsi[0].msg.log.clear();
    expectRead(0, 6);
    EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
}

TEST_P(Nego, CrcErrorOnDataInEndsTheCommandAndRenegotiates)
{
    struct Case {
        std::uint8_t kind;
        std::uint8_t message;
    };
    for (Case c : {Case{0, 0x05}, Case{1, 0x0d}, Case{4, 0x0d}}) {
        SCOPED_TRACE(int(c.kind));
        expectRead(0, 1);
        host->scsi[0].messages.clear();
        fw->inject.parityInData = 0;
        fw->inject.parityKind = c.kind;
        auto io = read(0, 2, HIM_TASK_SIMPLE);
        EXPECT_EQ(host->run(*io), 35);
        EXPECT_NE(
            std::find(host->scsi[0].messages.begin(), host->scsi[0].messages.end(), c.message),
            host->scsi[0].messages.end());
        host->scsi[0].msg.log.clear();
        expectRead(0, 3);
        EXPECT_EQ(sent(0, false), std::vector<Bytes>{kPpr});
    }
}

// A message byte arrives with bad parity: the byte is taken with ATN, the
// target hears MESSAGE PARITY ERROR and sends its answer again, which
// then counts.
TEST_P(Nego, MessageParityErrorGetsTheAnswerAgain)
{
    host->scsi[0].msg.flipParityAt = 3; // the period factor of the PPR answer
    expectRead(0, 5);
    EXPECT_EQ(sent(0, false), (std::vector<Bytes>{kPpr, {0x09}}));
    EXPECT_EQ(sent(0, true), (std::vector<Bytes>{kPprAnswer, kPprAnswer}));
    EXPECT_TRUE(host->scsi[0].msg.log[1].parityError);
    EXPECT_EQ(rate(0), std::make_pair(0xc2, 0x3f));
}

// IGNORE WIDE RESIDUE: a count of 0 is only acknowledged; after an odd
// wide READ the pad byte is given back, so the residual is right.
TEST_P(Nego, IgnoreWideResidue)
{
    expectRead(0, 1); // wide agreed
    host->scsi[0].msg.initiate = {0x23, 0x00};
    expectRead(0, 2);
    EXPECT_EQ(sent(0, false).size(), 1u); // nothing rejected
    host->scsi[0].addFault(
        simscsi::Fault::make(simscsi::Fault::Kind::ShortTransfer, 0, 0x28, -1, 511));
    auto io = read(0, 3);
    EXPECT_EQ(host->run(*io), HIM_TASK_DATA_OVERUNDERRUN);
    EXPECT_EQ(io->residual, 1u);
    Bytes want = host->diskBytes(0, 0, 3, 1);
    Bytes got = io->data();
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 511, got.begin()));
    EXPECT_EQ(sent(0, true).back(), (Bytes{0x23, 0x01}));
}

// The negotiation states of one HIOB, each row driven through the bus: the
// state the HIOB holds when the firmware raises each code (0x70 counted as
// 0x40) and when the command ends, with what the initiator sent.
TEST_P(Nego, NegoStateTable)
{
    using M = MessageEngine;
    struct Row {
        const char *row;
        std::uint8_t scsiOption; // 0xff: as configured
        bool dt;                 // PPR allowed
        std::vector<std::uint16_t> rejects;
        Bytes initiate; // the target speaks after the command
        std::vector<std::pair<std::uint16_t, Bytes>> instead;
        std::vector<std::pair<int, int>> seen; // (code, negoState) at each stop
        int final;
        std::vector<Bytes> sent; // by the initiator
    };
    const Bytes wdtr0 = {0x01, 0x02, 0x03, 0x00}, sdtrReply = {0x01, 0x03, 0x01, 0x0c, 0x20};
    const std::vector<Row> rows = {
        {"0 PPR allowed -> 5; 5 PPR answer -> 0",
         0xff,
         true,
         {},
         {},
         {},
         {{0x00, 0}, {0x40, 5}},
         0,
         {kPpr}},
        {"0 wide wanted -> 1; 1 WDTR answer, sync wanted -> 2; 2 SDTR answer -> 0",
         0xff,
         false,
         {},
         {},
         {},
         {{0x00, 0}, {0x40, 1}, {0x40, 2}},
         0,
         {kWdtr, kSdtr}},
        {"0 otherwise -> 2", 0x01, false, {}, {}, {}, {{0x00, 0}, {0x40, 2}}, 0, {kSdtr}},
        {"5 reject, neither wanted -> 0",
         0x00,
         true,
         {M::kPpr},
         {},
         {},
         {{0x00, 0}},
         0,
         {{0x01, 0x06, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00}}},
        {"5 reject, otherwise -> 1",
         0xff,
         true,
         {M::kPpr},
         {},
         {},
         {{0x00, 0}, {0x40, 1}, {0x40, 2}},
         0,
         {kPpr, kWdtr, kSdtr}},
        {"5 reject, otherwise -> 2",
         0x01,
         true,
         {M::kPpr},
         {},
         {},
         {{0x00, 0}, {0x40, 2}},
         0,
         {{0x01, 0x06, 0x04, 0x0a, 0x00, 0x7f, 0x00, 0x00}, kSdtr}},
        {"1 reject, sync wanted -> 2",
         0xff,
         false,
         {M::kWdtr},
         {},
         {},
         {{0x00, 0}, {0x40, 2}},
         0,
         {kWdtr, kSdtr}},
        {"1 reject, sync not wanted -> 0",
         0x80,
         false,
         {M::kWdtr},
         {},
         {},
         {{0x00, 0}},
         0,
         {kWdtr}},
        {"1 WDTR answer, sync not wanted -> 0",
         0x80,
         false,
         {},
         {},
         {},
         {{0x00, 0}, {0x40, 1}},
         0,
         {kWdtr}},
        // Our SDTR rejected: the HIOB goes back to 0, so the target's own SDTR
        // later in the same command is answered.
        {"2 reject -> 0",
         0x01,
         false,
         {M::kSdtr},
         {0x01, 0x03, 0x01, 0x0c, 0x20},
         {},
         {{0x00, 0}, {0x40, 0}, {0x20, 4}},
         0,
         {kSdtr, sdtrReply}},
        {"0 target WDTR -> 3; 3 code 0x20 -> 0",
         0xff,
         true,
         {},
         {0x01, 0x02, 0x03, 0x01},
         {},
         {{0x00, 0}, {0x40, 5}, {0x40, 0}, {0x20, 3}},
         0,
         {kPpr, kWdtr}},
        {"0 target SDTR -> 4; 4 code 0x20 -> 0",
         0xff,
         true,
         {},
         {0x01, 0x03, 0x01, 0x0c, 0x20},
         {},
         {{0x00, 0}, {0x40, 5}, {0x40, 0}, {0x20, 4}},
         0,
         {kPpr, sdtrReply}},
        {"0 target PPR -> 6; 6 code 0x20 -> 0",
         0xff,
         true,
         {},
         kPprAnswer,
         {},
         {{0x00, 0}, {0x40, 5}, {0x40, 0}, {0x20, 6}},
         0,
         {kPpr, kPprAnswer}},
        {"5 other kind -> unchanged",
         0xff,
         true,
         {},
         {},
         {{M::kPpr, wdtr0}},
         {{0x00, 0}, {0x40, 5}},
         5,
         {kPpr}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        build(imageU160());
        SCSI_DEVICE &d = hhcb().deviceTable[0];
        if (r.scsiOption != 0xff)
            d.scsiOption = r.scsiOption;
        if (!r.dt)
            d.flags.dtcSupport = 0;
        simscsi::Target &t = host->scsi[0];
        t.msg.rejects = r.rejects;
        t.msg.initiate = r.initiate;
        t.msg.answerInstead = r.instead;
        auto io = read(0, 5);
        const auto *res = reinterpret_cast<const SCSI_IOB_RESERVE *>(io->reserve.get());
        std::vector<std::pair<int, int>> seen;
        fw->onSeqint = [&](std::uint8_t code) {
            seen.push_back({code == 0x70 ? 0x40 : code, res->hiob.hiobReserve.negoState});
        };
        EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
        fw->onSeqint = nullptr;
        EXPECT_EQ(seen, r.seen);
        EXPECT_EQ(res->hiob.hiobReserve.negoState, r.final);
        EXPECT_EQ(sent(0, false), r.sent);
    }
}

std::string name(const ::testing::TestParamInfo<std::tuple<bool, bool>> &i)
{
    return std::string(std::get<0>(i.param) ? "Swapping" : "Standard") +
           (std::get<1>(i.param) ? "Via70" : "Via40");
}
INSTANTIATE_TEST_SUITE_P(u3hbaNego, Nego, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         name);

} // namespace
