// The I/O path end to end: binding window by window, the scatter-gather
// list the chip reads, start, completion and status translation, sense
// data, queue-full recovery and polled packets, in both firmware modes.
#include "iofix.h"

using namespace drvtest;
using sfdisk::Op;

namespace
{

// The parameter is the firmware mode, set where the suite is instantiated below; each test runs
// once in either mode.
struct Io : IoFixture {
};

TEST_P(Io, SixteenCookieWriteReadsBack)
{
    sfdisk::Disk *d = disk(3);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->probe, SF_PROBE_EXISTS);
    host.set_fragment(kh::Fragment::scripted, {4096});
    auto out = pattern(65536, 1);
    std::vector<std::uint8_t> in(65536);
    sfdisk::Request *w = req(d, Op::write, 100, out.data(), out.size());
    ASSERT_NE(w, nullptr);
    sp_t *sp = cmd(w)->cmd_private;
    EXPECT_EQ(sp->SP_SegCnt, 16);
    // The list lies inside the command's own block, 64 bytes from its start, so the chip is given
    // the block's bus address plus 64.
    EXPECT_EQ(sp->SP_SegPtr, sp->Sp_paddr + 64);
    EXPECT_EQ(w->bind_resid, 0);
    ASSERT_TRUE(run(w)) << rig.console_text();
    // The top bit of data_len marks the end of the list, so it must be set in entry 15 alone.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ((sp->Sp_sg_list[i].data_len >> 31) & 1, i == 15 ? 1u : 0u) << i;
    // The buffer size given to the chip is that of the list, not of the data: 16 entries of 16
    // bytes make 256.
    EXPECT_EQ(cmd(w)->cmd_IOBp->data.bufferSize, 256u);
    EXPECT_TRUE(cmd(w)->cmd_IOBp->flagsIob.outboundData);
    EXPECT_EQ(w->callbacks, 1);
    EXPECT_EQ(w->reason, SF_CMD_CMPLT);
    EXPECT_EQ(w->state, 0x1Fu);
    EXPECT_EQ(w->status, 0);
    EXPECT_EQ(w->resid, 0);
    EXPECT_EQ(0, std::memcmp(media(3).data() + 100 * 512, out.data(), out.size()));
    sfdisk::Request *r = req(d, Op::read, 100, in.data(), in.size());
    ASSERT_TRUE(run(r));
    EXPECT_TRUE(cmd(r)->cmd_IOBp->flagsIob.inboundData);
    EXPECT_EQ(r->callbacks, 1);
    host.clear_console();
    sfdisk::sync(r);
    EXPECT_FALSE(rig.has_console("u3hba: sync pkt fail"));
    EXPECT_EQ(in, out);
}

// 40 cookies: as two windows of 32 and 8 (partial mapping) and as one
// window of 40 that the list takes 32 at a time.
struct Forty {
    // partial sets SF_PKT_DMA_PARTIAL, one_window asks the simulated host for a single window, and
    // nwin is the window count the command must then hold.
    const char *name;
    bool partial, one_window;
    unsigned nwin;
};
const Forty forty_rows[] = {{"two windows", true, false, 2}, {"one window of 40", false, true, 1}};

TEST_P(Io, FortyCookiesGoOutAsThirtyTwoThenEight)
{
    sfdisk::Disk *d = disk(3);
    for (const Forty &row : forty_rows) {
        SCOPED_TRACE(row.name);
        host.set_fragment(kh::Fragment::scripted, {4096}, row.one_window);
        auto out = pattern(40 * 4096, 2);
        sfdisk::Params p;
        p.init_flags = row.partial ? SF_PKT_DMA_PARTIAL : 0;
        sfdisk::Request *w = req(d, Op::write, 200, out.data(), out.size(), p);
        ASSERT_NE(w, nullptr) << rig.console_text();
        EXPECT_EQ(cmd(w)->cmd_nwin, row.nwin);
        EXPECT_EQ(cmd(w)->cmd_private->SP_SegCnt, 32);
        // What the first pass leaves over: 40 cookies less the 32 bound, 8 * 4096 = 32768 bytes.
        // next binds them into the same request, and the residue drops to 0.
        EXPECT_EQ(w->bind_resid, 8 * 4096);
        ASSERT_TRUE(run(w));
        EXPECT_EQ(w->reason, SF_CMD_CMPLT);
        ASSERT_TRUE(sfdisk::next(w));
        EXPECT_EQ(cmd(w)->cmd_private->SP_SegCnt, 8);
        EXPECT_EQ(w->bind_resid, 0);
        ASSERT_TRUE(run(w));
        EXPECT_EQ(w->reason, SF_CMD_CMPLT);
        // Still 1 after the second run: the count covers one run, not the whole request.
        EXPECT_EQ(w->callbacks, 1);
        EXPECT_EQ(0, std::memcmp(media(3).data() + 200 * 512, out.data(), out.size()));
        // Past the end: a second window set refuses, the single window answers
        // the packet unchanged the time after.
        if (row.nwin == 2) {
            EXPECT_FALSE(sfdisk::next(w));
        }
        std::vector<std::uint8_t> in(out.size());
        sfdisk::Request *r = req(d, Op::read, 200, in.data(), in.size(), p);
        ASSERT_TRUE(run(r));
        ASSERT_TRUE(sfdisk::next(r));
        ASSERT_TRUE(run(r));
        EXPECT_EQ(in, out);
        drop(w);
        drop(r);
    }
}

TEST_P(Io, SingleWindowAtItsEndFirstRefusesThenAnswersUnchanged)
{
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(4096);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    ASSERT_TRUE(run(r));
    EXPECT_FALSE(sfdisk::next(r)); // the window index moves past the only window
    EXPECT_TRUE(sfdisk::next(r));  // and then stays there
}

TEST_P(Io, TooBigWithoutPartialMapping)
{
    sfdisk::Disk *d = disk(3);
    // Cookies of 4096 bytes turn the buffer into 40, more than a list of 32. No single window is
    // asked for and partial mapping is not allowed, so the bind has to refuse and no request comes
    // back.
    host.set_fragment(kh::Fragment::scripted, {4096});
    std::vector<std::uint8_t> buf(40 * 4096);
    host.clear_console();
    sfdisk::Request *r = req(d, Op::write, 0, buf.data(), buf.size());
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(rig.has_console("impl_dmaget:ddi_dma_buf_bind_handle: TOO BIG \n"))
        << rig.console_text();
    EXPECT_TRUE(rig.has_console("u3hba_tran_init_pkt: u3hba_dmaget return NULL"));
}

// The command, not the buffer, decides about data: TEST UNIT READY has no data phase, so the size
// and both direction flags stay clear although 512 bytes were offered.
TEST_P(Io, TestUnitReadyWithABufferMovesNoData)
{
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::tur, 0, buf.data(), buf.size());
    ASSERT_TRUE(run(r));
    HIM_IOB *iob = cmd(r)->cmd_IOBp;
    EXPECT_EQ(iob->data.bufferSize, 0u);
    EXPECT_FALSE(iob->flagsIob.inboundData);
    EXPECT_FALSE(iob->flagsIob.outboundData);
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
}

TEST_P(Io, CheckConditionDeliversTheSense)
{
    sfdisk::Disk *d = disk(3);
    // Fixed-format sense (0x70): key 5 is illegal request, byte 7 says that 10 bytes follow the
    // first 8, which gives the 18, and 0x24 is invalid field in the CDB.
    std::vector<std::uint8_t> sense(18);
    sense[0] = 0x70;
    sense[2] = 0x05;
    sense[7] = 10;
    sense[12] = 0x24;
    target(3).addFault(simscsi::Fault::check(sense, 0, 0x28));
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    ASSERT_TRUE(run(r));
    EXPECT_EQ(r->status, 0x02);
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    // 0x37 is 0x17, the state of the busy row below, plus 0x20 for the sense delivered along with
    // the status. Compared with 0x1F, 0x08 is absent because no data moved.
    EXPECT_EQ(r->state, 0x37u);
    EXPECT_EQ(r->sense[2] & 0x0f, 0x05);
    EXPECT_EQ(r->sense[12], 0x24);
    auto *arq = reinterpret_cast<sf_arq_status *>(r->pkt->pkt_scbp);
    EXPECT_EQ(arq->sts_rqpkt_reason, 0);
    EXPECT_EQ(arq->sts_rqpkt_state & 0x1Fu, 0x1Fu);
    // The chip wrote the sense where the block says it lies.
    sp_t *sp = cmd(r)->cmd_private;
    // The sense bytes start 12 bytes into Sp_sense, after the status fields that sf_arq_status
    // puts first. pkt_scbp points at the same Sp_sense, so what the chip writes is read in place,
    // without a copy.
    EXPECT_EQ(sp->Sp_SensePtr, sp->Sp_paddr + offsetof(sp_t, Sp_sense) + 12);
    EXPECT_EQ(static_cast<void *>(r->pkt->pkt_scbp), static_cast<void *>(&sp->Sp_sense));
}

TEST_P(Io, TaskSetFullSendsOneSelfFreeingReleaseQueue)
{
    sfdisk::Disk *d = disk(3);
    target(3).addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, 0x28));
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    // Both baselines are taken after the request was built, so its own memory is not mistaken for
    // that of the release-queue request.
    long kmem = host.total().kmem;
    long queued = count("HIMQueueIOB");
    ASSERT_TRUE(run(r));
    EXPECT_EQ(r->status, 0x28);
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    EXPECT_EQ(r->state, 0x17u);
    EXPECT_EQ(r->resid, 0);
    EXPECT_EQ(count("HIMQueueIOB") - queued, 2); // the command and one release-queue request
    // The condition never holds, so this simply lets 100 ms of simulated time pass for the
    // release-queue request to finish.
    host.run_until([] { return false; }, host.now_ns() + 100'000'000);
    EXPECT_EQ(host.total().kmem, kmem); // the request freed itself
    // The same packet goes out again and now succeeds: the fault applied once, and the queue
    // accepts commands again.
    ASSERT_TRUE(run(r));
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
}

TEST_P(Io, PolledInquiryCompletesOnReturn)
{
    sfdisk::Disk *d = disk(5);
    std::vector<std::uint8_t> inq(36);
    sfdisk::Params p;
    p.flags = SF_FLAG_NOINTR;
    sfdisk::Request *r = req(d, Op::inquiry, 0, inq.data(), inq.size(), p);
    long off = count("HIMDisableIRQ"), on = count("HIMEnableIRQ");
    // A polled packet is complete when start returns, and its callback is not called. The
    // interrupt must be disabled and enabled exactly once around it, and the polling flag must be
    // clear again afterwards.
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_TRUE(r->done);
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    EXPECT_EQ(r->callbacks, 0);
    EXPECT_EQ(inq[0], 0x00);
    EXPECT_EQ(count("HIMDisableIRQ") - off, 1);
    EXPECT_EQ(count("HIMEnableIRQ") - on, 1);
    EXPECT_EQ(cfp->ab_flag & U3HBA_POLLING, 0);
}

TEST_P(Io, RefusedPackets)
{
    sfdisk::Disk *d = disk(3);
    sfdisk::Params p;
    // A CDB of 16 bytes is refused and one of 12 is accepted, so the limit lies between them; 0x88
    // is the READ(16) opcode.
    p.cdb.assign(16, 0);
    p.cdb[0] = 0x88;
    EXPECT_EQ(req(d, Op::raw, 0, nullptr, 0, p), nullptr); // CDB longer than the block holds
    p.cdb.assign(12, 0);
    p.cdb[0] = 0x00;
    EXPECT_NE(req(d, Op::raw, 0, nullptr, 0, p), nullptr);
    // No handle at the key: nothing to build for.
    EXPECT_EQ(disk(4)->probe, SF_PROBE_NORESP);
    EXPECT_EQ(req(disks.back(), Op::tur, 0, nullptr, 0), nullptr);
}

// What the module itself produces, end to end from the target model's answers.
struct EndRow {
    const char *name;
    simscsi::Fault fault;
    std::uint8_t reason, status;
    unsigned state;
    long resid;
};

TEST_P(Io, StatusesTheModuleProduces)
{
    using K = simscsi::Fault::Kind;
    // Opcode 0x28 is READ(10), the command sent below; the good row aims its fault at 0x55, so it
    // never hits. With the 2048-byte buffer, a transfer 1024 bytes short leaves a residue of 1024
    // and still counts as complete, while a long one is an overrun with residue 0. The state tells
    // how far a command got: 0x01 on a selection timeout, 0x17 with a status but no data, 0x1F
    // with data.
    const EndRow rows[] = {
        {"good", simscsi::Fault::make(K::CheckCondition, 0, 0x55), SF_CMD_CMPLT, 0x00, 0x1F, 0},
        {"selection timeout", simscsi::Fault::make(K::SelectionTimeout, 0, 0x28), SF_CMD_INCOMPLETE,
         0x00, 0x01, 0},
        {"short transfer", simscsi::Fault::make(K::ShortTransfer, 0, 0x28, -1, 1024), SF_CMD_CMPLT,
         0x00, 0x1F, 1024},
        {"long transfer", simscsi::Fault::make(K::LongTransfer, 0, 0x28, -1, 4096), SF_CMD_DATA_OVR,
         0x00, 0x1F, 0},
        {"busy", simscsi::Fault::make(K::Busy, 0, 0x28), SF_CMD_CMPLT, 0x08, 0x17, 0},
        {"reservation conflict", simscsi::Fault::make(K::ReservationConflict, 0, 0x28),
         SF_CMD_CMPLT, 0x18, 0x17, 0},
    };
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(2048);
    for (const EndRow &row : rows) {
        SCOPED_TRACE(row.name);
        target(3).addFault(row.fault);
        sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
        ASSERT_TRUE(run(r)) << rig.console_text();
        EXPECT_EQ(r->reason, row.reason);
        EXPECT_EQ(r->status, row.status);
        EXPECT_EQ(r->state, row.state);
        EXPECT_EQ(r->resid, row.resid);
        EXPECT_EQ(r->callbacks, 1);
        drop(r);
        host.run_until([] { return false; },
                       host.now_ns() + 300'000'000); // release-queue requests finish
    }
}

INSTANTIATE_TEST_SUITE_P(Firmware, Io, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "Standard" : "Swapping"; });

} // namespace
