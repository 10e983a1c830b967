/*
 * Builds the adapter block by hand, points its register path at the test callbacks, then supplies
 * the memory the hardware layer asks for and initializes it. The bring_up routine runs configure
 * and, if that returned 0, initialize. A missing adapter block makes configure call attach first,
 * while initialize relies on the hhcb pointer that attach stored.
 */
#include "hwadapter.h"

namespace testosm
{

HwAdapter::HwAdapter(const adsim::ChipConfig &config, const BringUpOptions &opts)
    : bus(opts.sg_bus_address32), chip(config, &bus), osm(&chip, &bus), options(opts)
{
}

HwAdapter::~HwAdapter()
{
    // The members are destroyed after this body, so the chip can still be read here.
    reportViolations(chip, "adapter");
}

void HwAdapter::attach()
{
    tscb = static_cast<SCSI_ADAPTER_TSCB *>(
        osm.allocate(sizeof(SCSI_ADAPTER_TSCB), 7, false, "adapter block"));
    tscb->typeTSCB = SCSI_TSCB_TYPE_ADAPTER;
    tscb->productID = chip.config.pci_id;
    tscb->osmFuncPtrs = osm.table();
    tscb->osmAdapterContext = &osm;
    hhcb = &tscb->hhcb;
    HIM_UEXACT32 id = tscb->productID;
    // The mask drops bits 16-22 of the id, so 0x008f9005 compares as 0x00809005 and selects
    // LANTERN, while bit 23 clear leads to HARROW.
    hhcb->hardwareMode = (id & 0xff80ffff) == 0x00809005   ? SCSI_HMODE_LANTERN
                         : (id & 0xff80ffff) == 0x00009005 ? SCSI_HMODE_HARROW
                                                           : SCSI_HMODE_OLDER;
    HIM_UINT8 r =
        tscb->osmFuncPtrs.OSMMapIOHandle(&osm, 0, 0, 256, 0, 0, &tscb->scsiHandle.ioHandle);
    steps.push_back({"OSMMapIOHandle", r});
    tscb->scsiHandle.OSMReadUExact8 = tscb->osmFuncPtrs.OSMReadUExact8;
    tscb->scsiHandle.OSMWriteUExact8 = tscb->osmFuncPtrs.OSMWriteUExact8;
    tscb->scsiHandle.OSMSynchronizeRange = tscb->osmFuncPtrs.OSMSynchronizeRange;
    hhcb->scsiRegister = &tscb->scsiHandle;
    hhcb->osdHandle = tscb;
    hhcb->flags2.SgBusAddress32 = options.sg_bus_address32 ? 1 : 0;
}

int HwAdapter::configure()
{
    if (tscb == nullptr)
        attach();
    if (hhcb->hardwareMode != SCSI_HMODE_LANTERN)
        hhcb->firmwareMode = SCSI_FMODE_NOT_LANTERN;
    else
        hhcb->firmwareMode =
            SCSIHExtScbRAMAvail(hhcb) ? SCSI_FMODE_STANDARD160M : SCSI_FMODE_SWAPPING160M;
    steps.push_back({"firmware mode", hhcb->firmwareMode});
    // The mode indexes SCSIFirmware, so the range check has to come before the lookup.
    if (hhcb->firmwareMode >= SCSI_FIRMWARE_ENTRIES || SCSIFirmware[hhcb->firmwareMode] == nullptr)
        return 5;
    int r = SCSIHGetConfiguration(hhcb);
    steps.push_back({"SCSIHGetConfiguration", r});
    // As the configuration entry takes it: 4-255, rounded down to 2^k - 1.
    if (options.max_scbs < 4 || options.max_scbs > 255) {
        steps.push_back({"configuration", HIM_ILLEGAL_CHANGE});
        return HIM_ILLEGAL_CHANGE;
    }
    // Ends at the largest power of two not above max_scbs + 1: 100 gives 64 and thus 63 SCBs, 255
    // gives 256 and thus 255.
    int asked = 1;
    while (asked * 2 <= options.max_scbs + 1)
        asked *= 2;
    // The count is only ever lowered; a larger request leaves the value the configuration read
    // produced.
    if (asked - 1 < hhcb->numberScbs)
        hhcb->numberScbs = static_cast<HIM_UEXACT8>(asked - 1);
    SCSI_MEMORY_TABLE &table = tscb->memoryTable;
    SCSIHGetMemoryTable(hhcb->firmwareMode, hhcb->numberScbs, &table);
    static const char *const names[SCSI_MAX_MEMORY_ENTRIES] = {
        "done queue", "SCB array", "active pointers", "unused", "SCB descriptors"};
    for (int i = 0; i < SCSI_MEMORY_SCBDESC; i++) {
        SCSI_MEMORY_TABLE_ENTRY &e = table.memory[i];
        memory_asked[i] = e.memorySize;
        // An entry that asks for nothing still gets 4 bytes and a real pointer; memory_asked keeps
        // the 0.
        std::size_t size = e.memorySize == 0 ? 4 : e.memorySize;
        if (i == SCSI_MEMORY_SCBARRAY && options.scb_array_bytes >= 0)
            size = static_cast<std::size_t>(options.scb_array_bytes);
        e.ptr = osm.allocate(size, e.memoryAlignment, e.memoryCategory == HIM_MC_LOCKED, names[i]);
        // The table must carry the size really given, since SCSIHApplyMemoryTable is handed this
        // same table.
        e.memorySize = static_cast<HIM_UEXACT16>(size);
    }
    r = SCSIHApplyMemoryTable(hhcb, &table);
    steps.push_back({"SCSIHApplyMemoryTable", r});
    return r;
}

int HwAdapter::initialize()
{
    int r = SCSIHInitialize(hhcb);
    steps.push_back({"SCSIHInitialize", r});
    return r;
}

int HwAdapter::bring_up()
{
    int r = configure();
    if (r != 0)
        return r;
    return initialize();
}

} // namespace testosm
