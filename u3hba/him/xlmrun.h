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
void SCSIxMarkLunFound(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 id, HIM_UEXACT8 lun, bool tagged);
void SCSIxTranslateError(HIM_IOB *iob, SCSI_HIOB *hiob);
void OSDStandard160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH, SCSI_ADAPTER_TSCB *adapterTSH);
void OSDSwapping160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH, SCSI_ADAPTER_TSCB *adapterTSH);

// LUN bitmaps (lunExist, tshExist): bit target * 64 + LUN.
HIM_UEXACT8 SCSIxChkLunExist(const HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);
void SCSIxSetLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);
void SCSIxClearLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun);
