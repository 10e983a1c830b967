// Interface between the u3hba OS layer and the hardware interface module.
// Everything the two sides exchange is declared here; nothing else is shared.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- scalar types (little-endian, fixed width) ----
typedef std::uint8_t HIM_UINT8;
typedef std::uint16_t HIM_UINT16;
typedef std::uint32_t HIM_UINT32;
typedef std::uint8_t HIM_UEXACT8;
typedef std::uint16_t HIM_UEXACT16;
typedef std::uint32_t HIM_UEXACT32;
typedef std::uintptr_t HIM_ADDR;
typedef std::uint64_t HIM_BUS_ADDRESS;
// Four bytes wide, unlike C++ bool, so changing the type would shift the fields of the structures
// that use it.
typedef std::uint32_t HIM_BOOLEAN;
constexpr HIM_BOOLEAN HIM_FALSE = 0;
constexpr HIM_BOOLEAN HIM_TRUE = 1;
// For example, device 0x1234 of vendor 0x5678 is 0x12345678.
typedef HIM_UEXACT32 HIM_HOST_ID; // device ID << 16 | vendor ID
// One untyped handle serves for initialization, adapters, targets, nodes and nexuses, so the
// compiler will not catch a target handle passed where an adapter handle is wanted. In
// ha_targetTSH a null handle means that the slot has no target.
typedef void *HIM_TASK_SET_HANDLE;

static_assert(sizeof(HIM_ADDR) == 8, "the driver is built for x86-64");

// Gives access to the same four bytes one or two at a time. On this little-endian platform order0
// is the low part: if order0 and order1 of u8 are 0x44 and 0x33, order0 of u16 reads 0x3344.
union HIM_QUADLET {
    struct {
        HIM_UEXACT8 order0, order1, order2, order3;
    } u8;
    struct {
        HIM_UEXACT16 order0, order1;
    } u16;
};
static_assert(sizeof(HIM_QUADLET) == 4);

// Declared ahead because the callback type below takes a pointer to it, while the structure in
// turn holds such a callback.
struct HIM_IOB;
typedef HIM_UINT32 (*HIM_POST_PTR)(HIM_IOB *iob);
// The function gets a handle and not the adapter context that OSMWatchdog was given.
typedef void (*HIM_WATCHDOG_FUNC)(HIM_TASK_SET_HANDLE handle);

// Names one piece of memory twice, by bus address for the chip and by virtual address for the CPU.
// Both must refer to the same bytes; u3hba_tran_start fills them from SP_SegPtr and Sp_sg_list.
struct HIM_BUFFER_DESCRIPTOR {
    HIM_BUS_ADDRESS busAddress;
    HIM_UEXACT32 bufferSize;
    void *virtualAddress;
};

// The two layouts overlap, so slotNumber and treeNumber are the same byte. Which one is meant
// depends on the bus type, which the union does not record.
union HIM_HOST_ADDRESS {
    struct {
        HIM_UINT8 treeNumber;
        HIM_UINT8 busNumber;
        HIM_UINT8 deviceNumber;
        HIM_UINT8 functionNumber;
    } pciAddress;
    struct {
        HIM_UINT8 slotNumber;
    } eisaAddress;
};
static_assert(sizeof(HIM_HOST_ADDRESS) == 4);

struct u3hba_config_t; // the OS layer's adapter record

// The register access callbacks receive this record by value and no context argument, so cfp is
// their way back to the adapter.
struct HIM_IO_HANDLE {
    HIM_ADDR baseAddress;    // the OS layer's mapped-window record
    HIM_UEXACT32 attributes; // access attributes asked for at mapping
    u3hba_config_t *cfp;
};

// ---- I/O block ----
struct HIM_GRAPH_NODE { // declared for graphNode; never used
    HIM_IOB *iob;
    HIM_GRAPH_NODE *nextNode[2];
    HIM_UINT8 pathType[2];
    HIM_UINT32 timeStamp;
    HIM_UINT32 numPreceedingTasks;
};

// The fields add up to 32 bits: seven single flags, the 2-bit request type and 23 reserved. A new
// flag has to be taken out of reserved, or the size check below fails.
struct HIM_IOB_FLAGS {
    HIM_UINT32 autoSense : 1;
    // u3hba_tran_start sets at most one of the two directions, and neither when no buffer is bound
    // or the command carries no data.
    HIM_UINT32 inboundData : 1;
    HIM_UINT32 outboundData : 1;
    HIM_UINT32 disableDma : 1;
    HIM_UINT32 disableNotification : 1;
    HIM_UINT32 freezeOnError : 1;
    HIM_UINT32 outOfOrderTransfer : 1;
    HIM_UINT32 targetRequestType : 2;
    HIM_UINT32 reserved : 23;
};
static_assert(sizeof(HIM_IOB_FLAGS) == 4);

// One request to the module. The OS layer fills it in and passes it to HIMQueueIOB, and the result
// comes back in the same block through postRoutine. The block and the memory it points to must
// therefore stay valid until the post, which is why u3hba_orphan takes them away from a packet
// that gave up waiting.
struct HIM_IOB {
    HIM_BUFFER_DESCRIPTOR iobReserve; // AP_IOBReserveSize DMA-reachable bytes
    HIM_UINT8 function;
    HIM_UINT8 priority; // bit 7: may bypass a frozen target queue
    HIM_IOB_FLAGS flagsIob;
    HIM_GRAPH_NODE *graphNode;
    // For packet commands this part shares one allocation with the block, as the size in free_iob
    // shows, so it is not freed separately.
    void *transportSpecific; // HIM_TS_SCSI or null
    // The OS layer's way back from a posted block to its command; u3hba_orphan redirects it when
    // the block changes owner.
    void *osRequestBlock;
    // Set to null for an ordinary task by u3hba_tran_start.
    HIM_IOB *relatedIob;
    // Refreshed at each start, because a rescan may have dropped the target since the packet was
    // allocated.
    HIM_TASK_SET_HANDLE taskSetHandle;
    // The OS layer sets 0 before use, which is none of the status codes below, so it cannot be
    // mistaken for a result.
    HIM_UINT16 taskStatus;
    HIM_UINT32 sortTag;
    HIM_POST_PTR postRoutine;
    void *targetCommand;
    HIM_UINT16 targetCommandLength;
    HIM_UINT16 targetCommandBufferSize;
    // bufferSize is the size of the list in bytes, not the length of the transfer: three elements
    // of 16 bytes give 48, however much data they describe.
    HIM_BUFFER_DESCRIPTOR data; // describes the scatter-gather list
    HIM_UINT32 ioLength;
    HIM_UINT32 relativeOffset;
    // Points at the sense bytes inside the per-command block, so sense data lands where the
    // packet's status pointer already leads.
    void *errorData;
    HIM_UINT16 errorDataLength;
    HIM_UEXACT32 residual;
    HIM_UEXACT32 residualError;
    HIM_UINT8 taskAttribute;
};

// Scatter-gather element in the memory that HIM_IOB.data describes.
struct HIM_SG_ELEMENT {
    // Bus address of one contiguous piece of the data buffer; fill_sg takes it from a DMA cookie.
    HIM_BUS_ADDRESS busAddress;
    std::uint64_t lengthWord; // bits 0-23 byte count, bit 31 last element
};
static_assert(sizeof(HIM_SG_ELEMENT) == 16);
// Upper bound for one list. If each cookie were a 4096-byte page, a full list would cover 131072
// bytes; anything beyond that needs a further round through u3hba_dma_move.
constexpr HIM_UINT32 HIM_SG_MAX_ELEMENTS = 32;
// The largest count that fits is 16777215 bytes. A longer segment would run into the bits above
// the count.
constexpr HIM_UEXACT32 HIM_SG_COUNT_MASK = 0x00ffffff;
// Combined with the count in the same word, so a last element of 4096 bytes reads 0x80001000. It
// is an unsigned 32-bit value, which is why u3hba_tran_start widens it to 64 bits before
// inverting; otherwise the mask would clear the upper half of the word too.
constexpr HIM_UEXACT32 HIM_SG_LAST_ELEMENT = 0x80000000u;

struct HIM_TS_SCSI {
    HIM_UEXACT8 protocolStatus;
    // Set for packets without a tag flag, and cleared again for tagged ones because the block is
    // reused from start to start.
    HIM_BOOLEAN forceUntagged;
    HIM_BOOLEAN disallowDisconnect;
    HIM_BOOLEAN forceSync;
    HIM_BOOLEAN forceAsync;
    HIM_BOOLEAN forceWide;
    HIM_BOOLEAN forceNarrow;
    HIM_BOOLEAN forceReqSenseNego;
    HIM_BOOLEAN parityEnable;
    HIM_UEXACT8 scsiID;
    // LUN 3 is therefore stored as 0, 3 and six zero bytes.
    HIM_UEXACT8 LUN[8]; // byte 0 must be 0, byte 1 is the LUN
    HIM_BOOLEAN suppressNego;
    HIM_BUFFER_DESCRIPTOR dvPattern;
    HIM_BOOLEAN dvIOB;
};

// Task attributes (index into the tag message table).
constexpr HIM_UINT8 HIM_TASK_SIMPLE = 0;
constexpr HIM_UINT8 HIM_TASK_ORDERED = 1;
constexpr HIM_UINT8 HIM_TASK_HEAD_OF_QUEUE = 2;
// u3hba_tran_start does not use this value for untagged packets; it sets forceUntagged and leaves
// the attribute 0.
constexpr HIM_UINT8 HIM_TASK_UNTAGGED = 3;

// ---- configuration ----
struct HIM_CONFIGURATION {
    // The structure is read and written through the initialization handle, so it is exchanged
    // before an adapter handle exists.
    HIM_UINT32 versionNumber;
    HIM_UINT32 maxInternalIOBlocks;
    HIM_UINT32 maxTargets;
    HIM_UINT32 maxSGDescriptors;
    HIM_UINT32 maxTransferSize;
    HIM_UINT8 memoryMapped;
    HIM_UINT8 targetNumIDs;
    HIM_UINT32 targetNumNexusTaskSetHandles;
    HIM_UINT32 targetNumNodeTaskSetHandles;
    HIM_BOOLEAN initiatorMode;
    HIM_BOOLEAN targetMode;
    HIM_UINT32 iobReserveSize;
    HIM_UINT32 stateSize;
    HIM_UINT16 maxIOHandles;
    HIM_BOOLEAN virtualDataAccess;
    HIM_BOOLEAN needPhysicalAddr;
    HIM_BOOLEAN busMaster;
    HIM_UINT8 allocBusAddressSize;
};

// ---- profiles ----
struct HIM_SCSI_ADAPTER_PROFILE {
    // With 32 bits the masks reach targets 0 to 31; target 5 is bit 5, 0x20.
    HIM_UEXACT32 AP_SCSIForceWide; // bit per target
    HIM_UEXACT32 AP_SCSIForceNoWide;
    HIM_UEXACT32 AP_SCSIForceSynch;
    HIM_UEXACT32 AP_SCSIForceNoSynch;
    // u3hba_tran_getcap reports this ID as a capability of the adapter.
    HIM_UINT8 AP_SCSIAdapterID;
    HIM_UINT8 AP_SCSISpeed;
    // A width in bits: the capability query treats anything above 8 as wide.
    HIM_UINT8 AP_SCSIWidth;
    // Indexed by target ID. u3hba_tran_tgt_init accepts only LUNs below the entry, so an entry of
    // 0 refuses the target altogether.
    HIM_UINT8 AP_SCSINumberLuns[32];
    HIM_BOOLEAN AP_SCSIDisableParityErrors;
    HIM_UINT16 AP_SCSISelectionTimeout;
    HIM_UINT8 AP_SCSITransceiverMode;
    HIM_UINT8 AP_SCSIDomainValidationMethod;
    HIM_BOOLEAN AP_SCSIPPRSupport;
    HIM_BOOLEAN AP_SCSIExpanderDetection;
    HIM_UINT8 AP_SCSIHostTargetVersion;
    HIM_BOOLEAN AP_SCSI2_IdentifyMsgRsv;
    HIM_BOOLEAN AP_SCSI2_TargetRejectLuntar;
    HIM_UINT8 AP_SCSIGroup6CDBSize;
    HIM_UINT8 AP_SCSIGroup7CDBSize;
    HIM_BOOLEAN AP_SCSITargetIgnoreWideResidue;
    HIM_BOOLEAN AP_SCSITargetEnableSCSI1Selection;
    HIM_BOOLEAN AP_SCSITargetInitNegotiation;
    HIM_UINT16 AP_SCSITargetMaxSpeed;
    HIM_UINT16 AP_SCSITargetDefaultSpeed;
    HIM_UINT8 AP_SCSITargetMaxOffset;
    HIM_UINT8 AP_SCSITargetDefaultOffset;
    HIM_UINT8 AP_SCSITargetMaxWidth;
    HIM_UINT8 AP_SCSITargetDefaultWidth;
    HIM_UEXACT16 AP_SCSITargetAdapterIDMask;
};

struct HIM_SCSI_TARGET_OPT_TM_FUNCTIONS {
    HIM_BOOLEAN AP_SCSITargetAbortTask;
    HIM_BOOLEAN AP_SCSITargetClearTaskSet;
    HIM_BOOLEAN AP_SCSITargetTerminateTask;
    HIM_BOOLEAN AP_SCSI3TargetClearACA;
    HIM_BOOLEAN AP_SCSI3TargetLogicalUnitReset;
};

// Holds plain values and no pointers, so a copy stands on its own. The same type also serves as
// the mask in HIMReportAdjustableAdapterProfile, so a field added here appears in both uses.
struct HIM_ADAPTER_PROFILE {
    HIM_UINT32 AP_Version;
    HIM_UINT8 AP_Transport;
    HIM_UEXACT8 AP_WorldWideID[32];
    HIM_UINT8 AP_WWIDLength;
    HIM_UINT8 AP_NumBuses;
    HIM_BOOLEAN AP_VirtualDataAccess;
    HIM_BOOLEAN AP_NeedPhysicalAddr;
    HIM_BOOLEAN AP_BusMaster;
    HIM_UEXACT32 AP_AlignmentMask;
    HIM_UINT8 AP_AddressableRange;
    HIM_UINT8 AP_GroupNum;
    HIM_UINT16 AP_AutoConfigTimeout;
    HIM_UINT16 AP_MaxIOHandles;
    HIM_BOOLEAN AP_TargetMode;
    HIM_BOOLEAN AP_InitiatorMode;
    HIM_BOOLEAN AP_CleanSG;
    HIM_BOOLEAN AP_Graphing;
    HIM_BOOLEAN AP_CannotCross4G;
    HIM_BOOLEAN AP_BiosActive;
    HIM_BOOLEAN AP_CacheLineStreaming;
    // When nonzero, u3hba_tran_getcap may report the 255-head geometry for large disks.
    HIM_UINT8 AP_ExtendedTrans;
    HIM_UINT8 AP_MemoryMapped;
    HIM_UINT32 AP_MaxTargets;
    HIM_UINT32 AP_MaxInternalIOBlocks;
    HIM_UINT32 AP_MaxSGDescriptors;
    HIM_UINT32 AP_MaxTransferSize;
    HIM_UINT32 AP_StateSize;
    HIM_UINT32 AP_IOBReserveSize;
    HIM_BOOLEAN AP_FIFOSeparateRWThreshold;
    HIM_BOOLEAN AP_FIFOSeparateRWThresholdEnable;
    HIM_UINT8 AP_FIFOWriteThreshold;
    HIM_UINT8 AP_FIFOReadThreshold;
    HIM_UINT8 AP_FIFOThreshold;
    HIM_UINT32 AP_ResetDelay;
    HIM_UINT16 AP_HIMVersion;
    HIM_UINT8 AP_HardwareVersion;
    HIM_UINT8 AP_HardwareVariant;
    HIM_UINT16 AP_LowestScanTarget;
    HIM_UINT8 AP_AllocBusAddressSize;
    HIM_UINT8 AP_indexWithinGroup;
    HIM_BOOLEAN AP_CmdCompleteIntrThresholdSupport;
    HIM_UINT8 AP_IntrThreshold;
    HIM_BOOLEAN AP_SaveRestoreSequencer;
    HIM_BOOLEAN AP_ClusterEnabled;
    HIM_UINT32 AP_TargetNumNexusTaskSetHandles;
    HIM_UINT32 AP_TargetNumNodeTaskSetHandles;
    HIM_BOOLEAN AP_TargetDisconnectAllowed;
    HIM_BOOLEAN AP_TargetTagEnable;
    HIM_BOOLEAN AP_OutOfOrderTransfers;
    HIM_UINT32 AP_NexusHandleThreshold;
    HIM_UINT32 AP_EC_IOBThreshold;
    HIM_UINT32 AP_TargetAvailableEC_IOBCount;
    HIM_UINT32 AP_TargetAvailableNexusCount;
    HIM_SCSI_TARGET_OPT_TM_FUNCTIONS AP_SCSITargetOptTmFunctions;
    HIM_UINT8 AP_TargetNumIDs;
    HIM_UINT32 AP_TargetInternalEstablishConnectionIOBlocks;
    // The union has a single member for now, but the path himu.TS_SCSI is part of how the OS layer
    // reads the profile.
    union {
        HIM_SCSI_ADAPTER_PROFILE TS_SCSI;
    } himu;
    HIM_BOOLEAN AP_OverrideOSMNVRAMRoutines;
    HIM_BOOLEAN AP_SGBusAddress32;
};

struct HIM_SCSI_TARGET_PROFILE {
    HIM_UINT8 TP_SCSI_ID;
    HIM_UINT8 TP_SCSILun;
    HIM_UINT8 TP_SCSIScamSupport;
    // Speed, offset and width each come as a maximum, a default and a current value. The
    // capability query reads the maximum, so its answer does not say what is in use at the moment.
    HIM_UINT16 TP_SCSIMaxSpeed;
    HIM_UINT16 TP_SCSIDefaultSpeed;
    HIM_UINT16 TP_SCSICurrentSpeed;
    HIM_UINT8 TP_SCSIMaxOffset;
    HIM_UINT8 TP_SCSIDefaultOffset;
    HIM_UINT8 TP_SCSICurrentOffset;
    HIM_UINT8 TP_SCSIMaxWidth;
    HIM_UINT8 TP_SCSIDefaultWidth;
    HIM_UINT8 TP_SCSICurrentWidth;
    HIM_BOOLEAN TP_SCSIDisconnectAllowed;
    HIM_UINT8 TP_SCSIDomainValidationMethod;
    HIM_BOOLEAN TP_SCSIDomainValidationFallBack;
    HIM_UINT8 TP_SCSITransitionClocking;
    HIM_UINT8 TP_SCSIDefaultProtocolOption;
    HIM_UINT8 TP_SCSICurrentProtocolOption;
    HIM_BOOLEAN TP_SCSIConnectedViaExpander;
};

// Contains no pointers, so u3hba_tran_getcap can copy it under ab_mutex and read the copy after
// the unlock, even if a rescan frees the original.
struct HIM_TARGET_PROFILE {
    HIM_UINT32 TP_Version;
    HIM_UINT8 TP_Transport;
    HIM_UINT8 TP_Protocol;
    HIM_UEXACT8 TP_WorldWideID[32];
    HIM_UINT8 TP_WWIDLength;
    HIM_UINT16 TP_ScanOrder;
    HIM_UINT8 TP_BusNumber;
    HIM_UINT8 TP_SortMethod;
    HIM_UINT16 TP_MaxActiveCommands;
    HIM_BOOLEAN TP_MaxActiveShared;
    // Answers the tagged queuing query and decides whether u3hba_tran_setcap accepts a request for
    // it.
    HIM_BOOLEAN TP_TaggedQueuing;
    HIM_BOOLEAN TP_HostManaged;
    union {
        HIM_SCSI_TARGET_PROFILE TS_SCSI;
        struct {
            HIM_UINT8 TP_SSALun;
        } TS_SSA;
        struct {
            HIM_UINT8 TP_FCLun;
        } TS_FC;
    } himu;
};

struct HIM_NODE_PROFILE { // declared only; node operations are unsupported
    HIM_UINT32 NP_Version;
    HIM_UINT8 NP_Transport;
    HIM_UINT8 NP_Protocol;
    HIM_UINT8 NP_BusNumber;
    union {
        struct {
            HIM_UINT8 NP_SCSI_ID;
            HIM_UINT16 NP_SCSIMaxSpeed;
            HIM_UINT16 NP_SCSIDefaultSpeed;
            HIM_UINT16 NP_SCSICurrentSpeed;
            HIM_UINT8 NP_SCSIMaxOffset;
            HIM_UINT8 NP_SCSIDefaultOffset;
            HIM_UINT8 NP_SCSICurrentOffset;
            HIM_UINT8 NP_SCSIMaxWidth;
            HIM_UINT8 NP_SCSIDefaultWidth;
            HIM_UINT8 NP_SCSICurrentWidth;
        } TS_SCSI;
    } himu;
};

struct HIM_NEXUS_PROFILE { // declared only; nexus operations are unsupported
    HIM_UINT32 XP_Version;
    HIM_UINT8 XP_Transport;
    HIM_UINT8 XP_Protocol;
    HIM_UINT8 XP_BusNumber;
    HIM_TASK_SET_HANDLE XP_AdapterTSH;
    HIM_TASK_SET_HANDLE XP_NodeTSH;
    void *XP_OSMNodeContext;
    HIM_BOOLEAN XP_LastResource;
    union {
        struct {
            HIM_UINT8 XP_SCSI_ID;
            HIM_UINT8 XP_SCSILun[8];
            HIM_UINT16 XP_SCSIQueueTag;
            HIM_UINT8 XP_SCSIQueueType;
            HIM_BOOLEAN XP_SCSILunTar;
            HIM_BOOLEAN XP_SCSIDisconnectAllowed;
            HIM_BOOLEAN XP_SCSIBusHeld;
            HIM_BOOLEAN XP_SCSI1Selection;
            HIM_UINT8 XP_SCSISelectedID;
        } TS_SCSI;
    } himu;
};

// ---- OS callback table (version 1, 31 slots) ----
struct HIM_OSM_FUNC_PTRS {
    // A 4-byte number followed by 4 bytes of padding, because the pointers after it need 8-byte
    // alignment. This is the 8 in the size check below.
    HIM_UINT32 versionNumber;
    HIM_UINT8(*OSMMapIOHandle)
    (void *context, HIM_UINT8 rangeIndex, HIM_UINT32 offset, HIM_UINT32 length, HIM_UINT32 pacing,
     HIM_UINT16 attributes, HIM_IO_HANDLE *handle);
    // The handle is passed by value here, whereas OSMMapIOHandle fills one in through a pointer.
    HIM_UINT8 (*OSMReleaseIOHandle)(void *context, HIM_IO_HANDLE handle);
    void (*OSMEvent)(void *context, HIM_UINT16 event, void *eventContext);
    HIM_BUS_ADDRESS (*OSMGetBusAddress)(void *context, HIM_UINT8 category, void *virtualAddress);
    void (*OSMAdjustBusAddress)(HIM_BUS_ADDRESS *busAddress, int value);
    HIM_UINT32 (*OSMGetNVSize)(void *context);
    HIM_UINT8(*OSMPutNVData)
    (void *context, HIM_UINT32 destinationOffset, void *source, HIM_UINT32 length);
    HIM_UINT8(*OSMGetNVData)
    (void *context, void *destination, HIM_UINT32 sourceOffset, HIM_UINT32 length);
    HIM_UEXACT8 (*OSMReadUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset);
    HIM_UEXACT16 (*OSMReadUExact16)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset);
    HIM_UEXACT32 (*OSMReadUExact32)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset);
    void (*OSMReadStringUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                 HIM_UEXACT8 *destination, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMReadStringUExact16)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                  HIM_UEXACT16 *destination, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMReadStringUExact32)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                  HIM_UEXACT32 *destination, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMWriteUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UEXACT8 value);
    void (*OSMWriteUExact16)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UEXACT16 value);
    void (*OSMWriteUExact32)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UEXACT32 value);
    void (*OSMWriteStringUExact8)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                  const HIM_UEXACT8 *source, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMWriteStringUExact16)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                   const HIM_UEXACT16 *source, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMWriteStringUExact32)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset,
                                   const HIM_UEXACT32 *source, HIM_UINT32 count, HIM_UINT8 stride);
    void (*OSMSynchronizeRange)(HIM_IO_HANDLE handle, HIM_UINT32 ioOffset, HIM_UINT32 length);
    void (*OSMWatchdog)(void *context, HIM_WATCHDOG_FUNC func, HIM_UINT32 microseconds);
    // The value returned is meant to go back into OSMSetInterruptState; neither call takes a
    // context, so the state is not tied to an adapter.
    HIM_UINT32 (*OSMSaveInterruptState)(void);
    void (*OSMSetInterruptState)(HIM_UINT32 state);
    HIM_UEXACT32 (*OSMReadPCIConfigurationDword)(void *context, HIM_UINT8 registerNumber);
    HIM_UEXACT16 (*OSMReadPCIConfigurationWord)(void *context, HIM_UINT8 registerNumber);
    HIM_UEXACT8 (*OSMReadPCIConfigurationByte)(void *context, HIM_UINT8 registerNumber);
    void (*OSMWritePCIConfigurationDword)(void *context, HIM_UINT8 registerNumber,
                                          HIM_UEXACT32 value);
    void (*OSMWritePCIConfigurationWord)(void *context, HIM_UINT8 registerNumber,
                                         HIM_UEXACT16 value);
    void (*OSMWritePCIConfigurationByte)(void *context, HIM_UINT8 registerNumber,
                                         HIM_UEXACT8 value);
    void (*OSMDelay)(void *context, HIM_UINT32 microseconds);
};
constexpr HIM_UINT32 HIM_VERSION_OSM = 1;
// Gives 256 bytes on this platform. The check catches an added or removed slot, but not two slots
// that changed places.
static_assert(sizeof(HIM_OSM_FUNC_PTRS) == 8 + 31 * sizeof(void *));

// ---- entry-point table (version 4, 41 slots) ----
struct HIM_FUNC_PTRS {
    HIM_UINT32 versionNumber;
    HIM_HOST_ID(*HIMGetNextHostDeviceType)
    (HIM_UINT16 index, HIM_UINT8 *hostBusType, HIM_HOST_ID *mask);
    HIM_TASK_SET_HANDLE (*HIMCreateInitializationTSCB)(void *buffer);
    void (*HIMGetConfiguration)(HIM_TASK_SET_HANDLE initTSH, HIM_CONFIGURATION *config,
                                HIM_HOST_ID productID);
    HIM_UINT8(*HIMSetConfiguration)
    (HIM_TASK_SET_HANDLE initTSH, HIM_CONFIGURATION *config, HIM_HOST_ID productID);
    HIM_UINT32 (*HIMSizeAdapterTSCB)(HIM_TASK_SET_HANDLE initTSH, HIM_HOST_ID productID);
    HIM_TASK_SET_HANDLE(*HIMCreateAdapterTSCB)
    (HIM_TASK_SET_HANDLE initTSH, void *memory, void *osmAdapterContext,
     HIM_HOST_ADDRESS hostAddress, HIM_HOST_ID productID);
    HIM_UINT8(*HIMSetupAdapterTSCB)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_OSM_FUNC_PTRS *osmRoutines, HIM_UINT16 length);
    HIM_UINT32(*HIMCheckMemoryNeeded)
    (HIM_TASK_SET_HANDLE initTSH, HIM_TASK_SET_HANDLE adapterTSH, HIM_HOST_ID productID,
     HIM_UINT16 index, HIM_UINT8 *category, HIM_UINT32 *minimumBytes, HIM_UINT32 *granularity,
     HIM_UEXACT32 *alignmentMask);
    HIM_UINT8(*HIMSetMemoryPointer)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index, HIM_UINT8 category, void *memory,
     HIM_UINT32 size);
    HIM_UINT8 (*HIMVerifyAdapter)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT8 (*HIMInitialize)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT32 (*HIMSizeTargetTSCB)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT8 (*HIMCheckTargetTSCBNeeded)(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index);
    HIM_TASK_SET_HANDLE(*HIMCreateTargetTSCB)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT16 index, void *memory);
    // The OS layer brackets its polled waits with this pair, so that completions are collected by
    // polling and not by the interrupt handler.
    void (*HIMDisableIRQ)(HIM_TASK_SET_HANDLE adapterTSH);
    void (*HIMEnableIRQ)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT8 (*HIMPollIRQ)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT8 (*HIMFrontEndISR)(HIM_TASK_SET_HANDLE adapterTSH);
    void (*HIMBackEndISR)(HIM_TASK_SET_HANDLE adapterTSH);
    // Returns nothing: acceptance, failure and completion all have to be learned from the posted
    // I/O block.
    void (*HIMQueueIOB)(HIM_IOB *iob);
    HIM_UINT8 (*HIMPowerEvent)(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 severity);
    HIM_UINT8 (*HIMValidateTargetTSH)(HIM_TASK_SET_HANDLE targetTSH);
    HIM_UINT8 (*HIMClearTargetTSH)(HIM_TASK_SET_HANDLE targetTSH);
    // The state buffer comes without a length, so the caller must size it beforehand;
    // HIM_STATE_SIZE is the size given in this header.
    void (*HIMSaveState)(HIM_TASK_SET_HANDLE adapterTSH, void *state);
    void (*HIMRestoreState)(HIM_TASK_SET_HANDLE adapterTSH, void *state);
    HIM_UINT8 (*HIMProfileAdapter)(HIM_TASK_SET_HANDLE adapterTSH, HIM_ADAPTER_PROFILE *profile);
    HIM_UINT8(*HIMReportAdjustableAdapterProfile)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_ADAPTER_PROFILE *mask);
    HIM_UINT8(*HIMAdjustAdapterProfile)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_ADAPTER_PROFILE *profile);
    HIM_UINT8 (*HIMProfileTarget)(HIM_TASK_SET_HANDLE targetTSH, HIM_TARGET_PROFILE *profile);
    HIM_UINT8(*HIMReportAdjustableTargetProfile)
    (HIM_TASK_SET_HANDLE targetTSH, HIM_TARGET_PROFILE *mask);
    HIM_UINT8 (*HIMAdjustTargetProfile)(HIM_TASK_SET_HANDLE targetTSH, HIM_TARGET_PROFILE *profile);
    HIM_UINT32 (*HIMGetNVSize)(HIM_TASK_SET_HANDLE adapterTSH);
    HIM_UINT8(*HIMGetNVOSMSegment)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 *offset, HIM_UINT32 *count);
    HIM_UINT8(*HIMPutNVData)
    (HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 destinationOffset, void *source, HIM_UINT32 length);
    HIM_UINT8(*HIMGetNVData)
    (HIM_TASK_SET_HANDLE adapterTSH, void *destination, HIM_UINT32 sourceOffset, HIM_UINT32 length);
    HIM_UINT8 (*HIMProfileNexus)(HIM_TASK_SET_HANDLE nexusTSH, HIM_NEXUS_PROFILE *profile);
    HIM_UINT8 (*HIMClearNexusTSH)(HIM_TASK_SET_HANDLE nexusTSH);
    HIM_UINT8 (*HIMProfileNode)(HIM_TASK_SET_HANDLE nodeTSH, HIM_NODE_PROFILE *profile);
    HIM_UINT8(*HIMReportAdjustableNodeProfile)
    (HIM_TASK_SET_HANDLE nodeTSH, HIM_NODE_PROFILE *mask);
    HIM_UINT8 (*HIMAdjustNodeProfile)(HIM_TASK_SET_HANDLE nodeTSH, HIM_NODE_PROFILE *profile);
    HIM_UINT8 (*HIMSetOSMNodeContext)(HIM_TASK_SET_HANDLE nodeTSH, void *osmContext);
};
constexpr HIM_UINT32 HIM_VERSION_FUNC_PTRS = 4;
// Gives 336 bytes: the version with its padding, then 41 pointers of 8 bytes.
static_assert(sizeof(HIM_FUNC_PTRS) == 8 + 41 * sizeof(void *));
// The total size would not reveal slots in the wrong order, so this pins one in the middle:
// HIMQueueIOB is slot 19 counted from 0, at byte 160.
static_assert(offsetof(HIM_FUNC_PTRS, HIMQueueIOB) == 8 + 19 * sizeof(void *));

// ---- code sets ----
// Function codes (HIM_IOB.function).
constexpr HIM_UINT8 HIM_FN_INITIATE_TASK = 0;
// The codes have gaps and are shared with the module, so they must not be renumbered. Since 0 is
// an ordinary task, a zeroed I/O block reads as one.
constexpr HIM_UINT8 HIM_FN_ABORT_TASK = 1;
constexpr HIM_UINT8 HIM_FN_ABORT_TASK_SET = 2;
constexpr HIM_UINT8 HIM_FN_RESET_BUS_OR_TARGET = 4;
constexpr HIM_UINT8 HIM_FN_RESET_HARDWARE = 5;
constexpr HIM_UINT8 HIM_FN_PROTOCOL_AUTO_CONFIG = 6;
constexpr HIM_UINT8 HIM_FN_CHECK_IDLE = 8;
constexpr HIM_UINT8 HIM_FN_QUIESCE = 9;
constexpr HIM_UINT8 HIM_FN_TERMINATE_TASK = 10;
constexpr HIM_UINT8 HIM_FN_RELEASE_QUEUE = 11;
constexpr HIM_UINT8 HIM_FN_PROBE_LUN = 19;

// Task statuses (HIM_IOB.taskStatus).
constexpr HIM_UINT16 HIM_TASK_GOOD = 1;
constexpr HIM_UINT16 HIM_TASK_SENSE_VALID = 2;
constexpr HIM_UINT16 HIM_TASK_SENSE_MISSING = 3;
constexpr HIM_UINT16 HIM_TASK_SENSE_FAILED = 5;
constexpr HIM_UINT16 HIM_TASK_INVALID_IOB = 16;
constexpr HIM_UINT16 HIM_TASK_IOB_UNSUPPORTED = 17;
constexpr HIM_UINT16 HIM_TASK_INVALID_TSH = 18;
constexpr HIM_UINT16 HIM_TASK_TSH_NOT_VALIDATED = 19;
constexpr HIM_UINT16 HIM_TASK_ADAPTER_NOT_IDLE = 20;
constexpr HIM_UINT16 HIM_TASK_NO_XCA_PENDING = 21;
constexpr HIM_UINT16 HIM_TASK_QUEUE_SUSPENDED = 22;
// Also set by u3hba_tran_start itself, without the module, when the target's slot is empty.
constexpr HIM_UINT16 HIM_TASK_SELECTION_TIMEOUT = 32;
constexpr HIM_UINT16 HIM_TASK_UNEXPECTED_BUS_FREE = 34;
constexpr HIM_UINT16 HIM_TASK_PARITY_ERROR = 35;
constexpr HIM_UINT16 HIM_TASK_DATA_OVERUNDERRUN = 36;
constexpr HIM_UINT16 HIM_TASK_LUN_ABSENT = 37;
constexpr HIM_UINT16 HIM_TASK_DV_FAILED = 38;
constexpr HIM_UINT16 HIM_TASK_BUSY = 48;
constexpr HIM_UINT16 HIM_TASK_TASK_SET_FULL = 49;
constexpr HIM_UINT16 HIM_TASK_RESERVATION_CONFLICT = 50;
constexpr HIM_UINT16 HIM_TASK_ABORTED_BY_REQUEST = 64;
constexpr HIM_UINT16 HIM_TASK_ABORTED_BUS_RESET_REQUEST = 65;
constexpr HIM_UINT16 HIM_TASK_ABORTED_REASON_5 = 66; // hardware abort reason 5; no name of its own
constexpr HIM_UINT16 HIM_TASK_ABORTED_BUS_RESET_SEEN = 67;
constexpr HIM_UINT16 HIM_TASK_ABORTED_TARGET_RESET = 69;
constexpr HIM_UINT16 HIM_TASK_ABORT_NOT_FOUND = 72;
constexpr HIM_UINT16 HIM_TASK_ABORT_PENDING = 73;
constexpr HIM_UINT16 HIM_TASK_ABORT_ALREADY_DONE = 74;
constexpr HIM_UINT16 HIM_TASK_ABORTED_IO_ERROR = 75;
constexpr HIM_UINT16 HIM_TASK_ADAPTER_FAILURE = 80;
constexpr HIM_UINT16 HIM_TASK_TARGET_RESET_FAILED = 81;
constexpr HIM_UINT16 HIM_TASK_PROTOCOL_ERROR = 96;
constexpr HIM_UINT16 HIM_TASK_BUS_RESET_FAILED = 134;

// Events (OSMEvent).
constexpr HIM_UINT16 HIM_EVENT_OTHER = 0;
constexpr HIM_UINT16 HIM_EVENT_BUS_RESET = 1;
constexpr HIM_UINT16 HIM_EVENT_HA_FAILED = 3;
constexpr HIM_UINT16 HIM_EVENT_FREEZE = 4;
constexpr HIM_UINT16 HIM_EVENT_UNFREEZE = 5;
constexpr HIM_UINT16 HIM_EVENT_IO_ERROR = 8;
constexpr HIM_UINT16 HIM_EVENT_IO_CHANNEL_FAILED = 13;

// Entry-point results.
constexpr HIM_UINT8 HIM_SUCCESS = 0;
// Success is 0 here, the opposite of HIM_TRUE and of the 1 that u3hba_tran_start returns, so these
// results must be compared by name and not tested as truth values.
constexpr HIM_UINT8 HIM_FAILURE = 1;
constexpr HIM_UINT8 HIM_TARGET_INVALID = 2;
constexpr HIM_UINT8 HIM_ADAPTER_NOT_SUPPORTED = 5;
constexpr HIM_UINT8 HIM_DEVICE_BUSY = 6;
constexpr HIM_UINT8 HIM_ILLEGAL_CHANGE = 7;

// Memory categories of the handshake.
constexpr HIM_UINT8 HIM_MC_UNLOCKED = 0;
constexpr HIM_UINT8 HIM_MC_LOCKED = 1;

// Host bus type written by HIMGetNextHostDeviceType.
constexpr HIM_UINT8 HIM_HOST_BUS_PCI = 0;

// Sizes the OS layer relies on.
constexpr HIM_UINT32 HIM_IOB_RESERVE_SIZE = 112; // AP_IOBReserveSize
constexpr HIM_UINT32 HIM_STATE_SIZE = 4572;      // AP_StateSize
// HIMCreateInitializationTSCB takes a bare pointer without a length, so the caller has to provide
// a buffer of at least this size.
constexpr HIM_UINT32 HIM_INIT_TSCB_BUFFER_SIZE = 1000;

// ---- the two functions of this header's own source ----
struct SCSI_HOST_TYPE {
    HIM_HOST_ID idHost;
    HIM_HOST_ID idMask;
};
// The count is part of the array's declared type, so a table defined with another number of
// entries will not compile against this header.
constexpr int SCSI_HOST_TYPE_ENTRIES = 17;
extern const SCSI_HOST_TYPE SCSIHostType[SCSI_HOST_TYPE_ENTRIES];

// Constants at namespace scope are local to their source file by default in C++. The source that
// defines these tables must see the extern declarations first, or the other files will not link.
extern const HIM_FUNC_PTRS SCSIFuncPtrs;
extern const HIM_CONFIGURATION SCSIConfiguration;
extern const HIM_ADAPTER_PROFILE SCSIDefaultAdapterProfile;
extern const HIM_ADAPTER_PROFILE SCSIAdjustableAdapterProfile;
extern const HIM_TARGET_PROFILE SCSIDefaultTargetProfile;
extern const HIM_TARGET_PROFILE SCSIAdjustableTargetProfile;
extern const HIM_NODE_PROFILE SCSIDefaultNodeProfile;
extern const HIM_NODE_PROFILE SCSIAdjustableNodeProfile;

// The one entry the OS layer calls by name: copies `length` bytes of the table.
void SCSIGetFunctionPointers(HIM_FUNC_PTRS *himFunctions, HIM_UINT32 length);
// Has the same signature as the first slot of the entry-point table.
HIM_HOST_ID SCSIGetNextHostDeviceType(HIM_UINT16 index, HIM_UINT8 *hostBusType, HIM_HOST_ID *mask);

// Defined by the OS layer; the module calls them by name.
void OSMmemcpy(void *to, const void *from, int len);
// The length is a signed int, unlike the unsigned lengths in the callback table. Being linked by
// name, both functions work before HIMSetupAdapterTSCB has delivered that table.
void OSMmemset(void *buf, int value, int len);
