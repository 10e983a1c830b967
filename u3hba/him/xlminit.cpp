// Translation layer, bring-up: task-set control blocks, configuration, the
// memory handshake, verification, initialisation with the NVRAM settings,
// and target blocks.
#include "xlmrun.h"

namespace
{

SCSI_ADAPTER_TSCB *adapterOf(HIM_TASK_SET_HANDLE h)
{
    return static_cast<SCSI_ADAPTER_TSCB *>(h);
}
SCSI_INITIALIZATION_TSCB *initOf(HIM_TASK_SET_HANDLE h)
{
    return static_cast<SCSI_INITIALIZATION_TSCB *>(h);
}

void clearTable(SCSI_MEMORY_TABLE &t)
{
    OSMmemset(&t, 0, sizeof t);
}

// Fills the tables offered before an adapter block exists. Only entries 5 and 6 get real sizes;
// the others stay zero.
void buildTables(SCSI_INITIALIZATION_TSCB *init, HIM_UEXACT8 scbs)
{
    for (auto &t : init->memoryTable)
        clearTable(t);
    SCSIxMaximizeMemory(&init->memoryTable[1], &init->memoryTable[0]);
    SCSIxMaximizeMemory(&init->memoryTable[1], &init->memoryTable[2]);
    SCSIxMaximizeMemory(&init->memoryTable[3], &init->memoryTable[4]);
    SCSIRGetMemoryTable(SCSI_FMODE_STANDARD160M, scbs, 0, 0, &init->memoryTable[5]);
    SCSIRGetMemoryTable(SCSI_FMODE_SWAPPING160M, scbs, 0, 0, &init->memoryTable[6]);
    // Which of the two modes applies is not known until SCSIVerifyAdapter has looked at the chip,
    // so entry 5 is raised to satisfy both.
    SCSIxMaximizeMemory(&init->memoryTable[5], &init->memoryTable[6]);
}

// Family, provisional firmware mode and initialisation table of a product.
void productKind(HIM_HOST_ID productID, HIM_UEXACT8 &family, HIM_UEXACT8 &mode, int &table)
{
    // The masks ignore the low bits of the device number: 0x008F9005 reduces to 0x00809005 and
    // selects the third branch. An unknown product is treated like the first group.
    if ((productID & 0xFFF0FFFFu) == 0x78909004u) {
        family = SCSI_HMODE_OLDER, mode = 2, table = 2;
    } else if ((productID & 0xFF80FFFFu) == 0x00009005u) {
        family = SCSI_HMODE_HARROW, mode = 5, table = 4;
    } else if ((productID & 0xFF80FFFFu) == 0x00809005u) {
        family = SCSI_HMODE_LANTERN, mode = SCSI_FMODE_STANDARD160M, table = 5;
    } else {
        family = SCSI_HMODE_OLDER, mode = 2, table = 2;
    }
}

constexpr HIM_UINT32 kScanBlockSize = sizeof(SCSI_SCAN_UNLOCKED);
constexpr HIM_UINT32 kMoreLockedSize = sizeof(SCSI_SCAN_LOCKED);

bool lunBit(const HIM_UEXACT8 *map, int id, int lun)
{
    return SCSIxChkLunExist(map, static_cast<HIM_UEXACT8>(id), static_cast<HIM_UEXACT8>(lun));
}

// A target block is needed for a LUN the scan found that has none yet.
bool needed(const SCSI_ADAPTER_TSCB *a, int id, int lun)
{
    return lunBit(a->lunExist, id, lun) && !lunBit(a->tshExist, id, lun);
}

// Index 0xFFFF asks about the LUN probed last. Any other index is not used as a position: the
// search returns the first LUN without a block, lowest ID first. Creating a block sets its
// tshExist bit, and that is what moves a later search on.
bool findNeeded(SCSI_ADAPTER_TSCB *a, HIM_UINT16 index, int &id, int &lun)
{
    if (index == 0xFFFF) {
        id = a->lastScsiIDProbed;
        lun = a->lastScsiLUNProbed;
        return id < 16 && lun < 64 && needed(a, id, lun);
    }
    for (id = 0; id < 16; ++id)
        for (lun = 0; lun < a->NumberLuns[id] && lun < 64; ++lun)
            if (needed(a, id, lun))
                return true;
    return false;
}

HIM_UEXACT32 le32(const HIM_UEXACT8 *p)
{
    return HIM_UEXACT32(p[0]) | HIM_UEXACT32(p[1]) << 8 | HIM_UEXACT32(p[2]) << 16 |
           HIM_UEXACT32(p[3]) << 24;
}
// All zeros or all ones count as never written.
bool meaningful(HIM_UEXACT32 v)
{
    return v != 0 && v != 0xFFFFFFFFu;
}

void readScb2(SCSI_HHCB *hhcb, HIM_UEXACT8 *buf, HIM_UEXACT8 offset, HIM_UEXACT8 len)
{
    // External SCB RAM is switched off for the read, so that SCB 2 comes from the chip itself, and
    // switched on again only if it was on before.
    int was = SCSIHDisableExtScbRam(hhcb);
    SCSIHReadScbRAM(hhcb, buf, 2, offset, len);
    if (was)
        SCSIHEnableExtScbRam(hhcb);
}

} // namespace

// Raises each size and alignment separately: 4096 bytes with mask 15 against 2048 with mask 63
// gives 4096 with 63. Other fields of the destination stay as they are.
void SCSIxMaximizeMemory(SCSI_MEMORY_TABLE *destination, const SCSI_MEMORY_TABLE *source)
{
    for (int i = 0; i < SCSI_MAX_MEMORY_ENTRIES; ++i) {
        SCSI_MEMORY_TABLE_ENTRY &d = destination->memory[i];
        const SCSI_MEMORY_TABLE_ENTRY &s = source->memory[i];
        if (s.memorySize > d.memorySize)
            d.memorySize = s.memorySize;
        if (s.memoryAlignment > d.memoryAlignment)
            d.memoryAlignment = s.memoryAlignment;
    }
}

HIM_TASK_SET_HANDLE SCSICreateInitializationTSCB(void *buffer)
{
    SCSI_INITIALIZATION_TSCB *init = initOf(buffer);
    init->typeTSCB = SCSI_TSCB_TYPE_INITIALIZATION;
    OSMmemcpy(&init->configuration, &SCSIConfiguration, sizeof init->configuration);
    // Tables start at the largest SCB count; SCSISetConfiguration rebuilds them if fewer are asked
    // for.
    buildTables(init, 255);
    return buffer;
}

void SCSIGetConfiguration(HIM_TASK_SET_HANDLE initTSH, HIM_CONFIGURATION *config, HIM_HOST_ID)
{
    OSMmemcpy(config, &initOf(initTSH)->configuration, sizeof *config);
}

// An unacceptable request is refused before anything is changed. An accepted one may be altered in
// the caller's structure too, so the caller should read the block count back.
HIM_UINT8 SCSISetConfiguration(HIM_TASK_SET_HANDLE initTSH, HIM_CONFIGURATION *config, HIM_HOST_ID)
{
    SCSI_INITIALIZATION_TSCB *init = initOf(initTSH);
    if (config->maxInternalIOBlocks < 4 || config->maxInternalIOBlocks > 255 ||
        config->iobReserveSize != SCSIConfiguration.iobReserveSize || config->memoryMapped > 2 ||
        !config->initiatorMode || config->targetMode)
        return HIM_ILLEGAL_CHANGE;
    if (config->maxInternalIOBlocks != init->configuration.maxInternalIOBlocks ||
        init->configuration.targetNumNexusTaskSetHandles) {
        // Rounds down to one less than a power of two: 100 becomes 63, while 255 stays 255. The
        // tables have to follow the rounded count.
        HIM_UINT32 k = 1;
        while (k * 2 <= config->maxInternalIOBlocks + 1)
            k *= 2;
        config->maxInternalIOBlocks = k - 1;
        buildTables(init, static_cast<HIM_UEXACT8>(k - 1));
    }
    OSMmemcpy(&init->configuration, config, sizeof *config);
    init->configuration.targetNumNexusTaskSetHandles = 0;
    init->configuration.targetNumNodeTaskSetHandles = 0;
    return HIM_SUCCESS;
}

HIM_UINT32 SCSISizeAdapterTSCB(HIM_TASK_SET_HANDLE, HIM_HOST_ID)
{
    return sizeof(SCSI_ADAPTER_TSCB);
}

// Fills the adapter block from the stored configuration and the product ID without touching the
// chip. The firmware mode set here is provisional; SCSIVerifyAdapter settles it.
HIM_TASK_SET_HANDLE SCSICreateAdapterTSCB(HIM_TASK_SET_HANDLE initTSH, void *memory,
                                          void *osmAdapterContext, HIM_HOST_ADDRESS hostAddress,
                                          HIM_HOST_ID productID)
{
    SCSI_INITIALIZATION_TSCB *init = initOf(initTSH);
    SCSI_ADAPTER_TSCB *a = adapterOf(memory);
    SCSI_HHCB &h = a->hhcb;
    a->typeTSCB = SCSI_TSCB_TYPE_ADAPTER;
    h.numberScbs = static_cast<HIM_UEXACT8>(init->configuration.maxInternalIOBlocks);
    a->osmAdapterContext = osmAdapterContext;
    a->memoryMapped = init->configuration.memoryMapped;
    h.flags2.initiatorMode = init->configuration.initiatorMode ? 1 : 0;
    h.flags2.targetMode =
        init->configuration.targetMode && init->configuration.targetNumNexusTaskSetHandles ? 1 : 0;
    h.flags2.dvInProgress = 0;
    int table = 0;
    productKind(productID, h.hardwareMode, h.firmwareMode, table);
    // The adapter gets its own copy of the table, because the pointers of its memory are stored in
    // it later.
    OSMmemcpy(&a->memoryTable, &init->memoryTable[table], sizeof a->memoryTable);
    a->productID = productID;
    a->hostAddress = hostAddress;
    return memory;
}

HIM_UINT8 SCSISetupAdapterTSCB(HIM_TASK_SET_HANDLE adapterTSH, HIM_OSM_FUNC_PTRS *osmRoutines,
                               HIM_UINT16 length)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    // The copy stops at the end of the field: the OS context and the register
    // path follow it.
    int n = length < sizeof a->osmFuncPtrs ? length : static_cast<int>(sizeof a->osmFuncPtrs);
    OSMmemcpy(&a->osmFuncPtrs, osmRoutines, n);
    return HIM_SUCCESS;
}

// Called with rising indexes until it returns 0. Indexes 5 and 6 are the scan's locked and
// unlocked blocks, and lower ones come from a memory table: the adapter's own once it exists,
// otherwise the one for the product.
HIM_UINT32 SCSICheckMemoryNeeded(HIM_TASK_SET_HANDLE initTSH, HIM_TASK_SET_HANDLE adapterTSH,
                                 HIM_HOST_ID productID, HIM_UINT16 index, HIM_UINT8 *category,
                                 HIM_UINT32 *minimumBytes, HIM_UINT32 *granularity,
                                 HIM_UEXACT32 *alignmentMask)
{
    if (index == 5) {
        *category = HIM_MC_LOCKED;
        *granularity = 0;
        *minimumBytes = kMoreLockedSize;
        *alignmentMask = 15;
        return kMoreLockedSize;
    }
    if (index == 6) {
        *category = HIM_MC_UNLOCKED;
        *granularity = 0;
        *minimumBytes = kScanBlockSize;
        *alignmentMask = 15;
        return kScanBlockSize;
    }
    if (index > 6)
        return 0;
    const SCSI_MEMORY_TABLE *table;
    if (adapterTSH) {
        SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
        // Index 0 rebuilds the adapter's table for the current mode and SCB count, so it must be
        // asked first. Asking it again after SCSISetMemoryPointer would wipe the pointers already
        // stored.
        if (index == 0) {
            clearTable(a->memoryTable);
            // Only the two modes with a descriptor have a table; verification
            // refuses every other one.
            if (a->hhcb.firmwareMode == SCSI_FMODE_STANDARD160M ||
                a->hhcb.firmwareMode == SCSI_FMODE_SWAPPING160M)
                SCSIRGetMemoryTable(a->hhcb.firmwareMode, a->hhcb.numberScbs, 0, 0,
                                    &a->memoryTable);
        }
        table = &a->memoryTable;
    } else {
        HIM_UEXACT8 family, mode;
        int t = 0;
        productKind(productID, family, mode, t);
        table = &initOf(initTSH)->memoryTable[t];
    }
    const SCSI_MEMORY_TABLE_ENTRY &e = table->memory[index];
    *category = e.memoryCategory;
    *granularity = e.granularity;
    // An empty entry must not return 0, which stands for the end of the list. It returns 4 with a
    // minimum of 0 bytes.
    if (!e.memorySize) {
        *minimumBytes = 0;
        *alignmentMask = 0;
        return 4;
    }
    *minimumBytes = e.minimumSize;
    *alignmentMask = e.memoryAlignment;
    return e.memorySize;
}

HIM_UINT8 SCSISetMemoryPointer(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index, HIM_UINT8,
                               void *memory, HIM_UINT32 size)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    if (index < SCSI_MAX_MEMORY_ENTRIES) {
        a->memoryTable.memory[index].ptr = memory;
        // The size granted replaces the size wanted. The field has 16 bits, so larger blocks are
        // recorded as 65535; a plain cast would turn 0x10000 into 0.
        a->memoryTable.memory[index].memorySize =
            static_cast<HIM_UEXACT16>(size > 0xFFFF ? 0xFFFF : size);
        return HIM_SUCCESS;
    }
    if (index == 5) {
        a->moreLocked = memory;
        return HIM_SUCCESS;
    }
    if (index == 6) {
        a->moreUnlocked = memory;
        return HIM_SUCCESS;
    }
    return HIM_FAILURE;
}

void SCSIxEnableDAC(SCSI_ADAPTER_TSCB *a)
{
    HIM_UEXACT32 v = OSDReadPciConfiguration(&a->hhcb, 0x40);
    if (!(v & 0x04))
        OSDWritePciConfiguration(&a->hhcb, 0x40, v | 0x04);
}

// Sets up the hardware and then chooses the mode by whether external SCB RAM is present. Products
// outside this one family get a value that SCSIVerifyAdapter refuses.
HIM_UEXACT8 SCSIxDetermineFirmwareMode(SCSI_ADAPTER_TSCB *a)
{
    SCSIHSetupHardware(&a->hhcb);
    if ((a->productID & 0xFF80FFFFu) == 0x00809005u)
        return SCSIHExtScbRAMAvail(&a->hhcb) ? SCSI_FMODE_STANDARD160M : SCSI_FMODE_SWAPPING160M;
    return SCSI_FMODE_NOT_LANTERN;
}

// Checks that the adapter can be driven and completes its block. It relies on SCSISetupAdapterTSCB
// having stored the OS routines, since PCI access and register mapping go through them.
// SCSIInitialize is a separate, later step.
HIM_UINT8 SCSIVerifyAdapter(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    void *ctx = a->osmAdapterContext;
    HIM_OSM_FUNC_PTRS &osm = a->osmFuncPtrs;
    HIM_UEXACT32 cmd = osm.OSMReadPCIConfigurationDword(ctx, 4);
    // The PCI command register must already have the needed address space enabled: bit 1 for
    // memory, bit 0 for I/O ports. Bus mastering, bit 2, is switched on here if it is off.
    if (!(cmd & (a->memoryMapped ? 0x02u : 0x01u)))
        return HIM_FAILURE;
    // Base address range 1 is the memory window, range 0 the I/O window.
    HIM_UINT8 range = a->memoryMapped ? 1 : 0;
    if (!(cmd & 0x04))
        osm.OSMWritePCIConfigurationDword(ctx, 4, cmd | 0x04);
    if (osm.OSMMapIOHandle(ctx, range, 0, 256, 0, 2, &a->scsiHandle.ioHandle))
        return HIM_ADAPTER_NOT_SUPPORTED;
    a->scsiHandle.OSMReadUExact8 = osm.OSMReadUExact8;
    a->scsiHandle.OSMWriteUExact8 = osm.OSMWriteUExact8;
    a->scsiHandle.OSMSynchronizeRange = osm.OSMSynchronizeRange;

    HIM_UEXACT32 id = osm.OSMReadPCIConfigurationDword(ctx, 0);
    HIM_UEXACT32 sub = osm.OSMReadPCIConfigurationDword(ctx, 0x2c);
    // These device IDs are accepted only with a subsystem ID from the list, where the device
    // number is in the upper half and 0x9004 in the lower.
    if (id == 0x78609004u || (id == 0x78959004u && hhcb->hardwareRevision < 5)) {
        static const HIM_UEXACT16 older[] = {0x7860, 0x7861, 0x7862, 0x7864, 0x7865,
                                             0x7866, 0x7867, 0x7890, 0x7891, 0x7892,
                                             0x7894, 0x7895, 0x7896, 0x7897};
        bool listed = false;
        for (HIM_UEXACT16 d : older)
            listed |= sub == (HIM_UEXACT32(d) << 16 | 0x9004u);
        if (!listed)
            return HIM_ADAPTER_NOT_SUPPORTED;
    }
    if ((id & 0xFF80FFFFu) == 0x00009005u && sub == 0x01809005u)
        return HIM_ADAPTER_NOT_SUPPORTED;
    // The chip found must be the one the block was created for, because its family and memory
    // table were chosen from that ID.
    if (id != a->productID)
        return HIM_ADAPTER_NOT_SUPPORTED;

    // The register path has to be in place before the next call, which is the first to access the
    // chip.
    hhcb->scsiRegister = &a->scsiHandle;
    HIM_UEXACT8 mode = SCSIxDetermineFirmwareMode(a);
    if (mode == SCSI_FMODE_STANDARD160M) {
        hhcb->firmwareMode = mode;
        a->OSDBuildSCB = OSDStandard160mBuildSCB;
    } else if (mode == SCSI_FMODE_SWAPPING160M) {
        hhcb->firmwareMode = mode;
        a->OSDBuildSCB = OSDSwapping160mBuildSCB;
    } else {
        // No descriptor exists for any other mode; going on would read through
        // a null one.
        return HIM_ADAPTER_NOT_SUPPORTED;
    }
    SCSIxEnableDAC(a);
    a->allocBusAddressSize = 64;
    for (auto &n : a->NumberLuns)
        n = 64;
    a->flags.bits.ssuInProgress = 0;
    a->domainValidationMethod = hhcb->hardwareMode == SCSI_HMODE_OLDER ? 0 : 2;
    // SCSIRGetConfiguration may report more SCBs than were configured. The count is kept so that
    // it can be held to that limit afterwards; a smaller number stands.
    HIM_UEXACT8 scbs = hhcb->numberScbs;
    hhcb->osdHandle = ctx;
    SCSIRGetConfiguration(hhcb);
    // The BIOS record has to be read now: SCSIInitialize clears the start of SCB 2.
    SCSIxGetBiosInformation(a);
    if (hhcb->numberScbs > scbs)
        hhcb->numberScbs = scbs;
    return HIM_SUCCESS;
}

// ---- NVRAM, BIOS and firmware-variant settings ----

bool SCSIxDetermineValidNVData(const SCSI_NVM_LAYOUT *nv)
{
    const HIM_UEXACT16 *w = reinterpret_cast<const HIM_UEXACT16 *>(nv);
    bool zero = true, ones = true;
    HIM_UEXACT16 sum = 0;
    for (int i = 0; i < 32; ++i) {
        zero &= w[i] == 0;
        ones &= w[i] == 0xFFFF;
        if (i < 31)
            sum = static_cast<HIM_UEXACT16>(sum + w[i]);
    }
    return !zero && !ones && sum == w[31];
}

// A running BIOS leaves its record in SCB 2. The double words at offsets 0 and 16 must both look
// written, and after a chip reset the contents are not considered at all.
bool SCSIxBiosExist(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    if (hhcb->flags2.chipReset)
        return false;
    HIM_UEXACT8 b[4], c[4];
    readScb2(hhcb, b, 0, 4);
    readScb2(hhcb, c, 16, 4);
    return meaningful(le32(b)) && meaningful(le32(c));
}

bool SCSIxZephraExist(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    if (hhcb->flags2.chipReset)
        return false;
    HIM_UEXACT8 s[24];
    SCSIHReadScratchRam(hhcb, s, 34, 24); // offsets 34-57
    // Scratch offsets 38 to 53 must all hold 0x7F, and the double words on either side, at 34 and
    // 54, must look written.
    for (int i = 4; i < 20; ++i)
        if (s[i] != 0x7F)
            return false;
    if (hhcb->hardwareMode != SCSI_HMODE_HARROW && hhcb->hardwareMode != SCSI_HMODE_LANTERN)
        return false;
    return meaningful(le32(s)) && meaningful(le32(s + 20));
}

void SCSIxGetBiosInformation(SCSI_ADAPTER_TSCB *a)
{
    if (!SCSIxBiosExist(a))
        return;
    HIM_UEXACT8 rec[sizeof(SCSI_BIOS_SCB2)];
    readScb2(&a->hhcb, rec, 0, sizeof rec);
    const SCSI_BIOS_SCB2 *b = reinterpret_cast<const SCSI_BIOS_SCB2 *>(rec);
    SCSI_BIOS_INFORMATION &bi = a->biosInformation;
    bi.biosFlags.biosActive = 1;
    bi.biosFlags.dos5orAfter = (b->biosGlobal[0] >> 6) & 1;
    bi.biosFlags.extendedTranslation = (b->biosGlobal[0] >> 7) & 1;
    // The low half is the first drive and the high half the last: 0x20 means drives 0 to 2, three
    // in all.
    bi.firstBiosDrive = b->driveRange & 0x0f;
    bi.lastBiosDrive = b->driveRange >> 4;
    bi.numberDrives = static_cast<HIM_UINT8>(bi.lastBiosDrive - bi.firstBiosDrive + 1);
    for (int i = 0; i < bi.numberDrives && i < 8; ++i) {
        // Each drive byte has the target in its low half and the LUN in its high half, so 0x23 is
        // target 3, LUN 2.
        bi.biosDrive[i].targetID = b->biosDrive[i] & 0x0f;
        bi.biosDrive[i].lunID = b->biosDrive[i] >> 4;
    }
}

// Looks for settings in three places in turn: the OS callback, the serial EEPROM, and a copy in
// SCB 2. It returns 1 when none is usable, and the device table then keeps its earlier values.
HIM_UINT8 SCSIxApplyNVData(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_NVM_LAYOUT nv;
    HIM_UEXACT8 *buf = reinterpret_cast<HIM_UEXACT8 *>(&nv);
    a->multipleLun = 0xFFFF;
    bool have = a->osmFuncPtrs.OSMGetNVData(a->osmAdapterContext, buf, 0, sizeof nv) == 0;
    if (!have) {
        HIM_UEXACT16 addr = 0;
        const SCSI_SUBSYSTEM_ID_VALUES &s = hhcb->SubSystemIDValues;
        // Each channel owns 32 words of a shared EEPROM. The channel is told by its place in the
        // group, its PCI function, or its device number: with three channels, device 4 reads from
        // 0 and device 5 from 32.
        switch (s.scsiChannels) {
        case 2:
            addr = hhcb->indexWithinGroup == 1 ? 32 : hhcb->indexWithinGroup == 2 ? 64 : 0;
            break;
        case 1:
            if (s.multifunction)
                addr = a->hostAddress.pciAddress.functionNumber ? 32 : 0;
            else
                addr = hhcb->indexWithinGroup ? 32 : 0;
            break;
        case 3:
            addr = static_cast<HIM_UEXACT16>((a->hostAddress.pciAddress.deviceNumber - 4) * 32);
            break;
        default:
            break;
        }
        const auto addr16 = static_cast<std::int16_t>(addr);
        if (SCSIHReadSEEPROM(hhcb, buf, addr16, 32) == 0) {
            have = SCSIxDetermineValidNVData(&nv);
            if (!have) {
                // Data that was read but does not check out may come from addressing the wrong
                // EEPROM type, so the other type is tried once. The flipped setting remains in
                // force.
                hhcb->hhcbReserve.se2Type ^= 1;
                have =
                    SCSIHReadSEEPROM(hhcb, buf, addr16, 32) == 0 && SCSIxDetermineValidNVData(&nv);
            }
        }
        if (!have) {
            HIM_UEXACT8 copy[64];
            if (!SCSIHCheckSigSCB2(hhcb, copy))
                return 1;
            OSMmemcpy(buf, copy, sizeof nv);
            if (!SCSIxDetermineValidNVData(&nv))
                return 1;
        }
    }
    // Settings for a different number of devices do not describe this adapter.
    if ((nv.word20 & 0xff) != hhcb->maxDevices)
        return 1;
    const bool older = hhcb->hardwareMode == SCSI_HMODE_OLDER;
    bool anyUltra = false;
    for (int i = 0; i < hhcb->maxDevices && i < 16; ++i) {
        HIM_UEXACT16 t = nv.targetControl[i];
        SCSI_DEVICE &d = hhcb->deviceTable[i];
        if (older) {
            // The older layout has the period in bits 4-6, synchronous in bit 0 and wide in bit 7.
            // A control word of 0x2A gives 0xA1.
            d.scsiOption =
                static_cast<HIM_UEXACT8>((t & 7) << 4 | (t >> 3 & 1) | (t >> 5 & 1) << 7);
            d.flags.disconnectEnable = t >> 4 & 1;
            d.flags.ultraEnable = t >> 6 & 1;
            anyUltra |= d.flags.ultraEnable;
            continue;
        }
        d.scsiOption = static_cast<HIM_UEXACT8>((t >> 3 & 1) | (t >> 5 & 1) << 7);
        // Period from bits 0-2, two rate bits from 6-7, wide from bit 5. Word 0x3A gives 0x82.
        HIM_UEXACT8 rate =
            static_cast<HIM_UEXACT8>((t & 7) | (t >> 6 & 3) << 3 | (t >> 5 & 1) << 7);
        if (hhcb->hardwareMode == SCSI_HMODE_LANTERN) {
            // With 0x10 clear the rate becomes a DT rate, so 0x82 turns into 0xC2. Word 0xBA gives
            // 0x92 and stays single-transition.
            if (rate & 0x10)
                rate &= static_cast<HIM_UEXACT8>(~0x40);
            else
                rate |= 0x40;
        }
        d.harScsiRate = d.harDefaultRate = rate;
        // A synchronous target starts with the largest offset the field can hold; 0 asks for
        // asynchronous transfer.
        d.harScsiOffset = d.harDefaultOffset = (t & 0x08) ? 0x7F : 0;
        d.flags2.hostManaged = 0;
        d.flags.disconnectEnable = t >> 4 & 1;
    }
    HIM_UEXACT16 g = nv.generalControl;
    hhcb->flags.scamLevel = 0;
    a->domainValidationMethod = !older && (g & 0x4000) ? 2 : 0;
    hhcb->flags.terminationLow = g >> 2 & 1;
    hhcb->flags.terminationHigh = g >> 3 & 1;
    hhcb->flags.autoTermination = g & 1;
    if (hhcb->SubSystemIDValues.legacyConnector && !older) {
        hhcb->flags.secondaryTermLow = g >> 11 & 1;
        hhcb->flags.secondaryTermHigh = g >> 12 & 1;
        hhcb->flags.secondaryAutoTerm = g >> 10 & 1;
    }
    if (nv.signature == 0x250) {
        hhcb->flags2.updateTermLevel = 1;
        hhcb->flags2.terminationLevel = nv.biosControl >> 4 & 1;
    }
    hhcb->flags.scsiParity = g >> 4 & 1;
    hhcb->flags.resetSCSI = g >> 6 & 1;
    hhcb->flags2.clusterEnable = g >> 7 & 1;
    // The adapter-wide ultra bit applies only when no target has its own bit set.
    if (older && !anyUltra && (g & 0x02))
        for (int i = 0; i < (nv.word20 & 0xff) && i < 16; ++i)
            hhcb->deviceTable[i].flags.ultraEnable = 1;
    hhcb->busRelease = static_cast<HIM_UEXACT8>(nv.word19 >> 8);
    // With a BIOS record or the scratch pattern present, the stored host ID is not applied and the
    // current one is kept.
    if (!SCSIxBiosExist(a) && !SCSIxZephraExist(a))
        hhcb->hostScsiID = nv.word19 & 0x0F;
    return 0;
}

namespace
{

// Takes over the transfer settings left in scratch RAM, so that the driver continues with what was
// negotiated before it. SCSIInitialize calls it after SCSIxApplyNVData, and these values replace
// those from NVRAM.
void takeOverBiosSettings(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    HIM_UEXACT8 xfer[16], ultra[2], discon[2], offset[16] = {};
    SCSIHReadScratchRam(hhcb, xfer, 0, 16);
    SCSIHReadScratchRam(hhcb, ultra, 16, 2);
    SCSIHReadScratchRam(hhcb, discon, 18, 2);
    const bool older = hhcb->hardwareMode == SCSI_HMODE_OLDER;
    if (!older)
        SCSIHReadScratchRam(hhcb, offset, 64, 16);
    const bool target = hhcb->flags2.targetMode;
    for (int i = 0; i < 16; ++i) {
        SCSI_DEVICE &d = hhcb->deviceTable[i];
        if (older) {
            HIM_UEXACT8 option = xfer[i] & 0xf0;
            // On older chips the low half of the transfer byte is the synchronous offset; newer
            // ones keep the offsets in a table of their own at 64.
            if (xfer[i] & 0x0f) {
                d.flags.wasSyncXfer = 1;
                option |= 1;
            }
            if (!target)
                d.scsiOption = option;
        } else if (hhcb->OEMHardware != 1) {
            HIM_UEXACT8 option = xfer[i] & 0x80;
            if (offset[i] & 0x7F) {
                d.flags.wasSyncXfer = 1;
                option |= 1;
            }
            if (!target) {
                d.scsiOption = option;
                d.harScsiRate = d.harDefaultRate = xfer[i];
                d.harScsiOffset = d.harDefaultOffset = offset[i];
                d.flags.dtcSupport = !(xfer[i] & 0x10);
                d.xferOptionHost = static_cast<HIM_UEXACT16>(offset[i] << 8 | xfer[i]);
            }
        } else if (!target) {
            d.xferOptionHost = static_cast<HIM_UEXACT16>(offset[i] << 8 | xfer[i]);
        }
        if (hhcb->OEMHardware != 1)
            d.flags.wasWideXfer = 0;
        // A set bit means disconnection is off, hence the negation. Target 10 is bit 2 of the
        // second byte.
        d.flags.disconnectEnable = !(discon[i / 8] >> (i % 8) & 1);
        if (!target)
            d.flags.ultraEnable = ultra[i / 8] >> (i % 8) & 1;
    }
    hhcb->flags.skipScam = 1;
    // Undoes the reset requested by NVRAM, because a bus reset would discard the negotiated
    // settings just taken over.
    hhcb->flags.resetSCSI = 0;
    for (auto &d : hhcb->deviceTable)
        d.flags.resetSCSI = 0;
}

} // namespace

// Brings the chip into operation after verification and once the memory has been handed over. The
// memory table comes first, then the settings, then the chip itself.
HIM_UINT8 SCSIInitialize(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    if (SCSIRApplyMemoryTable(hhcb, &a->memoryTable))
        return HIM_FAILURE;
    // Standard mode withholds SCB 2 by linking descriptor 1 to descriptor 3;
    // with 3 SCBs that descriptor does not exist.
    if (hhcb->firmwareMode == SCSI_FMODE_STANDARD160M && hhcb->numberScbs < 4)
        return HIM_FAILURE;
    // The result is ignored on purpose of the flow: without stored settings, bring-up continues
    // with the values already in the device table.
    SCSIxApplyNVData(a);
    if (!SCSIxBiosExist(a) && !SCSIxZephraExist(a)) {
        if (hhcb->flags2.targetMode) {
            hhcb->flags.skipScam = 1;
            if (!hhcb->flags2.initiatorMode) {
                hhcb->flags.resetSCSI = 0;
                for (auto &d : hhcb->deviceTable)
                    d.flags.resetSCSI = 0;
            }
        }
        // The bus reset flag from NVRAM is passed on to each device when this adapter acts as
        // initiator.
        if (hhcb->flags2.initiatorMode && hhcb->flags.resetSCSI)
            for (auto &d : hhcb->deviceTable)
                d.flags.resetSCSI = 1;
    } else {
        takeOverBiosSettings(a);
    }
    a->flags.bits.initialized = 1;
    int result = SCSIRInitialize(hhcb);
    // Clearing 32 bytes covers both double words SCSIxBiosExist tests, so the old record is no
    // longer recognised. It happens even when initialisation failed.
    static const HIM_UEXACT8 zeros[32] = {};
    int was = SCSIHDisableExtScbRam(hhcb);
    SCSIHWriteScbRAM(hhcb, 2, 0, 32, zeros);
    if (was)
        SCSIHEnableExtScbRam(hhcb);
    return result ? HIM_FAILURE : HIM_SUCCESS;
}

// ---- target blocks ----

HIM_UINT32 SCSISizeTargetTSCB(HIM_TASK_SET_HANDLE)
{
    return sizeof(SCSI_TARGET_TSCB);
}

// Answers whether SCSICreateTargetTSCB would find a LUN for this index, using the same search but
// changing nothing.
HIM_UINT8 SCSICheckTargetTSCBNeeded(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    if (!a->hhcb.flags2.initiatorMode)
        return 0;
    int id, lun;
    return findNeeded(a, index, id, lun) ? 1 : 0;
}

// Builds the block for the first LUN that still needs one, in memory the caller supplies. It
// returns null, leaving that memory untouched, when there is no such LUN or the adapter is not an
// initiator.
HIM_TASK_SET_HANDLE SCSICreateTargetTSCB(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index,
                                         void *memory)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    int id, lun;
    if (!a->hhcb.flags2.initiatorMode || !findNeeded(a, index, id, lun))
        return nullptr;
    // Marks the LUN as served. Without this the next call would find it again and create a second
    // block.
    SCSIxSetLunExist(a->tshExist, static_cast<HIM_UEXACT8>(id), static_cast<HIM_UEXACT8>(lun));
    SCSI_TARGET_TSCB *t = static_cast<SCSI_TARGET_TSCB *>(memory);
    t->typeTSCB = SCSI_TSCB_TYPE_TARGET;
    t->adapterTSH = a;
    t->scsiID = static_cast<HIM_UINT8>(id);
    t->lunID = static_cast<HIM_UINT8>(lun);
    // Tagged commands need the target's bit in the adapter's mask and permission to disconnect; if
    // either is missing, the target runs untagged.
    t->targetAttributes.tagEnable =
        (a->tagEnable >> id & 1) && a->hhcb.deviceTable[id].flags.disconnectEnable;
    SCSIRSetUnitHandle(&a->hhcb, &t->unitControl, t->scsiID, t->lunID);
    return memory;
}
