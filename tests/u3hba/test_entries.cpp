// Bring-up entries through the table: configuration, the memory handshake
// with its shrink rules, the NVRAM step and the serial EEPROM.
#include <gtest/gtest.h>

#include <cstring>

#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{
// The firmware mode follows from the chip configuration alone: no external SCBs gives swapping
// mode, 32 of them give standard mode. The other fields keep their defaults.
adsim::ChipConfig chipL(bool swapping)
{
    adsim::ChipConfig c;
    c.external_scbs = swapping ? 0 : 32;
    return c;
}
} // namespace

// A refused change returns 7 and must leave the stored configuration alone, which a second
// HIMGetConfiguration confirms. An accepted one returns 0 and writes the rounded block count back
// into the caller's structure, so a caller has to look there for the count in force.
TEST(u3hbaEntries, ConfigurationIsValidatedAndRounded)
{
    HIM_FUNC_PTRS him;
    SCSIGetFunctionPointers(&him, sizeof him);
    std::vector<std::uint8_t> buf(HIM_INIT_TSCB_BUFFER_SIZE, 0);
    HIM_TASK_SET_HANDLE init = him.HIMCreateInitializationTSCB(buf.data());
    HIM_CONFIGURATION c;
    him.HIMGetConfiguration(init, &c, 0x008F9005);
    EXPECT_EQ(c.maxInternalIOBlocks, 255u);
    struct Row {
        void (*change)(HIM_CONFIGURATION &);
        HIM_UINT8 result;
    };
    // The block count is refused at 3 and at 256, so the accepted range is 4 to 255. The value 3
    // is still a possible outcome, because asking for 4 rounds down to it.
    const Row refused[] = {
        {[](HIM_CONFIGURATION &x) { x.iobReserveSize = 111; }, 7},
        {[](HIM_CONFIGURATION &x) { x.memoryMapped = 3; }, 7},
        {[](HIM_CONFIGURATION &x) { x.targetMode = 1; }, 7},
        {[](HIM_CONFIGURATION &x) { x.initiatorMode = 0; }, 7},
        {[](HIM_CONFIGURATION &x) { x.maxInternalIOBlocks = 3; }, 7},
        {[](HIM_CONFIGURATION &x) { x.maxInternalIOBlocks = 256; }, 7},
    };
    for (const auto &r : refused) {
        // Starts from a fresh copy of the accepted configuration each time, so one bad field is
        // tested alone and does not carry over to the next row.
        HIM_CONFIGURATION x = c;
        r.change(x);
        EXPECT_EQ(him.HIMSetConfiguration(init, &x, 0x008F9005), r.result);
        HIM_CONFIGURATION now;
        him.HIMGetConfiguration(init, &now, 0x008F9005);
        EXPECT_EQ(now.maxInternalIOBlocks, 255u);
    }
    // The count rounds down to the largest value of the form 2^n - 1 that does not exceed the
    // request. 100 gives 63 because 127 would be too many, and 128 gives 127.
    for (auto [asked, rounded] : {std::pair{100u, 63u}, {4u, 3u}, {255u, 255u}, {128u, 127u}}) {
        HIM_CONFIGURATION x = c;
        x.maxInternalIOBlocks = asked;
        EXPECT_EQ(him.HIMSetConfiguration(init, &x, 0x008F9005), 0);
        EXPECT_EQ(x.maxInternalIOBlocks, rounded);
    }
    // The rounded count must also reach the memory handshake. After asking for 100, index 1 wants
    // 63 blocks of 64 bytes, 4032 in all, against 255 * 64 = 16320 with the default count.
    HIM_CONFIGURATION x = c;
    x.maxInternalIOBlocks = 100;
    him.HIMSetConfiguration(init, &x, 0x008F9005);
    HIM_UINT8 cat = 9;
    HIM_UINT32 min = 9, gran = 9;
    HIM_UEXACT32 align = 9;
    EXPECT_EQ(him.HIMCheckMemoryNeeded(init, nullptr, 0x00809005, 1, &cat, &min, &gran, &align),
              63u * 64);
}

// The adapter handle is null in these calls, so the sizes come from the initialisation block and
// its default of 255 blocks. The caller walks the index upward from 0 until a size of 0 ends the
// list, here at index 7.
TEST(u3hbaEntries, HandshakeAnswersWithTheInitialisationBlock)
{
    HIM_FUNC_PTRS him;
    SCSIGetFunctionPointers(&him, sizeof him);
    std::vector<std::uint8_t> buf(HIM_INIT_TSCB_BUFFER_SIZE, 0);
    HIM_TASK_SET_HANDLE init = him.HIMCreateInitializationTSCB(buf.data());
    struct Row {
        HIM_UINT16 index;
        HIM_UINT32 bytes;
        HIM_UINT8 category;
        HIM_UEXACT32 align;
        HIM_UINT32 min;
    };
    // Sizes follow from 255 SCBs: index 1 is 255 * 64 = 16320 and may shrink to 256, four blocks;
    // index 2 is 255 * 8 = 2040. A minimum equal to the size means the block cannot shrink, and
    // index 3 with a minimum of 0 can be left out. The align column holds masks, one less than a
    // power of two.
    const Row rows[] = {
        {0, 2048, 1, 0xff, 2048},
        {1, 16320, 1, 63, 256},
        {2, 2040, 0, 7, 2040},
        {3, 4, 0, 0, 0},
        {4, 255 * sizeof(SCSI_SCB_DESCRIPTOR), 0, 7, 255 * sizeof(SCSI_SCB_DESCRIPTOR)},
        {5, 412, 1, 15, 412},
    };
    for (const auto &r : rows) {
        // 9 is not an expected answer in any row, so an output the call forgets to fill in shows
        // up as a mismatch.
        HIM_UINT8 cat = 9;
        HIM_UINT32 min = 9, gran = 9;
        HIM_UEXACT32 align = 9;
        EXPECT_EQ(
            him.HIMCheckMemoryNeeded(init, nullptr, 0x00809005, r.index, &cat, &min, &gran, &align),
            r.bytes)
            << r.index;
        EXPECT_EQ(cat, r.category) << r.index;
        EXPECT_EQ(align, r.align) << r.index;
        EXPECT_EQ(min, r.min) << r.index;
    }
    HIM_UINT8 cat = 9;
    HIM_UINT32 min = 9, gran = 9;
    HIM_UEXACT32 align = 9;
    HIM_UINT32 scan =
        him.HIMCheckMemoryNeeded(init, nullptr, 0x00809005, 6, &cat, &min, &gran, &align);
    // The size at index 6 is not pinned to a number, only to being a multiple of 8 and not
    // shrinkable.
    EXPECT_EQ(scan % 8, 0u);
    EXPECT_EQ(min, scan);
    EXPECT_EQ(him.HIMCheckMemoryNeeded(init, nullptr, 0x00809005, 7, &cat, &min, &gran, &align),
              0u);
    EXPECT_EQ(cat, 0); // untouched by index 7
    EXPECT_EQ(min, scan);
}

TEST(u3hbaEntries, MemoryShrinkRules)
{
    struct Row {
        bool swapping;
        long bytes;
        int result;
        int scbs;
    };
    // The bytes make blocks of 64, and one block is not counted as an SCB: 8192 / 64 = 128 gives
    // 127, and 256 / 64 = 4 gives 3. Three blocks are too few for swapping mode. Standard mode
    // refuses 4 blocks and comes up with 8, giving 7.
    const Row rows[] = {{true, 8192, 0, 127},
                        {true, 256, 0, 3},
                        {true, 192, 1, 0},
                        {false, 256, 1, 0},
                        {false, 512, 0, 7}};
    for (const auto &r : rows) {
        HostOptions o;
        o.scb_array_bytes = r.bytes;
        HimHost h(chipL(r.swapping), o);
        EXPECT_EQ(h.bringUp(), r.result) << r.bytes;
        if (r.result == 0) {
            EXPECT_EQ(h.tscb->hhcb.numberScbs, r.scbs) << r.bytes;
            // The low three bits of QOFFCTL encode the queue size as log2(scbs + 1) - 2: 127 gives
            // 7 - 2 = 5, 7 gives 3 - 2 = 1, and 3 gives 0.
            EXPECT_EQ(h.chip.regs[QOFFCTL] & 7, r.scbs == 127 ? 5 : r.scbs == 7 ? 1 : 0) << r.bytes;
        }
    }
}

// A table block below its minimum (done queue, active-pointer array, SCB
// descriptors) fails initialisation instead of being written past its end.
TEST(u3hbaEntries, BlockBelowItsMinimumFailsInitialisation)
{
    struct Row {
        int index;
        long bytes;
        int result;
    };
    // Index 0 needs its full 2048 bytes, so 128 and 0 fail while a larger block of 4096 is
    // accepted. Index 3 has a minimum of 0, so leaving it out still initialises.
    const Row rows[] = {{0, 128, 1}, {0, 0, 1},  {0, 4096, 0}, {2, 8, 1},
                        {2, 0, 1},   {4, 40, 1}, {4, 0, 1},    {3, 0, 0}};
    for (bool swapping : {false, true})
        for (const auto &r : rows) {
            HostOptions o;
            o.short_index = r.index;
            o.short_bytes = r.bytes;
            HimHost h(chipL(swapping), o);
            EXPECT_EQ(h.bringUp(), r.result)
                << swapping << " index " << r.index << " bytes " << r.bytes;
            // The last call made is HIMInitialize in failing rows too: a short block is accepted
            // during the handshake and reported only here.
            EXPECT_EQ(h.steps.back().call, "HIMInitialize");
        }
}

TEST(u3hbaEntries, StandardRingSkipsScb2)
{
    HostOptions o;
    o.scb_array_bytes = 512; // 8 blocks: numberScbs 7
    HimHost h(chipL(false), o);
    ASSERT_EQ(h.bringUp(), 0);
    const SCSI_SHARE &sh = h.tscb->hhcb.hhcbReserve.shareControl;
    // Seven SCBs are numbered 0 to 6; without number 2, six remain available. The walk below takes
    // exactly that many steps from freeHead, in queue order.
    EXPECT_EQ(sh.freeScbAvail, 6);
    std::vector<int> ring;
    const SCSI_SCB_DESCRIPTOR *d = sh.freeHead;
    for (int i = 0; i < 6; ++i, d = d->queueNext)
        ring.push_back(d->scbNumber);
    EXPECT_EQ(ring, (std::vector<int>{0, 1, 3, 4, 5, 6}));
}

TEST(u3hbaEntries, NvramSettings)
{
    struct Row {
        const char *name;
        std::vector<std::uint16_t> image;
        int hostId;
        HIM_UEXACT8 rate, offset, option;
    };
    // This image asks for host ID 6 and has its checksum word off by one. Getting ID 7 back shows
    // that a bad image is dropped as a whole, not just its target settings.
    auto bad = nvramImage(0x0010, 0x005C, 6);
    bad[31]++;
    // The three unusable images end in the same defaults: ID 7, rate 0x42, offset 0x7f, option
    // 0x81. The u160 row differs from those defaults only in its rate, 0xC2, so that field alone
    // proves the image was read.
    const Row rows[] = {
        {"async", imageAsync(), 7, 0x40, 0, 0},
        {"host-6", nvramImage(0x0010, 0x005C, 6), 6, 0x40, 0, 0},
        {"bad-checksum", bad, 7, 0x42, 0x7f, 0x81},
        {"u160", nvramImage(0x003A, 0x005C), 7, 0xC2, 0x7f, 0x81},
        {"blank", std::vector<std::uint16_t>(32, 0xffff), 7, 0x42, 0x7f, 0x81},
        {"wrong-count", nvramImage(0x0010, 0x005C, 6, 8), 7, 0x42, 0x7f, 0x81},
    };
    for (const auto &r : rows) {
        HostOptions o;
        o.eeprom = r.image;
        HimHost h(chipL(true), o);
        // An unusable image is no reason to fail bring-up, so this must be 0 for every row.
        ASSERT_EQ(h.bringUp(), 0) << r.name;
        const SCSI_HHCB &hh = h.tscb->hhcb;
        EXPECT_EQ(hh.hostScsiID, r.hostId) << r.name;
        EXPECT_EQ(h.chip.regs[OWNID] & 0x0f, r.hostId) << r.name;
        EXPECT_EQ(hh.deviceTable[0].harScsiRate, r.rate) << r.name;
        EXPECT_EQ(hh.deviceTable[0].harScsiOffset, r.offset) << r.name;
        EXPECT_EQ(hh.deviceTable[0].scsiOption, r.option) << r.name;
    }
    // A blank part makes the NVRAM step try the other EEPROM type: it stays flipped.
    HostOptions o;
    o.eeprom = std::vector<std::uint16_t>(32, 0xffff);
    HimHost h(chipL(true), o);
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.tscb->hhcb.hhcbReserve.se2Type, 0);
    EXPECT_EQ(SCSIHSizeSEEPROM(&h.tscb->hhcb), 64);
}

// The adapter-wide words of the image: termination, parity, cluster, domain
// validation, the termination level behind its signature, the bus release.
TEST(u3hbaEntries, NvramGeneralSettings)
{
    struct Row {
        std::uint16_t general, bios, word18, signature;
        int low, high, parity, cluster, dv, busRelease, level; // level -1: not applied
    };
    // The bus release is the upper byte of word 18: 0x2007 gives 0x20. Validation method 2 appears
    // in the one row whose general word has bit 14 set. The termination level counts only with
    // 0x0250 in word 30; the first row has 0 there.
    const Row rows[] = {
        {0x005C, 0x0000, 0x0007, 0x0000, 1, 1, 1, 0, 0, 0x00, -1},
        {0x4090, 0x0010, 0x2007, 0x0250, 0, 0, 1, 1, 2, 0x20, 1},
        {0x0008, 0x0000, 0xff07, 0x0250, 0, 1, 0, 0, 0, 0xff, 0},
    };
    for (const auto &r : rows) {
        HostOptions o;
        o.eeprom = nvramImage(0x0010, r.general);
        o.eeprom[16] = r.bios;
        o.eeprom[18] = r.word18;
        o.eeprom[30] = r.signature;
        // Word 31 is the 16-bit wrapping sum of words 0 to 30. It has to be computed after words
        // 16, 18 and 30 are patched; otherwise the image would be rejected and the defaults
        // checked instead.
        std::uint16_t sum = 0;
        for (int i = 0; i < 31; ++i)
            sum = static_cast<std::uint16_t>(sum + o.eeprom[std::size_t(i)]);
        o.eeprom[31] = sum;
        HimHost h(chipL(true), o);
        ASSERT_EQ(h.bringUp(), 0) << std::hex << r.general;
        const SCSI_HHCB &hh = h.tscb->hhcb;
        EXPECT_EQ(hh.flags.terminationLow, r.low) << std::hex << r.general;
        EXPECT_EQ(hh.flags.terminationHigh, r.high) << std::hex << r.general;
        EXPECT_EQ(hh.flags.autoTermination, 0) << std::hex << r.general;
        EXPECT_EQ(hh.flags.scsiParity, r.parity) << std::hex << r.general;
        EXPECT_EQ(hh.flags2.clusterEnable, r.cluster) << std::hex << r.general;
        EXPECT_EQ(h.tscb->domainValidationMethod, r.dv) << std::hex << r.general;
        EXPECT_EQ(hh.busRelease, r.busRelease) << std::hex << r.general;
        EXPECT_EQ(h.tscb->multipleLun, 0xFFFF);
        if (r.level >= 0) {
            EXPECT_EQ(hh.flags2.updateTermLevel, 1) << std::hex << r.general;
            EXPECT_EQ(hh.flags2.terminationLevel, r.level) << std::hex << r.general;
        }
    }
}

TEST(u3hbaEntries, SerialEepromCommandSequences)
{
    HimHost h(chipL(true));
    ASSERT_EQ(h.bringUp(), 0);
    SCSI_HHCB *hh = &h.tscb->hhcb;
    // Sizing, too, holds the sequencer for its work and lets it run again.
    h.chip.watched.clear();
    EXPECT_EQ(SCSIHSizeSEEPROM(hh), 256);
    std::vector<std::uint8_t> hcntrl;
    for (const auto &w : h.chip.watched)
        if (w.reg == HCNTRL)
            hcntrl.push_back(w.value);
    // Exactly two writes are expected, one pause and one release. The log was cleared just before,
    // so nothing from bring-up is counted.
    ASSERT_EQ(hcntrl.size(), 2u);
    EXPECT_TRUE(hcntrl[0] & PAUSE);
    EXPECT_FALSE(hcntrl[1] & PAUSE);
    EXPECT_FALSE(h.chip.paused());
    h.chip.eeprom_commands.clear();
    // Words are passed low byte first: 0x34, 0x12 is stored as 0x1234.
    const HIM_UEXACT8 two[4] = {0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(SCSIHWriteSEEPROM(hh, 0x3f, 2, two), 0);
    // Each word gets its own 0x55 command with its own address, 0x3f then 0x40. The pair of 0x45
    // commands, 0xc0 before and 0x00 after, must enclose the whole run rather than each word.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {
        {0x45, 0xc0}, {0x55, 0x3f}, {0x55, 0x40}, {0x45, 0x00}};
    EXPECT_EQ(h.chip.eeprom_commands, want);
    EXPECT_EQ(h.chip.eeprom[0x3f], 0x1234);
    EXPECT_EQ(h.chip.eeprom[0x40], 0x5678);
    h.chip.eeprom_commands.clear();
    HIM_UEXACT8 buf[64];
    EXPECT_EQ(SCSIHReadSEEPROM(hh, buf, 0, 32), 0);
    // Reading takes one 0x65 command per word with rising addresses. The words written above lie
    // at 0x3f and 0x40, outside these 32, so the buffer must still match the original image.
    ASSERT_EQ(h.chip.eeprom_commands.size(), 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(h.chip.eeprom_commands[std::size_t(i)],
                  std::make_pair(std::uint8_t(0x65), std::uint8_t(i)));
    auto img = imageAsync();
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(buf[2 * i] | buf[2 * i + 1] << 8, img[std::size_t(i)]);
    // Addresses wrap at 8 bits; a count of 0 touches nothing.
    h.chip.eeprom_commands.clear();
    // Two words from address 255 are read at 255 and then at 0.
    EXPECT_EQ(SCSIHReadSEEPROM(hh, buf, 255, 2), 0);
    EXPECT_EQ(h.chip.eeprom_commands.back().second, 0);
    h.chip.eeprom_commands.clear();
    EXPECT_EQ(SCSIHReadSEEPROM(hh, buf, 0, 0), 0);
    EXPECT_TRUE(h.chip.eeprom_commands.empty());
}

TEST(u3hbaEntries, StuckEepromFailsWithinItsBudget)
{
    adsim::ChipConfig stuck = chipL(true);
    // A negative tick count keeps the EEPROM busy forever, so each access has to give up by its
    // own time limit.
    stuck.eeprom_busy_ticks = -1;
    HimHost s(stuck);
    ASSERT_EQ(s.bringUp(), 0); // the NVRAM read fails, the defaults stay
    SCSI_HHCB *hh = &s.tscb->hhcb;
    HIM_UEXACT8 buf[2];
    // Time is the simulated chip's clock, not the host's. The read must wait at least 10 ms before
    // it gives up and must return within 20 ms.
    std::uint64_t t0 = s.chip.now_ns();
    EXPECT_EQ(SCSIHReadSEEPROM(hh, buf, 0, 1), 1);
    EXPECT_GE(s.chip.now_ns() - t0, 10'000'000ull);
    EXPECT_LT(s.chip.now_ns() - t0, 20'000'000ull);
    EXPECT_FALSE(s.chip.paused()); // the sequencer runs again
    const HIM_UEXACT8 w[2] = {1, 2};
    EXPECT_EQ(SCSIHWriteSEEPROM(hh, 0, 1, w), 1);
    EXPECT_TRUE(s.chip.violations.empty());
}

TEST(u3hbaEntries, TargetBlocksOnlyForLunsThatExist)
{
    HimHost h(chipL(true));
    h.scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
    h.scsi[3].mapLun(1, std::make_shared<simscsi::InMemoryDisk>(64));
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0), 0); // nothing found yet
    ASSERT_EQ(h.createTargets(), 2);
    EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0), 0);
    // LUN 1 vanishes on a rescan while its old block lives on: no new block
    // may be made for a LUN that is not there.
    h.tscb->lunExist[(3 * 64 + 1) / 8] &= static_cast<HIM_UEXACT8>(~(1 << 1));
    EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0), 0);
    // The memory offered has the full size asked for, so the null result comes from the missing
    // LUN and not from a short buffer.
    std::vector<std::uint8_t> mem(h.him.HIMSizeTargetTSCB(h.adapter));
    EXPECT_EQ(h.him.HIMCreateTargetTSCB(h.adapter, 0, mem.data()), nullptr);
}

TEST(u3hbaEntries, CallbackTableCopyStopsAtItsField)
{
    HIM_FUNC_PTRS him;
    SCSIGetFunctionPointers(&him, sizeof him);
    std::vector<std::uint8_t> buf(HIM_INIT_TSCB_BUFFER_SIZE, 0);
    HIM_TASK_SET_HANDLE init = him.HIMCreateInitializationTSCB(buf.data());
    std::vector<std::uint8_t> mem(him.HIMSizeAdapterTSCB(init, 0x008F9005), 0);
    int context = 0;
    HIM_TASK_SET_HANDLE a =
        him.HIMCreateAdapterTSCB(init, mem.data(), &context, HIM_HOST_ADDRESS{}, 0x008F9005);
    // The caller claims a table of 0xffff bytes, while the buffer is just 64 bytes longer than the
    // real one. A copy that trusted the claim would read past the buffer and spill 0xab bytes over
    // the adapter block; the context pointer stored at creation must survive.
    std::vector<std::uint8_t> oversized(sizeof(HIM_OSM_FUNC_PTRS) + 64, 0xab);
    EXPECT_EQ(
        him.HIMSetupAdapterTSCB(a, reinterpret_cast<HIM_OSM_FUNC_PTRS *>(oversized.data()), 0xffff),
        0);
    EXPECT_EQ(static_cast<SCSI_ADAPTER_TSCB *>(a)->osmAdapterContext, &context);
}

TEST(u3hbaEntries, HardwareInformationAndWorldWideId)
{
    // Each hex digit of the device ID becomes a byte of 0x30 plus its value, not an ASCII hex
    // digit: 0x008F gives 30 30 38 3f, and the C in 0x00C0 gives 3c.
    for (auto [device, nibbles] :
         {std::pair<std::uint32_t, const char *>{0x008F, "\x30\x30\x38\x3f"},
          {0x00C0, "\x30\x30\x3c\x30"}}) {
        adsim::ChipConfig c = chipL(false);
        c.pci_id = device << 16 | 0x9005;
        HimHost h(c);
        ASSERT_EQ(h.bringUp(), 0);
        SCSI_HW_INFORMATION info{};
        SCSIRGetHWInformation(&info, &h.tscb->hhcb);
        // The length is given explicitly, as the ID is a fixed 32-byte field: 2 leading bytes, 11
        // of text, 4 for the device, and 15 that include two trailing spaces.
        const std::string w(reinterpret_cast<const char *>(info.WWID), 32);
        EXPECT_EQ(std::uint8_t(w[0]), 0x13);
        EXPECT_EQ(w[1], 7);
        EXPECT_EQ(w.substr(2, 11), "QUORVEX QVX");
        EXPECT_EQ(w.substr(13, 4), nibbles);
        EXPECT_EQ(w.substr(17), "255310000E000  ");
        EXPECT_EQ(info.hostScsiID, 7);
        EXPECT_EQ(info.targetInfo[0].maxTagScbs, 4);
        EXPECT_EQ(info.flags.wideSupport, 1);
        EXPECT_EQ(info.intrThresholdSupport, 1);
        EXPECT_EQ(info.intrThreshold, 0x18);
        // Applying it changes the adapter ID and the tag limit.
        info.hostScsiID = 6;
        info.targetInfo[2].maxTagScbs = 8;
        // The structure still holds what SCSIRGetHWInformation filled in, so the fields not
        // changed here go back with their current values.
        SCSIRPutHWInformation(&info, &h.tscb->hhcb);
        EXPECT_EQ(h.chip.regs[OWNID], 6);
        EXPECT_EQ(h.tscb->hhcb.hhcbReserve.targetControl[2].maxTagScbs, 8);
        EXPECT_TRUE(h.chip.violations.empty());
    }
}

// The three-wire path of the other chip generations, decoded from the clock
// edges on SEECTL: a start bit, then the command most significant bit first.
TEST(u3hbaEntries, ThreeWireReadCommandBits)
{
    // Both strings are a start bit, the command bits 10 and address 5, and differ in the address
    // width: type 0 sends six bits, 000101, and type 1 sends eight, 00000101.
    for (auto [type, bits] : {std::pair<int, const char *>{0, "110000101"}, {1, "11000000101"}}) {
        HimHost h(chipL(true));
        ASSERT_EQ(h.bringUp(), 0);
        SCSI_HHCB *hh = &h.tscb->hhcb;
        hh->hardwareMode = SCSI_HMODE_HARROW; // forced: the model answers as a Lantern board would
        hh->hhcbReserve.se2Type = static_cast<HIM_UEXACT8>(type);
        // Drops the register writes of bring-up, so the clocks counted below belong to this one
        // read.
        h.chip.watched.clear();
        HIM_UEXACT8 buf[2];
        EXPECT_EQ(SCSIHReadSEEPROM(hh, buf, 5, 1), 0);
        std::string clocks;
        std::uint8_t last = 0;
        for (const auto &w : h.chip.watched) {
            if (w.reg != SEECTL)
                continue;
            // A bit counts on the rising edge of SEECK, with the level SEEDO has in that same
            // write. Writes that leave the clock high or lower it add nothing.
            if ((w.value & SEECK) && !(last & SEECK))
                clocks += (w.value & SEEDO) ? '1' : '0';
            last = w.value;
        }
        EXPECT_EQ(clocks.substr(0, std::strlen(bits)), bits) << type;
        EXPECT_EQ(clocks.size(), std::strlen(bits) + 16) << type; // then 16 data clocks
        EXPECT_EQ(h.chip.regs[SEECTL], 0);                        // released at the end
        // Put back before h goes out of scope at the end of the iteration, so the forced mode
        // lasts only for the read.
        hh->hardwareMode = SCSI_HMODE_LANTERN;
    }
}
