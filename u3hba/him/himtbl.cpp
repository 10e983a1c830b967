// The interface header's own source: the exported entry table, the product
// enumeration and the compiled-in configuration and profile defaults.
#include "xlm.h"

namespace
{
// Builds a host ID with the device number in the upper 16 bits and the constant 0x9005 in the
// lower 16, so 0x008F becomes 0x008F9005. This is how PCI configuration space lays out its first
// dword, device ID above vendor ID.
constexpr HIM_HOST_ID lantern(HIM_UEXACT16 device)
{
    // Widening to HIM_HOST_ID comes before the shift, since a 16-bit value would otherwise be
    // promoted to int and a high device number could shift into the sign bit.
    return (HIM_HOST_ID{device} << 16) | 0x9005;
}
} // namespace

// SCSIGetNextHostDeviceType walks this table by index and treats an idHost of 0 as the end. A new
// product therefore goes above the {0, 0} row, and SCSI_HOST_TYPE_ENTRIES has to cover the
// products plus that row.
const SCSI_HOST_TYPE SCSIHostType[SCSI_HOST_TYPE_ENTRIES] = {
    {lantern(0x008F), 0xFFFFFFFF},
    {lantern(0x009F), 0xFFFFFFFF},
    {lantern(0x00AF), 0xFFFFFFFF},
    {lantern(0x00BF), 0xFFFFFFFF},
    {lantern(0x0080), 0xFFFFFFFF},
    {lantern(0x0090), 0xFFFFFFFF},
    {lantern(0x00A0), 0xFFFFFFFF},
    {lantern(0x00B0), 0xFFFFFFFF},
    {lantern(0x00CF), 0xFFFFFFFF},
    {lantern(0x00DF), 0xFFFFFFFF},
    {lantern(0x00EF), 0xFFFFFFFF},
    {lantern(0x00FF), 0xFFFFFFFF},
    {lantern(0x00C0), 0xFFFFFFFF},
    {lantern(0x00D0), 0xFFFFFFFF},
    {lantern(0x00E0), 0xFFFFFFFF},
    {lantern(0x00F0), 0xFFFFFFFF},
    {0, 0},
};

// The initialisers are positional, so their order must match the member order of HIM_FUNC_PTRS.
// Swapping two entries with the same signature still compiles and sends callers to the wrong
// routine. The version value leads, so even a short copy made by SCSIGetFunctionPointers begins
// with it.
const HIM_FUNC_PTRS SCSIFuncPtrs = {
    HIM_VERSION_FUNC_PTRS,
    SCSIGetNextHostDeviceType,
    SCSICreateInitializationTSCB,
    SCSIGetConfiguration,
    SCSISetConfiguration,
    SCSISizeAdapterTSCB,
    SCSICreateAdapterTSCB,
    SCSISetupAdapterTSCB,
    SCSICheckMemoryNeeded,
    SCSISetMemoryPointer,
    SCSIVerifyAdapter,
    SCSIInitialize,
    SCSISizeTargetTSCB,
    SCSICheckTargetTSCBNeeded,
    SCSICreateTargetTSCB,
    SCSIDisableIRQ,
    SCSIEnableIRQ,
    SCSIPollIRQ,
    SCSIFrontEndISR,
    SCSIBackEndISR,
    SCSIQueueIOB,
    SCSIPowerEvent,
    SCSIValidateTargetTSH,
    SCSIClearTargetTSH,
    SCSISaveState,
    SCSIRestoreState,
    SCSIProfileAdapter,
    SCSIReportAdjustableAdapterProfile,
    SCSIAdjustAdapterProfile,
    SCSIProfileTarget,
    SCSIReportAdjustableTargetProfile,
    SCSIAdjustTargetProfile,
    SCSIGetNVSize,
    SCSIGetNVOSMSegment,
    SCSIPutNVData,
    SCSIGetNVData,
    SCSIProfileNexus,
    SCSIClearNexusTSH,
    SCSIProfileNode,
    SCSIReportAdjustableNodeProfile,
    SCSIAdjustNodeProfile,
    SCSISetOSMNodeContext,
};

// Several limits here are repeated in default_adapter, among them 16 targets, 255 internal I/O
// blocks, 2 I/O handles, the unlimited-looking 0xFFFFFFFF sizes and the 32-bit bus address size.
// Change both places together so the configuration and the profile agree.
const HIM_CONFIGURATION SCSIConfiguration = {
    .versionNumber = 5,
    .maxInternalIOBlocks = 255,
    .maxTargets = 16,
    .maxSGDescriptors = 0xFFFFFFFF,
    .maxTransferSize = 0xFFFFFFFF,
    .memoryMapped = 0,
    .targetNumIDs = 1,
    .targetNumNexusTaskSetHandles = 0,
    .targetNumNodeTaskSetHandles = 0,
    .initiatorMode = HIM_TRUE,
    .targetMode = HIM_FALSE,
    .iobReserveSize = HIM_IOB_RESERVE_SIZE,
    .stateSize = HIM_STATE_SIZE,
    .maxIOHandles = 2,
    .virtualDataAccess = HIM_TRUE,
    .needPhysicalAddr = HIM_TRUE,
    .busMaster = HIM_TRUE,
    .allocBusAddressSize = 32,
};

namespace
{
// Supplies the SCSI part of the adapter defaults, which default_adapter stores in himu.TS_SCSI.
constexpr HIM_SCSI_ADAPTER_PROFILE default_scsi_adapter()
{
    // Value-initialisation zeroes the fields not named below, so an omitted field defaults to 0.
    HIM_SCSI_ADAPTER_PROFILE p{};
    p.AP_SCSIAdapterID = 7;
    p.AP_SCSIWidth = 8;
    // One entry for each of the 16 targets that maxTargets and AP_MaxTargets announce.
    for (int i = 0; i < 16; i++)
        p.AP_SCSINumberLuns[i] = 64;
    p.AP_SCSISelectionTimeout = 256;
    p.AP_SCSIHostTargetVersion = 2;
    p.AP_SCSI2_IdentifyMsgRsv = HIM_TRUE;
    p.AP_SCSIGroup6CDBSize = 12;
    p.AP_SCSIGroup7CDBSize = 12;
    p.AP_SCSITargetIgnoreWideResidue = HIM_TRUE;
    p.AP_SCSITargetMaxSpeed = 200;
    p.AP_SCSITargetDefaultSpeed = 200;
    p.AP_SCSITargetMaxOffset = 15;
    p.AP_SCSITargetDefaultOffset = 15;
    p.AP_SCSITargetMaxWidth = 16;
    p.AP_SCSITargetDefaultWidth = 16;
    return p;
}

// Fields left out here, such as AP_IntrThreshold, default to 0 even where adjustable_adapter marks
// them as changeable.
constexpr HIM_ADAPTER_PROFILE default_adapter()
{
    HIM_ADAPTER_PROFILE p{};
    p.AP_Version = 10;
    p.AP_Transport = 1;
    p.AP_WWIDLength = 32;
    p.AP_NumBuses = 1;
    p.AP_VirtualDataAccess = HIM_TRUE;
    p.AP_NeedPhysicalAddr = HIM_TRUE;
    p.AP_BusMaster = HIM_TRUE;
    p.AP_AlignmentMask = 0x3F;
    p.AP_AddressableRange = 64;
    p.AP_AutoConfigTimeout = 15;
    p.AP_MaxIOHandles = 2;
    p.AP_InitiatorMode = HIM_TRUE;
    p.AP_CleanSG = HIM_TRUE;
    p.AP_CannotCross4G = HIM_TRUE;
    p.AP_ExtendedTrans = 1;
    p.AP_MaxTargets = 16;
    p.AP_MaxInternalIOBlocks = 255;
    p.AP_MaxSGDescriptors = 0xFFFFFFFF;
    p.AP_MaxTransferSize = 0xFFFFFFFF;
    p.AP_StateSize = HIM_STATE_SIZE;
    p.AP_IOBReserveSize = HIM_IOB_RESERVE_SIZE;
    p.AP_FIFOSeparateRWThreshold = HIM_TRUE;
    p.AP_FIFOWriteThreshold = 100;
    p.AP_FIFOReadThreshold = 100;
    p.AP_FIFOThreshold = 100;
    p.AP_ResetDelay = 2000;
    p.AP_AllocBusAddressSize = 32;
    p.AP_SaveRestoreSequencer = HIM_TRUE;
    p.AP_TargetDisconnectAllowed = HIM_TRUE;
    p.AP_TargetTagEnable = HIM_TRUE;
    // Two of the optional task management functions default to on. adjustable_adapter marks these
    // and three more, which start out as 0.
    p.AP_SCSITargetOptTmFunctions.AP_SCSITargetAbortTask = HIM_TRUE;
    p.AP_SCSITargetOptTmFunctions.AP_SCSITargetClearTaskSet = HIM_TRUE;
    p.himu.TS_SCSI = default_scsi_adapter();
    return p;
}

// A mark in an adjustable mask is a field of all ones.
template <typename T> constexpr T ones()
{
    // The operand of ~ is promoted to int when T is narrow, so the cast trims the result back: for
    // an 8-bit T, ~0 is -1 and becomes 0xFF.
    return static_cast<T>(~T{0});
}

// Builds a mask with the shape of a profile, not a set of usable values: a marked field is all
// ones and an unmarked one stays 0 from the value-initialisation.
constexpr HIM_ADAPTER_PROFILE adjustable_adapter()
{
    HIM_ADAPTER_PROFILE p{};
    p.AP_FIFOSeparateRWThresholdEnable = ones<HIM_BOOLEAN>();
    p.AP_FIFOWriteThreshold = ones<HIM_UINT8>();
    p.AP_FIFOReadThreshold = ones<HIM_UINT8>();
    p.AP_FIFOThreshold = ones<HIM_UINT8>();
    p.AP_ResetDelay = ones<HIM_UINT32>();
    p.AP_CmdCompleteIntrThresholdSupport = ones<HIM_BOOLEAN>();
    p.AP_IntrThreshold = ones<HIM_UINT8>();
    p.AP_SaveRestoreSequencer = ones<HIM_BOOLEAN>();
    p.AP_TargetDisconnectAllowed = ones<HIM_BOOLEAN>();
    p.AP_TargetTagEnable = ones<HIM_BOOLEAN>();
    p.AP_SCSITargetOptTmFunctions.AP_SCSITargetAbortTask = ones<HIM_BOOLEAN>();
    p.AP_SCSITargetOptTmFunctions.AP_SCSITargetClearTaskSet = ones<HIM_BOOLEAN>();
    p.AP_SCSITargetOptTmFunctions.AP_SCSITargetTerminateTask = ones<HIM_BOOLEAN>();
    p.AP_SCSITargetOptTmFunctions.AP_SCSI3TargetClearACA = ones<HIM_BOOLEAN>();
    p.AP_SCSITargetOptTmFunctions.AP_SCSI3TargetLogicalUnitReset = ones<HIM_BOOLEAN>();
    p.AP_TargetInternalEstablishConnectionIOBlocks = ones<HIM_UINT32>();
    // A reference into p, so the marks land in the returned profile without a copy back.
    HIM_SCSI_ADAPTER_PROFILE &s = p.himu.TS_SCSI;
    s.AP_SCSIAdapterID = ones<HIM_UINT8>();
    for (int i = 0; i < 16; i++)
        s.AP_SCSINumberLuns[i] = ones<HIM_UINT8>();
    s.AP_SCSIDisableParityErrors = ones<HIM_BOOLEAN>();
    s.AP_SCSISelectionTimeout = ones<HIM_UINT16>();
    s.AP_SCSIDomainValidationMethod = ones<HIM_UINT8>();
    s.AP_SCSIHostTargetVersion = ones<HIM_UINT8>();
    s.AP_SCSI2_IdentifyMsgRsv = ones<HIM_BOOLEAN>();
    s.AP_SCSI2_TargetRejectLuntar = ones<HIM_BOOLEAN>();
    s.AP_SCSIGroup6CDBSize = ones<HIM_UINT8>();
    s.AP_SCSIGroup7CDBSize = ones<HIM_UINT8>();
    s.AP_SCSITargetIgnoreWideResidue = ones<HIM_BOOLEAN>();
    s.AP_SCSITargetEnableSCSI1Selection = ones<HIM_BOOLEAN>();
    s.AP_SCSITargetAdapterIDMask = ones<HIM_UEXACT16>();
    p.AP_OverrideOSMNVRAMRoutines = ones<HIM_BOOLEAN>();
    p.AP_SGBusAddress32 = ones<HIM_BOOLEAN>();
    return p;
}

// Starts targets at width 8 with a maximum of 16, whereas default_scsi_adapter sets
// AP_SCSITargetDefaultWidth to 16.
constexpr HIM_TARGET_PROFILE default_target()
{
    HIM_TARGET_PROFILE p{};
    p.TP_Version = 6;
    p.TP_Transport = 1;
    p.TP_Protocol = 1;
    p.TP_WWIDLength = 32;
    p.TP_MaxActiveCommands = 2;
    p.TP_MaxActiveShared = HIM_TRUE;
    p.TP_HostManaged = HIM_TRUE;
    HIM_SCSI_TARGET_PROFILE s{};
    s.TP_SCSIMaxSpeed = 200;
    s.TP_SCSIDefaultSpeed = 200;
    s.TP_SCSIMaxOffset = 15;
    s.TP_SCSIDefaultOffset = 15;
    s.TP_SCSIMaxWidth = 16;
    s.TP_SCSIDefaultWidth = 8;
    s.TP_SCSICurrentWidth = 8;
    s.TP_SCSIDisconnectAllowed = HIM_TRUE;
    s.TP_SCSIDefaultProtocolOption = 1;
    // s is a separate local, so this copy has to follow the last assignment to it; later changes
    // to s would be lost.
    p.himu.TS_SCSI = s;
    return p;
}

// Marks the target fields open to change. TP_TaggedQueuing is among them although default_target
// leaves it 0, while the maximum speed, offset and width stay unmarked.
constexpr HIM_TARGET_PROFILE adjustable_target()
{
    HIM_TARGET_PROFILE p{};
    p.TP_MaxActiveCommands = ones<HIM_UINT16>();
    p.TP_TaggedQueuing = ones<HIM_BOOLEAN>();
    HIM_SCSI_TARGET_PROFILE s{};
    s.TP_SCSIDefaultSpeed = ones<HIM_UINT16>();
    s.TP_SCSIDefaultOffset = ones<HIM_UINT8>();
    s.TP_SCSIDefaultWidth = ones<HIM_UINT8>();
    s.TP_SCSIDisconnectAllowed = ones<HIM_BOOLEAN>();
    p.himu.TS_SCSI = s;
    return p;
}

// Repeats the speed, offset and width numbers of default_target, so a change to either set belongs
// in both.
constexpr HIM_NODE_PROFILE default_node()
{
    HIM_NODE_PROFILE p{};
    p.NP_Version = 1;
    p.NP_Transport = 1;
    p.NP_Protocol = 1;
    p.himu.TS_SCSI.NP_SCSIMaxSpeed = 200;
    p.himu.TS_SCSI.NP_SCSIDefaultSpeed = 200;
    p.himu.TS_SCSI.NP_SCSIMaxOffset = 15;
    p.himu.TS_SCSI.NP_SCSIDefaultOffset = 15;
    p.himu.TS_SCSI.NP_SCSIMaxWidth = 16;
    p.himu.TS_SCSI.NP_SCSIDefaultWidth = 8;
    p.himu.TS_SCSI.NP_SCSICurrentWidth = 8;
    return p;
}
} // namespace

// The builders are constexpr and take no arguments, so these tables can be computed at compile
// time and do not depend on the order of static initialisation.
const HIM_ADAPTER_PROFILE SCSIDefaultAdapterProfile = default_adapter();
const HIM_ADAPTER_PROFILE SCSIAdjustableAdapterProfile = adjustable_adapter();
const HIM_TARGET_PROFILE SCSIDefaultTargetProfile = default_target();
const HIM_TARGET_PROFILE SCSIAdjustableTargetProfile = adjustable_target();
const HIM_NODE_PROFILE SCSIDefaultNodeProfile = default_node();
// All zero, so no node field is marked as adjustable.
const HIM_NODE_PROFILE SCSIAdjustableNodeProfile = {};

// Copies the leading length bytes of the entry table. The buffer must hold the smaller of length
// and sizeof(HIM_FUNC_PTRS); a shorter length leaves the rest of the caller's structure untouched,
// and one that ends inside a pointer copies only part of it.
void SCSIGetFunctionPointers(HIM_FUNC_PTRS *himFunctions, HIM_UINT32 length)
{
    // Never more than the table holds, whatever the caller asks for.
    if (length > sizeof(HIM_FUNC_PTRS))
        length = sizeof(HIM_FUNC_PTRS);
    // The clamp above must come first: it keeps the value small enough for int, where a huge
    // length could turn negative.
    OSMmemcpy(himFunctions, &SCSIFuncPtrs, static_cast<int>(length));
}

// Enumerates the supported products: a caller passes 0, 1, 2 and so on until the result is 0.
// Index 0 yields 0x008F9005, index 15 yields 0x00F09005 and index 16 ends the walk. The two
// outputs are written only when an ID is returned.
HIM_HOST_ID SCSIGetNextHostDeviceType(HIM_UINT16 index, HIM_UINT8 *hostBusType, HIM_HOST_ID *mask)
{
    // The bound is tested first, so the short circuit keeps an oversized index from reading past
    // the table.
    if (index >= SCSI_HOST_TYPE_ENTRIES - 1 || SCSIHostType[index].idHost == 0)
        return 0;
    *hostBusType = HIM_HOST_BUS_PCI;
    *mask = SCSIHostType[index].idMask;
    return SCSIHostType[index].idHost;
}
