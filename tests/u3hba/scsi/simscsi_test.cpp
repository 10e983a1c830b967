// The simulated targets answer as SCSI disks do; the adapter tests trust them
// as the oracle for data and status, so they are pinned here first.
#include <gtest/gtest.h>

#include "simscsi.h"

using namespace simscsi;

namespace
{

// Only LUN 0 is mapped, so any other LUN is absent. The 7 is the pattern seed that the read test
// passes to InMemoryDisk::pattern again.
Target diskTarget(uint32_t blocks = 64)
{
    Target t;
    t.mapLun(0, std::make_shared<InMemoryDisk>(blocks, 7));
    return t;
}

TaskRequest cmd(std::vector<uint8_t> cdb, uint8_t lun = 0, bool tagged = false)
{
    TaskRequest r;
    r.lun = lun;
    r.tagged = tagged;
    // 0x20 is the SIMPLE QUEUE TAG message; an untagged request carries 0.
    r.tagMsg = tagged ? 0x20 : 0;
    r.mayDisconnect = true;
    r.cdb = std::move(cdb);
    return r;
}

} // namespace

// Runs each row on a fresh target, from selection to finish, so no sense data carries over. Write
// rows stop before the data phase: they check how many bytes the target wants, not what it stores.
TEST(u3hbaSimScsi, CommandTable)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> cdb;
        uint8_t lun;
        uint8_t status;
        size_t inBytes;
        uint32_t outBytes;
        uint8_t senseKey; // checked with CHECK CONDITION
        uint8_t asc;
    };
    // The limits follow from 64 blocks of 512 bytes. A READ(10) of 8 blocks at 60 would end at 68,
    // and a length of 0 in READ(6) means 256 blocks, so both fail with key 5 and code 0x21.
    // INQUIRY is cut to the allocation length, and REPORT LUNS returns an 8-byte header plus one
    // 8-byte entry, 16 in all.
    const Row rows[] = {
        {"tur", {0, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, 0},
        {"inquiry36", {0x12, 0, 0, 0, 36, 0}, 0, kGood, 36, 0, 0, 0},
        {"inquiry-short-alloc", {0x12, 0, 0, 0, 5, 0}, 0, kGood, 5, 0, 0, 0},
        {"inquiry-absent-lun", {0x12, 0, 0, 0, 36, 0}, 3, kGood, 36, 0, 0, 0},
        {"read6", {0x08, 0, 0, 2, 4, 0}, 0, kGood, 2048, 0, 0, 0},
        {"read6-256", {0x08, 0, 0, 0, 0, 0}, 0, kCheckCondition, 0, 0, 5, 0x21},
        {"read10", {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0}, 0, kGood, 4096, 0, 0, 0},
        {"read10-past-end", {0x28, 0, 0, 0, 0, 60, 0, 0, 8, 0}, 0, kCheckCondition, 0, 0, 5, 0x21},
        {"write6", {0x0a, 0, 0, 1, 1, 0}, 0, kGood, 0, 512, 0, 0},
        {"write10", {0x2a, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 0, kGood, 0, 1024, 0, 0},
        {"readcap", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kGood, 8, 0, 0, 0},
        {"bad-opcode", {0xc1, 0, 0, 0, 0, 0}, 0, kCheckCondition, 0, 0, 5, 0x20},
        {"tur-absent-lun", {0, 0, 0, 0, 0, 0}, 3, kCheckCondition, 0, 0, 5, 0x25},
        {"report-luns", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 0, kGood, 16, 0, 0, 0},
    };
    for (const auto &r : rows) {
        Target t = diskTarget();
        // Selection succeeds even for the absent LUN 3, because the target itself is there; the
        // missing LUN shows only in the command's answer.
        ASSERT_TRUE(t.select(r.lun, r.cdb[0])) << r.name;
        Task *task = t.start(cmd(r.cdb, r.lun));
        EXPECT_EQ(task->status, r.status) << r.name;
        EXPECT_EQ(task->dataIn.size(), r.inBytes) << r.name;
        EXPECT_EQ(task->outWanted, r.outBytes) << r.name;
        if (r.status == kCheckCondition) {
            const auto &s = t.pendingSense(r.lun);
            // The size is asserted first because the lines below index into it. In fixed format,
            // byte 2 holds the sense key and byte 12 the additional sense code.
            ASSERT_EQ(s.size(), 18u) << r.name;
            EXPECT_EQ(s[2], r.senseKey) << r.name;
            EXPECT_EQ(s[12], r.asc) << r.name;
        }
        // Finishing also removes a write whose data never arrived, so the count must be back at 0
        // for every row.
        t.finish(task);
        EXPECT_EQ(t.taskCount(), 0u);
    }
}

TEST(u3hbaSimScsi, InquiryFields)
{
    Target t = diskTarget();
    t.lunDisk(0)->inquiryVersion = 3;
    t.lunDisk(0)->inquiryFlags7 = 0x32;
    Task *a = t.start(cmd({0x12, 0, 0, 0, 36, 0}));
    EXPECT_EQ(a->dataIn[0], 0x00);
    EXPECT_EQ(a->dataIn[2], 3);
    EXPECT_EQ(a->dataIn[7], 0x32);
    // The additional length counts the bytes after byte 4: 36 - 5 = 31.
    EXPECT_EQ(a->dataIn[4], 31);
    Task *b = t.start(cmd({0x12, 0, 0, 0, 36, 0}, 9));
    // INQUIRY to an absent LUN still returns data; 0x7f in byte 0 says that no device is supported
    // there.
    EXPECT_EQ(b->dataIn[0], 0x7f);
}

TEST(u3hbaSimScsi, ReadReturnsDiskPatternAndWriteStores)
{
    Target t = diskTarget();
    Task *r = t.start(cmd({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}));
    ASSERT_EQ(r->dataIn.size(), 512u);
    // Block 5 is filled from seed 7, block number and byte offset, so data from a wrong block or
    // position would show up.
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(r->dataIn[i], InMemoryDisk::pattern(7, 5, i));
    t.finish(r);

    Task *w = t.start(cmd({0x2a, 0, 0, 0, 0, 5, 0, 0, 1, 0}));
    // The status is not final at start: the target waits for the 512 bytes, and finishOut both
    // stores them and settles the status.
    EXPECT_TRUE(w->statusDeferred);
    std::vector<uint8_t> data(512, 0x5a);
    t.finishOut(*w, data);
    EXPECT_EQ(w->status, kGood);
    // One byte inside block 5, at 5 * 512 + 17 = 2577, shows that the data landed at the addressed
    // block.
    EXPECT_EQ(t.lunDisk(0)->bytes()[5 * 512 + 17], 0x5a);
    EXPECT_EQ(t.log.back().status, kGood);
}

TEST(u3hbaSimScsi, CheckConditionLeavesSenseForRequestSense)
{
    Target t = diskTarget();
    // Fixed-format sense with key 6 in byte 2 and code 0x29 in byte 12. Byte 7 announces 10 more
    // bytes after the first 8, which makes the 18 returned later.
    std::vector<uint8_t> sense = {0x70, 0, 6, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0, 0, 0, 0, 0};
    t.addFault(Fault::check(sense, 0, 0x00));
    Task *a = t.start(cmd({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a->status, kCheckCondition);
    // Finishing the failed task must leave its sense in place, because the following REQUEST SENSE
    // is a task of its own.
    t.finish(a);
    Task *s = t.start(cmd({0x03, 0, 0, 0, 32, 0}));
    EXPECT_EQ(s->dataIn, sense); // 18 of the 32 asked for
    t.finish(s);
    Task *s2 = t.start(cmd({0x03, 0, 0, 0, 32, 0}));
    EXPECT_EQ(s2->dataIn[2], 0); // taken: NO SENSE now
    Task *again = t.start(cmd({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(again->status, kGood); // the fault fired once
}

TEST(u3hbaSimScsi, ScriptedFaultsByCountOpcodeAndLun)
{
    using K = Fault::Kind;
    struct Row {
        Fault f;
        uint8_t status;
        size_t inBytes;
        uint32_t outBytes;
    };
    const std::vector<uint8_t> read4 = {0x28, 0, 0, 0, 0, 0, 0, 0, 4, 0}; // 2048 bytes
    const std::vector<uint8_t> write4 = {0x2a, 0, 0, 0, 0, 0, 0, 0, 4, 0};
    // After the kind, the arguments of make are the command count, the opcode, the LUN and the
    // transfer length, with 0 or -1 for no restriction. The last two rows name WRITE(10) and LUN
    // 1, so a READ(10) to LUN 0 passes with its full 2048 bytes.
    const Row rows[] = {
        {Fault::make(K::Busy), kBusy, 0, 0},
        {Fault::make(K::TaskSetFull), kTaskSetFull, 0, 0},
        {Fault::make(K::ReservationConflict), kReservationConflict, 0, 0},
        {Fault::make(K::ShortTransfer, 0, -1, -1, 1000), kGood, 1000, 0},
        {Fault::make(K::LongTransfer, 0, -1, -1, 3000), kGood, 3000, 0},
        {Fault::make(K::Busy, 2), kGood, 2048, 0}, // fires on the 2nd only
        {Fault::make(K::Busy, 0, 0x2a), kGood, 2048, 0},
        {Fault::make(K::Busy, 0, -1, 1), kGood, 2048, 0},
    };
    for (const auto &r : rows) {
        Target t = diskTarget();
        t.addFault(r.f);
        Task *a = t.start(cmd(read4));
        EXPECT_EQ(a->status, r.status);
        EXPECT_EQ(a->dataIn.size(), r.inBytes);
    }
    // One target is kept from here on because the count covers all commands it has started, not
    // those since the fault was added. The two writes are commands 1 and 2, so a fault set for 4
    // spares the next read and hits the one after.
    Target t = diskTarget();
    t.addFault(Fault::make(K::ShortTransfer, 0, -1, -1, 512));
    EXPECT_EQ(t.start(cmd(write4))->outWanted, 512u);
    t.addFault(Fault::make(K::LongTransfer, 0, -1, -1, 4096));
    EXPECT_EQ(t.start(cmd(write4))->outWanted, 4096u);
    t.addFault(Fault::make(K::Busy, 4));
    t.start(cmd(read4)); // command 3
    EXPECT_EQ(t.start(cmd(read4))->status, kBusy);
}

TEST(u3hbaSimScsi, SelectionTimeoutAndAbsentTarget)
{
    // With no LUN mapped the target does not answer selection, yet the attempt is counted.
    Target absent;
    EXPECT_FALSE(absent.select(0, 0x28));
    EXPECT_EQ(absent.selections, 1u);

    Target t = diskTarget();
    // The last argument is how often the fault fires: two selections fail and the third succeeds.
    // All three are counted.
    t.addFault(Fault::make(Fault::Kind::SelectionTimeout, 0, -1, -1, 0, 2));
    EXPECT_FALSE(t.select(0, 0));
    EXPECT_FALSE(t.select(0, 0));
    EXPECT_TRUE(t.select(0, 0));
    EXPECT_EQ(t.selections, 3u);
}

TEST(u3hbaSimScsi, HoldReleaseAndQueueDepth)
{
    Target t = diskTarget();
    t.queueDepth = 2;
    t.setHold(true);
    Task *a = t.start(cmd({0, 0, 0, 0, 0, 0}, 0, true));
    Task *b = t.start(cmd({0, 0, 0, 0, 0, 0}, 0, true));
    // Two held tasks fill the depth of 2, so the third is refused at once instead of being held.
    Task *c = t.start(cmd({0, 0, 0, 0, 0, 0}, 0, true));
    EXPECT_TRUE(a->held);
    EXPECT_TRUE(b->held);
    EXPECT_EQ(c->status, kTaskSetFull);
    EXPECT_FALSE(c->held);
    t.finish(c);
    EXPECT_EQ(t.heldCount(), 2u);
    // Held tasks are not ready until the hold is lifted; then takeReady returns them oldest first,
    // and nullptr when none is left.
    EXPECT_FALSE(t.hasReady());
    t.setHold(false);
    EXPECT_EQ(t.takeReady(), a);
    EXPECT_EQ(t.takeReady(), b);
    EXPECT_EQ(t.takeReady(), nullptr);
    t.finish(a);
    t.finish(b);
    // The peak is 3 rather than 2, because the refused task also counts until it is finished.
    EXPECT_EQ(t.maxConcurrent, 3u);
    EXPECT_EQ(t.taskCount(), 0u);
}

TEST(u3hbaSimScsi, BusResetDropsTasksAndSense)
{
    Target t = diskTarget();
    t.setHold(true);
    t.start(cmd({0, 0, 0, 0, 0, 0}));
    t.addFault(Fault::make(Fault::Kind::CheckCondition));
    t.start(cmd({0, 0, 0, 0, 0, 0}));
    // At this point there is a held task as well as sense left by the scripted CHECK CONDITION, so
    // the reset has both to clear.
    t.busReset();
    EXPECT_EQ(t.taskCount(), 0u);
    EXPECT_TRUE(t.pendingSense(0).empty());
    EXPECT_EQ(t.resets, 1u);
}

// The echo buffer: descriptor with its capacity, nothing to read before a
// write, a write above the capacity refused, a read that finds the buffer
// overwritten by someone else.
TEST(u3hbaSimScsi, EchoBuffer)
{
    Target t = diskTarget();
    InMemoryDisk &d = *t.lunDisk(0);
    // READ BUFFER in echo descriptor mode with room for 4 bytes. The two helpers below use the
    // echo data mode and put the length in byte 8, which limits them to 255 bytes.
    const std::vector<uint8_t> desc = {0x3c, 0x0b, 0, 0, 0, 0, 0, 0, 4, 0};
    auto readEcho = [](uint8_t n) {
        return std::vector<uint8_t>{0x3c, 0x0a, 0, 0, 0, 0, 0, 0, n, 0};
    };
    auto writeEcho = [](uint8_t n) {
        return std::vector<uint8_t>{0x3b, 0x0a, 0, 0, 0, 0, 0, 0, n, 0};
    };
    Task *none = t.start(cmd(desc));
    EXPECT_EQ(none->status, kCheckCondition); // no echo buffer
    EXPECT_EQ(t.pendingSense(0)[2], 0x05);
    t.finish(none);
    d.echoCapacity = 0x0123;
    Task *dt = t.start(cmd(desc));
    EXPECT_EQ(dt->status, kGood);
    // The capacity sits in the last two bytes, high byte first: 0x0123 becomes 0x01, 0x23.
    EXPECT_EQ(dt->dataIn, (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x23}));
    t.finish(dt);
    Task *early = t.start(cmd(readEcho(16)));
    EXPECT_EQ(early->status, kCheckCondition);
    EXPECT_EQ(t.pendingSense(0), fixedSense(0x0b, 0x3f, 0x0f));
    t.finish(early);
    Task *w = t.start(cmd(writeEcho(8)));
    EXPECT_EQ(w->outWanted, 8u);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    t.finishOut(*w, data);
    EXPECT_EQ(w->status, kGood);
    t.finish(w);
    // Asks for 16 bytes but gets the 8 that were written; a read never returns more than the
    // stored data.
    Task *r = t.start(cmd(readEcho(16)));
    EXPECT_EQ(r->dataIn, data);
    t.finish(r);
    // The capacity now lies below the 8 bytes already stored. It refuses the new write but does
    // not shorten later reads: the last read still returns all 8 earlier bytes.
    d.echoCapacity = 4;
    Task *big = t.start(cmd(writeEcho(8)));
    EXPECT_EQ(big->status, kCheckCondition);
    t.finish(big);
    // One read fails as if the buffer had been overwritten. The stored bytes survive, so the next
    // read returns them again.
    d.echoLost = 1;
    Task *lost = t.start(cmd(readEcho(8)));
    EXPECT_EQ(lost->status, kCheckCondition);
    t.finish(lost);
    Task *again = t.start(cmd(readEcho(8)));
    EXPECT_EQ(again->dataIn, data);
    t.finish(again);
}

// DATA IN faults hold only at the agreements they name.
TEST(u3hbaSimScsi, DataFaultsFollowTheAgreement)
{
    struct Row {
        const char *row;
        DataFault f;
        Agreement a;
        bool hit;
    };
    // The fields are period factor, offset, wide and DT. A smaller factor is faster, so 9 passes a
    // limit of 10 and 10 itself does not. The asynchronous agreement has factor 0 and must still
    // not count as faster.
    const Agreement u160{9, 63, true, true}, u2{10, 63, true, false}, narrow{10, 63, false, false},
        async{};
    const Row rows[] = {
        {"DT only, at DT", {.onlyDt = true}, u160, true},
        {"DT only, not DT", {.onlyDt = true}, u2, false},
        {"wide only, narrow", {.onlyWide = true}, narrow, false},
        {"wide only, wide", {.onlyWide = true}, u2, true},
        {"faster than 10, at 9", {.fasterThan = 10}, u160, true},
        {"faster than 10, at 10", {.fasterThan = 10}, u2, false},
        {"faster than 10, asynchronous", {.fasterThan = 10}, async, false},
        {"other opcode", {.opcode = 0x28}, u160, false},
        {"skipped once", {.skip = 1}, u160, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        Target t = diskTarget();
        t.msg.agreement = r.a;
        // Conditions a row leaves out keep their defaults and do not restrict the fault. The
        // opcode row names READ(10), which the INQUIRY below does not match, and the skip row lets
        // the first matching command pass.
        t.dataFaults.push_back(r.f);
        Task *task = t.start(cmd({0x12, 0, 0, 0, 36, 0}));
        EXPECT_EQ(t.dataInFault(*task) != nullptr, r.hit);
        t.finish(task);
    }
    Target t = diskTarget();
    // With one command skipped and one hit allowed, only the middle of three INQUIRY commands is
    // altered. Corruption inverts every bit of byte 8.
    t.dataFaults.push_back({.kind = DataFault::Kind::Corrupt, .skip = 1, .byte = 8, .times = 1});
    for (int i = 0; i < 3; ++i) {
        Task *task = t.start(cmd({0x12, 0, 0, 0, 36, 0}));
        // Copied before the call because dataInFault changes the task's data in place.
        const std::vector<uint8_t> clean = task->dataIn;
        t.dataInFault(*task);
        EXPECT_EQ(task->dataIn[8], i == 1 ? uint8_t(clean[8] ^ 0xff) : clean[8]) << i;
        t.finish(task);
    }
    EXPECT_EQ(t.dataFaultsHit, 1u);
}

// The target's own WDTR, SDTR or PPR, answered by the initiator with the
// same values: taken, or, when the target refuses answers of that kind,
// MESSAGE REJECT and the defaults for what the request was about.
TEST(u3hbaSimScsi, RefusedAnswerToItsOwnRequest)
{
    using simscsi::Agreement;
    using simscsi::MessageEngine;
    struct Case {
        const char *name;
        uint16_t kind;
        std::vector<uint8_t> request;
        Agreement taken, refused;
    };
    // WDTR drops any synchronous agreement, so even when taken only wide remains. SDTR leaves the
    // width alone, so wide survives a refusal too. PPR covers everything, so its refusal falls
    // back to asynchronous and narrow.
    const Case cases[] = {
        {"WDTR", MessageEngine::kWdtr, {0x01, 0x02, 0x03, 0x01}, {0, 0, true, false}, {}},
        {"SDTR",
         MessageEngine::kSdtr,
         {0x01, 0x03, 0x01, 0x0a, 0x3f},
         {10, 63, true, false},
         {0, 0, true, false}},
        {"PPR",
         MessageEngine::kPpr,
         {0x01, 0x06, 0x04, 0x09, 0x00, 0x3f, 0x01, 0x02},
         {9, 63, true, true},
         {}},
    };
    for (bool refuse : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (refuse ? " refused" : " taken"));
            MessageEngine m;
            // Starts with every field set, so a fallback to the defaults can be told from an
            // agreement that was simply left alone.
            m.agreement = {9, 63, true, true};
            if (refuse)
                m.rejectAnswers = {c.kind};
            m.beginIn(c.request);
            // ATN on the last byte: the initiator answers in MESSAGE OUT.
            for (size_t i = 0; i < c.request.size(); ++i)
                m.inAck(i + 1 == c.request.size());
            ASSERT_EQ(m.phase(), MessageEngine::Phase::Out);
            // The second argument stays true while more bytes follow and is false on the last,
            // which ends the MESSAGE OUT phase: true, true, true, false for the 4-byte WDTR.
            for (size_t i = 0; i < c.request.size(); ++i)
                m.outByte(c.request[i], i + 1 < c.request.size());
            if (refuse) {
                ASSERT_EQ(m.phase(), MessageEngine::Phase::In);
                // 0x07 is MESSAGE REJECT. It is acknowledged without ATN, so the initiator has
                // nothing to add and the exchange ends.
                EXPECT_EQ(m.inByte(), 0x07);
                m.inAck(false);
            }
            EXPECT_EQ(m.phase(), MessageEngine::Phase::Done);
            EXPECT_EQ(m.agreement, refuse ? c.refused : c.taken);
        }
}
