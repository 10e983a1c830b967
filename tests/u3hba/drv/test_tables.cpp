// Tables by direct call on a real packet: task status translation,
// capabilities (name x whom x profile, geometry) and the binding results.
#include "iofix.h"

using namespace drvtest;
using sfdisk::Op;

namespace
{

// Fixture for the table tests below. The alias TablesDeath names the same class, which gives the
// panic tests a suite name, and so an instantiation, of their own.
struct Tables : IoFixture {
};

// Written to pkt_resid before each call, so a row that expects 77 proves that the translation did
// not touch the field.
constexpr long kKeep = 77; // a residual that rows leave unchanged
// One translation case. The first three fields are inputs: the block's task status and residual,
// and the CDB opcode. The rest is what the packet, the return value and the console must show
// afterwards.
struct StatusRow {
    HIM_UINT16 task;
    HIM_UEXACT32 residual;
    std::uint8_t op;
    int status; // -1: not checked
    std::uint8_t reason;
    int state;         // -1: not checked
    // Checked as a subset: further bits may be set, and 0 accepts whatever the call leaves.
    unsigned stat_set; // statistics bits that must be set
    long resid;
    int answer;
    // With nullptr the console is not looked at; it does not mean that the console must stay
    // silent.
    const char *message;
};
// Task 36 shows why residual and opcode are inputs. With opcode 0x28, residual 512 gives reason 0
// and resid 512, while residual 0 gives reason 7. With opcodes 0x12 and 0x03, a residual of 10 is
// reported as 0 and the reason stays 0.
const StatusRow status_rows[] = {
    {1, 0, 0x28, 0x00, 0, 0x1F, 0, 0, 1, nullptr},
    {73, 0, 0x28, 0x00, 0, 0x1F, 0, 0, 1, nullptr},
    {2, 0, 0x28, 0x02, 0, 0x37, 0, kKeep, 1, nullptr},
    {3, 0, 0x28, 0x02, 3, 0x1F, 0, 0, 1, nullptr},
    {6, 0, 0x28, 0x00, 3, 0x07, 0, kKeep, 1, nullptr},
    {9, 0, 0x28, 0x00, 3, 0x07, 0, kKeep, 1, nullptr},
    {32, 0, 0x28, 0x00, 1, 0x01, SF_STAT_TIMEOUT, 0, 1, nullptr},
    {33, 0, 0x28, 0x00, 3, 0x07, 0, kKeep, 1, nullptr},
    {34, 0, 0x28, 0x00, 20, 0x03, 0, kKeep, 1, nullptr},
    {35, 0, 0x28, 0x00, 3, 0x07, SF_STAT_PERR, kKeep, 1, nullptr},
    {36, 0, 0x28, 0x00, 7, 0x1F, 0, 0, 1, nullptr},
    {36, 512, 0x28, 0x00, 0, 0x1F, 0, 512, 1, nullptr},
    {36, 10, 0x12, 0x00, 0, 0x1F, 0, 0, 1, nullptr},
    {36, 10, 0x03, 0x00, 0, 0x1F, 0, 0, 1, nullptr},
    {48, 0, 0x28, 0x08, 0, 0x17, 0, 0, 1, nullptr},
    {49, 0, 0x28, 0x28, 0, 0x17, 0, 0, 1, nullptr},
    {50, 0, 0x28, 0x18, 0, 0x17, 0, kKeep, 1, nullptr},
    {64, 0, 0x28, 0x22, 5, -1, SF_STAT_ABORTED, 0, 1, nullptr},
    {68, 0, 0x28, 0x22, 5, -1, SF_STAT_ABORTED, 0, 1, nullptr},
    {75, 0, 0x28, 0x22, 5, -1, SF_STAT_ABORTED, 0, 1, nullptr},
    {65, 0, 0x28, 0x00, 4, -1, SF_STAT_BUS_RESET, 0, 1, nullptr},
    {67, 0, 0x28, 0x00, 4, -1, SF_STAT_BUS_RESET, 0, 1, nullptr},
    {69, 0, 0x28, 0x00, 4, -1, SF_STAT_DEV_RESET, 0, 1, nullptr},
    {70, 0, 0x28, 0x00, 14, 0x07, 0, kKeep, 1, nullptr},
    {71, 0, 0x28, 0x22, 5, -1, SF_STAT_ABORTED, kKeep, 1, nullptr},
    {80, 0, 0x28, 0x00, 3, 0x01, 0, kKeep, 1, "u3hba: host adapter hardware failure"},
    {81, 0, 0x28, 0x00, 3, 0x01, 0, kKeep, 0, "u3hba: target reset failed"},
    {96, 0, 0x28, 0x00, 3, 0x01, 0, kKeep, 0, "u3hba: protocol specific error"},
    {99, 0, 0x28, 0x00, 3, -1, 0, kKeep, 0, "u3hba_chkstatus: Error IOB status = 99"},
};

TEST_P(Tables, StatusTranslation)
{
    // One packet serves the whole table and is never started: the test writes the block's status
    // itself and calls the translation directly. The fields that a row compares with a seed are
    // therefore written again on each pass.
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    sf_pkt *pkt = r->pkt;
    HIM_IOB *iob = cmd(r)->cmd_IOBp;
    for (const StatusRow &row : status_rows) {
        SCOPED_TRACE(row.task);
        host.clear_console();
        pkt->pkt_resid = kKeep;
        pkt->pkt_statistics = 0;
        // No row expects 0x55, so a state check passes only if the call wrote pkt_state.
        pkt->pkt_state = 0x55;
        pkt->pkt_cdbp[0] = row.op;
        iob->taskStatus = row.task;
        iob->residual = row.residual;
        // The translation runs with ab_mutex held, and the mutex is dropped before the host is run
        // on.
        kh_mutex_enter(&cfp->ab_mutex);
        int answer = u3hba_chkstatus(pkt, iob);
        kh_mutex_exit(&cfp->ab_mutex);
        // The predicate is never true, so only the limit of 50 ms on the host clock bounds this
        // wait.
        host.run_until([] { return false; },
                       host.now_ns() + 50'000'000); // a release-queue request completes
        EXPECT_EQ(answer, row.answer);
        if (row.status >= 0) {
            EXPECT_EQ(pkt->pkt_scbp[0], row.status);
        }
        EXPECT_EQ(pkt->pkt_reason, row.reason);
        if (row.state >= 0) {
            EXPECT_EQ(pkt->pkt_state, static_cast<unsigned>(row.state));
        }
        EXPECT_EQ(pkt->pkt_statistics & row.stat_set, row.stat_set);
        EXPECT_EQ(pkt->pkt_resid, row.resid);
        if (row.message) {
            EXPECT_TRUE(rig.has_console(row.message)) << rig.console_text();
        }
    }
}

using TablesDeath = Tables;
// Task status 16 must end the process instead of being translated into a packet reason.
TEST_P(TablesDeath, StatusesThatNeverReachACommandPanic)
{
    // In this style the child starts the test binary afresh and runs this test from its beginning,
    // so the setup above EXPECT_DEATH is executed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sfdisk::Disk *d = disk(3);
    sfdisk::Request *r = req(d, Op::tur, 0, nullptr, 0);
    HIM_IOB *iob = cmd(r)->cmd_IOBp;
    iob->taskStatus = 16;
    EXPECT_DEATH(u3hba_chkstatus(r->pkt, iob), "");
}

TEST_P(Tables, Capabilities)
{
    sfdisk::Disk *d3 = disk(3), *d4 = disk(4);
    // Wanted values are taken from the live profiles where they depend on the negotiated or
    // configured state, so the rows hold for whatever profile the adapter reports.
    const HIM_TARGET_PROFILE &tp = *cfp->ha_targetProfile[3];
    const HIM_ADAPTER_PROFILE &ap = *cfp->ha_profile;
    struct Row {
        const char *cap;
        int whom;
        sfdisk::Disk *d;
        int want;
    };
    // For wide-xfer, whom 0 is compared with the adapter's profile and whom 1 with the target's.
    // An unknown name, a null name and whom 2 must each give -1.
    const Row rows[] = {
        {"dma-max", 0, d3, 0xFFFFFE},
        {"dma-max", 1, d3, 0xFFFFFE},
        {"msg-out", 1, d3, 1},
        {"parity", 0, d3, 1},
        {"untagged-qing", 1, d3, 1},
        {"auto-rqsense", 0, d3, 1},
        {"disconnect", 0, d3, 1},
        {"disconnect", 1, d3, tp.himu.TS_SCSI.TP_SCSIDisconnectAllowed != 0},
        {"synchronous", 1, d3, tp.himu.TS_SCSI.TP_SCSIMaxSpeed != 0},
        {"wide-xfer", 0, d3, ap.himu.TS_SCSI.AP_SCSIWidth > 8},
        {"wide-xfer", 1, d3, tp.himu.TS_SCSI.TP_SCSIMaxWidth > 8},
        {"initiator-id", 0, d3, 7},
        {"initiator-id", 1, d3, 7},
        {"tagged-qing", 0, d3, 1},
        {"tagged-qing", 1, d3, tp.TP_TaggedQueuing != 0},
        {"linked-cmds", 0, d3, 0},
        {"sector-size", 0, d3, -1},
        {"total-sectors", 1, d3, -1},
        {"reset-notification", 0, d3, -1},
        {"no-such-cap", 0, d3, -1},
        {"dma-max", 2, d3, -1},
        {nullptr, 0, d3, -1},
        {"msg-out", 1, d4, 0}, // no profile at the key
        {"msg-out", 0, d4, 1},
    };
    for (const Row &row : rows) {
        // A std::string must not be built from a null pointer, and one row has a null name.
        SCOPED_TRACE(std::string(row.cap ? row.cap : "(null)") + " whom " +
                     std::to_string(row.whom));
        EXPECT_EQ(sfdisk::getcap(row.d, row.cap, row.whom), row.want);
    }
    // Set.
    EXPECT_EQ(sfdisk::setcap(d3, "auto-rqsense", 1, 1), 1);
    // The soft state is reached through the disk's own transport, so the checks below see the
    // effect of a set and not just its return value.
    auto *unit =
        static_cast<u3hba_soft_state_t *>(d3->sd->sd_address.a_hba_tran->tran_tgt_private)->a_unitp;
    EXPECT_EQ(unit->au_arq, 1);
    // With whom 0 the set is refused with 0.
    EXPECT_EQ(sfdisk::setcap(d3, "auto-rqsense", 0, 0), 0);
    EXPECT_EQ(sfdisk::setcap(d3, "tagged-qing", 0, 1), tp.TP_TaggedQueuing ? 1 : 0);
    // This capability can be set although reading it gives -1 above; the new size shows up as the
    // DMA granularity.
    EXPECT_EQ(sfdisk::setcap(d3, "sector-size", 2048, 1), 1);
    EXPECT_EQ(unit->au_lim.dma_attr_granular, 2048u);
    EXPECT_EQ(sfdisk::setcap(d3, "disconnect", 0, 1), 0);
    EXPECT_EQ(sfdisk::setcap(d3, "bogus", 0, 1), -1);
    EXPECT_EQ(sfdisk::setcap(d4, "total-sectors", 5, 1), 0);
    // Geometry: 255/63 only with extended translation above 0x200000 sectors,
    // the low 32 bits read as a signed number.
    struct Geo {
        std::uint32_t sectors;
        int ext;
        int want;
    };
    // The result packs heads above bit 16 and sectors below: 0x400020 is 64 and 32, 0xFF003F is
    // 255 and 63. 0x200000 itself is not above the limit, and 0x80000000 is negative as a signed
    // number, so both keep 64/32.
    const Geo geo[] = {{0x200000, 1, 0x400020},
                       {0x200001, 1, 0xFF003F},
                       {0x200001, 0, 0x400020},
                       {0x80000000u, 1, 0x400020},
                       {0x7FFFFFFF, 1, 0xFF003F}};
    HIM_UINT8 saved = cfp->ha_profile->AP_ExtendedTrans;
    for (const Geo &g : geo) {
        SCOPED_TRACE(g.sectors);
        cfp->ha_profile->AP_ExtendedTrans = static_cast<HIM_UINT8>(g.ext);
        // The sector count has to be set first, because geometry is worked out from it.
        EXPECT_EQ(sfdisk::setcap(d3, "total-sectors", static_cast<int>(g.sectors), 1), 1);
        EXPECT_EQ(sfdisk::getcap(d3, "geometry", 1), g.want);
        EXPECT_EQ(sfdisk::getcap(d3, "geometry", 0), g.want);
    }
    cfp->ha_profile->AP_ExtendedTrans = saved;
}

// Each injected result of the data binding: its message, the buffer's
// error and a refused packet, with nothing left behind.
TEST_P(Tables, BindingResults)
{
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(4096);
    // Count the injectable calls of one packet: the last two are the data
    // handle and the buffer binding.
    long before = host.injectable_calls(0);
    drop(req(d, Op::read, 0, buf.data(), buf.size()));
    long per = host.injectable_calls(0) - before;
    // The handle is addressed as call per - 1, so a packet must make at least two injectable
    // calls.
    ASSERT_GE(per, 2);
    struct Row {
        long from_end; // 0: the binding, 1: the handle
        int result;
        const char *message;
        int error;
    };
    const Row rows[] = {
        {0, KH_DMA_NORESOURCES, "impl_dmaget:ddi_dma_buf_bind_handle: NORESOURCES", 0},
        {0, KH_DMA_NOMAPPING, "impl_dmaget:ddi_dma_buf_bind_handle: NO MAP", 14},
        {0, KH_DMA_TOOBIG, "impl_dmaget:ddi_dma_buf_bind_handle: TOO BIG \n", 22},
        {1, KH_DMA_BADATTR, "impl_dmaget: dma handle alloc BADATTR", 14},
        {1, KH_DMA_NORESOURCES, "impl_dmaget: dma handle alloc NORESOURCE", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        host.clear_console();
        // If a packet makes five such calls, from_end 0 makes the fifth fail and from_end 1 the
        // fourth.
        host.plan({0, per - row.from_end, 1, row.result});
        sfdisk::Request *r = sfdisk::make(d, Op::read, 0, buf.data(), buf.size());
        // Cleared at once, so that the injected result cannot reach a later call.
        host.plan({});
        EXPECT_EQ(r, nullptr);
        if (r)
            sfdisk::destroy(r);
        EXPECT_TRUE(rig.has_console(row.message)) << rig.console_text();
        EXPECT_TRUE(rig.has_console("u3hba_tran_init_pkt: u3hba_dmaget return NULL"));
    }
}

TEST_P(TablesDeath, HandleInUsePanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(4096);
    long before = host.injectable_calls(0);
    drop(req(d, Op::read, 0, buf.data(), buf.size()));
    long per = host.injectable_calls(0) - before;
    // The plan is set inside the death statement, so it exists only in the child. Its call number,
    // per, is the last one, the buffer binding.
    EXPECT_DEATH(
        {
            host.plan({0, per, 1, KH_DMA_INUSE});
            sfdisk::make(d, Op::read, 0, buf.data(), buf.size());
        },
        "");
}

INSTANTIATE_TEST_SUITE_P(Firmware, Tables, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "Standard" : "Swapping"; });
// The panic tests run with the Standard parameter only.
INSTANTIATE_TEST_SUITE_P(Firmware, TablesDeath, ::testing::Values(true),
                         [](const auto &i) { return i.param ? "Standard" : "Swapping"; });

} // namespace
