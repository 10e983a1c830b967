// Translation-layer routines shared by its sources (bring-up and run time).
#pragma once

#include "hwmrun.h"
#include "xlm.h"

// The initialisation block, laid out in the OS layer's 1000-byte buffer.
struct SCSI_INITIALIZATION_TSCB {
    HIM_UINT8 typeTSCB;
    SCSI_MEMORY_TABLE memoryTable[7];
    HIM_CONFIGURATION configuration;
};
static_assert(sizeof(SCSI_INITIALIZATION_TSCB) <= HIM_INIT_TSCB_BUFFER_SIZE);

void SCSIxMaximizeMemory(SCSI_MEMORY_TABLE *destination, const SCSI_MEMORY_TABLE *source);
void SCSIxEnableDAC(SCSI_ADAPTER_TSCB *a);
HIM_UEXACT8 SCSIxDetermineFirmwareMode(SCSI_ADAPTER_TSCB *a);
bool SCSIxDetermineValidNVData(const SCSI_NVM_LAYOUT *nv);
bool SCSIxBiosExist(SCSI_ADAPTER_TSCB *a);
bool SCSIxZephraExist(SCSI_ADAPTER_TSCB *a);
void SCSIxGetBiosInformation(SCSI_ADAPTER_TSCB *a);
HIM_UINT8 SCSIxApplyNVData(SCSI_ADAPTER_TSCB *a);
void SCSIxTranslateError(HIM_IOB *iob, SCSI_HIOB *hiob);
void OSDStandard160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH,
                             SCSI_ADAPTER_TSCB *adapterTSH);
void OSDSwapping160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH,
                             SCSI_ADAPTER_TSCB *adapterTSH);

// LUN bitmaps (lunExist, tshExist): bit target * 64 + LUN.
HIM_UEXACT8 SCSIxChkLunExist(const HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);
void SCSIxSetLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);
void SCSIxClearLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);

// The bus scan's buffers in the two handshake blocks. The reserve area goes
// first so that the HIOB inside it and every area after it stay 8-aligned.
struct SCSI_SCAN_LOCKED {
    HIM_UEXACT8 reserve[HIM_IOB_RESERVE_SIZE];
    HIM_UEXACT8 sg[16];
    HIM_UEXACT8 data[252];
    HIM_UEXACT8 sense[32];
};
static_assert(sizeof(SCSI_SCAN_LOCKED) == 412);
static_assert(offsetof(SCSI_SCAN_LOCKED, sg) == 112 && offsetof(SCSI_SCAN_LOCKED, data) == 128 &&
              offsetof(SCSI_SCAN_LOCKED, sense) == 380);

struct SCSI_SCAN_UNLOCKED {
    HIM_IOB step;
    HIM_IOB special;
    HIM_UEXACT8 command[16]; // 10 used
    HIM_UEXACT8 inquiry[16][64];
    HIM_TS_SCSI dvTransport;
};
static_assert(offsetof(SCSI_SCAN_UNLOCKED, inquiry) % 8 == 0 &&
              offsetof(SCSI_SCAN_UNLOCKED, dvTransport) % 8 == 0);

void SCSIxSetupLunProbe(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 target, HIM_UEXACT8 lun);
HIM_UINT8 SCSIxSetupBusScan(SCSI_ADAPTER_TSCB *a);
void SCSIxQueueBusScan(SCSI_ADAPTER_TSCB *a);
HIM_UINT32 SCSIxPostBusScan(HIM_IOB *iob);
void SCSIxQueueTUR(SCSI_ADAPTER_TSCB *a);
void SCSIxQueueSSU(SCSI_ADAPTER_TSCB *a);
HIM_UINT32 SCSIxPostTUR(HIM_IOB *iob);
HIM_UINT32 SCSIxPostSSU(HIM_IOB *iob);
void SCSIxQueueSpecialIOB(SCSI_ADAPTER_TSCB *a, HIM_UINT8 function);
HIM_UINT32 SCSIxPostQueueSpecialIOB(HIM_IOB *iob);
void SCSIxRestoreDefaultXfer(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target);
// The scan's step I/O block, bound to targetTSCBBusScan (shared with domain
// validation).
HIM_IOB *SCSIxBuildScanIOB(SCSI_ADAPTER_TSCB *a, const HIM_UEXACT8 *cdb, HIM_UINT16 cdbLength,
                           HIM_POST_PTR post, SCSI_BUS_ADDRESS bus, HIM_UINT32 length, bool out);
// Domain validation, run after a scan.
void SCSIxSetupDomainValidation(SCSI_ADAPTER_TSCB *a);
void SCSIxQueueDomainValidation(SCSI_ADAPTER_TSCB *a);
void SCSIxQueueDomainValidationSM(SCSI_ADAPTER_TSCB *a);
HIM_UINT32 SCSIxPostDomainValidationSM(HIM_IOB *iob);
HIM_UEXACT8 SCSIxDomainValidationPatternGenerator(HIM_UEXACT8 index);
// 0 when the settings were lowered, all ones when nothing is left to lower.
HIM_UINT32 SCSIxThrottleTransfer(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target);
void SCSIxDvForceNegotiation(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target);
void SCSIxDvForceAsyncNegotiation(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target);
