// The translation layer's thin wrappers over the OS callbacks that the
// hardware layer uses (timer tick, bus addresses, PCI configuration).
#include "xlm.h"

void OSDTimer(SCSI_HHCB *hhcb)
{
    // SCSI_ADPTSH leads from the hardware layer's HHCB back to the adapter block that embeds it,
    // which holds both the OS callbacks and the context they expect.
    SCSI_ADAPTER_TSCB *a = SCSI_ADPTSH(hhcb);
    a->osmFuncPtrs.OSMDelay(a->osmAdapterContext, 5);
}

SCSI_BUS_ADDRESS OSDGetBusAddress(SCSI_HHCB *hhcb, HIM_UEXACT8 category, void *virtualAddress)
{
    SCSI_ADAPTER_TSCB *a = SCSI_ADPTSH(hhcb);
    return a->osmFuncPtrs.OSMGetBusAddress(a->osmAdapterContext, category, virtualAddress);
}

// This callback receives only the address pointer and the value, with no adapter context.
void OSDAdjustBusAddress(SCSI_HHCB *hhcb, SCSI_BUS_ADDRESS *busAddress, int value)
{
    SCSI_ADPTSH(hhcb)->osmFuncPtrs.OSMAdjustBusAddress(busAddress, value);
}

HIM_UEXACT32 OSDReadPciConfiguration(SCSI_HHCB *hhcb, HIM_UEXACT8 registerNumber)
{
    SCSI_ADAPTER_TSCB *a = SCSI_ADPTSH(hhcb);
    return a->osmFuncPtrs.OSMReadPCIConfigurationDword(a->osmAdapterContext, registerNumber);
}

void OSDWritePciConfiguration(SCSI_HHCB *hhcb, HIM_UEXACT8 registerNumber, HIM_UEXACT32 value)
{
    SCSI_ADAPTER_TSCB *a = SCSI_ADPTSH(hhcb);
    a->osmFuncPtrs.OSMWritePCIConfigurationDword(a->osmAdapterContext, registerNumber, value);
}

// No OS call is made here: the stored field is returned, the same one SCSIGetNVOSMSegment reads
// for its PCI device and function numbers.
HIM_HOST_ADDRESS OSDGetHostAddress(SCSI_HHCB *hhcb)
{
    return SCSI_ADPTSH(hhcb)->hostAddress;
}
