// Resource layer records: SCB descriptors, per-target control and the shared
// SCB pool. Included by hwm.h, which declares SCSI_HHCB and SCSI_HIOB.
#pragma once

#include "him.h"

// Keeps the books that decide when a command may start: a shared pool of SCB descriptors with its
// waiting and done queues, plus limits, counters and a device queue for each target. A command
// must fit its target's limit first and then obtain a free descriptor; until then it stays on a
// queue. Empty HIOB queues hold SCSI_EMPTY_HIOB, not null.
struct SCSI_HHCB;
struct SCSI_HIOB;
struct SCSI_BUFFER_DESCRIPTOR;

struct SCSI_SCB_DESCRIPTOR {
    HIM_UEXACT8 scbNumber;
    HIM_UEXACT8 reserved[3];
    struct {
        HIM_BUS_ADDRESS busAddress;
        HIM_UEXACT32 bufferSize;
        void *virtualAddress;
    } scbBuffer;
    SCSI_SCB_DESCRIPTOR *queueNext;
};

struct SCSI_TARGET_CONTROL {
    SCSI_HIOB *queueHead;
    SCSI_HIOB *queueTail;
    HIM_UEXACT16 maxNonTagScbs;
    HIM_UEXACT16 maxTagScbs;
    // Outstanding HIOBs, including those still on the device queue; subtracting deviceQueueHiobs
    // gives the number already admitted.
    HIM_UEXACT16 activeScbs;
    HIM_UEXACT16 origMaxNonTagScbs;
    HIM_UEXACT16 origMaxTagScbs;
    HIM_UEXACT16 origActiveScbs;
    HIM_UEXACT8 activeBDRs;
    HIM_UEXACT8 activeABTTSKSETs;
    // One bit per reason for the freeze. The limits return from the orig fields when the last bit
    // clears.
    HIM_UEXACT8 freezeMap;
    HIM_UEXACT8 alignment;
    SCSI_HIOB *freezeTail;
    SCSI_HIOB *freezeHostHead;
    SCSI_HIOB *freezeHostTail;
    HIM_UEXACT16 activeHiPriScbs;
    HIM_UEXACT16 deviceQueueHiobs;
};

constexpr HIM_UEXACT8 SCSI_FREEZE_QUEUE_FULL = 0x01;
constexpr HIM_UEXACT8 SCSI_FREEZE_TARGET_RESET = 0x02;
constexpr HIM_UEXACT8 SCSI_FREEZE_HW_QUEUE = 0x04;
constexpr HIM_UEXACT8 SCSI_FREEZE_ALL_TARGETS = 0x08;
constexpr HIM_UEXACT8 SCSI_FREEZE_ABORT_TASK_SET = 0x10;
constexpr HIM_UEXACT8 SCSI_FREEZE_HIGH_PRIORITY = 0x20;

struct SCSI_SHARE {
    SCSI_HIOB **activePtrArray;
    // Base of the descriptor array, indexed at reset; freeHead and freeTail are what move as SCBs
    // come and go.
    SCSI_SCB_DESCRIPTOR *freeQueue;
    void *doneQueue;
    SCSI_HIOB *headDone;
    SCSI_HIOB *tailDone;
    HIM_UEXACT8 freeLow;
    HIM_UEXACT8 freeHigh;
    HIM_UEXACT8 freeScbAvail;
    HIM_UEXACT8 alignment;
    SCSI_SCB_DESCRIPTOR *freeHead;
    SCSI_SCB_DESCRIPTOR *freeTail;
    SCSI_HIOB *waitHead;
    SCSI_HIOB *waitTail;
};

// Routines of the resource layer the hardware layer calls.
SCSI_SCB_DESCRIPTOR *SCSIRGetFreeHead(SCSI_HHCB *hhcb);
void SCSIrCompleteHIOB(SCSI_HIOB *hiob);
void SCSIrCompleteSpecialHIOB(SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIrGetScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIrReturnScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
SCSI_HIOB *SCSIrHostQueueRemove(SCSI_HHCB *hhcb, HIM_UEXACT8 scbNumber);
void SCSIrStandardRemoveScbs(SCSI_HHCB *hhcb);
