// The request path through the entry table only, in both firmware modes,
// against the behavioural firmware and simulated disks.
#include <gtest/gtest.h>

#include <cstring>

#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

// The number of external SCBs picks the firmware mode: with 0 the bring-up test expects
// firmwareMode 7 and numberScbs 255 (Swapping), with 32 it expects 6 and 31 (Standard).
adsim::ChipConfig chipL(bool swapping)
{
    adsim::ChipConfig c;
    c.external_scbs = swapping ? 0 : 32;
    return c;
}

// READ(10): the block address is big-endian in bytes 2 to 5 and the block count in bytes 7 and 8.
// For lba 240 and 24 blocks these are 00 00 00 f0 and 00 18. The count is in blocks of 512 bytes,
// so the scatter-gather lengths of a normal request must add up to blocks * 512.
std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks)
{
    return {0x28,
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}
// WRITE(10) has the same layout as READ(10), so only the opcode is replaced.
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks)
{
    auto c = read10(lba, blocks);
    c[0] = 0x2a;
    return c;
}

// Parameter: bit 0 the Swapping firmware, bit 1 the Ultra160 NVRAM image
// (every target negotiates before its first command).
struct Request : ::testing::TestWithParam<int> {
    bool swapping() const { return GetParam() & 1; }
    bool u160() const { return GetParam() & 2; }
    // The disks are mapped before bring-up so that the adapter finds both when the bus is adopted.
    // A failed ASSERT here is fatal, and gtest then skips the test body, so the tests may use host
    // and the handles of targets 0 and 3 without checking them again.
    void SetUp() override
    {
        HostOptions o;
        if (u160())
            o.eeprom = imageU160();
        host = std::make_unique<HimHost>(chipL(swapping()), o);
        host->scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(4096, 1));
        host->scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(4096, 3));
        ASSERT_EQ(host->bringUp(), 0);
        // The ring and SCB-number tests need the queues as bring-up left them:
        // no scan traffic before the test.
        ASSERT_EQ(host->adoptBus(), 2);
    }
    // Runs after each parameterised test, so a chip rule broken anywhere in a test fails it even
    // if its own checks pass. The streamed front() is evaluated only when the expectation fails,
    // which means when the list has an entry.
    void TearDown() override
    {
        EXPECT_TRUE(host->chip.violations.empty()) << host->chip.violations.front();
        EXPECT_FALSE(host->runaway);
    }
    // gtest builds a new fixture for each test, so freeze maps, tag limits and ring positions
    // never carry over. Blocks made in a test body are locals there and are destroyed before the
    // host.
    std::unique_ptr<HimHost> host;
};

} // namespace

TEST_P(Request, BringUpThroughTheEntryTable)
{
    EXPECT_EQ(host->tscb->hhcb.firmwareMode, swapping() ? 7 : 6);
    // This is the highest SCB number, not the size of the done queue: the ring tests use
    // numberScbs + 1 entries, 256 in Swapping and 32 in Standard.
    EXPECT_EQ(host->tscb->hhcb.numberScbs, swapping() ? 255 : 31);
    EXPECT_NE(host->target(0, 0), nullptr);
    EXPECT_NE(host->target(3, 0), nullptr);
}

TEST_P(Request, ReadReturnsTheDiskData)
{
    // 8 blocks are 4096 bytes, here split unevenly into 1024 + 3072, so the data has to continue
    // correctly across an element border.
    auto io = host->make({.target = host->target(0, 0), .cdb = read10(100, 8), .sg = {1024, 3072}});
    EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
    EXPECT_EQ(io->posts, 1);
    EXPECT_EQ(io->data(), host->diskBytes(0, 0, 100, 8));
}

// The parameters 0 to 3 give the suffixes Standard, Swapping, StandardU160 and SwappingU160. The
// bits are the ones that swapping() and u160() test, so both places must change together.
INSTANTIATE_TEST_SUITE_P(u3hbaRequest, Request, ::testing::Values(0, 1, 2, 3), [](const auto &i) {
    return std::string(i.param & 1 ? "Swapping" : "Standard") + (i.param & 2 ? "U160" : "");
});

namespace
{
using simscsi::Fault;
using K = simscsi::Fault::Kind;

// A linear congruential generator that wraps modulo 2^32. The same seed gives the same bytes, so a
// failure repeats. The top byte is used because the low bits of such a generator repeat after a
// short period.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return v;
}

// Cuts total into parts uneven lengths that add up to total again. The average is changed by -7, 0
// and +7 in turn, and the last element takes what is left: split(12288, 3) gives 4089, 4096, 4103.
// total must be at least parts, or there is not a byte for each element.
std::vector<std::uint32_t> split(std::uint32_t total, int parts)
{
    std::vector<std::uint32_t> v;
    std::uint32_t left = total;
    for (int i = 0; i < parts; ++i) {
        std::uint32_t n =
            i + 1 == parts ? left : std::max<std::uint32_t>(1, (total / parts) + (i % 3) * 7 - 7);
        // Keeps at least one byte for each later element. It also catches an average below 7,
        // where the unsigned subtraction wraps: split(10, 3) first computes a huge length, which
        // is cut to 10 - 2 = 8, and the rest becomes 1 and 1.
        if (n > left - (parts - i - 1))
            n = left - (parts - i - 1);
        v.push_back(n);
        left -= n;
    }
    return v;
}
} // namespace

TEST_P(Request, ReadAndWriteWithOneToThirtyTwoElements)
{
    for (int parts : {1, 2, 3, 7, 16, 32}) {
        // Each round gets its own disk area: 240 to 263 for one part, 280 to 303 for two, up to
        // 1480 to 1503 for 32. Data left by an earlier round can therefore not make a later one
        // pass.
        const std::uint32_t lba = 200 + std::uint32_t(parts) * 40, blocks = 24;
        auto sg = split(blocks * 512, parts);
        auto out = randomBytes(blocks * 512, std::uint32_t(parts));
        auto w = host->make(
            {.target = host->target(3, 0), .cdb = write10(lba, blocks), .sg = sg, .out = true});
        w->fill(out);
        ASSERT_EQ(host->run(*w), HIM_TASK_GOOD) << parts;
        // Looks at the disk itself before reading back. If only the read were compared, the same
        // mistake in the write list and the read list could cancel out.
        EXPECT_EQ(host->diskBytes(3, 0, lba, blocks), out) << parts;
        // The read is cut into 33 - parts elements, so what was written from 1 element is read
        // into 32 and the reverse. The element borders of the two directions differ in each round,
        // and the read lists add the counts 31, 30, 26 and 17 to the test.
        auto r = host->make({.target = host->target(3, 0),
                             .cdb = read10(lba, blocks),
                             .sg = split(blocks * 512, 33 - parts)});
        ASSERT_EQ(host->run(*r), HIM_TASK_GOOD) << parts;
        EXPECT_EQ(r->data(), out) << parts;
    }
}

TEST_P(Request, LongCdbTravelsThroughTheReserveArea)
{
    auto cdb = read10(16, 24);
    cdb.resize(16, 0); // a 16-byte CDB: the disk reads its first ten bytes
    // Three elements of 4096 bytes match the 24 blocks of 512 bytes asked for.
    auto io = host->make({.target = host->target(0, 0), .cdb = cdb, .sg = {4096, 4096, 4096}});
    EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
    EXPECT_EQ(io->data(), host->diskBytes(0, 0, 16, 24));
    // An ASSERT, because back() on an empty log would be undefined.
    ASSERT_FALSE(host->scsi[0].log.empty());
    EXPECT_EQ(host->scsi[0].log.back().cdb, cdb);
    // The CDB must stand at the very start of the reserve area, which belongs to the request block
    // and so lives as long as the request does.
    EXPECT_EQ(std::vector<std::uint8_t>(io->reserve.get(), io->reserve.get() + 16), cdb);
}

TEST_P(Request, OverlongCdbIsRefused)
{
    // 33 bytes is too long, while the 16 bytes of the test above are accepted. Only queue() is
    // called, with no interrupt service, so the refusal has to be posted from inside that call,
    // and the empty disk log shows that nothing was sent.
    auto io = host->make(
        {.target = host->target(0, 0), .cdb = std::vector<std::uint8_t>(33, 0x28), .sg = {512}});
    host->queue(*io);
    EXPECT_EQ(io->posts, 1); // before the queue entry returned
    EXPECT_EQ(io->status, HIM_TASK_INVALID_IOB);
    EXPECT_TRUE(host->scsi[0].log.empty());
}

TEST_P(Request, UnderrunAndOverrunGiveStatusAndResidual)
{
    // residual is the host's length minus what the target moved, and it stays 0 when the target
    // wanted more than the host offered. Both directions of mismatch give the same status, so the
    // residual is what tells them apart.
    struct Row {
        const char *name;
        bool out;
        std::uint16_t blocks;
        std::vector<std::uint32_t> sg;
        Fault fault;
        std::uint32_t residual;
        // Used for reads only, which is why the write rows hold 0.
        std::uint32_t moved; // bytes that must equal the disk's
    };
    // The lengths put the end of the transfer in different places of the list: 3000 ends inside
    // the first element, 5000 is 904 bytes into the second one, 2048 falls exactly on a border and
    // 0 moves nothing. For 3000 of 8192 the residual is 8192 - 3000 = 5192.
    const Row rows[] = {
        {"read-3000-of-8192",
         false,
         16,
         {4096, 2048, 2048},
         Fault::make(K::ShortTransfer, 0, -1, -1, 3000),
         5192,
         3000},
        {"read-5000-of-8192",
         false,
         16,
         {4096, 4096},
         Fault::make(K::ShortTransfer, 0, -1, -1, 5000),
         3192,
         5000},
        {"read-1024-of-4096",
         false,
         8,
         {2048, 2048},
         Fault::make(K::ShortTransfer, 0, -1, -1, 1024),
         3072,
         1024},
        {"read-boundary",
         false,
         8,
         {2048, 2048},
         Fault::make(K::ShortTransfer, 0, -1, -1, 2048),
         2048,
         2048},
        {"read-nothing",
         false,
         8,
         {2048, 2048},
         Fault::make(K::ShortTransfer, 0, -1, -1, 0),
         4096,
         0},
        {"read-9000-into-8192",
         false,
         16,
         {4096, 4096},
         Fault::make(K::LongTransfer, 0, -1, -1, 9000),
         0,
         8192},
        {"read-1024-into-512",
         false,
         1,
         {512},
         Fault::make(K::LongTransfer, 0, -1, -1, 1024),
         0,
         512},
        {"write-1000-of-4096",
         true,
         8,
         {1024, 3072},
         Fault::make(K::ShortTransfer, 0, -1, -1, 1000),
         3096,
         0},
        {"write-wants-8192-of-4096",
         true,
         8,
         {4096},
         Fault::make(K::LongTransfer, 0, -1, -1, 8192),
         0,
         0},
    };
    for (const auto &r : rows) {
        // The fault must be used up by the one command that follows, since the read at the end of
        // the round goes to the same disk and has to succeed.
        host->scsi[0].addFault(r.fault);
        auto cdb = r.out ? write10(50, r.blocks) : read10(50, r.blocks);
        auto io = host->make({.target = host->target(0, 0), .cdb = cdb, .sg = r.sg, .out = r.out});
        if (r.out)
            io->fill(randomBytes(r.blocks * 512u, 9));
        EXPECT_EQ(host->run(*io), HIM_TASK_DATA_OVERUNDERRUN) << r.name;
        EXPECT_EQ(io->residual, r.residual) << r.name;
        if (!r.out) {
            auto got = io->data(), disk = host->diskBytes(0, 0, 50, r.blocks);
            // Only the bytes that arrived are compared; nothing is claimed about the buffer behind
            // them. In the overrun rows moved is the full host length, so there the whole buffer
            // must hold the start of the disk data.
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.moved, disk.begin())) << r.name;
        }
        // The adapter goes on normally afterwards.
        auto next = host->make({.target = host->target(0, 0), .cdb = read10(7, 1), .sg = {512}});
        EXPECT_EQ(host->run(*next), HIM_TASK_GOOD) << r.name;
    }
}

TEST_P(Request, SelectionTimeoutThenTheChipRecovers)
{
    SCSIxSetLunExist(host->tscb->lunExist, 5, 0); // as a stale scan would leave it
    // Targets 0 and 3 have their handles from SetUp, so exactly one new handle is expected, the
    // one for the LUN just marked at ID 5, where no disk is mapped.
    ASSERT_EQ(host->createHandles(), 1);
    auto gone = host->make({.target = host->target(5, 0), .cdb = read10(0, 1), .sg = {512}});
    EXPECT_EQ(host->run(*gone), HIM_TASK_SELECTION_TIMEOUT);
    // One selection means that the command is reported as timed out after its first attempt and is
    // not sent again.
    EXPECT_EQ(host->scsi[5].selections, 1u);
    auto ok = host->make({.target = host->target(0, 0), .cdb = read10(1, 1), .sg = {512}});
    EXPECT_EQ(host->run(*ok), HIM_TASK_GOOD);
    // Recovered by the handler alone: a time-out status left standing would
    // interrupt again and end in a recovery reset.
    EXPECT_TRUE(host->osm.events.empty());
    EXPECT_EQ(host->chip.relatches, 0u);
}

TEST_P(Request, CheckConditionWithAutomaticSense)
{
    // 18 bytes of sense data, the amount the disk has to give; the residuals in the table below
    // are counted against it.
    const std::vector<std::uint8_t> sense = {0x70, 0, 6, 0,    0, 0, 0, 0x0a, 0,
                                             0,    0, 0, 0x29, 0, 0, 0, 0,    0};
    struct Row {
        const char *name;
        std::uint16_t senseLength;
        bool busySense;
        std::uint16_t status;
        // Byte 4 of the REQUEST SENSE command that the adapter sends by itself. It is one byte
        // wide, so a host buffer of 300 bytes is asked for as 0xff.
        std::uint8_t allocation;
        // The unused part of the host's sense buffer, counted from the host's length and not from
        // the allocation: 32 - 18 = 14, and 300 - 18 = 282 although only 255 bytes were requested.
        // It is checked only for rows with valid sense.
        std::uint32_t residualError;
    };
    const Row rows[] = {
        {"sense-32", 32, false, HIM_TASK_SENSE_VALID, 0x20, 14},
        {"sense-18", 18, false, HIM_TASK_SENSE_VALID, 0x12, 0},
        {"sense-300", 300, false, HIM_TASK_SENSE_VALID, 0xff, 282},
        {"no-autosense", 0, false, HIM_TASK_SENSE_MISSING, 0, 0},
        {"sense-busy", 32, true, HIM_TASK_SENSE_FAILED, 0x20, 0},
    };
    for (const auto &r : rows) {
        host->scsi[0].log.clear();
        host->scsi[0].addFault(Fault::check(sense, 0, 0x00));
        // The second fault carries 0x03, the opcode of the sense request, while the command itself
        // has opcode 0x00. So the command still ends in a check condition and it is the sense
        // request that meets the busy target.
        if (r.busySense)
            host->scsi[0].addFault(Fault::make(K::Busy, 0, 0x03));
        auto io = host->make({.target = host->target(0, 0),
                              .cdb = {0, 0, 0, 0, 0, 0},
                              .senseLength = r.senseLength});
        EXPECT_EQ(host->run(*io), r.status) << r.name;
        const auto &log = host->scsi[0].log;
        // With a sense buffer the disk sees two commands, the original and then the sense request,
        // which has to go out untagged. With length 0 no request may follow, and the status says
        // that sense is missing. The size is an ASSERT because log[1] is read next.
        if (r.senseLength) {
            ASSERT_EQ(log.size(), 2u) << r.name;
            EXPECT_EQ(log[1].cdb, (std::vector<std::uint8_t>{0x03, 0, 0, 0, r.allocation, 0}))
                << r.name;
            EXPECT_FALSE(log[1].tagged) << r.name;
        } else {
            EXPECT_EQ(log.size(), 1u) << r.name;
        }
        if (r.status == HIM_TASK_SENSE_VALID) {
            EXPECT_TRUE(std::equal(sense.begin(), sense.end(), io->sense.get())) << r.name;
            EXPECT_EQ(io->residualError, r.residualError) << r.name;
        }
        host->scsi[0].log.clear();
        // No release request comes before this read, unlike after BUSY or TASK SET FULL in the
        // next test: the target must take commands again at once, also when the sense request
        // failed.
        auto next = host->make({.target = host->target(0, 0), .cdb = read10(3, 1), .sg = {512}});
        EXPECT_EQ(host->run(*next), HIM_TASK_GOOD) << r.name;
    }
}

TEST_P(Request, TargetStatusesTranslate)
{
    struct Row {
        Fault fault;
        std::uint16_t status;
    };
    const Row rows[] = {{Fault::make(K::Busy), HIM_TASK_BUSY},
                        {Fault::make(K::TaskSetFull), HIM_TASK_TASK_SET_FULL},
                        {Fault::make(K::ReservationConflict), HIM_TASK_RESERVATION_CONFLICT}};
    for (const auto &r : rows) {
        host->scsi[3].addFault(r.fault);
        auto io = host->make({.target = host->target(3, 0), .cdb = read10(0, 1), .sg = {512}});
        EXPECT_EQ(host->run(*io), r.status);
        if (r.status !=
            HIM_TASK_RESERVATION_CONFLICT) { // BUSY and TASK SET FULL froze the chip queue
            // The queue stays frozen until the host releases it, so without this request the read
            // below would be held back and never complete.
            auto release =
                host->make({.target = host->target(3, 0), .function = HIM_FN_RELEASE_QUEUE});
            EXPECT_EQ(host->run(*release), HIM_TASK_GOOD);
        }
        auto next = host->make({.target = host->target(3, 0), .cdb = read10(0, 1), .sg = {512}});
        EXPECT_EQ(host->run(*next), HIM_TASK_GOOD);
    }
    // TASK SET FULL froze the target until it drained, and halved its tag limit.
    const SCSI_TARGET_CONTROL &tc = host->tscb->hhcb.hhcbReserve.targetControl[3];
    EXPECT_EQ(tc.freezeMap, 0);
    // The limit starts at 4, as the admission test shows with its four held commands. One halving
    // gives 2; if BUSY halved it as well, it would be 1 here.
    EXPECT_EQ(tc.maxTagScbs, 2);
}

TEST_P(Request, DoneQueueWrapsOverManyRequests)
{
    // Swapping has 256 ring entries, so 600 completions go round twice and 88 further; Standard
    // has 32, so 100 go round three times and 4 further. An error in the pass count at a wrap
    // would show up as a request that is never posted or is posted twice.
    const int n = swapping() ? 600 : 100; // more than one ring either way
    for (int i = 0; i < n; ++i) {
        auto io = host->make({.target = host->target(i % 2 ? 3 : 0, 0),
                              .cdb = read10(std::uint32_t(i), 1),
                              .sg = {512}});
        ASSERT_EQ(host->run(*io), HIM_TASK_GOOD) << i;
        ASSERT_EQ(io->posts, 1);
    }
    EXPECT_GE(host->tscb->hhcb.hhcbReserve.qDonePass, 1);
}

TEST_P(Request, AdmissionLimitsTaggedCommandsAndDrainsTheDeviceQueue)
{
    // The disk keeps the commands it receives, so the number in flight can be counted while
    // nothing completes.
    host->scsi[0].setHold(true);
    std::vector<std::unique_ptr<Io>> ios;
    for (int i = 0; i < 10; ++i) {
        ios.push_back(host->make(
            {.target = host->target(0, 0), .cdb = read10(std::uint32_t(10 + i), 1), .sg = {512}}));
        host->queue(*ios.back());
    }
    host->kick();
    // Ten commands against a limit of 4 tagged ones: four reach the disk and the other six wait in
    // the target's device queue.
    EXPECT_EQ(host->scsi[0].heldCount(), 4u);
    EXPECT_EQ(host->tscb->hhcb.hhcbReserve.targetControl[0].deviceQueueHiobs, 6);
    // Function 8: commands are outstanding.
    auto idle = host->make({.function = HIM_FN_CHECK_IDLE});
    host->queue(*idle);
    EXPECT_EQ(idle->status, HIM_TASK_ADAPTER_NOT_IDLE);
    // Abort of a command still in the device queue completes at once.
    auto abort = host->make({.function = HIM_FN_ABORT_TASK, .related = &ios[9]->iob});
    host->queue(*abort);
    EXPECT_EQ(ios[9]->status, HIM_TASK_ABORTED_BY_REQUEST);
    EXPECT_EQ(abort->status, HIM_TASK_GOOD);
    host->scsi[0].setHold(false);
    for (int i = 0; i < 20 && host->completions.size() < 11; ++i)
        host->kick();
    // maxConcurrent is a high-water mark. It shows that the waiting commands were let in one by
    // one as others finished, and that releasing the hold did not send them all together.
    EXPECT_LE(host->scsi[0].maxConcurrent, 4u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(ios[std::size_t(i)]->posts, 1) << i;
        EXPECT_EQ(ios[std::size_t(i)]->status, HIM_TASK_GOOD) << i;
        EXPECT_EQ(ios[std::size_t(i)]->data(), host->diskBytes(0, 0, 10u + std::uint32_t(i), 1))
            << i;
    }
    // Still one post: the aborted block must really have left the device queue, or the drain would
    // have sent it and posted it a second time.
    EXPECT_EQ(ios[9]->posts, 1);
    auto idle2 = host->make({.function = HIM_FN_CHECK_IDLE});
    host->queue(*idle2);
    EXPECT_EQ(idle2->status, HIM_TASK_GOOD);
}

TEST_P(Request, FunctionCodes)
{
    // targetHandle selects target 0 as the handle; otherwise the request goes out with a null
    // target. The statuses separate a known but unsupported function (3) from codes that are not
    // accepted at all (12, 18 to 20, 255).
    struct Row {
        std::uint8_t function;
        bool targetHandle;
        std::uint16_t status;
    };
    const Row rows[] = {
        {3, false, HIM_TASK_IOB_UNSUPPORTED},
        {7, false, HIM_TASK_GOOD},
        {8, false, HIM_TASK_GOOD},
        {9, false, HIM_TASK_GOOD},
        {5, false, HIM_TASK_GOOD},
        {6, false, HIM_TASK_GOOD},
        {11, true, HIM_TASK_GOOD},
        {2, true, HIM_TASK_GOOD},
        {12, false, HIM_TASK_INVALID_IOB},
        {18, false, HIM_TASK_INVALID_IOB},
        {19, false, HIM_TASK_INVALID_IOB},
        {20, false, HIM_TASK_INVALID_IOB},
        {255, false, HIM_TASK_INVALID_IOB},
    };
    for (const auto &r : rows) {
        auto io = host->make(
            {.target = r.targetHandle ? host->target(0, 0) : nullptr, .function = r.function});
        host->queue(*io);
        // A function may post from the queue call or from the interrupt service. Both are run
        // before the check, so exactly one post is required whichever way it takes.
        host->service();
        EXPECT_EQ(io->posts, 1) << int(r.function);
        EXPECT_EQ(io->status, r.status) << int(r.function);
    }
    // A reset with the initialisation block as its handle is neither adapter nor target.
    SCSI_TARGET_TSCB fake{};
    fake.typeTSCB = SCSI_TSCB_TYPE_INITIALIZATION;
    auto bad = host->make({.target = &fake, .function = HIM_FN_RESET_BUS_OR_TARGET});
    host->queue(*bad);
    EXPECT_EQ(bad->status, HIM_TASK_INVALID_TSH);
    // Abort of a block that already completed.
    auto stranger = host->make({.target = host->target(0, 0), .cdb = read10(0, 1), .sg = {512}});
    ASSERT_EQ(host->run(*stranger), HIM_TASK_GOOD);
    auto abort = host->make({.function = HIM_FN_ABORT_TASK, .related = &stranger->iob});
    host->queue(*abort);
    EXPECT_EQ(abort->status, HIM_TASK_ABORT_NOT_FOUND);
}

TEST_P(Request, RequestedBusReset)
{
    // No target is given, so the reset is for the bus. The time is measured on the chip's
    // simulated clock: at least two seconds must pass inside the queue call before the request is
    // posted.
    auto io = host->make({.function = HIM_FN_RESET_BUS_OR_TARGET});
    std::uint64_t t0 = host->chip.now_ns();
    std::uint32_t resets = host->scsi[0].resets;
    host->queue(*io);
    EXPECT_EQ(io->posts, 1);
    EXPECT_EQ(io->status, HIM_TASK_GOOD);
    EXPECT_GE(host->chip.now_ns() - t0, 2'000'000'000ull);
    // Compared with the count taken before, since bring-up may have reset the bus already. Exactly
    // one more reset may reach the disk.
    EXPECT_EQ(host->scsi[0].resets, resets + 1);
    auto next = host->make({.target = host->target(0, 0), .cdb = read10(9, 1), .sg = {512}});
    EXPECT_EQ(host->run(*next), HIM_TASK_GOOD);
}

TEST_P(Request, ChipSuppliedScbNumberOutOfRangeLeadsToRecovery)
{
    SCSI_HHCB &h = host->tscb->hhcb;
    // The chip "completes" SCB 254, which this adapter never gave out (or
    // which lies beyond its array in Standard mode).
    // A second entry stays counted but untaken when the first one ends the
    // drain in recovery; the drain must still end with its count cleared.
    ASSERT_EQ(h.hhcbReserve.qDoneElement, 0);
    // A ring entry is 8 bytes long: the SCB number is in byte 0 and the pass count in byte 7. An
    // entry counts as new only while its byte 7 equals qDonePass, so both forged entries need the
    // current pass.
    std::uint8_t *e = h.hhcbReserve.qoutPtrArray;
    e[0] = swapping() ? 254 : 200;
    e[7] = h.hhcbReserve.qDonePass;
    e[8] = 1;
    e[15] = h.hhcbReserve.qDonePass;
    // The chip did not write these entries itself, so the command-complete interrupt has to be
    // raised by hand before the service call.
    host->chip.regs[INTSTAT] |= CMDCMPLT;
    host->service();
    bool failed = false;
    for (const auto &ev : host->osm.events)
        failed |= ev.event == HIM_EVENT_HA_FAILED;
    EXPECT_TRUE(failed);
    EXPECT_EQ(h.hhcbReserve.qoutcnt, 0);
    auto next = host->make({.target = host->target(0, 0), .cdb = read10(9, 1), .sg = {512}});
    EXPECT_EQ(host->run(*next), HIM_TASK_GOOD);
}

TEST_P(Request, UntaggedCommandQueuedBehindTaggedOnesIsDispatched)
{
    host->scsi[0].setHold(true);
    auto t1 = host->make({.target = host->target(0, 0), .cdb = read10(1, 1), .sg = {512}});
    auto t2 = host->make({.target = host->target(0, 0), .cdb = read10(2, 1), .sg = {512}});
    auto u = host->make({.target = host->target(0, 0),
                         .cdb = read10(3, 1),
                         .sg = {512},
                         .taskAttribute = HIM_TASK_UNTAGGED});
    host->queue(*t1);
    host->queue(*t2);
    host->queue(*u);
    // The untagged command may not run beside tagged ones, so it alone is held back while t1 and
    // t2 are at the disk.
    EXPECT_EQ(host->tscb->hhcb.hhcbReserve.targetControl[0].deviceQueueHiobs, 1);
    host->scsi[0].setHold(false);
    // Nothing more is queued for this target. The end of the tagged commands must itself lead to
    // the dispatch of the waiting one; if it did not, u would stay unposted and the loop would
    // give up after ten rounds.
    for (int i = 0; i < 10 && !u->posts; ++i)
        host->kick();
    EXPECT_EQ(t1->status, HIM_TASK_GOOD);
    EXPECT_EQ(t2->status, HIM_TASK_GOOD);
    EXPECT_EQ(u->posts, 1);
    EXPECT_EQ(u->status, HIM_TASK_GOOD);
}

// The fast path adds no pause bracket and no register reads: one HNEWQOFF
// write per I/O and one CLRINTSTAT write per interrupt.
TEST_P(Request, FastPathRegisterAccessesPerIo)
{
    for (int id : {0, 3}) { // a negotiating image agrees once per target, before the fast path
        auto first = host->make({.target = host->target(id, 0), .cdb = read10(0, 1), .sg = {512}});
        ASSERT_EQ(host->run(*first), HIM_TASK_GOOD);
    }
    // Two accesses per I/O is the limit at both depths. At depth 1 that is one HNEWQOFF write and
    // one CLRINTSTAT write, so a single extra register access per command already fails the test.
    for (auto [depth, most] : {std::pair{1, 2.0}, {32, 2.0}}) {
        std::vector<std::unique_ptr<Io>> ios;
        for (int i = 0; i < depth; ++i)
            ios.push_back(host->make({.target = host->target(i % 2 ? 3 : 0, 0),
                                      .cdb = read10(std::uint32_t(i), 1),
                                      .sg = {512}}));
        // Taken after the blocks are built and the targets have negotiated, so only queueing,
        // interrupt service and completion are counted.
        std::uint64_t before = host->chip.reads + host->chip.writes, posts = 0;
        while (posts < 1000) {
            std::size_t done = host->completions.size();
            for (auto &io : ios)
                host->queue(*io);
            // The same blocks are queued again in the next round, so the whole batch must be
            // complete first; a block may not be queued while it is still outstanding. At depth 32
            // this runs 32 rounds and 1024 posts, the first multiple of 32 past 1000.
            while (host->completions.size() - done < ios.size())
                if (!host->service())
                    host->kick();
            posts += ios.size();
        }
        double perIo = double(host->chip.reads + host->chip.writes - before) / double(posts);
        EXPECT_LE(perIo, most) << "depth " << depth;
    }
}

TEST_P(Request, SaveAndRestoreStateOverAPowerLoss)
{
    std::vector<std::uint8_t> state(HIM_STATE_SIZE, 0);
    host->him.HIMSaveState(host->adapter, state.data());
    // The reference copies are taken from the simulated chip directly and not from the state
    // buffer, whose layout the test does not need to know.
    auto scratch =
        std::vector<std::uint8_t>(host->chip.regs.begin() + 0x20, host->chip.regs.begin() + 0x60);
    auto bank1 =
        std::vector<std::uint8_t>(host->chip.regs.begin() + 0x70, host->chip.regs.begin() + 0x80);
    auto program = host->chip.program_ram;
    std::uint8_t ownid = host->chip.regs[OWNID], hnew = host->chip.regs[HNEWQOFF],
                 snew = host->chip.regs[SNEWQOFF];
    // Power goes: registers, scratch, SCB RAM and program RAM are lost.
    for (std::size_t r = 0x20; r < 0x60; ++r)
        host->chip.regs[r] = std::uint8_t(0xa5 ^ r);
    for (std::size_t r = 0x70; r < 0x80; ++r)
        host->chip.regs[r] = 0x5a;
    host->chip.program_ram.fill(0x33);
    // This RAM is not compared after the restore. The read at the end has to work although its old
    // content is gone.
    for (auto &s : host->chip.internal_ram)
        s.fill(0x77);
    host->chip.regs[OWNID] = 0;
    host->chip.regs[HNEWQOFF] = host->chip.regs[SNEWQOFF] = 0x99;
    host->chip.regs[HCNTRL] = 0x41;
    host->him.HIMRestoreState(host->adapter, state.data());
    EXPECT_EQ(
        std::vector<std::uint8_t>(host->chip.regs.begin() + 0x20, host->chip.regs.begin() + 0x60),
        scratch);
    EXPECT_EQ(
        std::vector<std::uint8_t>(host->chip.regs.begin() + 0x70, host->chip.regs.begin() + 0x80),
        bank1);
    EXPECT_EQ(host->chip.program_ram, program);
    EXPECT_EQ(host->chip.regs[OWNID], ownid);
    EXPECT_EQ(host->chip.regs[HNEWQOFF], hnew);
    EXPECT_EQ(host->chip.regs[SNEWQOFF], snew);
    // The sequencer must start again from the beginning of the reloaded program, and the interrupt
    // enable must be back, or the read below could not report its completion.
    EXPECT_EQ(host->chip.pc(), 0);
    EXPECT_TRUE(host->chip.regs[HCNTRL] & INTEN);
    auto io = host->make({.target = host->target(0, 0), .cdb = read10(5, 2), .sg = {1024}});
    EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
    EXPECT_EQ(io->data(), host->diskBytes(0, 0, 5, 2));
}

TEST_P(Request, AbortWhoseVictimIsFreedByItsPost)
{
    host->scsi[0].setHold(true);
    std::vector<std::unique_ptr<Io>> ios;
    // Four commands fill the tag limit, so the fifth stays in the device queue, where an abort
    // completes it inside the queue call.
    for (int i = 0; i < 5; ++i) {
        ios.push_back(host->make(
            {.target = host->target(0, 0), .cdb = read10(std::uint32_t(i), 1), .sg = {512}}));
        host->queue(*ios.back());
    }
    std::uint64_t victim = ios[4]->id;
    // The OS layer frees a block, its reserve area and its buffers in the post routine.
    host->onPost = [&](Io &io) {
        // Destroys the victim while the driver is still inside its post call. After that, related
        // points to freed memory, so the abort must have taken what it needs from the victim
        // before posting it.
        if (io.id == victim)
            ios[4].reset();
    };
    auto abort = host->make({.function = HIM_FN_ABORT_TASK, .related = &ios[4]->iob});
    host->queue(*abort);
    // Shows that the callback ran for the victim before queue() returned.
    EXPECT_EQ(ios[4], nullptr);
    EXPECT_EQ(abort->status, HIM_TASK_GOOD);
    // The callback refers to locals of this test, so it is removed once it has done its work.
    host->onPost = nullptr;
    host->scsi[0].setHold(false);
    for (int i = 0; i < 10 && host->completions.size() < 6; ++i)
        host->kick();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ios[std::size_t(i)]->status, HIM_TASK_GOOD);
}

TEST_P(Request, AtnLengthCountsTheTagAndAPendingNegotiation)
{
    SCSI_HHCB &hh = host->tscb->hhcb;
    // The field lies at a different offset in the SCB of each firmware.
    const int at = swapping() ? scb_swp::atn_length : scb_std::atn_length;
    // want is the message length as the host builds it: 1 byte, plus 2 for a tag, plus 1 for a
    // pending negotiation. A tagged command with a negotiation pending therefore gives 1 + 2 + 1 =
    // 4.
    for (auto [pending, attr, want] : {std::tuple{false, HIM_TASK_UNTAGGED, 1},
                                       {false, HIM_TASK_SIMPLE, 3},
                                       {true, HIM_TASK_UNTAGGED, 2},
                                       {true, HIM_TASK_SIMPLE, 4}}) {
        hh.deviceTable[0].xferOptionHost = pending ? 0x008f : 0;
        const auto negotiations = host->firmware.stats()->negotiations;
        auto io = host->make({.target = host->target(0, 0),
                              .cdb = read10(1, 1),
                              .sg = {512},
                              .taskAttribute = attr});
        EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
        // The extra byte makes the firmware stop for the negotiation, whose
        // first assignment takes the byte off the SCB again.
        EXPECT_EQ(host->firmware.stats()->negotiations - negotiations, pending ? 1u : 0u);
        const auto *r = reinterpret_cast<const SCSI_IOB_RESERVE *>(io->reserve.get());
        // Reads the SCB after the command has completed. With a negotiation pending the firmware
        // has already taken one byte off, so 4 is found as 3 and 2 as 1.
        const auto *scb =
            static_cast<const std::uint8_t *>(r->hiob.scbDescriptor->scbBuffer.virtualAddress);
        EXPECT_EQ(scb[at], pending ? want - 1 : want) << pending << " " << int(attr);
    }
    hh.deviceTable[0].xferOptionHost = 0;
}

TEST_P(Request, DoneQueueCountAndRetrieve)
{
    SCSI_HHCB &hh = host->tscb->hhcb;
    SCSI_HHCB_RESERVE &r = hh.hhcbReserve;
    const int entries = hh.numberScbs + 1;
    // A full ring whose next pass has not started: every entry counts.
    for (int i = 0; i < entries; ++i) {
        r.qoutPtrArray[i * 8] = std::uint8_t(i);
        r.qoutPtrArray[i * 8 + 7] = r.qDonePass;
    }
    const std::uint8_t pass = r.qDonePass;
    // The count is compared as a byte: 32 in Standard, while the 256 entries of a full Swapping
    // ring come out as 0.
    EXPECT_EQ(SCSIhStandardQoutcnt(&hh), std::uint8_t(entries));
    for (int i = 0; i < entries; ++i)
        EXPECT_EQ(SCSIhStandardRetrieveScb(&hh), std::uint8_t(i));
    // After the last entry the position returns to 0 and the pass goes up by one. These two checks
    // also settle the Swapping case, where the last entry holds the number 255 and looks the same
    // as the 0xff returned for an empty queue.
    EXPECT_EQ(r.qDoneElement, 0);
    EXPECT_EQ(r.qDonePass, std::uint8_t(pass + 1));
    EXPECT_EQ(SCSIhStandardRetrieveScb(&hh), 0xff); // old pass: empty
    EXPECT_EQ(SCSIhStandardQoutcnt(&hh), 0);
}

TEST_P(Request, HighPriorityPassesAFrozenTarget)
{
    SCSI_TARGET_CONTROL &tc = host->tscb->hhcb.hhcbReserve.targetControl[0];
    // Freezes the target directly, as a failed command would, so that the normal request is held
    // back from the start.
    SCSIrFreezeDeviceQueue(&tc, SCSI_FREEZE_HW_QUEUE);
    auto normal = host->make({.target = host->target(0, 0), .cdb = read10(1, 1), .sg = {512}});
    auto urgent = host->make(
        {.target = host->target(0, 0), .cdb = read10(2, 1), .sg = {512}, .priority = 0x80});
    host->queue(*normal);
    EXPECT_EQ(host->run(*urgent), HIM_TASK_GOOD);
    EXPECT_EQ(normal->posts, 0);                   // still held back
    EXPECT_EQ(tc.freezeMap, SCSI_FREEZE_HW_QUEUE); // the high-priority reason went with its command
    auto release = host->make({.target = host->target(0, 0), .function = HIM_FN_RELEASE_QUEUE});
    // The release request gets through although the target is frozen, and it lifts the freeze. The
    // normal command is then sent without being queued again.
    host->queue(*release);
    EXPECT_EQ(release->status, HIM_TASK_GOOD);
    host->kick();
    EXPECT_EQ(normal->status, HIM_TASK_GOOD);
    EXPECT_EQ(tc.freezeMap, 0);
}

TEST_P(Request, EventsReachTheOsLayer)
{
    SCSI_HHCB &hh = host->tscb->hhcb;
    host->osm.events.clear();
    SCSIrAsyncEvent(&hh, SCSI_EVENT_FREEZE_ALL);
    SCSIrAsyncEvent(&hh, SCSI_EVENT_UNFREEZE_ALL); // unfreezes, but is not forwarded
    SCSIrAsyncEvent(&hh, SCSI_EVENT_BUS_RESET_SEEN);
    SCSIrAsyncEvent(&hh, SCSI_EVENT_BUS_HUNG);
    SCSIrAsyncEvent(&hh, 42);
    std::vector<HIM_UINT16> got;
    for (const auto &e : host->osm.events)
        got.push_back(e.event);
    // Five events were raised and four arrive. An event code the driver does not know, here 42, is
    // still passed on, as 0.
    EXPECT_EQ(got, (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_BUS_RESET,
                                            HIM_EVENT_IO_CHANNEL_FAILED, 0}));
    EXPECT_EQ(hh.hhcbReserve.targetControl[0].freezeMap, 0);
    hh.flags2.dvInProgress = 1; // nothing goes to the OS during domain validation
    SCSIrAsyncEvent(&hh, SCSI_EVENT_BUS_RESET_SEEN);
    EXPECT_EQ(host->osm.events.size(), 4u);
    hh.flags2.dvInProgress = 0;
}

// A chip that answers every read with noise and a done queue full of
// garbage: the interrupt entries index nothing out of range (ASan) and
// return within a bounded number of callbacks.
TEST_P(Request, HostileChipAndDoneQueue)
{
    SCSI_HHCB &hh = host->tscb->hhcb;
    // A fixed seed, so a failing round can be repeated exactly.
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return std::uint8_t(seed >> 16);
    };
    // With no firmware running, nothing but the noise below decides what the driver sees.
    host->chip.hooks.run = nullptr; // the firmware stops; the chip answers noise
    host->chip.hooks.read = [&](adsim::Chip &, std::uint8_t, std::uint8_t &v) {
        v = next();
        return true;
    };
    host->chip.hooks.write = [](adsim::Chip &, std::uint8_t, std::uint8_t) { return true; };
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < (hh.numberScbs + 1) * 8; ++i)
            hh.hhcbReserve.qoutPtrArray[i] = next();
        std::uint64_t before = host->osm.callbacks;
        // The back end is called only when the front end reports an interrupt, the order an
        // interrupt handler would use.
        if (host->him.HIMFrontEndISR(host->adapter))
            host->him.HIMBackEndISR(host->adapter);
        // The work is bounded by counted callbacks and not by time, so the result does not depend
        // on the speed of the machine. It catches a polling loop that waits for a value the noise
        // never settles on.
        EXPECT_LT(host->osm.callbacks - before, 10'000'000u) << round;
    }
    // The read hook refers to locals of this test, so it must be gone before they are, as the host
    // lives on into TearDown.
    host->chip.hooks.read = nullptr;
    host->chip.hooks.write = nullptr;
    host->chip.violations.clear(); // noise leaves findings of its own
}

// A bus-device-reset SCB that is the next one of the host chain is taken out
// of it and put at the head of what the sequencer runs.
TEST_P(Request, BusDeviceResetScbGoesToTheHead)
{
    SCSI_HHCB &hh = host->tscb->hhcb;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hh.hhcbReserve.firmwareDescriptor;
    ASSERT_NE(fw->SCSIhEnqueHeadBDR, nullptr);
    SCSI_IOB_RESERVE r{};
    SCSI_HIOB &b = r.hiob;
    b.unitHandle.targetUnit = &static_cast<SCSI_TARGET_TSCB *>(host->target(3, 0))->unitControl;
    b.cmd = SCSI_HCMD_TARGET_RESET;
    // SetUp adopts the bus without any scan traffic, so the chain is untouched and the first SCB
    // handed out is number 0.
    b.scbNumber = fw->SCSIrGetScb(&hh, &b);
    ASSERT_EQ(b.scbNumber, 0); // the chain's next SCB
    // The chip must be paused before the chain and the sequencer's queue registers are changed, or
    // it could fetch the same SCB meanwhile.
    SCSIhPauseAndWait(&hh);
    std::uint8_t newHead = hh.hhcbReserve.qNewHead;
    fw->SCSIhEnqueHeadBDR(&hh, &b);
    if (swapping()) {
        EXPECT_EQ(hh.hhcbReserve.qNewHead, std::uint8_t(newHead + 1)); // simply handed over next
        EXPECT_EQ(host->chip.regs[HNEWQOFF], hh.hhcbReserve.qNewHead);
    } else {
        // Standard links the SCBs in a chain. The register for the next SCB has to skip to the one
        // behind this SCB, which itself becomes the head of the execution queue.
        EXPECT_EQ(host->chip.regs[fw->QNextScb], b.scbDescriptor->queueNext->scbNumber);
        EXPECT_EQ(host->chip.regs[fw->QExeHead], b.scbNumber);
    }
    // The chip stays paused: this B was never built as a reset SCB.
}

// Swapping with 32-bit scatter-gather addresses: 8-byte list elements and
// buffers below 4 GiB.
TEST(u3hbaRequest32, ReadWriteAndResidualWithEightByteElements)
{
    // No fixture is used here, so the test builds its own host. No external SCBs means the
    // Swapping firmware.
    adsim::ChipConfig c;
    c.external_scbs = 0;
    HostOptions o;
    o.sg_bus_address32 = true;
    HimHost h(c, o);
    h.scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(1024, 4));
    ASSERT_EQ(h.bringUp(), 0);
    ASSERT_EQ(h.createTargets(), 1);
    EXPECT_EQ(h.chip.regs[0x4d] & 0x02, 0x02);
    for (int parts : {1, 3, 32}) {
        auto out = randomBytes(32 * 512, std::uint32_t(parts));
        auto w = h.make({.target = h.target(0, 0),
                         .cdb = write10(64, 32),
                         .sg = split(32 * 512, parts),
                         .out = true});
        w->fill(out);
        ASSERT_EQ(h.run(*w), HIM_TASK_GOOD) << parts;
        auto r =
            h.make({.target = h.target(0, 0), .cdb = read10(64, 32), .sg = split(32 * 512, parts)});
        ASSERT_EQ(h.run(*r), HIM_TASK_GOOD) << parts;
        EXPECT_EQ(r->data(), out) << parts;
    }
    // 3000 bytes end inside the first element, so 1096 bytes of it and two whole elements of 2048
    // are left, 5192 together. This is the same result as in the underrun table, now with list
    // elements of half the size.
    h.scsi[0].addFault(simscsi::Fault::make(K::ShortTransfer, 0, -1, -1, 3000));
    auto r = h.make({.target = h.target(0, 0), .cdb = read10(0, 16), .sg = {4096, 2048, 2048}});
    EXPECT_EQ(h.run(*r), HIM_TASK_DATA_OVERUNDERRUN);
    EXPECT_EQ(r->residual, 5192u);
    // TearDown does not run for this test, so the check for broken chip rules is made here.
    EXPECT_TRUE(h.chip.violations.empty()) << h.chip.violations.front();
}

TEST_P(Request, PollIrqAnswersOneOrZero)
{
    EXPECT_EQ(host->him.HIMPollIRQ(host->adapter), 0);
    // Each of the four low bits alone counts as an interrupt. The answer must be exactly 1 and not
    // the masked register, which would give 15 for 0x0f.
    for (std::uint8_t bits : {0x01, 0x02, 0x04, 0x08, 0x0f}) {
        host->chip.regs[INTSTAT] = bits;
        EXPECT_EQ(host->him.HIMPollIRQ(host->adapter), 1) << int(bits);
    }
    host->chip.regs[INTSTAT] = 0xf0; // a sequencer code without its interrupt bit
    EXPECT_EQ(host->him.HIMPollIRQ(host->adapter), 0);
    host->chip.regs[INTSTAT] = 0;
}

// The residual count walks the host's list by pointers and a cache byte that
// the chip supplies; whatever they say, it reads only the list the host built.
TEST_P(Request, ResidueStaysInsideTheList)
{
    SCSI_HHCB &h = host->tscb->hhcb;
    auto io = host->make({.target = host->target(0, 0), .cdb = read10(0, 2), .sg = {512, 512}});
    auto *reserve = reinterpret_cast<SCSI_IOB_RESERVE *>(io->reserve.get());
    // The request is never queued, so the link from the reserve area back to the block, which
    // queueing would otherwise provide, is set by hand.
    reserve->iob = &io->iob;
    // Byte offsets of the fields within an SCB, which differ between the two firmwares.
    struct Layout {
        std::uint8_t sgCache, scdbLength, residue, sgPointerWork, sgPointerHigh, sgCacheWork;
    };
    const Layout L = swapping() ? Layout{15, 14, 24, 29, 20, 28} : Layout{7, 6, 16, 22, 12, 21};
    const std::uint64_t list = io->iob.data.busAddress;
    struct Row {
        std::uint64_t pointer;
        std::uint8_t cache;
        std::uint32_t residual;
    };
    // List elements are 16 bytes and the pointer stands behind the current one. list + 16 means
    // element 0 is current: its 100 bytes left plus the 512 of element 1 make 612. list + 32
    // leaves only the 100. The cache byte counts too: the same list + 16 gives 100 when it is
    // 0xe0.
    const Row rows[] = {
        {list + 16, 0x00, 100 + 512}, // inside element 0: element 1 is still to come
        {list + 32, 0x00, 100},       // inside the last element
        {list + 32, 0xf0, 100},       // a cache byte that points far past the list
        {list + 16, 0xe0, 100},
        {list + 0x1000, 0x00, 1024}, // a pointer into nothing: all of it is left
    };
    for (const auto &r : rows) {
        SCSIhPauseAndWait(&h);
        // Selects SCB 0 as the one seen through the SCBDATA window; the writes below all go to it.
        OSD_OUTEXACT8(&h, SCBPTR, 0);
        // Writes the low n bytes of a value, lowest byte first, so 100 over four bytes becomes 64
        // 00 00 00. A 64-bit list address is therefore written in two calls, the second one with
        // the value shifted down by 32.
        auto put = [&](std::uint8_t at, std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                OSD_OUTEXACT8(&h, static_cast<std::uint8_t>(SCBDATA + at + i),
                              std::uint8_t(v >> (8 * i)));
        };
        put(L.sgCache, 0x10, 1);
        put(L.scdbLength, 0, 1); // the work fields are valid
        put(L.residue, 100, 4);
        put(L.sgPointerWork, r.pointer, 4);
        put(L.sgPointerHigh, r.pointer >> 32, 4);
        put(L.sgCacheWork, r.cache, 1);
        std::uint32_t got = h.hhcbReserve.firmwareDescriptor->SCSIhResidueCalc(&h, &reserve->hiob);
        // The pause is lifted before the check, so that each round starts from a running chip.
        SCSIhUnPause(&h);
        EXPECT_EQ(got, r.residual) << std::hex << r.pointer - list << " " << int(r.cache);
    }
}

TEST_P(Request, WaitingTargetResetKeepsTheTargetBusy)
{
    SCSI_HHCB &h = host->tscb->hhcb;
    auto *t = static_cast<SCSI_TARGET_TSCB *>(host->target(3, 0));
    SCSI_SHARE &sh = h.hhcbReserve.shareControl;
    // Built by hand on the stack and put straight into the shared waiting queue. The queue ends
    // with SCSI_EMPTY_HIOB and not with null, so queueNext has to be set.
    SCSI_HIOB reset{};
    reset.cmd = SCSI_HCMD_TARGET_RESET;
    reset.unitHandle.targetUnit = &t->unitControl;
    reset.queueNext = SCSI_EMPTY_HIOB;
    EXPECT_EQ(SCSIRCheckDeviceIdle(&h, 3), 1);
    sh.waitHead = sh.waitTail = &reset;
    EXPECT_EQ(SCSIRCheckDeviceIdle(&h, 3), 0);
    // The waiting reset counts only against its own target; target 0 must still be seen as idle.
    EXPECT_EQ(SCSIRCheckDeviceIdle(&h, 0), 1);
    // The block is a local, so the queue must be empty again before the test ends.
    sh.waitHead = sh.waitTail = SCSI_EMPTY_HIOB;
}

// A requested bus reset names the target that was on the bus; that block is
// posted first, and its owner may free it from the post routine.
TEST_P(Request, BusResetNamesTheConnectedTargetOfABlockFreedAtItsPost)
{
    SCSI_HHCB &h = host->tscb->hhcb;
    host->scsi[3].addFault(simscsi::Fault::make(K::Busy));
    auto io = host->make({.target = host->target(3, 0), .cdb = read10(0, 1), .sg = {512}});
    host->queue(*io); // the chip stops with the target's status waiting for the host
    ASSERT_EQ(io->posts, 0);
    // 0xff stands for no active SCB. Anything else shows that the command was still connected when
    // the reset was requested.
    ASSERT_NE(host->chip.regs[h.hhcbReserve.firmwareDescriptor->ActiveScb], 0xff);
    std::vector<std::uint64_t> order;
    host->onPost = [&](Io &p) {
        order.push_back(p.id);
        // Overwrites the driver's working area as soon as the block is posted. The Io itself is
        // kept, because its status and id are checked below.
        if (&p == io.get())
            std::memset(p.reserve.get(), 0xa5, HIM_IOB_RESERVE_SIZE); // as if freed
    };
    auto reset = host->make({.function = HIM_FN_RESET_BUS_OR_TARGET});
    host->queue(*reset);
    host->onPost = nullptr;
    ASSERT_EQ(reset->posts, 1);
    EXPECT_EQ(reset->status, HIM_TASK_GOOD);
    // The target handle must have been found before the connected block was posted, since its
    // reserve area holds only 0xa5 bytes afterwards.
    EXPECT_EQ(reset->iob.errorData, host->target(3, 0));
    EXPECT_EQ(io->status, HIM_TASK_ABORTED_BUS_RESET_REQUEST);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{io->id, reset->id}));
}

// The chip-queue freeze of one target and its merge: pulled-back blocks,
// then the target's formerly waiting ones, then what its device queue held.
TEST(u3hbaResource, FreezeAndMergeOrder)
{
    HimHost host(chipL(true));
    host.scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
    host.scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
    ASSERT_EQ(host.bringUp(), 0);
    ASSERT_EQ(host.createTargets(), 2);
    SCSI_HHCB &h = host.tscb->hhcb;
    SCSI_SHARE &sh = h.hhcbReserve.shareControl;
    SCSI_TARGET_CONTROL &tc = h.hhcbReserve.targetControl[3];
    auto unit = [&](int id) {
        return &static_cast<SCSI_TARGET_TSCB *>(host.target(id, 0))->unitControl;
    };
    // None of these blocks goes to the chip; the test only moves them between queues. Six belong
    // to target 3, and the one of target 0 stands between w0 and w1, so that taking blocks out of
    // the middle and from the end of the queue are both tested.
    SCSI_HIOB d0{}, d1{}, w0{}, w1{}, other{}, p0{}, p1{};
    for (SCSI_HIOB *x : {&d0, &d1, &w0, &w1, &p0, &p1})
        x->unitHandle.targetUnit = unit(3);
    other.unitHandle.targetUnit = unit(0);
    SCSIrDeviceQueueAppend(&tc, &d0);
    SCSIrDeviceQueueAppend(&tc, &d1);
    for (SCSI_HIOB *x : {&w0, &other, &w1})
        SCSIrHostQueueAppend(&h, x);
    tc.activeScbs = 7;

    // The block d0 only names the target. The freeze moves w0 and w1 out of the shared waiting
    // queue, which leaves other as head and tail, and brings the held count to d0, d1, w0 and w1.
    SCSIrAsyncEventCommand(&h, &d0, SCSI_AE_FREEZE_HWQUEUE);
    EXPECT_EQ(tc.freezeMap, SCSI_FREEZE_HW_QUEUE);
    // With a tag limit of 0 no new command is admitted. Lifting the freeze at the end brings the
    // limit back to 4.
    EXPECT_EQ(tc.maxTagScbs, 0);
    EXPECT_EQ(sh.waitHead, &other);
    EXPECT_EQ(sh.waitTail, &other); // its last block moved: the tail moves back
    EXPECT_EQ(tc.deviceQueueHiobs, 4);
    SCSIrDeviceQueueAppend(&tc, &p0); // the blocks the chip gave back
    SCSIrDeviceQueueAppend(&tc, &p1);
    tc.activeScbs = 5;
    SCSIrAsyncEventCommand(&h, &d0, SCSI_AE_MERGE_HWQUEUE);

    std::vector<SCSI_HIOB *> order;
    // The bound of ten keeps a wrongly linked, circular queue from hanging the test.
    for (SCSI_HIOB *x = tc.queueHead; x != SCSI_EMPTY_HIOB && order.size() < 10; x = x->queueNext)
        order.push_back(x);
    EXPECT_EQ(order, (std::vector<SCSI_HIOB *>{&p0, &p1, &w0, &w1, &d0, &d1}));
    EXPECT_EQ(tc.queueTail, &d1);
    EXPECT_EQ(tc.freezeTail, SCSI_EMPTY_HIOB);
    // The merge has to raise the count by two, from the 5 set above back to 7.
    EXPECT_EQ(tc.activeScbs, 7);
    EXPECT_EQ(tc.freezeMap, SCSI_FREEZE_HW_QUEUE); // the release request lifts it

    // Leave the adapter as it was.
    tc.queueHead = tc.queueTail = SCSI_EMPTY_HIOB;
    tc.deviceQueueHiobs = 0;
    tc.activeScbs = 0;
    SCSIrUnFreezeDeviceQueue(&tc, SCSI_FREEZE_HW_QUEUE);
    // The queued blocks are locals that are destroyed before the host, so no queue may still point
    // to them.
    sh.waitHead = sh.waitTail = SCSI_EMPTY_HIOB;
    EXPECT_EQ(tc.maxTagScbs, 4);
}

// The hardware layer's idle checks, power answer, negotiation control and the
// special codes it does not act on.
TEST(u3hbaTask, EntryPointEdgeCases)
{
    HimHost host(chipL(true));
    host.scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
    ASSERT_EQ(host.bringUp(), 0);
    ASSERT_EQ(host.createTargets(), 1);
    SCSI_HHCB &h = host.tscb->hhcb;
    SCSI_UNIT_CONTROL *unit = &static_cast<SCSI_TARGET_TSCB *>(host.target(3, 0))->unitControl;
    SCSI_DEVICE &dev = h.deviceTable[3];
    EXPECT_EQ(SCSIHCheckHostIdle(&h), 1);
    EXPECT_EQ(SCSIHPowerManagement(&h, 0), 1u);
    // A command of another LUN of target 3 holds an SCB.
    SCSI_UNIT_CONTROL lun1 = *unit;
    lun1.lunID = 1;
    SCSI_HIOB busy{};
    busy.unitHandle.targetUnit = &lun1;
    SCSI_HIOB **active = h.hhcbReserve.shareControl.activePtrArray;
    // The table of active commands is indexed by SCB number. An entry other than SCSI_EMPTY_HIOB
    // makes its target and the host busy, and the power answer changes from 1 to 2.
    active[5] = &busy;
    EXPECT_EQ(SCSIHCheckHostIdle(&h), 0);
    EXPECT_EQ(SCSIHCheckDeviceIdle(&h, 3), 0);
    EXPECT_EQ(SCSIHCheckDeviceIdle(&h, 0), 1);
    EXPECT_EQ(SCSIHPowerManagement(&h, 0), 2u);
    dev.flags2.suppressNego = 0;
    SCSIHSuppressNegotiation(unit); // busy: nothing changes
    EXPECT_EQ(dev.flags2.suppressNego, 0);
    const HIM_UEXACT8 scbs = h.numberScbs;
    // The idle checks look only at as many entries as numberScbs allows. With 0 they report idle
    // although entry 5 is still set.
    h.numberScbs = 0;
    EXPECT_EQ(SCSIHCheckHostIdle(&h), 1);
    EXPECT_EQ(SCSIHCheckDeviceIdle(&h, 3), 1);
    h.numberScbs = scbs;
    active[5] = SCSI_EMPTY_HIOB;
    // The same call as before, now on an idle target, takes effect, and forcing a negotiation
    // clears the flag again.
    SCSIHSuppressNegotiation(unit);
    EXPECT_EQ(dev.flags2.suppressNego, 1);
    SCSIHForceNegotiation(unit);
    EXPECT_EQ(dev.flags2.suppressNego, 0);

    // Codes 0, 5 and above 8 end at once: no completion, no sync.
    auto io = host.make({.target = host.target(3, 0), .function = HIM_FN_RESET_HARDWARE});
    auto *reserve = reinterpret_cast<SCSI_IOB_RESERVE *>(io->reserve.get());
    reserve->iob = &io->iob;
    SCSI_HIOB &special = reserve->hiob;
    special.unitHandle.initiatorUnit = &h;
    for (HIM_UEXACT8 cmd : {0, 5, 9, 10, 200}) {
        special.cmd = cmd;
        std::uint64_t syncs = host.osm.sync_calls;
        SCSIHQueueSpecialHIOB(&special);
        EXPECT_EQ(host.osm.sync_calls, syncs) << int(cmd);
        // A value that the driver has to overwrite, so that the 0 expected below cannot be a
        // leftover.
        special.stat = 7;
        if (cmd != SCSI_HCMD_UNFREEZE_QUEUE) {
            SCSIRQueueSpecialHIOB(&special);
            EXPECT_EQ(special.stat, 0) << int(cmd);
        }
    }
    EXPECT_EQ(io->posts, 0);
}
