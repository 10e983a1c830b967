// Adapter record and configuration: filling SCSI_HHCB from the chip and the
// PCI configuration space, the SCB count, the memory table and the external
// SCB RAM switch.
#include "hwm.h"

// Builds up the adapter record in a fixed order: the firmware descriptor is chosen from
// firmwareMode, then identity and capabilities are read, then the SCB count, then the settings of
// the bus and of each device. SCSIHGetConfiguration runs this chain with the chip paused, and
// later steps read what earlier ones stored, such as deviceID, SubSystemIDValues and initNeeded.
// SCSIHGetMemoryTable turns an SCB count into buffer sizes, and SCSIHApplyMemoryTable takes over
// the allocated buffers and may lower numberScbs to fit. The SCB RAM switch reports the state it
// found, which lets the SCB probe put it back. A mode outside the firmware table gives a null
// descriptor, which has to be checked before use.
void SCSIhSetupEnvironment(SCSI_HHCB *hhcb)
{
    hhcb->hhcbReserve.firmwareDescriptor =
        hhcb->firmwareMode < SCSI_FIRMWARE_ENTRIES ? SCSIFirmware[hhcb->firmwareMode] : nullptr;
}

void SCSIHSetupHardware(SCSI_HHCB *) {}

// Returns 0 in every case, also when the mode has no descriptor, so a caller that needs to know
// must look at firmwareDescriptor.
int SCSIHGetConfiguration(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
    // Recorded before CHIPRST can be cleared below. SCSIhPrepareConfig later turns it into
    // initNeeded and the bus reset flags.
    hhcb->flags2.chipReset = (hcntrl & CHIPRST) ? 1 : 0;
    if (hcntrl & POWRDN) {
        // The local copy is changed along with the register, so the write at the end does not
        // bring the power-down or reset bit back.
        hcntrl = static_cast<HIM_UEXACT8>(hcntrl & ~(POWRDN | CHIPRST));
        OSD_OUTEXACT8(hhcb, HCNTRL, hcntrl);
    }
    SCSIhSetupEnvironment(hhcb);
    // Refuse quietly a mode without a descriptor rather than use a null one.
    if (hhcb->hhcbReserve.firmwareDescriptor == nullptr)
        return 0;
    // A chip found paused is not paused again, and the matching test below leaves it paused. A
    // running one gets its HCNTRL value back at the end.
    if (!(hcntrl & PAUSE))
        SCSIhPauseAndWait(hhcb);
    // This has to come first of the three: it stores the device ID, the revision, the capability
    // fields and initNeeded, which SCSIhGetHardwareConfiguration and its helper depend on.
    SCSIhPrepareConfig(hhcb);
    // Sets numberScbs by the method of the mode: standard mode probes the SCB RAM, swapping mode
    // takes 255.
    hhcb->hhcbReserve.firmwareDescriptor->SCSIhGetConfig(hhcb);
    SCSIhGetHardwareConfiguration(hhcb);
    if (!(hcntrl & PAUSE))
        SCSIhWriteHCNTRL(hhcb, hcntrl);
    OSD_SYNCHRONIZE_IOS(hhcb);
    return 0;
}

// Needs a non-null firmwareDescriptor, which SCSIHGetConfiguration checks before the call.
void SCSIhPrepareConfig(SCSI_HHCB *hhcb)
{
    // PCI offset 0x2c holds the subsystem vendor ID in the low half and the subsystem ID in the
    // high half: 0x00a00e11 splits into vendor 0x0e11 and ID 0x00a0.
    HIM_UEXACT32 subsys = OSDReadPciConfiguration(hhcb, 0x2c);
    HIM_UEXACT16 subsysVendor = static_cast<HIM_UEXACT16>(subsys);
    HIM_UEXACT16 subsysID = static_cast<HIM_UEXACT16>(subsys >> 16);
    hhcb->OEMHardware = subsysVendor == 0x0e11 ? 1 : 0;
    SCSI_SUBSYSTEM_ID_VALUES &s = hhcb->SubSystemIDValues;
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN || hhcb->hardwareMode == SCSI_HMODE_HARROW) {
        hhcb->deviceID = static_cast<HIM_UEXACT16>(OSDReadPciConfiguration(hhcb, 0) >> 16);
        if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
            hhcb->hhcbReserve.flagsMore.disconnectOffForHDD = 0;
        else
            hhcb->hhcbReserve.flags.qvxHarrow = 1;
        // With a low digit of 0 or 1 in the device ID, the subsystem ID itself is laid over the
        // capability fields bit for bit. Other device IDs get the fixed values below.
        if ((hhcb->deviceID & 0x0f) <= 1) {
            // The copy reinterprets 16 bits as the field structure, so the build must stop if the
            // structure ever changes size.
            static_assert(sizeof(s) == sizeof(subsysID));
            __builtin_memcpy(&s, &subsysID, sizeof(s));
        } else {
            s.maxScsiRate = hhcb->hardwareMode == SCSI_HMODE_LANTERN ? 2 : 0;
            s.autoTerm = 1;
            s.legacyConnector = 0;
            s.seepromType = 0;
            s.scsiChannels = 0;
            // Bit 6 of the device ID decides: 0xc2 gives 1 and 0x82 gives 0.
            s.multifunction = (hhcb->deviceID >> 6) & 1;
            s.scsiBusWidth = 1;
            s.pciBusWidth = 0;
            s.seDiff = 1;
        }
    } else {
        // On these chips the subsystem ID takes the place of the device ID. When the whole PCI
        // register reads 0, the ID is put together from two chip registers, so 0x78 and 0x80 make
        // 0x7880.
        if (subsys != 0)
            hhcb->deviceID = subsysID;
        else
            hhcb->deviceID = static_cast<HIM_UEXACT16>((OSD_INEXACT8(hhcb, CHIPID0) << 8) |
                                                       OSD_INEXACT8(hhcb, CHIPID1));
        SCSIhGetCapability(hhcb);
    }
    hhcb->firmwareVersion =
        static_cast<HIM_UEXACT8>(hhcb->hhcbReserve.firmwareDescriptor->firmwareVersion);
    hhcb->softwareVersion = 0;
    hhcb->hardwareRevision = static_cast<HIM_UEXACT8>(OSDReadPciConfiguration(hhcb, 8));
    hhcb->resetDelay = SCSI_RESET_DELAY_DEFAULT;
    // After a chip reset the registers hold no settings worth keeping. The loop covers the whole
    // device table because maxDevices is not set until SCSIhGetHardwareConfiguration.
    if (hhcb->flags2.chipReset) {
        hhcb->hhcbReserve.flags.initNeeded = 1;
        hhcb->flags.resetSCSI = 1;
        for (SCSI_DEVICE &d : hhcb->deviceTable)
            d.flags.resetSCSI = 1;
    }
}

// Derives the capability fields from deviceID, which must be set already. Some tests use the full
// ID and others the ID without its last digit: 0x7893 gets seepromType 2 by full ID, and one
// channel and multifunction by its base 0x7890.
void SCSIhGetCapability(SCSI_HHCB *hhcb)
{
    HIM_UEXACT16 id = hhcb->deviceID;
    HIM_UEXACT16 base = id & 0xfff0;
    SCSI_SUBSYSTEM_ID_VALUES &s = hhcb->SubSystemIDValues;
    HIM_UINT8 dev = OSDGetHostAddress(hhcb).pciAddress.deviceNumber;
    // A rate of 3 makes SCSIhGetIDBasedConfiguration turn ultraEnable off for each device; here it
    // goes to the bases 0x7870 and 0x7550.
    s.maxScsiRate = (base == 0x7870 || base == 0x7550) ? 3 : 1;
    s.seepromType =
        (id == 0x7873 || id == 0x7883 || id == 0x7876 || id == 0x7886 || id == 0x7893) ? 2 : 1;
    hhcb->indexWithinGroup = 0;
    s.scsiChannels = 0;
    if (id == 0x7872 || id == 0x7882) {
        s.scsiChannels = 1;
        // The PCI device number tells which member of the group this is: device 4 stays at index
        // 0, and another number gives 1.
        if (dev != 4)
            hhcb->indexWithinGroup = 1;
    } else if (id == 0x7873 || id == 0x7883) {
        s.scsiChannels = 2;
        // With three members, device 12 or 3 gives index 2, device 8 or 2 gives index 1, and other
        // numbers keep 0.
        if (dev == 3 || dev == 12)
            hhcb->indexWithinGroup = 2;
        else if (dev == 2 || dev == 8)
            hhcb->indexWithinGroup = 1;
    } else if (id == 0x7876 || id == 0x7886) {
        s.scsiChannels = 3;
    }
    if (base == 0x7890)
        s.scsiChannels = 1;
    s.autoTerm = 1;
    s.legacyConnector = 0;
    s.multifunction = base == 0x7890 ? 1 : 0;
    s.seDiff =
        (id == 0x7874 || id == 0x7875 || id == 0x7876 || id == 0x7884 || id == 0x7885) ? 1 : 0;
}

void SCSIhGetHardwareConfiguration(SCSI_HHCB *hhcb)
{
    hhcb->busRelease = OSD_INEXACT8(hhcb, BUSRELEASE) & 0xfc;
    hhcb->flags.scamLevel = 0;
    // Must be known before SCSIhGetIDBasedConfiguration, which loops up to maxDevices: 16 IDs on a
    // wide bus, otherwise 8.
    hhcb->maxDevices = (OSD_INEXACT8(hhcb, SBLKCTL) & SELWIDE) ? 16 : 8;
    for (int i = 0; i < hhcb->maxDevices; i++) {
        SCSI_DEVICE &d = hhcb->deviceTable[i];
        d.scsiOption = (OSD_INEXACT8(hhcb, SBLKCTL) & SELWIDE) ? 0x81 : 0x01;
        d.flags.disconnectEnable = d.flags.setForSync = d.flags.setForWide = 1;
        d.flags.syncDevice = d.flags.wideDevice = 1;
        d.flags.wasSyncXfer = d.flags.wasWideXfer = 0;
        d.flags2.hostManaged = 1;
    }
    // Called before the branches below, since they replace the expSupport and cacheThEn values it
    // sets.
    SCSIhGetIDBasedConfiguration(hhcb);
    hhcb->hhcbReserve.flags.respondToWideOrSynch = 0;
    hhcb->flags2.separateRWThresholdEnable = 0;
    // A chip fresh from reset gets defaults. Otherwise the values already in its registers are
    // read back, so earlier settings are kept.
    if (hhcb->hhcbReserve.flags.initNeeded) {
        hhcb->threshold = SCSIhQVXHarrowSetDataFifoThrshDefault(hhcb);
        hhcb->flags.scsiParity = 1;
        hhcb->hostScsiID = 7;
        hhcb->flags.selTimeout = 0;
        hhcb->flags.expSupport = 1;
        hhcb->flags.cacheThEn = 1;
    } else {
        hhcb->threshold = SCSIhQVXHarrowReadDataFifoThrsh(hhcb);
        hhcb->hostScsiID = OSD_INEXACT8(hhcb, OWNID) & 0x0f;
        // Bit 5 is parity and bits 4 and 3 are the selection timeout: 0x38 gives parity 1 and
        // selTimeout 3.
        HIM_UEXACT8 sx1 = OSD_INEXACT8(hhcb, SXFRCTL1);
        hhcb->flags.scsiParity = (sx1 >> 5) & 1;
        hhcb->flags.selTimeout = (sx1 >> 3) & 3;
        hhcb->flags.cacheThEn = SCSIhGetCacheThEn(hhcb) ? 1 : 0;
        hhcb->flags.expSupport = 1;
    }
}

void SCSIhGetIDBasedConfiguration(SCSI_HHCB *hhcb)
{
    SCSI_SUBSYSTEM_ID_VALUES &s = hhcb->SubSystemIDValues;
    HIM_UEXACT16 base = hhcb->deviceID & 0xfff0;
    bool newer =
        hhcb->hardwareMode == SCSI_HMODE_LANTERN || hhcb->hardwareMode == SCSI_HMODE_HARROW;
    hhcb->flags.terminationLow = hhcb->flags.terminationHigh = 1;
    // The sense is inverted: an autoTerm field of 0 means that automatic termination is on.
    hhcb->flags.autoTermination = s.autoTerm == 0 ? 1 : 0;
    hhcb->flags.secondaryTermLow = hhcb->flags.secondaryTermHigh = s.legacyConnector;
    hhcb->flags.secondaryAutoTerm = (s.legacyConnector == 1 && s.autoTerm == 0) ? 1 : 0;
    hhcb->flags.cacheThEn = 1;
    hhcb->flags2.cacheThEnAdjustable = 1;
    if (newer) {
        // Indexed by maxScsiRate, which must lie in 0 to 3. The fixed value 2 from
        // SCSIhPrepareConfig gives 0x42, and 0 gives 0x13.
        static const HIM_UEXACT8 rate_of[4] = {0x13, 0x15, 0x42, 0x18};
        hhcb->flags2.autoFlushHWProblem = 0;
        hhcb->flags2.updateTermLevel = 0;
        if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
            hhcb->flags2.updateTermLevel = hhcb->flags2.terminationLevel = 1;
        hhcb->flags.expSupport = 0;
        hhcb->flags2.separateRWThreshold = 1;
        hhcb->hhcbReserve.flags.autoTerminationMode = 2;
        for (int i = 0; i < hhcb->maxDevices; i++) {
            SCSI_DEVICE &d = hhcb->deviceTable[i];
            d.harScsiRate = d.harDefaultRate = rate_of[s.maxScsiRate];
            d.harScsiOffset = d.harDefaultOffset = 0x7f;
            if (hhcb->hardwareMode == SCSI_HMODE_LANTERN) {
                d.flags.dtcSupport = 0;
                d.flags.stcSupport = 1;
            }
        }
    } else {
        hhcb->hhcbReserve.flags.autoTerminationMode =
            (base == 0x7850 || base == 0x7860 || base == 0x7550) ? 1 : 0;
        hhcb->flags2.separateRWThreshold = 0;
        hhcb->flags2.autoFlushHWProblem = 0;
        hhcb->flags2.updateTermLevel = 0;
        // Among the older chips, base 0x7880 with a nonzero revision alone keeps cacheThEn and its
        // adjustable flag from above.
        if (!(base == 0x7880 && hhcb->hardwareRevision != 0)) {
            hhcb->flags.cacheThEn = 0;
            hhcb->flags2.cacheThEnAdjustable = 0;
        }
    }
    // Runs over the whole table, not just maxDevices, and entry 0 then stands for the adapter in
    // ultraCapable.
    for (SCSI_DEVICE &d : hhcb->deviceTable)
        d.flags.ultraEnable = s.maxScsiRate == 3 ? 0 : 1;
    hhcb->hhcbReserve.flagsMore.ultraCapable = hhcb->deviceTable[0].flags.ultraEnable;
    bool wide_scbs = newer || base == 0x7890;
    hhcb->hhcbReserve.flags.scbSize32BitExist = wide_scbs ? 1 : 0;
    hhcb->hhcbReserve.flags.scratch1Exist = wide_scbs ? 1 : 0;
    // Must precede the se2Type choice, so that this mode ends with se2Type 1 whatever the
    // capability fields said. A seepromType of 0 leaves se2Type as it was.
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        s.seepromType = 3;
    if (s.seepromType == 2 || s.seepromType == 3)
        hhcb->hhcbReserve.se2Type = 1;
    else if (s.seepromType == 1)
        hhcb->hhcbReserve.se2Type = 0;
    if (!newer && (base == 0x7870 || base == 0x7550 || base == 0x7850 || base == 0x7860))
        hhcb->hhcbReserve.flags.wwWriteHCNTRL = hhcb->hhcbReserve.flags.wwReadINTSTAT = 1;
}

// The count comes from the probe, so here the host and hardware SCB counts start out equal.
void SCSIhStandardGetConfig(SCSI_HHCB *hhcb)
{
    hhcb->numberScbs = hhcb->numberHWScbs = SCSIhGetMaxHardwareScbs(hhcb);
    if (hhcb->numberScbs == 255)
        hhcb->flags.multiTaskLun = 1;
    SCSIhGetCommonConfig(hhcb);
}

// No probe is made and numberHWScbs is not written. With 255 SCBs the numbers run from 0 to 254,
// leaving 0xff free as the "none" value that SCSIhStandardRetrieveScb returns.
void SCSIhNonStandardGetConfig(SCSI_HHCB *hhcb)
{
    hhcb->numberScbs = 255;
    SCSIhGetCommonConfig(hhcb);
}

void SCSIhGetCommonConfig(SCSI_HHCB *) {}

namespace
{
// 2^k - 1 for the largest power of two 2^k not above n.
HIM_UEXACT32 power_of_two_minus_one(HIM_UEXACT32 n)
{
    // For n = 20, p goes through 2, 4 and 8 to 16 and the result is 15. An n of 0 or 1 gives 0.
    HIM_UEXACT32 p = 1;
    while (p * 2 <= n)
        p *= 2;
    return p - 1;
}
} // namespace

// Finds the number of SCBs by address wrap: a pattern is written to SCB 255, and lower numbers
// that show the same bytes are the same memory. The pause keeps the sequencer from moving SCBPTR
// or using the altered SCB meanwhile.
HIM_UEXACT8 SCSIhGetMaxHardwareScbs(SCSI_HHCB *hhcb)
{
    static const HIM_UEXACT8 pattern[4] = {0xdd, 0x66, 0xaa, 0x55};
    SCSIhPauseBracket pause(hhcb);
    // External SCB RAM is switched in first so that the probe measures it, if present. The result
    // says whether it was already in use, and it is switched out again at the end if not.
    int wasExternal = SCSIHEnableExtScbRam(hhcb);
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    HIM_UEXACT8 saved[4];
    OSD_OUTEXACT8(hhcb, SCBPTR, 255);
    for (int k = 0; k < 4; k++) {
        saved[k] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + k));
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + k), pattern[k]);
    }
    HIM_UEXACT32 i = 255;
    // With 32 SCBs, number 255 lands on 31. The pattern then shows at 127, 63 and 31 but not at
    // 15, so i stops at 31. With 256 SCBs the test at 127 already fails and i stays 255.
    for (;;) {
        HIM_UEXACT32 j = i / 2;
        OSD_OUTEXACT8(hhcb, SCBPTR, static_cast<HIM_UEXACT8>(j));
        bool same = true;
        for (int k = 0; k < 4 && same; k++)
            same = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + k)) == pattern[k];
        if (!same)
            break;
        i = j;
        if (j == 0)
            break;
    }
    // i is the lowest number found for the same memory as 255, so the saved bytes go back to where
    // they came from. This must precede restoring SCBPTR.
    OSD_OUTEXACT8(hhcb, SCBPTR, static_cast<HIM_UEXACT8>(i));
    for (int k = 0; k < 4; k++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + k), saved[k]);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    HIM_UEXACT32 count = 255;
    // An i of 255 keeps the count at 255, because 256 would not fit the return type and 0xff is no
    // usable SCB number.
    if (i != 255) {
        count = i + 1;
        // These modes use one less than a power of two: i = 31 gives count 32, then
        // power_of_two_minus_one(33), which is 31.
        if (hhcb->hardwareMode == SCSI_HMODE_LANTERN || hhcb->hardwareMode == SCSI_HMODE_HARROW)
            count = power_of_two_minus_one(count + 1);
    }
    if (!wasExternal)
        SCSIHDisableExtScbRam(hhcb);
    return static_cast<HIM_UEXACT8>(count);
}

// Fills in sizes and alignments for numberScbs SCBs. An unknown mode returns with the table
// unchanged. Each entry is assigned as a whole, so its ptr is passed through to keep a buffer
// already entered there.
void SCSIHGetMemoryTable(HIM_UEXACT8 firmwareMode, HIM_UEXACT8 numberScbs,
                         SCSI_MEMORY_TABLE *memoryTable)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw =
        firmwareMode < SCSI_FIRMWARE_ENTRIES ? SCSIFirmware[firmwareMode] : nullptr;
    if (fw == nullptr)
        return;
    HIM_UEXACT16 n = numberScbs;
    HIM_UEXACT16 scbSize = static_cast<HIM_UEXACT16>(fw->ScbSize);
    SCSI_MEMORY_TABLE_ENTRY *m = memoryTable->memory;
    // The done queue has one entry more than there are SCBs, matching the wrap in
    // SCSIhStandardRetrieveScb. For 255 SCBs that is 256 * 8 = 2048 bytes.
    m[SCSI_MEMORY_DONEQ] = {1,
                            0xff,
                            0,
                            0,
                            static_cast<HIM_UEXACT16>((n + 1) * 8),
                            static_cast<HIM_UEXACT16>((n + 1) * 8),
                            m[SCSI_MEMORY_DONEQ].ptr};
    // With 64-byte SCBs, 255 of them need 16320 bytes, which fits the 16-bit size. The minimum of
    // four SCBs matches the smallest block count that SCSIHApplyMemoryTable accepts when it has to
    // shrink.
    m[SCSI_MEMORY_SCBARRAY] = {1,
                               static_cast<HIM_UEXACT8>(scbSize - 1),
                               1,
                               static_cast<HIM_UEXACT8>(scbSize),
                               static_cast<HIM_UEXACT16>(n * scbSize),
                               static_cast<HIM_UEXACT16>(4 * scbSize),
                               m[SCSI_MEMORY_SCBARRAY].ptr};
    m[SCSI_MEMORY_ACTPTR] = {0,
                             7,
                             0,
                             0,
                             static_cast<HIM_UEXACT16>(n * sizeof(SCSI_HIOB *)),
                             static_cast<HIM_UEXACT16>(n * sizeof(SCSI_HIOB *)),
                             m[SCSI_MEMORY_ACTPTR].ptr};
    SCSI_MEMORY_TABLE_ENTRY &unused = m[SCSI_MEMORY_UNUSED];
    unused.memoryCategory = 0;
    unused.memoryAlignment = 3;
    unused.memoryType = 0;
    unused.granularity = 0;
    unused.minimumSize = unused.memorySize;
}

// Returns 0 when the buffers can be used and 1 when they are too small. The pointers are stored in
// both cases, so a caller must not go on after a 1. firmwareDescriptor must be set before the
// call.
HIM_UEXACT8 SCSIHApplyMemoryTable(SCSI_HHCB *hhcb, SCSI_MEMORY_TABLE *memoryTable)
{
    SCSI_MEMORY_TABLE_ENTRY *m = memoryTable->memory;
    hhcb->hhcbReserve.qoutPtrArray = static_cast<HIM_UEXACT8 *>(m[SCSI_MEMORY_DONEQ].ptr);
    hhcb->hhcbReserve.shareControl.activePtrArray =
        static_cast<SCSI_HIOB **>(m[SCSI_MEMORY_ACTPTR].ptr);
    hhcb->hhcbReserve.scbBuffer.virtualAddress = m[SCSI_MEMORY_SCBARRAY].ptr;
    HIM_UEXACT32 blocks = m[SCSI_MEMORY_SCBARRAY].memorySize /
                          static_cast<HIM_UEXACT32>(hhcb->hhcbReserve.firmwareDescriptor->ScbSize);
    // A smaller SCB array lowers the count: 8192 bytes hold 128 SCBs of 64 bytes, so 255 becomes
    // 127. The done queue functions wrap by numberScbs and follow the new value. Four blocks give
    // 3, which the standard mode test below then refuses.
    if (blocks < hhcb->numberScbs) {
        if (blocks <= 3)
            return 1;
        hhcb->numberScbs = static_cast<HIM_UEXACT8>(power_of_two_minus_one(blocks));
    }
    // Standard mode keeps SCB 2 out of the ring; with 3 SCBs the ring would
    // link one past the SCB array.
    if (hhcb->firmwareMode == SCSI_FMODE_STANDARD160M && hhcb->numberScbs < 4)
        return 1;
    return 0;
}

// Returns 1 if external SCB RAM was already selected, and 0 if it had to be switched in or is not
// present. SCSIhGetMaxHardwareScbs uses this to decide whether to switch it out again.
int SCSIHEnableExtScbRam(SCSI_HHCB *hhcb)
{
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 v = OSD_INEXACT8(hhcb, SCBRAMCTL);
    if (!(v & EXTSCBPRESENT))
        return 0;
    int result = (v & INTSCBSELECT) ? 0 : 1;
    if (v & INTSCBSELECT)
        OSD_OUTEXACT8(hhcb, SCBRAMCTL, static_cast<HIM_UEXACT8>(v & ~INTSCBSELECT));
    // Written even when the RAM was already selected. The bank is the PCI function number, so
    // functions of one device use different banks.
    OSD_OUTEXACT8(hhcb, SCBBANK, OSDGetHostAddress(hhcb).pciAddress.functionNumber);
    return result;
}

// The result again describes the state before the call: 1 means external RAM was in use until now.
// Without external RAM nothing is written.
int SCSIHDisableExtScbRam(SCSI_HHCB *hhcb)
{
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 v = OSD_INEXACT8(hhcb, SCBRAMCTL);
    if (!(v & EXTSCBPRESENT))
        return 0;
    int result = (v & INTSCBSELECT) ? 0 : 1;
    if (!(v & INTSCBSELECT))
        OSD_OUTEXACT8(hhcb, SCBRAMCTL, static_cast<HIM_UEXACT8>(v | INTSCBSELECT));
    return result;
}

int SCSIHExtScbRAMAvail(SCSI_HHCB *hhcb)
{
    SCSIhPauseBracket pause(hhcb);
    return (OSD_INEXACT8(hhcb, SCBRAMCTL) & EXTSCBPRESENT) ? 1 : 0;
}

void SCSIhStandardConfigureScbRam(SCSI_HHCB *hhcb)
{
    SCSIHEnableExtScbRam(hhcb);
}

// Plain register access with no pause of its own, unlike the switch functions above.
HIM_UEXACT8 SCSIhQVXHarrowGetScbRamCtrls(SCSI_HHCB *hhcb)
{
    return OSD_INEXACT8(hhcb, SCBRAMCTL);
}
void SCSIhQVXHarrowPutScbRamCtrls(SCSI_HHCB *hhcb, HIM_UEXACT8 value)
{
    OSD_OUTEXACT8(hhcb, SCBRAMCTL, value);
}
int SCSIhGetCacheThEn(SCSI_HHCB *hhcb)
{
    return (OSD_INEXACT8(hhcb, SCBRAMCTL) & CACHETHEN) ? 1 : 0;
}
