// Translation layer records: the task-set control blocks behind the opaque
// handles, the I/O block reserve area and the NVRAM image.
#pragma once

#include "hwm.h"

// Describes the blocks that stand behind the handles given to the caller, together with two fixed
// external layouts: the NVRAM image and the BIOS record. An adapter block embeds its hardware
// record, and target blocks point back to their adapter and carry a unit control for the lower
// layers. The I/O block reserve area embeds the HIOB the lower layers work on. Layouts shared with
// hardware, BIOS or caller storage are pinned by static assertions, so changing a member there
// stops the build.
constexpr HIM_UINT8 SCSI_TSCB_TYPE_INITIALIZATION = 0;
constexpr HIM_UINT8 SCSI_TSCB_TYPE_ADAPTER = 1;
constexpr HIM_UINT8 SCSI_TSCB_TYPE_TARGET = 2;

struct SCSI_IOB_RESERVE {
    HIM_UEXACT8 cdb[32];
    // Starts at byte 32, after the command bytes, and fills the 72 bytes up to the iob pointer at
    // 104.
    SCSI_HIOB hiob;
    HIM_IOB *iob;
};
// The record is laid over storage of a fixed size inside the I/O block, so it must neither outgrow
// nor fall short of it.
static_assert(sizeof(SCSI_IOB_RESERVE) == HIM_IOB_RESERVE_SIZE);
static_assert(offsetof(SCSI_IOB_RESERVE, hiob) == 32);
static_assert(offsetof(SCSI_IOB_RESERVE, iob) == 104);

// 64-byte NVRAM image: 32 little-endian words.
struct SCSI_NVM_LAYOUT {
    // Words 0 to 15, one per target, which puts biosControl at word 16.
    HIM_UEXACT16 targetControl[16];
    HIM_UEXACT16 biosControl;
    HIM_UEXACT16 generalControl;
    // Counted from zero this is word 18, at byte 36; the next member is word 19, at byte 38.
    HIM_UEXACT16 word19; // host SCSI ID, bus release
    HIM_UEXACT16 word20; // number of targets described
    HIM_UEXACT16 reserved[10];
    HIM_UEXACT16 signature;
    // Last word of the image, at byte 62.
    HIM_UEXACT16 checkSum;
};
static_assert(sizeof(SCSI_NVM_LAYOUT) == 64);
static_assert(offsetof(SCSI_NVM_LAYOUT, generalControl) == 17 * 2);
static_assert(offsetof(SCSI_NVM_LAYOUT, signature) == 30 * 2);
static_assert(offsetof(SCSI_NVM_LAYOUT, checkSum) == 31 * 2);

// The record the adapter BIOS leaves in on-chip SCB 2.
struct SCSI_BIOS_SCB2 {
    // Byte members only, so there is no padding and the record has no alignment need: the drives
    // start at byte 4, biosGlobal at 12 and biosIntVector at 16.
    HIM_UEXACT8 bios13Vector[4];
    HIM_UEXACT8 biosDrive[8];
    HIM_UEXACT8 biosGlobal[2];
    HIM_UEXACT8 driveRange;
    HIM_UEXACT8 ignored15;
    HIM_UEXACT8 biosIntVector[4];
    HIM_UEXACT8 ignored20[12];
};
static_assert(sizeof(SCSI_BIOS_SCB2) == 32);

struct SCSI_BIOS_INFORMATION {
    struct {
        HIM_UINT8 biosActive : 1;
        HIM_UINT8 dos5orAfter : 1;
        HIM_UINT8 extendedTranslation : 1;
        HIM_UINT8 scamenable : 1;
        HIM_UINT8 reserved : 4;
    } biosFlags;
    HIM_UINT8 firstBiosDrive;
    HIM_UINT8 lastBiosDrive;
    HIM_UINT8 numberDrives;
    struct {
        HIM_UINT8 targetID;
        // Pairs with targetID to locate a drive; the table has eight entries, like biosDrive in
        // the SCB 2 record.
        HIM_UINT8 lunID;
    } biosDrive[8];
};

struct SCSI_ADAPTER_TSCB;

struct SCSI_TARGET_TSCB {
    // First member of the target and adapter blocks alike, so the kind of block behind an opaque
    // handle can be read before casting it. Keep it first in both.
    HIM_UINT8 typeTSCB;
    SCSI_ADAPTER_TSCB *adapterTSH;
    HIM_UINT8 scsiID;
    HIM_UINT8 lunID;
    struct {
        HIM_UINT8 tagEnable : 1;
        HIM_UINT8 reserved : 7;
    } targetAttributes;
    // Held by value, so a unit pointer given to the lower layers is valid only as long as this
    // block.
    SCSI_UNIT_CONTROL unitControl;
    SCSI_TARGET_TSCB *nextTargetTSCB;
};

union SCSI_DV_FLAGS {
    // Covers the same 16 bits as the fields (2 + 5 + 1 + 3 + 1 + 4), so they can be read or
    // cleared together. The state field holds 0 to 31 and the throttle 0 to 7.
    HIM_UEXACT16 u16;
    struct {
        HIM_UEXACT16 dvLevel : 2;
        HIM_UEXACT16 dvState : 5;
        HIM_UEXACT16 dvPassed : 1;
        HIM_UEXACT16 dvThrottle : 3;
        HIM_UEXACT16 dvFallBack : 1;
        HIM_UEXACT16 reserved : 4;
    } bits;
};

union SCSI_ADAPTER_FLAGS {
    // Overlays the three flags and five spare bits, so one write can clear them together.
    HIM_UEXACT8 u8;
    struct {
        HIM_UEXACT8 initialized : 1;
        HIM_UEXACT8 osmFrozen : 1;
        HIM_UEXACT8 ssuInProgress : 1;
        HIM_UEXACT8 reserved : 5;
    } bits;
};

struct SCSI_ADAPTER_TSCB {
    HIM_UINT8 typeTSCB;
    HIM_HOST_ID productID;
    HIM_HOST_ADDRESS hostAddress;
    // Must stay embedded by value: SCSI_ADPTSH finds the adapter block from the address of this
    // member.
    SCSI_HHCB hhcb;
    HIM_UINT16 multipleLun;
    SCSI_BIOS_INFORMATION biosInformation;
    SCSI_MEMORY_TABLE memoryTable;
    HIM_OSM_FUNC_PTRS osmFuncPtrs;
    void *osmAdapterContext;
    SCSI_IO_HANDLE scsiHandle;
    HIM_UINT8 memoryMapped;
    // A pointer per adapter, so the routine that fills a HIOB from an I/O block can differ between
    // adapters.
    void (*OSDBuildSCB)(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH,
                        SCSI_ADAPTER_TSCB *adapterTSH);
    HIM_UEXACT8 NumberLuns[16];
    HIM_UEXACT8 lunExist[128];
    HIM_UEXACT8 tshExist[128];
    HIM_UEXACT16 scsi1OrScsi2Device;
    HIM_UEXACT16 tagEnable;
    void *moreLocked;
    void *moreUnlocked;
    // A complete target block inside the adapter block, so it needs no separate allocation and
    // lives as long as the adapter.
    SCSI_TARGET_TSCB targetTSCBBusScan;
    HIM_IOB *iobProtocolAutoConfig;
    HIM_UINT16 retryBusScan;
    HIM_UINT16 pacIobStatus;
    SCSI_DV_FLAGS dvFlags[16];
    HIM_UINT8 allocBusAddressSize;
    HIM_UINT8 lastScsiIDProbed;
    HIM_UINT8 lastScsiLUNProbed;
    SCSI_ADAPTER_FLAGS flags;
    HIM_UEXACT8 dvDataPatternPresent;
    HIM_UEXACT8 retryDVBufferConflict;
    HIM_UEXACT8 dvBufferSize;
    HIM_UEXACT8 dvReportedBufferSize;
    HIM_UEXACT16 dvBufferOffset;
    HIM_UINT8 domainValidationMethod;
    HIM_UEXACT8 ssuRounds; // START STOP UNIT tries of the current spin-up
};

// The adapter block of an adapter record.
inline SCSI_ADAPTER_TSCB *SCSI_ADPTSH(SCSI_HHCB *hhcb)
{
    // Steps back from the member to the block around it. This works only for an hhcb that lies
    // inside an adapter block; a separate copy would give a pointer to unrelated memory.
    return reinterpret_cast<SCSI_ADAPTER_TSCB *>(reinterpret_cast<char *>(hhcb) -
                                                 offsetof(SCSI_ADAPTER_TSCB, hhcb));
}

// Entry points behind SCSIFuncPtrs.
HIM_TASK_SET_HANDLE SCSICreateInitializationTSCB(void *buffer);
void SCSIGetConfiguration(HIM_TASK_SET_HANDLE, HIM_CONFIGURATION *, HIM_HOST_ID);
HIM_UINT8 SCSISetConfiguration(HIM_TASK_SET_HANDLE, HIM_CONFIGURATION *, HIM_HOST_ID);
HIM_UINT32 SCSISizeAdapterTSCB(HIM_TASK_SET_HANDLE, HIM_HOST_ID);
HIM_TASK_SET_HANDLE SCSICreateAdapterTSCB(HIM_TASK_SET_HANDLE, void *, void *, HIM_HOST_ADDRESS,
                                          HIM_HOST_ID);
HIM_UINT8 SCSISetupAdapterTSCB(HIM_TASK_SET_HANDLE, HIM_OSM_FUNC_PTRS *, HIM_UINT16);
HIM_UINT32 SCSICheckMemoryNeeded(HIM_TASK_SET_HANDLE, HIM_TASK_SET_HANDLE, HIM_HOST_ID, HIM_UINT16,
                                 HIM_UINT8 *, HIM_UINT32 *, HIM_UINT32 *, HIM_UEXACT32 *);
HIM_UINT8 SCSISetMemoryPointer(HIM_TASK_SET_HANDLE, HIM_UINT16, HIM_UINT8, void *, HIM_UINT32);
HIM_UINT8 SCSIVerifyAdapter(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIInitialize(HIM_TASK_SET_HANDLE);
HIM_UINT32 SCSISizeTargetTSCB(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSICheckTargetTSCBNeeded(HIM_TASK_SET_HANDLE, HIM_UINT16);
HIM_TASK_SET_HANDLE SCSICreateTargetTSCB(HIM_TASK_SET_HANDLE, HIM_UINT16, void *);
void SCSIDisableIRQ(HIM_TASK_SET_HANDLE);
void SCSIEnableIRQ(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIPollIRQ(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIFrontEndISR(HIM_TASK_SET_HANDLE);
void SCSIBackEndISR(HIM_TASK_SET_HANDLE);
// Takes no handle, unlike its neighbours, so the target has to come from the I/O block itself.
void SCSIQueueIOB(HIM_IOB *);
HIM_UINT8 SCSIPowerEvent(HIM_TASK_SET_HANDLE, HIM_UINT32);
HIM_UINT8 SCSIValidateTargetTSH(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIClearTargetTSH(HIM_TASK_SET_HANDLE);
void SCSISaveState(HIM_TASK_SET_HANDLE, void *);
void SCSIRestoreState(HIM_TASK_SET_HANDLE, void *);
HIM_UINT8 SCSIProfileAdapter(HIM_TASK_SET_HANDLE, HIM_ADAPTER_PROFILE *);
HIM_UINT8 SCSIReportAdjustableAdapterProfile(HIM_TASK_SET_HANDLE, HIM_ADAPTER_PROFILE *);
HIM_UINT8 SCSIAdjustAdapterProfile(HIM_TASK_SET_HANDLE, HIM_ADAPTER_PROFILE *);
// Target and adapter calls share one handle type, so the compiler accepts the wrong kind; typeTSCB
// is what tells them apart.
HIM_UINT8 SCSIProfileTarget(HIM_TASK_SET_HANDLE, HIM_TARGET_PROFILE *);
HIM_UINT8 SCSIReportAdjustableTargetProfile(HIM_TASK_SET_HANDLE, HIM_TARGET_PROFILE *);
HIM_UINT8 SCSIAdjustTargetProfile(HIM_TASK_SET_HANDLE, HIM_TARGET_PROFILE *);
HIM_UINT32 SCSIGetNVSize(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIGetNVOSMSegment(HIM_TASK_SET_HANDLE, HIM_UINT32 *, HIM_UINT32 *);
HIM_UINT8 SCSIPutNVData(HIM_TASK_SET_HANDLE, HIM_UINT32, void *, HIM_UINT32);
// The buffer is the second argument here but the third in SCSIPutNVData, so the calls cannot be
// swapped by changing the name alone.
HIM_UINT8 SCSIGetNVData(HIM_TASK_SET_HANDLE, void *, HIM_UINT32, HIM_UINT32);
HIM_UINT8 SCSIProfileNexus(HIM_TASK_SET_HANDLE, HIM_NEXUS_PROFILE *);
HIM_UINT8 SCSIClearNexusTSH(HIM_TASK_SET_HANDLE);
HIM_UINT8 SCSIProfileNode(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *);
HIM_UINT8 SCSIReportAdjustableNodeProfile(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *);
HIM_UINT8 SCSIAdjustNodeProfile(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *);
HIM_UINT8 SCSISetOSMNodeContext(HIM_TASK_SET_HANDLE, void *);
