// Hardware management layer: the adapter record, the hardware I/O block, the
// firmware descriptor and every routine of the layer that others call.
#pragma once

#include "him.h"
#include "hwmreg.h"

// These forward declarations let rsm.h and the function table below hold pointers to the records
// before their layouts are known.
struct SCSI_HHCB;
struct SCSI_HIOB;
struct SCSI_SCB_DESCRIPTOR;

// Lists of HIOBs and descriptors end with the all-ones pointer, never null.
#define SCSI_EMPTY_HIOB (reinterpret_cast<SCSI_HIOB *>(~static_cast<std::uintptr_t>(0)))
// This stays a macro because a reinterpret_cast is not allowed in a constexpr constant. A
// zero-filled link is therefore not an end mark, and a list head or link has to be set to this
// value explicitly.
#define SCSI_EMPTY_SCBDESC                                                                         \
    (reinterpret_cast<SCSI_SCB_DESCRIPTOR *>(~static_cast<std::uintptr_t>(0)))

// Being a plain alias, this converts freely to and from HIM_BUS_ADDRESS, and the compiler will not
// tell the two apart.
typedef HIM_BUS_ADDRESS SCSI_BUS_ADDRESS;

// One block of memory in two views: the address used on the bus and the pointer the CPU uses. The
// two must not be swapped, and bufferSize applies to both.
struct SCSI_BUFFER_DESCRIPTOR {
    SCSI_BUS_ADDRESS busAddress;
    HIM_UEXACT32 bufferSize;
    void *virtualAddress;
};

// ---- register path ----
struct SCSI_IO_HANDLE {
    // Passed back as the first argument of the callbacks below. The layer itself does not look
    // inside it.
    HIM_IO_HANDLE ioHandle;
    // The accessors below call these pointers without a null test, so they must be filled in
    // before the first register access.
    HIM_UEXACT8 (*OSMReadUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset);
    void (*OSMWriteUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UEXACT8 value);
    void (*OSMSynchronizeRange)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UINT32 length);
};

#include "rsm.h" // SCSI_TARGET_CONTROL, SCSI_SHARE, SCSI_SCB_DESCRIPTOR

// ---- firmware descriptor ----
struct SCSI_FIRMWARE_DESCRIPTOR {
    // Ties one sequencer image to the code that drives it: numbers that depend on the image come
    // first, then a table of routines. The adapter record reaches it through
    // hhcbReserve.firmwareDescriptor, so shared code can work with several images without testing
    // which one is loaded.
    int firmwareVersion;
    int ScbSize;
    unsigned QoutfifoSize;
    unsigned reserved;
    // The 16-bit entry points are byte offsets into the sequencer code, not instruction numbers.
    // SCSIhLoadSeqEntry does the conversion, so store them here undivided.
    HIM_UINT16 Siostr3Entry;
    HIM_UINT16 AtnTmrEntry;
    HIM_UINT16 TargLunMask0;
    HIM_UINT16 StartLinkCmdEntry;
    HIM_UINT16 IdleLoopEntry;
    HIM_UINT16 IdleLoop0;
    HIM_UINT16 ArrayPartition0;
    HIM_UINT16 Sio204Entry;
    HIM_UINT16 Sio215;
    HIM_UINT16 ExpanderBreak;
    HIM_UEXACT8 BtaTable;
    HIM_UEXACT8 RescntBase;
    HIM_UEXACT8 PassToDriver;
    HIM_UEXACT8 ScsiDatlImage;
    HIM_UEXACT8 ActiveScb;
    HIM_UEXACT8 WaitingScb;
    HIM_UEXACT8 XferOption;
    HIM_UEXACT8 DisconOption;
    HIM_UEXACT8 QNewBase;
    HIM_UEXACT8 QNewHead;
    HIM_UEXACT8 QNewTail;
    HIM_UEXACT8 QNextScb;
    HIM_UEXACT8 QDoneBase;
    HIM_UEXACT8 QDoneHead;
    HIM_UEXACT8 QDoneElement;
    HIM_UEXACT8 QDonePass;
    HIM_UEXACT8 QExeHead;
    HIM_UEXACT8 QMask;
    HIM_UEXACT8 Fast20Low;
    HIM_UEXACT8 Fast20High;
    HIM_UEXACT8 MwiCacheMask;
    HIM_UEXACT8 EntPtBitmap;
    HIM_UEXACT8 AutoRateEnable;
    HIM_UEXACT8 reserved1[2];
    HIM_UEXACT8 MaxNonTagScbs;
    HIM_UEXACT8 reserved2[3];

    // Initialisers follow member order, whether positional or designated, so a slot added or moved
    // here must be matched in the descriptors' definitions. A slot left out of an initialiser
    // becomes a null pointer, and calling it would crash.
    int (*SCSIhSetupSequencer)(SCSI_HHCB *);
    void (*SCSIhResetSoftware)(SCSI_HHCB *);
    // Some slots share their name with a free function declared further down, as SCSIhDeliverScb
    // and SCSIhChkCondXferAssign do. A call through the descriptor runs whatever that firmware
    // installed, while the plain call is bound to the one function.
    void (*SCSIhDeliverScb)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhPatchXferOpt)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhEnqueHeadBDR)(SCSI_HHCB *, SCSI_HIOB *);
    HIM_UEXACT8 (*SCSIhRetrieveScb)(SCSI_HHCB *);
    HIM_UEXACT8 (*SCSIhQoutcnt)(SCSI_HHCB *);
    void (*SCSIhTargetClearBusy)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhRequestSense)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhResetBTA)(SCSI_HHCB *);
    void (*SCSIhGetConfig)(SCSI_HHCB *);
    void (*SCSIhConfigureScbRam)(SCSI_HHCB *);
    void (*SCSIhSetupAssignScbBuffer)(SCSI_HHCB *);
    void (*SCSIhAssignScbBuffer)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhChkCondXferAssign)(SCSI_HHCB *, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
    void (*SCSIhXferAssign)(SCSI_HHCB *, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
    void (*SCSIhCommonXferAssign)(SCSI_HHCB *, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
    void (*SCSIhUpdateXferOptionHostMem)(SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT16 value);
    HIM_UEXACT16 (*SCSIhGetXfer)(SCSI_HHCB *, HIM_UEXACT8 targetID);
    HIM_UEXACT8 (*SCSIhGetFast20Reg)(SCSI_HHCB *, HIM_UEXACT8 targetID);
    void (*SCSIhClearFast20Reg)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhLogFast20Map)(SCSI_HHCB *, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
    void (*SCSIhUpdateFast20HostMem)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhUpdateFast20HW)(SCSI_HHCB *, HIM_UEXACT8 targetID);
    void (*SCSIhClearAllFast20Reg)(SCSI_HHCB *);
    void (*SCSIhModifyDataPtr)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhActiveAbort)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhAbortHIOB)(SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT8 haStatus);
    // The queue searches return a byte and take postHiob or haStatus as the caller's instructions
    // for a match. The argument lists differ from slot to slot, so check them before replacing one
    // search with another.
    HIM_UEXACT8 (*SCSIhSearchSeqDoneQ)(SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT8 postHiob);
    HIM_UEXACT8 (*SCSIhSearchDoneQ)(SCSI_HHCB *, SCSI_HIOB *);
    HIM_UEXACT8 (*SCSIhSearchNewQ)(SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT8 haStatus);
    HIM_UEXACT8(*SCSIhSearchExeQ)
    (SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT8 haStatus, HIM_UEXACT8 postHiob);
    void (*SCSIhUpdateAbortBitHostMem)(SCSI_HHCB *, SCSI_HIOB *);
    HIM_UEXACT8 (*SCSIhObtainNextScbNum)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhUpdateNextScbNum)(SCSI_HHCB *, SCSI_HIOB *, HIM_UEXACT8 scbNumber);
    SCSI_BUS_ADDRESS (*SCSIhObtainNextScbAddress)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhUpdateNextScbAddress)(SCSI_HHCB *, SCSI_HIOB *, SCSI_BUS_ADDRESS);
    void (*SCSIhResetCCCtl)(SCSI_HHCB *);
    void (*SCSIhInitCCHHAddr)(SCSI_HHCB *);
    void (*SCSIhRemoveActiveAbort)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhStackBugFix)(SCSI_HHCB *);
    void (*SCSIhSetupBDR)(SCSI_HHCB *, SCSI_HIOB *);
    HIM_UEXACT32 (*SCSIhResidueCalc)(SCSI_HHCB *, SCSI_HIOB *);
    // The bit map is one byte, so a single call can name at most eight break points. Set and clear
    // take the same form of map, which lets a caller undo exactly the bits it set.
    void (*SCSIhSetBreakPoint)(SCSI_HHCB *, HIM_UEXACT8 entryBitMap);
    void (*SCSIhClearBreakPoint)(SCSI_HHCB *, HIM_UEXACT8 entryBitMap);
    void (*SCSIhUpdateSGLength)(SCSI_HHCB *, HIM_UEXACT32 value);
    void (*SCSIhUpdateSGAddress)(SCSI_HHCB *, HIM_UEXACT32 value);
    void (*SCSIhFreezeHWQueue)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIhSetIntrThreshold)(SCSI_HHCB *, HIM_UEXACT8 threshold);
    HIM_UEXACT8 (*SCSIhGetIntrThreshold)(SCSI_HHCB *);
    void (*SCSIhEnableAutoRateOption)(SCSI_HHCB *);
    void (*SCSIhDisableAutoRateOption)(SCSI_HHCB *, HIM_UEXACT16 xferOption);
    void (*SCSIrReset)(SCSI_HHCB *);
    // These slots work in opposite directions: this one yields an SCB number for an HIOB, and
    // SCSIrHostQueueRemove yields the HIOB for an SCB number. The second is what turns a number
    // reported by the chip back into a request.
    HIM_UEXACT8 (*SCSIrGetScb)(SCSI_HHCB *, SCSI_HIOB *);
    void (*SCSIrReturnScb)(SCSI_HHCB *, SCSI_HIOB *);
    SCSI_HIOB *(*SCSIrHostQueueRemove)(SCSI_HHCB *, HIM_UEXACT8 scbNumber);
    void (*SCSIrRemoveScbs)(SCSI_HHCB *);
};

constexpr int SCSI_FIRMWARE_ENTRIES = 9;
constexpr HIM_UINT8 SCSI_FMODE_STANDARD160M = 6;
constexpr HIM_UINT8 SCSI_FMODE_SWAPPING160M = 7;
// This equals SCSI_FIRMWARE_ENTRIES, one past the last valid index of SCSIFirmware (0 to 8). It
// can mark a mode but must not be used to index the table.
constexpr HIM_UINT8 SCSI_FMODE_NOT_LANTERN = 9;
extern const SCSI_FIRMWARE_DESCRIPTOR SCSIFirmwareStandard160m;
extern const SCSI_FIRMWARE_DESCRIPTOR SCSIFirmwareSwapping160m;
extern const SCSI_FIRMWARE_DESCRIPTOR *const SCSIFirmware[SCSI_FIRMWARE_ENTRIES];

// Sizes are in bytes. At four bytes per instruction, 1972 bytes are 493 instructions and the 2156
// of the other image are 539. A changed image needs its constant changed too, or the array
// definition no longer matches its declaration.
constexpr int SCSI_SEQS160M_SIZE = 1972;
constexpr int SCSI_SEQW160M_SIZE = 2156;
extern const HIM_UEXACT8 Seqs160m[SCSI_SEQS160M_SIZE];
extern const HIM_UEXACT8 Seqw160m[SCSI_SEQW160M_SIZE];

// Tag message codes by task attribute.
extern const HIM_UEXACT8 SCSIscontrol[5];

// The two 64-byte SCB layouts and the done-queue entry, as the chip sees them.
struct SCSI_SCB_STANDARD_160M {
    // Built from bytes alone, so the compiler adds no padding and host byte order plays no part in
    // the layout. Wider values sit in byte arrays and must be stored in the order the chip
    // expects, not assigned as integers.
    HIM_UEXACT8 scontrol;
    HIM_UEXACT8 starget;
    HIM_UEXACT8 slun;
    HIM_UEXACT8 atn_length;
    HIM_UEXACT8 reserved0;
    HIM_UEXACT8 array_site_next; // q_next when on chip
    HIM_UEXACT8 scdb_length;
    HIM_UEXACT8 sg_cache_SCB;
    HIM_UEXACT8 sg_pointer_SCB[8]; // special_opcode, special_info in special SCBs
    // A command of up to 12 bytes fits inline. In the pointer form the 64-bit address takes the
    // first 8 bytes and the last 4 carry no part of it.
    HIM_UEXACT8 scdb[12];          // or scdb_pointer in bytes 0-7
    HIM_UEXACT8 chain_control;
    HIM_UEXACT8 next_SCB;
    HIM_UEXACT8 offshoot;
    HIM_UEXACT8 reserved1;
    HIM_UEXACT8 next_SCB_addr[8];
    HIM_UEXACT8 saddress[8];
    // Three bytes give a 24-bit count, so one segment can describe at most 0xFFFFFF = 16777215
    // bytes.
    HIM_UEXACT8 slength[3];
    // Fills bytes 51 to 62 so that busy_target lands on the last byte: 48 + 3 + 12 = 63. A new
    // field must be taken out of this array, not added beside it.
    HIM_UEXACT8 reserved[12];
    HIM_UEXACT8 busy_target;
};
// The same SCB is described twice, by this struct and by the scb_std offsets. The assertions stop
// the build if the two drift apart, which would otherwise put values in the wrong SCB bytes at run
// time.
static_assert(sizeof(SCSI_SCB_STANDARD_160M) == 64);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, scdb_length) == scb_std::scdb_length);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, sg_pointer_SCB) == scb_std::sg_pointer_SCB0);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, scdb) == scb_std::scdb0);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, chain_control) == scb_std::chain_control);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, next_SCB_addr) == scb_std::next_SCB_addr0);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, saddress) == scb_std::saddress0);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, slength) == scb_std::slength0);
static_assert(offsetof(SCSI_SCB_STANDARD_160M, busy_target) == scb_std::busy_target);

struct SCSI_SCB_SWAPPING_160M {
    // The order differs from the standard layout: saddress is at byte 0 here but at byte 40 there,
    // and scontrol is at byte 38 instead of 0. There is also no chain_control, next_SCB_addr or
    // busy_target, so code written for one layout cannot be used on the other.
    HIM_UEXACT8 saddress[8];
    HIM_UEXACT8 slength[3];
    HIM_UEXACT8 next_SCB;
    HIM_UEXACT8 starget;
    HIM_UEXACT8 slun;
    HIM_UEXACT8 scdb_length;
    HIM_UEXACT8 sg_cache_SCB;
    HIM_UEXACT8 sg_pointer_SCB[8];
    HIM_UEXACT8 scdb[12];
    HIM_UEXACT8 atn_length;
    HIM_UEXACT8 dv_control;
    HIM_UEXACT8 scontrol;
    // The named fields end at byte 38, and these 25 bytes bring the block to the 64 that the
    // assertion below demands.
    HIM_UEXACT8 reserved[25];
};
static_assert(sizeof(SCSI_SCB_SWAPPING_160M) == 64);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, next_SCB) == scb_swp::next_SCB);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, sg_cache_SCB) == scb_swp::sg_cache_SCB);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, sg_pointer_SCB) == scb_swp::sg_pointer_SCB0);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, scdb) == scb_swp::scdb0);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, atn_length) == scb_swp::atn_length);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, dv_control) == scb_swp::dv_control);
static_assert(offsetof(SCSI_SCB_SWAPPING_160M, scontrol) == scb_swp::scontrol);

struct SCSI_QOUTFIFO_NEW {
    HIM_UEXACT8 scbNumber;
    // Puts quePassCnt on the last byte of the 8-byte entry (1 + 6 = 7), where the qout offset
    // expects it.
    HIM_UEXACT8 padding[6];
    HIM_UEXACT8 quePassCnt;
};
static_assert(sizeof(SCSI_QOUTFIFO_NEW) == 8);
static_assert(offsetof(SCSI_QOUTFIFO_NEW, quePassCnt) == qout::quePassCnt);

// ---- per-target transfer settings ----
struct SCSI_DEVICE_FLAGS {
    // The widths add up to exactly 32 bits. A new flag has to take its bit from reserved5,
    // otherwise the struct grows and both this size check and the one on SCSI_DEVICE fail.
    HIM_UINT32 ultraEnable : 1;
    HIM_UINT32 disconnectEnable : 1;
    HIM_UINT32 reserved1 : 1;
    HIM_UINT32 reserved2 : 2;
    HIM_UINT32 setForSync : 1;
    HIM_UINT32 setForWide : 1;
    HIM_UINT32 syncDevice : 1;
    HIM_UINT32 wideDevice : 1;
    HIM_UINT32 wasSyncXfer : 1;
    HIM_UINT32 wasWideXfer : 1;
    HIM_UINT32 behindExp : 1;
    HIM_UINT32 reserved4 : 1;
    HIM_UINT32 resetSCSI : 1;
    HIM_UINT32 dtcSupport : 1;
    HIM_UINT32 stcSupport : 1;
    HIM_UINT32 dvFallback : 1;
    HIM_UINT32 dvPassed : 1;
    HIM_UINT32 reserved5 : 14;
};
static_assert(sizeof(SCSI_DEVICE_FLAGS) == 4);

struct SCSI_DEVICE_FLAGS2 {
    HIM_UINT16 hostManaged : 1;
    HIM_UINT16 suppressNego : 1;
    HIM_UINT16 negotiateDtc : 1;
    HIM_UINT16 reserved1 : 13;
};

// One entry per target ID. Rate and offset appear as three separate pairs (plain, Default and Dv),
// so a change to one pair does not reach the others.
struct SCSI_DEVICE {
    SCSI_DEVICE_FLAGS flags;
    HIM_UEXACT16 xferOptionHost;
    HIM_UEXACT8 scsiOption;
    HIM_UEXACT8 harScsiRate;
    HIM_UEXACT8 harScsiOffset;
    HIM_UEXACT8 harDefaultRate;
    HIM_UEXACT8 harDefaultOffset;
    HIM_UEXACT8 harDvScsiRate;
    HIM_UEXACT8 harDvScsiOffset;
    // Pads the entry so that flags2 falls on the even offset 14 and the total stays at 16 bytes.
    HIM_UEXACT8 reserved2;
    SCSI_DEVICE_FLAGS2 flags2;
};
static_assert(sizeof(SCSI_DEVICE) == 16);

// Contains both option bits below: 0x8f & 0x80 and 0x8f & 0x01 are both nonzero. Compare the whole
// byte with this value before testing single bits, or a pending negotiation looks like a wide,
// synchronous agreement.
constexpr HIM_UEXACT8 SCSI_XFER_NEGO_PENDING = 0x8f;
constexpr HIM_UEXACT8 SCSI_OPTION_WIDE = 0x80;
constexpr HIM_UEXACT8 SCSI_OPTION_SYNC = 0x01;

// ---- adapter record ----
struct SCSI_HHCB_FLAGS {
    // These fields use all 16 bits, so another adapter flag must go elsewhere. SCSI_HHCB_FLAGS2
    // has two spare bits and SCSI_HHCB_RESERVE_FLAGSMORE has thirteen.
    HIM_UINT16 scsiParity : 1;
    HIM_UINT16 resetSCSI : 1;
    HIM_UINT16 multiTaskLun : 1;
    HIM_UINT16 terminationLow : 1;
    HIM_UINT16 terminationHigh : 1;
    HIM_UINT16 autoTermination : 1;
    HIM_UINT16 secondaryTermLow : 1;
    HIM_UINT16 secondaryTermHigh : 1;
    HIM_UINT16 secondaryAutoTerm : 1;
    HIM_UINT16 scamLevel : 2;
    HIM_UINT16 skipScam : 1;
    HIM_UINT16 selTimeout : 2;
    HIM_UINT16 expSupport : 1;
    HIM_UINT16 cacheThEn : 1;
};
static_assert(sizeof(SCSI_HHCB_FLAGS) == 2);

struct SCSI_HHCB_FLAGS2 {
    HIM_UINT16 cacheThEnAdjustable : 1;
    HIM_UINT16 chipReset : 1;
    HIM_UINT16 autoFlushHWProblem : 1;
    HIM_UINT16 separateRWThreshold : 1;
    HIM_UINT16 separateRWThresholdEnable : 1;
    HIM_UINT16 initiatorMode : 1;
    HIM_UINT16 targetMode : 1;
    HIM_UINT16 OverrideOSMNVRAMRoutines : 1;
    HIM_UINT16 dontSaveSeqInState : 1;
    HIM_UINT16 clusterEnable : 1;
    HIM_UINT16 updateTermLevel : 1;
    HIM_UINT16 terminationLevel : 1;
    HIM_UINT16 dvInProgress : 1;
    HIM_UINT16 reserved : 2;
    HIM_UINT16 SgBusAddress32 : 1;
};
static_assert(sizeof(SCSI_HHCB_FLAGS2) == 2);

struct SCSI_HHCB_RESERVE_FLAGS {
    // Full as well, at 16 bits including the two of autoTerminationMode. Further internal flags
    // continue in SCSI_HHCB_RESERVE_FLAGSMORE.
    HIM_UINT16 initNeeded : 1;
    HIM_UINT16 scratch1Exist : 1;
    HIM_UINT16 scamSelectDetected : 1;
    HIM_UINT16 scamDominantInit : 1;
    HIM_UINT16 scamSubordinateInit : 1;
    HIM_UINT16 scamIDRetention : 1;
    HIM_UINT16 autoTerminationMode : 2;
    HIM_UINT16 scbSize32BitExist : 1;
    HIM_UINT16 scsi3rdPartyReset : 1;
    HIM_UINT16 wwWriteHCNTRL : 1;
    HIM_UINT16 wwReadINTSTAT : 1;
    HIM_UINT16 respondToWideOrSynch : 1;
    HIM_UINT16 qvxHarrow : 1;
    HIM_UINT16 expRequest : 1;
    HIM_UINT16 nonExpBreak : 1;
};
static_assert(sizeof(SCSI_HHCB_RESERVE_FLAGS) == 2);

struct SCSI_HHCB_RESERVE_FLAGSMORE {
    HIM_UINT16 wwArbitorHung : 1;
    HIM_UINT16 ultraCapable : 1;
    HIM_UINT16 disconnectOffForHDD : 1;
    HIM_UINT16 reserved : 13;
};

struct SCSI_HHCB_RESERVE {
    void *qinPtrArray;
    HIM_UEXACT8 *qoutPtrArray;
    // Keeps the bus and CPU addresses together, since the host uses one and the chip the other for
    // the same memory.
    SCSI_BUFFER_DESCRIPTOR scbBuffer;
    SCSI_HHCB_RESERVE_FLAGS flags;
    SCSI_HHCB_RESERVE_FLAGSMORE flagsMore;
    // The queue positions here are single bytes and wrap from 255 to 0. Subtraction promotes them
    // to int, so the distance from 254 to 2 comes out as -252 until it is cast back to a byte,
    // which gives 4.
    HIM_UEXACT8 qNewHead;
    HIM_UEXACT8 qDoneElement;
    HIM_UEXACT8 qDonePass;
    HIM_UEXACT8 alignment1;
    HIM_UEXACT8 intstat;
    HIM_UEXACT8 hcntrl;
    HIM_UEXACT8 qoutcnt;
    HIM_UEXACT8 se2Type;
    // Must point at a descriptor before a routine dispatches through it. The descriptors are
    // const, so adapters running the same image can share one, and per-adapter state belongs in
    // this record instead.
    const SCSI_FIRMWARE_DESCRIPTOR *firmwareDescriptor;
    // Held by value, which is why rsm.h has to be included above this point. Pointers into the
    // array stay valid only while the adapter record exists and stays at the same address.
    SCSI_TARGET_CONTROL targetControl[16];
    SCSI_SHARE shareControl;
};

struct SCSI_SUBSYSTEM_ID_VALUES {
    // C++ leaves the order of bit-fields to the compiler. Where they are laid out from the low
    // end, typeField is bits 0-3, maxScsiRate bits 4-5 and seDiff bit 15, and overlaying a raw
    // 16-bit value relies on that order.
    HIM_UINT16 typeField : 4;
    HIM_UINT16 maxScsiRate : 2;
    HIM_UINT16 autoTerm : 1;
    HIM_UINT16 legacyConnector : 1;
    HIM_UINT16 seepromType : 2;
    HIM_UINT16 scsiChannels : 2;
    HIM_UINT16 multifunction : 1;
    HIM_UINT16 scsiBusWidth : 1;
    HIM_UINT16 pciBusWidth : 1;
    HIM_UINT16 seDiff : 1;
};
static_assert(sizeof(SCSI_SUBSYSTEM_ID_VALUES) == 2);

// The state of one adapter, passed to nearly every routine of the layer. It holds its per-target
// tables by value, but reaches registers and firmware routines through pointers that must be set
// first. Code that holds a pointer to the record or into its tables breaks if it is moved.
struct SCSI_HHCB {
    HIM_UEXACT16 deviceID;
    HIM_UEXACT16 productID;
    HIM_UEXACT8 hardwareRevision;
    HIM_UEXACT8 firmwareVersion;
    HIM_UEXACT8 softwareVersion;
    HIM_UEXACT8 numberScbs;
    // The register accessors follow this pointer without a test, so no chip access is possible
    // until it is set.
    SCSI_IO_HANDLE *scsiRegister;
    SCSI_HHCB_FLAGS flags;
    SCSI_HHCB_FLAGS2 flags2;
    HIM_UEXACT8 busRelease;
    HIM_UEXACT8 threshold;
    // Uses the SCSI_FMODE_ numbering, while hardwareMode next to it uses SCSI_HMODE_. The two
    // scales are unrelated although both are plain bytes, so the compiler will not catch a mix-up.
    HIM_UEXACT8 firmwareMode;
    HIM_UEXACT8 hardwareMode;
    HIM_UEXACT8 OEMHardware;
    HIM_UEXACT8 reserved0[2];
    HIM_UEXACT8 indexWithinGroup;
    HIM_UEXACT8 maxNonTagScbs;
    HIM_UEXACT8 maxTagScbs;
    HIM_UEXACT8 reserved1[2];
    // deviceTable and hhcbReserve.targetControl have 16 entries, so a loop bound taken from this
    // field must not exceed 16.
    HIM_UEXACT8 maxDevices;
    HIM_UEXACT8 maxLU;
    HIM_UEXACT8 hostScsiID;
    HIM_UEXACT8 numberHWScbs;
    HIM_UEXACT32 resetDelay;
    // Indexed by target ID, which must therefore lie in 0 to 15. Nothing in the type checks it.
    SCSI_DEVICE deviceTable[16];
    SCSI_HHCB_RESERVE hhcbReserve;
    void *osdHandle;
    SCSI_SUBSYSTEM_ID_VALUES SubSystemIDValues;
    HIM_UEXACT32 numberSCBAborts;
    HIM_UEXACT8 reserved3[2];
};

constexpr HIM_UEXACT8 SCSI_HMODE_OLDER = 0;
constexpr HIM_UEXACT8 SCSI_HMODE_HARROW = 1;
constexpr HIM_UEXACT8 SCSI_HMODE_LANTERN = 2;

// ---- unit and hardware I/O block ----
struct SCSI_UNIT_CONTROL {
    // Leads from a unit back to its adapter. A routine given just an HIOB, such as
    // SCSIhQVXHarrowGetScsiOffset, can reach the adapter through unitHandle.targetUnit->hhcb.
    SCSI_HHCB *hhcb;
    HIM_UEXACT8 scsiID;
    HIM_UEXACT8 lunID;
    HIM_UEXACT8 alignment1;
    HIM_UEXACT8 alignment2;
    // Plain pointers with no ownership: discarding a unit frees neither of these.
    SCSI_DEVICE *deviceTable;
    SCSI_TARGET_CONTROL *targetControl;
};

union SCSI_UNIT_HANDLE {
    // Nothing here records which member was stored. Code must settle that from the request, for
    // instance from the HIOB's cmd, before following the pointer, because reading the wrong member
    // gives a plausible address of a different type.
    SCSI_UNIT_CONTROL *targetUnit;
    SCSI_HHCB *initiatorUnit;
    SCSI_HIOB *relatedHiob;
};

struct SCSI_HIOB_FLAGS {
    HIM_UINT16 noUnderrun : 1;
    HIM_UINT16 tagEnable : 1;
    HIM_UINT16 disallowDisconnect : 1;
    HIM_UINT16 autoSense : 1;
    HIM_UINT16 freezeOnError : 1;
    HIM_UINT16 dvIOB : 1;
    HIM_UINT16 reserved : 10;
};

struct SCSI_HIOB_RESERVE {
    // Takes the SCSI_MGRSTAT_ codes and negoState the SCSI_NEGOSTATE_ codes. Both have zero as
    // their resting value, so a cleared reserve area starts out with no operation and no
    // negotiation under way.
    HIM_UEXACT8 mgrStat;
    HIM_UEXACT8 negoState;
    HIM_UEXACT8 ackLastMsg;
    // Starts at the odd offset 51 of the HIOB, as asserted below. Copy wider values in and out
    // bytewise or with memcpy, since a cast pointer would be misaligned.
    HIM_UEXACT8 workArea[10];
    // Extended code of our answer to the target's WDTR, SDTR or PPR while it
    // is the last message we sent; 0 otherwise. A MESSAGE REJECT then refuses
    // that answer.
    HIM_UEXACT8 replySent;
    // Rounds the reserve area up to 16 bytes: 3 + 10 + 1 + 2.
    HIM_UEXACT8 alignment[2];
};

struct SCSI_HIOB {
    SCSI_UNIT_HANDLE unitHandle;
    // Zero is SCSI_HCMD_EXECUTE, so an HIOB that was cleared but not filled in reads as a normal
    // command.
    HIM_UEXACT8 cmd;
    HIM_UEXACT8 stat;
    HIM_UEXACT8 haStat;
    HIM_UEXACT8 trgStatus;
    HIM_UEXACT8 residualSense;
    HIM_UEXACT8 scbNumber;
    SCSI_HIOB_FLAGS flags;
    // snsLength is one byte, which limits the sense data requested to 255 bytes.
    HIM_UEXACT8 *snsBuffer;
    HIM_UEXACT8 snsLength;
    HIM_UEXACT8 snsResidual;
    HIM_UEXACT8 reserved2[2];
    HIM_UEXACT32 residualLength;
    SCSI_SCB_DESCRIPTOR *scbDescriptor;
    // There is a single link, so an HIOB can be on one list at a time. Queue it a second time and
    // the first list loses its tail. The last element must hold SCSI_EMPTY_HIOB, which clearing
    // the HIOB does not provide.
    SCSI_HIOB *queueNext;
    SCSI_HIOB_RESERVE hiobReserve;
    // Sits at offset 64, and seven bytes of tail padding bring the size to 72. A small field added
    // after it fits in that padding without breaking the size check.
    HIM_UEXACT8 priority;
};
// Both figures assume 8-byte pointers. A build with 4-byte pointers stops here, before the space
// reserved for the block can be out of step with its size.
static_assert(sizeof(SCSI_HIOB) == 72, "the I/O block reserve area holds the HIOB in 72 bytes");
static_assert(offsetof(SCSI_HIOB, hiobReserve) + offsetof(SCSI_HIOB_RESERVE, workArea) == 51);

// Hardware-layer codes.
constexpr HIM_UEXACT8 SCSI_HCMD_EXECUTE = 0;
constexpr HIM_UEXACT8 SCSI_HCMD_ABORT_TASK = 1;
constexpr HIM_UEXACT8 SCSI_HCMD_BUS_RESET = 2;
constexpr HIM_UEXACT8 SCSI_HCMD_TARGET_RESET = 3;
constexpr HIM_UEXACT8 SCSI_HCMD_HARDWARE_RESET = 4;
// The command numbers are not contiguous: 5 and 8 have no name here. A table indexed by cmd or a
// switch over it has to allow for the gaps.
constexpr HIM_UEXACT8 SCSI_HCMD_AUTO_CONFIG = 6;
constexpr HIM_UEXACT8 SCSI_HCMD_ABORT_TASK_SET = 7;
constexpr HIM_UEXACT8 SCSI_HCMD_UNFREEZE_QUEUE = 9;

// Zero means pending, not success. A cleared HIOB therefore reads as unfinished, and completion
// has to store one of the nonzero codes.
constexpr HIM_UEXACT8 SCSI_HIOBSTAT_PENDING = 0;
constexpr HIM_UEXACT8 SCSI_HIOBSTAT_GOOD = 1;
constexpr HIM_UEXACT8 SCSI_HIOBSTAT_ABORTED = 2;
constexpr HIM_UEXACT8 SCSI_HIOBSTAT_ERROR = 3;
constexpr HIM_UEXACT8 SCSI_HIOBSTAT_REQUEUE = 5;

// A separate scale from SCSI_HIOBSTAT_, where zero means pending. The same number differs in
// meaning too: 2 is an aborted HIOB there and is not defined here, so keep stat and haStat apart.
constexpr HIM_UEXACT8 SCSI_HASTAT_NOERROR = 0;
constexpr HIM_UEXACT8 SCSI_HASTAT_ABORT_REQUEST = 4;
constexpr HIM_UEXACT8 SCSI_HASTAT_BUS_RESET_REQUEST = 6;
constexpr HIM_UEXACT8 SCSI_HASTAT_BUS_RESET_SEEN = 7;
constexpr HIM_UEXACT8 SCSI_HASTAT_TARGET_RESET = 8;
constexpr HIM_UEXACT8 SCSI_HASTAT_IO_ERROR = 9;
constexpr HIM_UEXACT8 SCSI_HASTAT_SELECTION_TIMEOUT = 0x11;
constexpr HIM_UEXACT8 SCSI_HASTAT_DATA_OVERUNDERRUN = 0x12;
constexpr HIM_UEXACT8 SCSI_HASTAT_UNEXPECTED_BUS_FREE = 0x13;
constexpr HIM_UEXACT8 SCSI_HASTAT_RECOVERY_RESET = 0x14;
constexpr HIM_UEXACT8 SCSI_HASTAT_SENSE_FAILED = 0x1b;
constexpr HIM_UEXACT8 SCSI_HASTAT_ABORT_NOT_FOUND = 0x24;
constexpr HIM_UEXACT8 SCSI_HASTAT_ABORT_PENDING = 0x25;
constexpr HIM_UEXACT8 SCSI_HASTAT_ABORT_DONE = 0x26;
constexpr HIM_UEXACT8 SCSI_HASTAT_PARITY_ERROR = 0x48;
constexpr HIM_UEXACT8 SCSI_HASTAT_BUS_RESET_FAILED = 0x61;

constexpr HIM_UEXACT8 SCSI_MGRSTAT_NONE = 0;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_ABORT_OVER = 1;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_ABORTED_QUEUED = 2;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_ACTIVE_ABORT = 5;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_TARGET_RESET = 6;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_AUTO_SENSE = 7;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_ABORT_DONE = 8;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_ABORT_AT_BREAK = 9;
constexpr HIM_UEXACT8 SCSI_MGRSTAT_RESET_AT_BREAK = 10;

constexpr HIM_UEXACT8 SCSI_NEGOSTATE_IDLE = 0;
// There is no fixed step from a SENT state to its REPLY state: WDTR goes from 1 to 3 and SDTR from
// 2 to 4, but PPR from 5 to 6. Use the names and do not compute one from the other.
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_WDTR_SENT = 1;
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_SDTR_SENT = 2;
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_WDTR_REPLY = 3;
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_SDTR_REPLY = 4;
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_PPR_SENT = 5;
constexpr HIM_UEXACT8 SCSI_NEGOSTATE_PPR_REPLY = 6;

// ---- hardware view of the adapter profile ----
struct SCSI_HW_INFORMATION_FLAGS {
    // The order differs from the adapter's own flags: selTimeout is the third field here but
    // follows twelve bits of others in SCSI_HHCB_FLAGS. Copy field by field, because copying the
    // 16-bit word would scramble the settings.
    HIM_UINT16 wideSupport : 1;
    HIM_UINT16 scsiParity : 1;
    HIM_UINT16 selTimeout : 2;
    HIM_UINT16 ultraCapable : 1;
    HIM_UINT16 transceiverMode : 2;
    HIM_UINT16 separateRWThresholdEnable : 1;
    HIM_UINT16 separateRWThreshold : 1;
    HIM_UINT16 cacheThEn : 1;
    HIM_UINT16 cacheThEnAdjustable : 1;
    HIM_UINT16 reserved : 5;
};

struct SCSI_TARGET_INFO_FLAGS {
    HIM_UINT16 ultraEnable : 1;
    HIM_UINT16 scsiOptChanged : 1;
    HIM_UINT16 dtcEnable : 1;
    HIM_UINT16 reserved : 13;
};

struct SCSI_TARGET_INFO {
    // Wider here than in the adapter record, where maxTagScbs is one byte. A value must be limited
    // before it is copied down: 256 would be stored as 0.
    HIM_UEXACT16 maxTagScbs;
    HIM_UEXACT16 xferOption;
    SCSI_TARGET_INFO_FLAGS flags;
    // Speed, offset and width come as maximum, current and default, while the protocol option has
    // no maximum. SCSIhQVXLanternCalcScsiOption takes the first three with a dtcEnable value and
    // packs them into one 16-bit option.
    HIM_UEXACT16 SCSIMaxSpeed;
    HIM_UEXACT16 SCSICurrentSpeed;
    HIM_UEXACT16 SCSIDefaultSpeed;
    HIM_UEXACT8 SCSIMaxOffset;
    HIM_UEXACT8 SCSICurrentOffset;
    HIM_UEXACT8 SCSIDefaultOffset;
    HIM_UEXACT8 SCSIMaxWidth;
    HIM_UEXACT8 SCSICurrentWidth;
    HIM_UEXACT8 SCSIDefaultWidth;
    HIM_UEXACT8 SCSICurrentProtocolOption;
    HIM_UEXACT8 SCSIDefaultProtocolOption;
};

struct SCSI_HW_INFORMATION {
    HIM_UEXACT8 WWID[32];
    HIM_UEXACT8 hostScsiID;
    HIM_UEXACT8 threshold;
    HIM_UEXACT8 writeThreshold;
    HIM_UEXACT8 readThreshold;
    SCSI_HW_INFORMATION_FLAGS flags;
    // Has as many entries as the adapter's deviceTable, so one target ID can index both.
    SCSI_TARGET_INFO targetInfo[16];
    HIM_UEXACT16 minimumSyncSpeed;
    HIM_UEXACT8 intrThresholdSupport;
    HIM_UEXACT8 intrThreshold;
};

// ---- memory table ----
struct SCSI_MEMORY_TABLE_ENTRY {
    // An entry describes one block of memory: its kind, alignment and sizes, with ptr for the
    // block's address. The table passes between SCSIHGetMemoryTable and SCSIHApplyMemoryTable.
    HIM_UEXACT8 memoryCategory;
    HIM_UEXACT8 memoryAlignment;
    HIM_UEXACT8 memoryType;
    HIM_UEXACT8 granularity;
    // Sixteen bits limit a block to 65535 bytes. A full set of 255 SCBs at 64 bytes needs 16320,
    // which fits.
    HIM_UEXACT16 memorySize;
    HIM_UEXACT16 minimumSize;
    void *ptr;
};
constexpr int SCSI_MAX_MEMORY_ENTRIES = 5;
struct SCSI_MEMORY_TABLE {
    SCSI_MEMORY_TABLE_ENTRY memory[SCSI_MAX_MEMORY_ENTRIES];
};
constexpr int SCSI_MEMORY_DONEQ = 0;
constexpr int SCSI_MEMORY_SCBARRAY = 1;
constexpr int SCSI_MEMORY_ACTPTR = 2;
// Keeps its place in the numbering so that SCSI_MEMORY_SCBDESC stays at 4. Code that walks the
// table must count five entries, not four.
constexpr int SCSI_MEMORY_UNUSED = 3;
constexpr int SCSI_MEMORY_SCBDESC = 4;

// ---- waits ----
constexpr HIM_UINT32 SCSI_MAX_POLLS = 400000; // 5 us apart: about 2 s
// Counts attempts (524288), not time, so how long the wait lasts depends on how long one attempt
// takes.
constexpr HIM_UINT32 SCSI_REQ_ATTEMPTS = 0x80000;
constexpr HIM_UEXACT8 SCSI_DEFAULT_FIFO_THRESHOLD = 0x77;
constexpr HIM_UEXACT32 SCSI_RESET_DELAY_DEFAULT = 2000;

// ---- OS-dependent glue (the translation layer's wrappers over the callbacks) ----
void OSDTimer(SCSI_HHCB *hhcb);
SCSI_BUS_ADDRESS OSDGetBusAddress(SCSI_HHCB *hhcb, HIM_UEXACT8 category, void *virtualAddress);
// Changes the address in place through the pointer. The amount is signed, so a negative value
// moves it backwards.
void OSDAdjustBusAddress(SCSI_HHCB *hhcb, SCSI_BUS_ADDRESS *busAddress, int value);
// Moves 32 bits at a time. To change one field, read the register, alter the bits and write the
// whole value back, or the neighbouring fields are lost.
HIM_UEXACT32 OSDReadPciConfiguration(SCSI_HHCB *hhcb, HIM_UEXACT8 registerNumber);
void OSDWritePciConfiguration(SCSI_HHCB *hhcb, HIM_UEXACT8 registerNumber, HIM_UEXACT32 value);
HIM_HOST_ADDRESS OSDGetHostAddress(SCSI_HHCB *hhcb);

// ---- register access (one callback per access) ----
inline HIM_UEXACT8 OSD_INEXACT8(SCSI_HHCB *hhcb, HIM_UEXACT8 reg)
{
    // The register number is one byte, so these accessors reach offsets 0 to 255. Reading some
    // hardware registers has side effects, so do not add or drop a read as if this were memory.
    return hhcb->scsiRegister->OSMReadUExact8(hhcb->scsiRegister->ioHandle, reg);
}
inline void OSD_OUTEXACT8(SCSI_HHCB *hhcb, HIM_UEXACT8 reg, HIM_UEXACT8 value)
{
    hhcb->scsiRegister->OSMWriteUExact8(hhcb->scsiRegister->ioHandle, reg, value);
}
void OSD_SYNCHRONIZE_IOS(SCSI_HHCB *hhcb);

// The program counter counts instructions: an entry's byte offset over 4.
inline void SCSIhLoadSeqEntry(SCSI_HHCB *hhcb, HIM_UINT16 entry)
{
    // An entry of 0x1A4 loads 0x69. The high byte is set to zero below, so the entry must lie in
    // the first 256 instructions: 0x3FC gives 0xFF, but 0x400 would wrap to 0 and start at the
    // wrong place.
    OSD_OUTEXACT8(hhcb, SEQPC0, static_cast<HIM_UEXACT8>(entry >> 2));
    OSD_OUTEXACT8(hhcb, SEQPC1, 0);
}

// ---- chip registers and access utilities ----
HIM_UEXACT8 SCSIhWriteHCNTRL(SCSI_HHCB *hhcb, HIM_UEXACT8 value);
void SCSIhPauseAndWait(SCSI_HHCB *hhcb);
void SCSIhUnPause(SCSI_HHCB *hhcb);
int SCSIHHardwareInResetState(SCSI_HHCB *hhcb);
// The destination comes second here, but SCSIHWriteScbRAM takes its source last. In both, an SCB
// is 64 bytes long, so scbOffset plus byteLength should stay within 64.
void SCSIHReadScbRAM(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, HIM_UEXACT8 scbNumber,
                     HIM_UEXACT8 scbOffset, HIM_UEXACT8 byteLength);
void SCSIHWriteScbRAM(SCSI_HHCB *hhcb, HIM_UEXACT8 scbNumber, HIM_UEXACT8 scbOffset,
                      HIM_UEXACT8 byteLength, const HIM_UEXACT8 *dataBuffer);
void SCSIHReadScratchRam(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, HIM_UEXACT8 offset,
                         HIM_UEXACT8 length);
// Takes a CPU pointer, whereas SCSIhGetAddressScbBA64 gives back a bus address. What is read back
// cannot be compared with the original pointer, and SCSIhCompareBusAddress exists for comparing
// two bus addresses.
void SCSIhSetAddressScbBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress, void *virtualAddress);
HIM_UEXACT32 SCSIhGetEntity32FromScb(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress);
SCSI_BUS_ADDRESS SCSIhGetAddressScbBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress);
HIM_UEXACT8 SCSIhCompareBusAddress(SCSI_HHCB *hhcb, SCSI_BUS_ADDRESS busAddress1,
                                   SCSI_BUS_ADDRESS busAddress2);
void SCSIhSetupAssignScbBuffer(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhWait4Req(SCSI_HHCB *hhcb);
void SCSIhDelayCount500us(SCSI_HHCB *hhcb, HIM_UEXACT32 count);
void SCSIhQVXLanternLoadScsiRate(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
void SCSIhQVXLanternResetScsiRate(SCSI_HHCB *hhcb);
void SCSIhQVXLanternClearScsiRate(SCSI_HHCB *hhcb);
// Works without an adapter pointer, as does the option calculation below. Whatever depends on the
// adapter or target, such as ultraSpeed, has to be passed in by the caller.
HIM_UEXACT16 SCSIhQVXLanternGetSpeed(HIM_UEXACT16 scsiRate, HIM_UEXACT8 ultraSpeed);
HIM_UEXACT16 SCSIhQVXLanternCalcScsiOption(HIM_UEXACT16 speed, HIM_UEXACT8 offset,
                                           HIM_UEXACT8 width, HIM_UEXACT8 dtcEnable);
void SCSIhQVXLanternGetProfileParameters(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
void SCSIhQVXLanternPutProfileParameters(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhQVXHarrowGetQNewTail(SCSI_HHCB *hhcb);
bool SCSIhIs32BitAddressMode(const SCSI_HHCB *hhcb);

// Pause bracket: pauses only when the sequencer ran, and writes the kept
// HCNTRL back at the end (which restores the interrupt enable as well).
struct SCSIhPauseBracket {
    SCSI_HHCB *hhcb;
    // Holds HCNTRL as it was on entry, which is what makes brackets nest: an inner one finds the
    // sequencer paused and writes the paused value back, so the sequencer resumes only when the
    // outermost bracket ends.
    HIM_UEXACT8 hcntrl;
    // Give the bracket a name and let it live to the end of the scope. An unnamed temporary is
    // destroyed at the end of its own statement, and the code after it would run with the
    // sequencer going again.
    explicit SCSIhPauseBracket(SCSI_HHCB *h);
    ~SCSIhPauseBracket();
    // A copy would write the kept HCNTRL back a second time, possibly after other code had changed
    // the register.
    SCSIhPauseBracket(const SCSIhPauseBracket &) = delete;
    SCSIhPauseBracket &operator=(const SCSIhPauseBracket &) = delete;
};

// ---- firmware interface ----
int SCSIhStandard160mSetupSequencer(SCSI_HHCB *hhcb);
int SCSIhSwapping160mSetupSequencer(SCSI_HHCB *hhcb);
// Takes the register handle instead of the adapter record, so loading code does not depend on a
// filled-in SCSI_HHCB. seqSize must belong to the array passed, as SCSI_SEQS160M_SIZE does to
// Seqs160m.
int SCSIhLoadSequencer(SCSI_IO_HANDLE *scsiRegister, const HIM_UEXACT8 *seqCode, int seqSize);
void SCSIhStandard160mSetBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap);
void SCSIhSwapping160mSetBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap);
void SCSIhStandard160mClearBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap);
void SCSIhSwapping160mClearBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap);
void SCSIhStandard160mSetIntrThreshold(SCSI_HHCB *hhcb, HIM_UEXACT8 threshold);
void SCSIhSwapping160mSetIntrThreshold(SCSI_HHCB *hhcb, HIM_UEXACT8 threshold);
HIM_UEXACT8 SCSIhStandard160mGetIntrThreshold(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhSwapping160mGetIntrThreshold(SCSI_HHCB *hhcb);
void SCSIhEnableAutoRateOption(SCSI_HHCB *hhcb);
void SCSIhDisableAutoRateOption(SCSI_HHCB *hhcb, HIM_UEXACT16 xferOption);
HIM_UEXACT8 SCSIHCheckSigSCB2(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer);

// ---- adapter record and configuration ----
int SCSIHGetConfiguration(SCSI_HHCB *hhcb);
// Needs just the firmware mode and the SCB count, so the memory needs can be worked out before an
// adapter record exists. SCSIHApplyMemoryTable does need the record, and comes once the blocks
// have addresses.
void SCSIHGetMemoryTable(HIM_UEXACT8 firmwareMode, HIM_UEXACT8 numberScbs,
                         SCSI_MEMORY_TABLE *memoryTable);
HIM_UEXACT8 SCSIHApplyMemoryTable(SCSI_HHCB *hhcb, SCSI_MEMORY_TABLE *memoryTable);
void SCSIhSetupEnvironment(SCSI_HHCB *hhcb);
void SCSIHSetupHardware(SCSI_HHCB *hhcb);
void SCSIhStandardGetConfig(SCSI_HHCB *hhcb);
void SCSIhNonStandardGetConfig(SCSI_HHCB *hhcb);
void SCSIhGetCommonConfig(SCSI_HHCB *hhcb);
void SCSIhStandardConfigureScbRam(SCSI_HHCB *hhcb);
int SCSIHEnableExtScbRam(SCSI_HHCB *hhcb);
int SCSIHDisableExtScbRam(SCSI_HHCB *hhcb);
int SCSIHExtScbRAMAvail(SCSI_HHCB *hhcb);
// The value read here has the same type as the one its Put partner takes, so a caller can save the
// controls, change them and put them back.
HIM_UEXACT8 SCSIhQVXHarrowGetScbRamCtrls(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowPutScbRamCtrls(SCSI_HHCB *hhcb, HIM_UEXACT8 value);
int SCSIhGetCacheThEn(SCSI_HHCB *hhcb);
void SCSIhPrepareConfig(SCSI_HHCB *hhcb);
void SCSIhGetCapability(SCSI_HHCB *hhcb);
void SCSIhGetHardwareConfiguration(SCSI_HHCB *hhcb);
void SCSIhGetIDBasedConfiguration(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhGetMaxHardwareScbs(SCSI_HHCB *hhcb);

// ---- rate tables and transfer options ----
HIM_UEXACT16 SCSIhQVXLanternCalcScsiRate(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID,
                                         HIM_UEXACT8 periodFactor, HIM_UEXACT8 offset);
HIM_UEXACT8 SCSIhQVXLanternGetXferPeriod(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT16 SCSIhQVXLanternMaxSyncPeriod(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
void SCSIhCheckSyncNego(SCSI_HHCB *hhcb);
void SCSIhHostXferOptAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
void SCSIhChkCondXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
void SCSIhStandard160mCommonXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
void SCSIhSwapping160mCommonXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value);
void SCSIhStandard160mUpdateXferOptionHostMem(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT16 value);
void SCSIhSwapping160mUpdateXferOptionHostMem(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT16 value);
HIM_UEXACT16 SCSIhHostGetOption(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
HIM_UEXACT8 SCSIhStandardAdvGetFast20Reg(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
HIM_UEXACT8 SCSIhSwappingAdvGetFast20Reg(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
HIM_UEXACT8 SCSIhQVXHarrowGetScsiOffset(SCSI_HIOB *hiob);
void SCSIhQVXHarrowClearScsiOffset(SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhQVXHarrowWasSyncXfer(HIM_UEXACT8 offset);
HIM_UEXACT8 SCSIhQVXHarrowSetDataFifoThrshDefault(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhQVXHarrowReadDataFifoThrsh(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowUpdateDataFifoThrsh(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowIgnoreWideResCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 count);
void SCSIhStandard160mUpdateSGLength(SCSI_HHCB *hhcb, HIM_UEXACT32 value);
void SCSIhSwapping160mUpdateSGLength(SCSI_HHCB *hhcb, HIM_UEXACT32 value);
void SCSIhStandard160mUpdateSGAddress(SCSI_HHCB *hhcb, HIM_UEXACT32 value);
void SCSIhSwapping160mUpdateSGAddress(SCSI_HHCB *hhcb, HIM_UEXACT32 value);

// ---- resets ----
void SCSIhResetChannelHardware(SCSI_HHCB *hhcb);
void SCSIhAbortChannel(SCSI_HHCB *hhcb, HIM_UEXACT8 haStatus);
void SCSIhStandard160mResetSoftware(SCSI_HHCB *hhcb);
void SCSIhSwapping160mResetSoftware(SCSI_HHCB *hhcb);
void SCSIhCommonResetSoftware(SCSI_HHCB *hhcb);
void SCSIhSetAddressScratchBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scratchAddress, void *virtualAddress);
void SCSIhStandardResetBTA(SCSI_HHCB *hhcb);
void SCSIhSwappingResetBTA(SCSI_HHCB *hhcb);
void SCSIhStandardTargetClearBusy(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwappingTargetClearBusy(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
// Takes an index where SCSIhStandardTargetClearBusy takes an HIOB, so an entry can be cleared when
// there is no request to name it.
void SCSIhStandardIndexClearBusy(SCSI_HHCB *hhcb, HIM_UEXACT8 index);
void SCSIhSwappingIndexClearBusy(SCSI_HHCB *hhcb, HIM_UEXACT8 index);
HIM_UEXACT8 SCSIhResetScsi(SCSI_HHCB *hhcb);
void SCSIhScsiBusReset(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);

// ---- initialisation ----
int SCSIHInitialize(SCSI_HHCB *hhcb);
void SCSIhInitializeHardware(SCSI_HHCB *hhcb);
void SCSIhStartToRunSequencer(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowProcessAutoTerm(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhCableSense(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowUpdateExtTerm(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowCheckExtArbAckEnBit(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowWaitForBusStable(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowResetDFifo(SCSI_HHCB *hhcb);
void SCSIhQVXHarrowEnableIOErr(SCSI_HHCB *hhcb);
void SCSIhQVXLanternUpdateCacheThEn(SCSI_HHCB *hhcb);
void SCSIhStandardResetCCCtl(SCSI_HHCB *hhcb);
void SCSIhStandardInitCCHHAddr(SCSI_HHCB *hhcb);

// ---- routines of the delivery, sense, abort and reset sources ----
// The message phases' MODIFY DATA POINTER (always rejected).
void SCSIhStandard160mModifyDataPtr(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mModifyDataPtr(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhDeliverScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mPatchXferOpt(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mPatchXferOpt(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mQHeadBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mQHeadBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhStandardRetrieveScb(SCSI_HHCB *hhcb);
HIM_UEXACT8 SCSIhStandardQoutcnt(SCSI_HHCB *hhcb);
void SCSIhStandard160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mAbortHIOB(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus);
void SCSIhSwapping160mAbortHIOB(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus);
HIM_UEXACT8 SCSIhStandard160mSearchSeqDoneQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 postHiob);
HIM_UEXACT8 SCSIhStandardSearchDoneQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhStandardSearchNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus);
HIM_UEXACT8 SCSIhSwappingSearchNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus);
HIM_UEXACT8 SCSIhStandard160mSearchExeQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus,
                                        HIM_UEXACT8 postHiob);
void SCSIhStandard160mUpdateAbortBitHostMem(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mUpdateAbortBitHostMem(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhStandard160mObtainNextScbNum(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhSwapping160mObtainNextScbNum(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mUpdateNextScbNum(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber);
void SCSIhSwapping160mUpdateNextScbNum(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber);
// Serves the standard layout, whose SCB carries next_SCB_addr. The swapping SCB has no such field
// and links by the next_SCB number instead.
SCSI_BUS_ADDRESS SCSIhStandard160mObtainNextScbAddress(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mUpdateNextScbAddress(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, SCSI_BUS_ADDRESS addr);
void SCSIhStandardRemoveActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwappingRemoveActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mSetupBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mSetupBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
// Returns 32 bits, the width of residualLength in the HIOB. The two versions are separate because
// the SCB fields lie at different offsets in the two layouts.
HIM_UEXACT32 SCSIhStandard160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT32 SCSIhSwapping160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhStandard160mFreezeHWQueue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mFreezeHWQueue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIHCheckDeviceIdle(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
HIM_UEXACT8 SCSIhBusWasDead(SCSI_HHCB *hhcb);
