// Domain validation after the bus scan, end to end in both firmware modes:
// targets with an echo buffer, and DATA IN errors tied to the agreement in
// force (CRC errors only while DT, INQUIRY data corrupted at every rate),
// which drive the throttle down its table. The pattern generator and the
// throttle are pinned by tables of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// Our own copy of the pattern the module writes into echo buffers.
Bytes expectedPattern()
{
    Bytes p;
    for (int i = 0; i < 32; ++i)
        p.push_back(std::uint8_t(i));
    for (int i = 32; i < 48; ++i)
        p.push_back((i & 2) ? 0xff : 0x00);
    for (int i = 48; i < 64; ++i)
        p.push_back((i & 2) ? 0xaa : 0x55);
    for (int k = 0; k < 16; ++k) {
        const unsigned v = 1u << k;
        p.insert(p.end(), {0xff, 0xff, std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    return p;
}

TEST(u3hbaDv, PatternGenerator)
{
    const Bytes want = expectedPattern();
    ASSERT_EQ(want.size(), 128u);
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(SCSIxDomainValidationPatternGenerator(std::uint8_t(i)), want[i]) << i;
    // Spot rows by hand: the walking one in the last 64 bytes.
    EXPECT_EQ(SCSIxDomainValidationPatternGenerator(66), 0x00);
    EXPECT_EQ(SCSIxDomainValidationPatternGenerator(67), 0x01);
    EXPECT_EQ(SCSIxDomainValidationPatternGenerator(126), 0x80);
    EXPECT_EQ(SCSIxDomainValidationPatternGenerator(127), 0x00);
}

// The throttle from a starting rate and offset, step by step until nothing
// is left: each row is the sequence of (rate, offset) it stores.
TEST(u3hbaDv, ThrottleTable)
{
    struct Row {
        const char *row;
        std::uint8_t rate, offset, throttle;
        std::vector<std::pair<int, int>> steps;
    };
    const std::vector<Row> rows = {
        {"wide DT",
         0xc2,
         0x7f,
         0,
         {{0x93, 0x7f},
          {0x13, 0x7f},
          {0x95, 0x7f},
          {0x98, 0x7f},
          {0x9c, 0x7f},
          {0x95, 0},
          {0x15, 0}}},
        {"narrow synchronous",
         0x13,
         0x7f,
         4,
         {{0x15, 0x7f}, {0x18, 0x7f}, {0x1c, 0x7f}, {0x15, 0}}},
        {"wide, not DT, first step",
         0x93,
         0x20,
         1,
         {{0x13, 0x20}, {0x95, 0x20}, {0x98, 0x20}, {0x9c, 0x20}, {0x95, 0}, {0x15, 0}}},
        {"wide, not DT, later steps",
         0x93,
         0x20,
         4,
         {{0x95, 0x20}, {0x98, 0x20}, {0x9c, 0x20}, {0x95, 0}, {0x15, 0}}},
        {"DT periods 5-7 and 8-11",
         0xc6,
         0x10,
         0,
         {{0x95, 0x10}, {0x15, 0x10}, {0x98, 0x10}, {0x9c, 0x10}, {0x95, 0}, {0x15, 0}}},
        {"DT period past the table", 0xcc, 0x10, 0, {}},
        {"narrow asynchronous", 0x15, 0, 4, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        auto a = std::make_unique<SCSI_ADAPTER_TSCB>();
        SCSI_TARGET_TSCB t{};
        t.adapterTSH = a.get();
        t.scsiID = 5;
        SCSI_DEVICE &d = a->hhcb.deviceTable[5];
        d.harDvScsiRate = r.rate;
        d.harDvScsiOffset = r.offset;
        a->dvFlags[5].bits.dvThrottle = r.throttle;
        std::vector<std::pair<int, int>> steps;
        for (int i = 0; i < 20 && SCSIxThrottleTransfer(a.get(), &t) == 0; ++i)
            steps.push_back({d.harDvScsiRate, d.harDvScsiOffset});
        EXPECT_EQ(steps, r.steps);
        EXPECT_EQ(a->dvFlags[5].bits.dvFallBack, r.steps.empty() ? 0 : 1);
        EXPECT_EQ(d.flags.dvFallback, r.steps.empty() ? 0u : 1u);
        // Nothing left: the settings stay as they were.
        const auto last = r.steps.empty() ? std::pair<int, int>{r.rate, r.offset} : r.steps.back();
        EXPECT_EQ((std::pair<int, int>{d.harDvScsiRate, d.harDvScsiOffset}), last);
    }
}

std::shared_ptr<simscsi::InMemoryDisk> u160Disk(std::uint16_t echo = 252)
{
    auto d = std::make_shared<simscsi::InMemoryDisk>(64, 1);
    d->inquiryFlags7 = 0x32;
    d->inquiryLength = 64;
    d->inquiryClocking = 3;
    d->echoCapacity = echo;
    return d;
}

struct Phase {
    std::uint8_t opcode, mode;
    int rate, offset;
    std::size_t bytes;
    bool dv; // while validation ran
};

class Dv : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        HostOptions o;
        o.eeprom = nvramImage(0x003A, 0x405C); // Ultra160 with domain validation
        host = std::make_unique<HimHost>(u3hbatest::chip_l(!GetParam()), o);
        host->scsi[0].mapLun(0, u160Disk());
    }
    void TearDown() override
    {
        EXPECT_TRUE(host->chip.violations.empty());
        EXPECT_FALSE(host->runaway);
    }
    void up()
    {
        ASSERT_EQ(host->bringUp(), 0);
        fw = host->firmware.running();
        ASSERT_NE(fw, nullptr);
        fw->onDataPhase = [this](std::uint8_t id, const simscsi::Task &t) {
            if (id != 0)
                return;
            const auto &c = t.req.cdb;
            phases.push_back({c[0], std::uint8_t(c.size() > 1 ? c[1] : 0),
                              host->chip.rate_table[0x10], host->chip.rate_table[0],
                              t.outWanted ? t.outWanted : t.dataIn.size(),
                              hhcb().flags2.dvInProgress != 0});
        };
    }
    SCSI_HHCB &hhcb() { return host->tscb->hhcb; }
    std::uint16_t option(int id)
    {
        SCSIhPauseBracket bracket(&hhcb());
        return hhcb().hhcbReserve.firmwareDescriptor->SCSIhGetXfer(&hhcb(), std::uint8_t(id));
    }
    HIM_TARGET_PROFILE profile(int id)
    {
        HIM_TARGET_PROFILE p{};
        EXPECT_EQ(host->him.HIMProfileTarget(host->target(id, 0), &p), 0);
        return p;
    }
    std::vector<Bytes> sentByUs() const
    {
        std::vector<Bytes> v;
        for (const auto &r : host->scsi[0].msg.log)
            if (!r.fromTarget)
                v.push_back(r.bytes);
        return v;
    }
    // The data phases of validation.
    std::vector<Phase> dvPhases() const
    {
        std::vector<Phase> v;
        for (const Phase &p : phases)
            if (p.dv)
                v.push_back(p);
        return v;
    }
    std::unique_ptr<HimHost> host;
    simadapter::Firmware160m *fw = nullptr;
    std::vector<Phase> phases;
};

const Bytes kPpr = {0x01, 0x06, 0x04, 0x09, 0x00, 0x7f, 0x01, 0x02};
const Bytes kWdtr = {0x01, 0x02, 0x03, 0x01};
const Bytes kSdtr = {0x01, 0x03, 0x01, 0x0a, 0x7f};
const Bytes kSdtrAnswer = {0x01, 0x03, 0x01, 0x0a, 0x3f};

TEST_P(Dv, CleanUltra160TargetPasses)
{
    up();
    ASSERT_EQ(host->createTargets(), 1);
    EXPECT_EQ(host->scanStatus, HIM_TASK_GOOD);
    // Asynchronous INQUIRY, INQUIRY at the negotiated rate, descriptor, then
    // 128 bytes out and back.
    const std::vector<std::tuple<int, int, int, int, std::size_t>> want = {
        {0x12, 0, 0x00, 0x00, 32},
        {0x12, 0, 0xc2, 0x3f, 32},
        {0x3c, 0x0b, 0xc2, 0x3f, 4},
        {0x3b, 0x0a, 0xc2, 0x3f, 128},
        {0x3c, 0x0a, 0xc2, 0x3f, 128}};
    std::vector<std::tuple<int, int, int, int, std::size_t>> got;
    for (const Phase &p : dvPhases())
        got.push_back({p.opcode, p.mode, p.rate & 0xff, p.offset, p.bytes});
    EXPECT_EQ(got, want);
    EXPECT_EQ(host->scsi[0].lunDisk(0)->echo, expectedPattern());
    EXPECT_EQ(option(0), 0x3fc2);
    const SCSI_DV_FLAGS f = host->tscb->dvFlags[0];
    EXPECT_EQ(f.bits.dvLevel, 2);
    EXPECT_EQ(f.bits.dvPassed, 1);
    EXPECT_EQ(f.bits.dvFallBack, 0);
    EXPECT_EQ(f.bits.dvState, 11);
    EXPECT_EQ(hhcb().deviceTable[0].flags.dvPassed, 1u);
    EXPECT_EQ(hhcb().flags2.dvInProgress, 0);
    const HIM_TARGET_PROFILE p = profile(0);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSICurrentSpeed, 800);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSICurrentWidth, 16);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSICurrentOffset, 63);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSIDomainValidationFallBack, 0);
    // Every command of validation went untagged.
    for (const auto &e : host->scsi[0].log)
        EXPECT_FALSE(e.tagged);
    EXPECT_TRUE(host->osm.events.empty());
}

TEST_P(Dv, CrcErrorsWhileDtFallBackToUltra2)
{
    host->scsi[0].dataFaults.push_back({.kind = simscsi::DataFault::Kind::Crc, .onlyDt = true});
    up();
    ASSERT_EQ(host->createTargets(), 1);
    EXPECT_EQ(host->scanStatus, HIM_TASK_GOOD);
    EXPECT_EQ(host->scsi[0].dataFaultsHit, 1u);
    // Our messages: the scan's asynchronous agreement, then PPR (DT, 9) for
    // the INQUIRY that failed, the error message, and WDTR + SDTR (10) before
    // every later command of validation.
    std::vector<Bytes> msgs = sentByUs();
    auto ppr = std::find(msgs.begin(), msgs.end(), kPpr);
    ASSERT_NE(ppr, msgs.end());
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), kPpr), 1);
    ASSERT_GE(msgs.end() - ppr, 2);
    EXPECT_EQ(ppr[1], Bytes{0x05}); // INITIATOR DETECTED ERROR
    std::vector<Bytes> after(ppr + 2, msgs.end());
    std::vector<Bytes> want;
    for (int i = 0; i < 4; ++i)
        want.insert(want.end(), {kWdtr, kSdtr});
    EXPECT_EQ(after, want);
    std::vector<Bytes> answers;
    for (const auto &r : host->scsi[0].msg.log)
        if (r.fromTarget && r.bytes.size() == 5)
            answers.push_back(r.bytes);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), kSdtrAnswer);
    // The failing INQUIRY's data goes twice: after the error message the
    // target sends it again, but the command has failed all the same.
    const std::vector<std::tuple<int, int, int, int, std::size_t>> wantPhases = {
        {0x12, 0, 0x00, 0x00, 32},    {0x12, 0, 0xc2, 0x3f, 32},   {0x12, 0, 0xc2, 0x3f, 32},
        {0x12, 0, 0x93, 0x3f, 32},    {0x3c, 0x0b, 0x93, 0x3f, 4}, {0x3b, 0x0a, 0x93, 0x3f, 128},
        {0x3c, 0x0a, 0x93, 0x3f, 128}};
    std::vector<std::tuple<int, int, int, int, std::size_t>> got;
    for (const Phase &p : dvPhases())
        got.push_back({p.opcode, p.mode, p.rate & 0xff, p.offset, p.bytes});
    EXPECT_EQ(got, wantPhases);
    EXPECT_EQ(host->scsi[0].lunDisk(0)->echo, expectedPattern());
    EXPECT_EQ(option(0), 0x3f93);
    EXPECT_EQ(host->tscb->dvFlags[0].bits.dvPassed, 1);
    const HIM_TARGET_PROFILE p = profile(0);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSIDomainValidationFallBack, 1);
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSICurrentSpeed, 400);
    EXPECT_TRUE(host->osm.events.empty());
}

TEST_P(Dv, InquiryCorruptedAtEveryRateDropsTheTarget)
{
    up();
    ASSERT_EQ(host->createTargets(), 1); // clean: the handle is made
    HIM_TASK_SET_HANDLE old = host->target(0, 0);
    ASSERT_NE(old, nullptr);
    // From now on every LUN-0 INQUIRY after the next two (the scan's and the
    // asynchronous one of validation) arrives with byte 8 flipped.
    host->scsi[0].dataFaults.push_back({.kind = simscsi::DataFault::Kind::Corrupt,
                                        .opcode = 0x12,
                                        .lun = 0,
                                        .skip = 2,
                                        .byte = 8});
    phases.clear();
    EXPECT_EQ(host->scan(), HIM_TASK_DV_FAILED);
    std::vector<std::pair<int, int>> rates;
    const auto dv = dvPhases();
    for (std::size_t i = 1; i < dv.size(); ++i) {
        EXPECT_EQ(dv[i].opcode, 0x12);
        rates.push_back({dv[i].rate & 0xff, dv[i].offset});
    }
    EXPECT_EQ(rates, (std::vector<std::pair<int, int>>{{0xc2, 0x3f},
                                                       {0x93, 0x3f},
                                                       {0x13, 0x3f},
                                                       {0x95, 0x3f},
                                                       {0x98, 0x3f},
                                                       {0x9c, 0x3f},
                                                       {0x95, 0},
                                                       {0x15, 0}}));
    EXPECT_EQ(SCSIxChkLunExist(host->tscb->lunExist, 0, 0), 0);
    EXPECT_EQ(host->him.HIMCheckTargetTSCBNeeded(host->adapter, 0), 0);
    EXPECT_EQ(host->createHandles(), 0);
    EXPECT_EQ(host->him.HIMValidateTargetTSH(old), 2);
    EXPECT_EQ(hhcb().flags2.dvInProgress, 0);
}

// Targets without an echo test: the descriptor says there is no buffer, or
// the target has no READ BUFFER at all. Both pass on INQUIRY alone, without
// dvPassed; an echo buffer overwritten once is written again.
TEST_P(Dv, EchoBufferVariants)
{
    struct Row {
        const char *row;
        std::uint16_t capacity;
        std::uint32_t lost; // reads that find the buffer overwritten
        int echoRounds;     // WRITE BUFFER / READ BUFFER pairs
        int passed;
    };
    const std::vector<Row> rows = {
        {"no echo buffer", 0, 0, 0, 0},
        {"echo buffer too small", 12, 0, 0, 0},
        {"64-byte buffer", 64, 0, 1, 1},
        {"overwritten once", 252, 1, 2, 1},
        {"overwritten every time: ten retries", 252, 100, 11, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        SetUp();
        host->scsi[0].mapLun(0, u160Disk(r.capacity));
        host->scsi[0].lunDisk(0)->echoLost = r.lost;
        phases.clear();
        up();
        ASSERT_EQ(host->createTargets(), 1);
        std::vector<std::pair<int, int>> got, want = {{0x3c, 0x0b}};
        for (int i = 0; i < r.echoRounds; ++i)
            want.insert(want.end(), {{0x3b, 0x0a}, {0x3c, 0x0a}});
        for (const auto &e : host->scsi[0].log)
            if (e.cdb[0] == 0x3b || e.cdb[0] == 0x3c)
                got.push_back({e.cdb[0], e.cdb[1]});
        EXPECT_EQ(got, want);
        EXPECT_EQ(host->tscb->dvFlags[0].bits.dvPassed, r.passed);
        if (!r.lost) { // an overwritten buffer is a CHECK CONDITION, after which validation
                       // renegotiates
            auto io = host->make(
                {.target = host->target(0, 0), .cdb = u3hbatest::read10(1, 1), .sg = {512}});
            EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
            EXPECT_EQ(option(0), 0x3fc2);
        }
        const Bytes pattern = expectedPattern();
        if (r.capacity == 64) {
            EXPECT_EQ(host->scsi[0].lunDisk(0)->echo, Bytes(pattern.begin(), pattern.begin() + 64));
        }
        TearDown();
    }
}

// Faults that hold only at some agreements: validation settles on the
// fastest settings the target carries cleanly.
TEST_P(Dv, FaultsTiedToTheAgreement)
{
    using K = simscsi::DataFault::Kind;
    struct Row {
        const char *row;
        simscsi::DataFault fault;
        std::uint16_t option;
        int fallBack;
    };
    const std::vector<Row> rows = {
        {"echo data corrupted at factor 9",
         {.kind = K::Corrupt, .opcode = 0x3c, .fasterThan = 10, .byte = 100},
         0x3f93,
         1},
        {"INQUIRY corrupted while wide",
         {.kind = K::Corrupt, .opcode = 0x12, .onlyWide = true, .byte = 3},
         0x3f13,
         1},
        {"CRC errors above factor 25", {.kind = K::Crc, .fasterThan = 25}, 0x3f98, 1},
        {"no fault", {.times = 0}, 0x3fc2, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        SetUp();
        host->scsi[0].dataFaults.push_back(r.fault);
        up();
        ASSERT_EQ(host->createTargets(), 1);
        EXPECT_EQ(host->scanStatus, HIM_TASK_GOOD);
        EXPECT_EQ(option(0), r.option);
        EXPECT_EQ(host->tscb->dvFlags[0].bits.dvPassed, 1);
        EXPECT_EQ(host->tscb->dvFlags[0].bits.dvFallBack, r.fallBack);
        TearDown();
    }
}

// Status classes and retries of the echo-buffer commands: three tries on
// BUSY, TASK SET FULL, NOT READY and RESERVATION CONFLICT, ILLEGAL REQUEST ends the echo
// test, a failure of another kind throttles and starts the echo test over.
TEST_P(Dv, RetriesAndStatusClasses)
{
    using K = simscsi::Fault::Kind;
    auto notReady = [](int times) {
        simscsi::Fault f = simscsi::Fault::check(simscsi::fixedSense(0x02, 0x04, 0x01), 0, 0x3b);
        f.times = times;
        return f;
    };
    struct Row {
        const char *row;
        simscsi::Fault fault;
        int descriptors, writes, reads;
        int passed, fallBack;
    };
    const std::vector<Row> rows = {
        {"BUSY twice", simscsi::Fault::make(K::Busy, 0, 0x3c, -1, 0, 2), 3, 1, 1, 1, 0},
        {"BUSY three times", simscsi::Fault::make(K::Busy, 0, 0x3c, -1, 0, 3), 3, 0, 0, 0, 0},
        // TASK SET FULL froze the chip queue as BUSY does: released, retried.
        {"TASK SET FULL twice", simscsi::Fault::make(K::TaskSetFull, 0, 0x3c, -1, 0, 2), 3, 1, 1, 1,
         0},
        {"NOT READY twice on the write", notReady(2), 1, 3, 1, 1, 0},
        {"RESERVATION CONFLICT", simscsi::Fault::make(K::ReservationConflict, 0, 0x3b), 1, 2, 1, 1,
         0},
        {"ILLEGAL REQUEST on the write",
         simscsi::Fault::check(simscsi::fixedSense(0x05, 0x24, 0x00), 0, 0x3b), 1, 1, 0, 0, 0},
        // The scan's 64 INQUIRYs and validation's two come first: command 69
        // is the first READ BUFFER of the data.
        {"MEDIUM ERROR on the read",
         simscsi::Fault::check(simscsi::fixedSense(0x03, 0x11, 0x00), 69, 0x3c), 1, 2, 2, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        SetUp();
        up();
        host->scsi[0].addFault(r.fault);
        ASSERT_EQ(host->createTargets(), 1);
        int desc = 0, writes = 0, reads = 0;
        for (const auto &e : host->scsi[0].log) {
            if (e.cdb[0] == 0x3c && e.cdb[1] == 0x0b)
                ++desc;
            if (e.cdb[0] == 0x3b)
                ++writes;
            if (e.cdb[0] == 0x3c && e.cdb[1] == 0x0a)
                ++reads;
        }
        EXPECT_EQ(desc, r.descriptors);
        EXPECT_EQ(writes, r.writes);
        EXPECT_EQ(reads, r.reads);
        EXPECT_EQ(host->tscb->dvFlags[0].bits.dvPassed, r.passed);
        EXPECT_EQ(host->tscb->dvFlags[0].bits.dvFallBack, r.fallBack);
        TearDown();
    }
}

// A probe of LUN 0 that asks for validation with its own pattern of 300
// bytes, against a 64-byte echo buffer: the pattern goes out in chunks of
// 64, 64, 64, 64 and 44 bytes, each read back and compared.
TEST_P(Dv, ProbeWithARequesterPatternWalksItInChunks)
{
    host->scsi[0].mapLun(0, u160Disk(64));
    up();
    ASSERT_EQ(host->createTargets(), 1);
    const std::size_t before = host->scsi[0].log.size();
    Bytes pattern(300);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = std::uint8_t(i * 7 + 3);
    HIM_TS_SCSI ts{};
    ts.scsiID = 0;
    ts.dvIOB = HIM_TRUE;
    ts.dvPattern.virtualAddress = pattern.data();
    ts.dvPattern.bufferSize = HIM_UEXACT32(pattern.size());
    auto io = host->make({.function = HIM_FN_PROBE_LUN});
    io->iob.transportSpecific = &ts;
    host->queue(*io);
    for (int i = 0; i < 1000 && !io->posts; ++i)
        host->kick();
    EXPECT_EQ(io->posts, 1);
    EXPECT_EQ(io->status, HIM_TASK_GOOD);
    std::vector<int> writes, reads;
    for (std::size_t i = before; i < host->scsi[0].log.size(); ++i) {
        const auto &c = host->scsi[0].log[i].cdb;
        if (c[0] == 0x3b)
            writes.push_back(c[8]);
        if (c[0] == 0x3c && c[1] == 0x0a)
            reads.push_back(c[8]);
    }
    EXPECT_EQ(writes, (std::vector<int>{64, 64, 64, 64, 44}));
    EXPECT_EQ(reads, writes);
    EXPECT_EQ(host->scsi[0].lunDisk(0)->echo, Bytes(pattern.end() - 44, pattern.end()));
    EXPECT_EQ(host->tscb->dvFlags[0].bits.dvPassed, 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Dv, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });

} // namespace
