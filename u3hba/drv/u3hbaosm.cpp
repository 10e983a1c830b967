// The callbacks handed to the interface module, and the post routine of
// normal I/O blocks.
#include <cstring>

#include "u3hba.h"

namespace
{

// The context pointer is the adapter's u3hba_config_t, passed as void. A null context comes back
// as null, and of the callbacks here only OSMMapIOHandle tests for it.
u3hba_config_t *cfp_of(void *context)
{
    return static_cast<u3hba_config_t *>(context);
}
// The handle's baseAddress does not hold a device address. It holds the u3hba_regs_t record that
// OSMMapIOHandle allocated, and the mapped address and access handle are found inside that record.
u3hba_regs_t *regs_of(HIM_IO_HANDLE h)
{
    return reinterpret_cast<u3hba_regs_t *>(h.baseAddress);
}
// The operands widen to int before shifting, so the cast is what drops the surplus high bits:
// 0x1234 gives 0x123412, cut to 0x3412.
std::uint16_t rev16(std::uint16_t v)
{
    return static_cast<std::uint16_t>(v << 8 | v >> 8);
}
std::uint32_t rev32(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

// Maps one register range and fills in the handle, returning 0 on success and 1 on failure. On
// failure the handle is left unwritten and nothing stays allocated. On success the record belongs
// to the adapter's ab_regs list until OSMReleaseIOHandle takes it off.
HIM_UINT8 OSMMapIOHandle(void *context, HIM_UINT8 rangeIndex, HIM_UINT32 offset, HIM_UINT32 length,
                         HIM_UINT32, HIM_UINT16 attributes, HIM_IO_HANDLE *handle)
{
    u3hba_config_t *cfp = cfp_of(context);
    if (!cfp) {
        kh_cmn_err(KH_CE_WARN, " OSM Map IO cannot recognize osmContext");
        return 1;
    }
    // KH_NOSLEEP means the allocation may fail instead of waiting for memory, hence the null
    // check.
    auto *r = static_cast<u3hba_regs_t *>(kh_kmem_zalloc(sizeof(u3hba_regs_t), KH_NOSLEEP));
    if (!r)
        return 1;
    kh_device_acc_attr attr{KH_DEVICE_ATTR_V0, KH_NEVERSWAP_ACC, KH_STRICTORDER_ACC};
    // With neither bit set the range stays unswapped. If both are set, 0x01 wins and the range is
    // mapped big-endian.
    if (attributes & 0x01)
        attr.devacc_attr_endian_flags = KH_STRUCTURE_BE_ACC;
    else if (attributes & 0x02)
        attr.devacc_attr_endian_flags = KH_STRUCTURE_LE_ACC;
    // The lowest ordering bit set decides, so 0x0c gives strict ordering, not merging. With none
    // of the four set, the strict default from the initialiser stands.
    if (attributes & 0x04)
        attr.devacc_attr_dataorder = KH_STRICTORDER_ACC;
    else if (attributes & 0x08)
        attr.devacc_attr_dataorder = KH_MERGING_OK_ACC;
    else if (attributes & 0x10)
        attr.devacc_attr_dataorder = KH_LOADCACHING_OK_ACC;
    else if (attributes & 0x20)
        attr.devacc_attr_dataorder = KH_STORECACHING_OK_ACC;
    unsigned rnumber = 0;
    // The index lookup must come first because it supplies rnumber. Either failure ends in the
    // same cleanup, which only has to free the record since it is not on the list yet.
    if (!u3hba_get_reg_prop_index(cfp, rangeIndex, &rnumber) ||
        kh_regs_map_setup(cfp->ab_dip, rnumber, &r->baseAddress, offset, length, &attr,
                          &r->regs_handle) != KH_SUCCESS) {
        kh_kmem_free(r, sizeof *r);
        return 1;
    }
    // Linked only once the mapping exists, so each record on ab_regs has a regs_handle that can be
    // freed.
    r->next = cfp->ab_regs;
    cfp->ab_regs = r;
    handle->baseAddress = reinterpret_cast<HIM_ADDR>(r);
    handle->attributes = attributes;
    handle->cfp = cfp;
    return 0;
}

// Undoes OSMMapIOHandle. The record is looked up on ab_regs by pointer before it is touched. A
// handle whose record is not listed is ignored, and the result is 0 either way.
HIM_UINT8 OSMReleaseIOHandle(void *context, HIM_IO_HANDLE handle)
{
    u3hba_config_t *cfp = cfp_of(context);
    u3hba_regs_t *r = regs_of(handle);
    // Walking the address of each link lets the head and a middle record be unlinked by the same
    // assignment.
    for (u3hba_regs_t **p = &cfp->ab_regs; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            // The mapping has to go before the record, because regs_handle lives inside it.
            kh_regs_map_free(&r->regs_handle);
            kh_kmem_free(r, sizeof *r);
            break;
        }
    return 0;
}

void OSMEvent(void *context, HIM_UINT16 event, void *)
{
    u3hba_config_t *cfp = cfp_of(context);
    switch (event) {
    case HIM_EVENT_BUS_RESET:
    case 2:
    case HIM_EVENT_IO_ERROR:
        // Bus resets, event 2 and I/O errors all lead to a fresh protocol auto configuration,
        // issued without waiting for its result.
        u3hba_IobSpecial(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0, 0);
        break;
    case HIM_EVENT_HA_FAILED: {
        kh_cmn_err(KH_CE_WARN, "HIM_EVENT_HA_FAILED");
        // A polled wait here would nest the back end inside itself; the reset
        // goes out without a waiter and its completion starts the rescan.
        u3hba_scsi_cmd *reset =
            u3hba_IobSpecial(cfp, nullptr, HIM_FN_RESET_HARDWARE, 0, CFLAG_RESCAN_AFTER);
        // A null return means no reset was issued, so no completion will come to start the rescan.
        // It is requested directly instead.
        if (!reset)
            u3hba_IobSpecial(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0, 0);
        break;
    }
    case HIM_EVENT_FREEZE:
        cfp->ab_flag |= U3HBA_FROZEN;
        break;
    case HIM_EVENT_UNFREEZE:
        // The soft interrupt is triggered only if it has been registered and the adapter is not
        // being stopped.
        if (!cfp->ab_stopping && cfp->ab_softid)
            kh_trigger_softintr(cfp->ab_softid);
        cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_FROZEN);
        // Signalled after the frozen bit is cleared, so a thread waiting on ab_quiesce_cv finds
        // the new state when it rechecks.
        kh_cv_signal(&cfp->ab_quiesce_cv);
        break;
    case HIM_EVENT_IO_CHANNEL_FAILED:
        kh_cmn_err(KH_CE_WARN, "u3hba: HIM_EVENT_IO_CHANNEL_FAILED!\n");
        break;
    default:
        kh_cmn_err(KH_CE_WARN, " Unknown Asynchronous Event 0x%02x", event);
        break;
    }
}

// Translates a driver virtual address to a bus address. Ptr_List is asked first, then the
// adapter's DMA areas are searched. A result of 0 means the address was not found, so a 0 from
// Ptr_List also falls through to the second search.
HIM_BUS_ADDRESS OSMGetBusAddress(void *context, HIM_UINT8, void *virt)
{
    u3hba_config_t *cfp = cfp_of(context);
    if (cfp->Ptr_List)
        if (HIM_BUS_ADDRESS b = u3hba_search_element(cfp->Ptr_List, virt))
            return b;
    auto *v = static_cast<std::uint8_t *>(virt);
    for (u3hba_dma_info_t *d = cfp->ab_dmainfo; d; d = d->next) {
        auto *start = static_cast<std::uint8_t *>(d->virt_addr);
        // The end is exclusive. For an area at 0x1000 of size 0x100 with phys_addr 0x80000, 0x1040
        // gives 0x80040, while 0x1100 is outside. Areas with a nonzero type are skipped.
        if (d->type == 0 && v >= start && v < start + d->size)
            return d->phys_addr + static_cast<HIM_BUS_ADDRESS>(v - start);
    }
    return 0;
}

void OSMAdjustBusAddress(HIM_BUS_ADDRESS *addr, int value)
{
    *addr += static_cast<HIM_BUS_ADDRESS>(value);
}
// A size of 0 reports no non-volatile storage. The two routines that follow match this: they
// transfer nothing and return a fixed nonzero code.
HIM_UINT32 OSMGetNVSize(void *)
{
    return 0;
}
HIM_UINT8 OSMPutNVData(void *, HIM_UINT32, void *, HIM_UINT32)
{
    return 3;
}
HIM_UINT8 OSMGetNVData(void *, void *, HIM_UINT32, HIM_UINT32)
{
    return 1;
}

// Adds the offset to the mapped address from the record. Nothing checks it against the mapped
// length, so the caller must stay within the range.
std::uint8_t *at(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    return reinterpret_cast<std::uint8_t *>(regs_of(h)->baseAddress + off);
}

HIM_UEXACT8 OSMReadUExact8(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    return kh_get8(regs_of(h)->regs_handle, at(h, off));
}
HIM_UEXACT16 OSMReadUExact16(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    // The reversal comes on top of whatever swapping the mapping's endian attribute causes: if
    // kh_get16 yields 0x1234, the caller gets 0x3412. The 16 and 32 bit writes reverse the same
    // way, so the two directions must be changed together.
    return rev16(kh_get16(regs_of(h)->regs_handle, reinterpret_cast<std::uint16_t *>(at(h, off))));
}
HIM_UEXACT32 OSMReadUExact32(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    return rev32(kh_get32(regs_of(h)->regs_handle, reinterpret_cast<std::uint32_t *>(at(h, off))));
}
// The stride is added to the register offset for each element, whatever the element width, while
// the buffer advances by one element. A stride of 4 reads off, off + 4, off + 8. A stride of 0
// reads the same register count times. The other string routines work alike.
void OSMReadStringUExact8(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT8 *dst, HIM_UINT32 count,
                          HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        dst[i] = OSMReadUExact8(h, off + i * stride);
}
void OSMReadStringUExact16(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT16 *dst, HIM_UINT32 count,
                           HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        dst[i] = OSMReadUExact16(h, off + i * stride);
}
void OSMReadStringUExact32(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT32 *dst, HIM_UINT32 count,
                           HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        dst[i] = OSMReadUExact32(h, off + i * stride);
}
void OSMWriteUExact8(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT8 v)
{
    kh_put8(regs_of(h)->regs_handle, at(h, off), v);
}
void OSMWriteUExact16(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT16 v)
{
    kh_put16(regs_of(h)->regs_handle, reinterpret_cast<std::uint16_t *>(at(h, off)), rev16(v));
}
void OSMWriteUExact32(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT32 v)
{
    kh_put32(regs_of(h)->regs_handle, reinterpret_cast<std::uint32_t *>(at(h, off)), rev32(v));
}
void OSMWriteStringUExact8(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT8 *src,
                           HIM_UINT32 count, HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        OSMWriteUExact8(h, off + i * stride, src[i]);
}
void OSMWriteStringUExact16(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT16 *src,
                            HIM_UINT32 count, HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        OSMWriteUExact16(h, off + i * stride, src[i]);
}
void OSMWriteStringUExact32(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT32 *src,
                            HIM_UINT32 count, HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; ++i)
        OSMWriteUExact32(h, off + i * stride, src[i]);
}
void OSMSynchronizeRange(HIM_IO_HANDLE, HIM_UINT32, HIM_UINT32) {}
void OSMWatchdog(void *, HIM_WATCHDOG_FUNC, HIM_UINT32) {}
// Interrupts are left as they are: the returned 1 is a constant, and OSMSetInterruptState ignores
// what it is given.
HIM_UINT32 OSMSaveInterruptState()
{
    return 1;
}
void OSMSetInterruptState(HIM_UINT32) {}

// Configuration access is set up and torn down around every access. The
// module cannot hear of a failed one (a lost write, a read answering 0), so
// the adapter remembers it: bring-up then fails instead of running the chip
// on a configuration it never got.
void pci_failed(u3hba_config_t *cfp, const char *what, HIM_UINT8 reg)
{
    // Stays set even if later accesses succeed, so one failure anywhere in a sequence is still
    // visible at its end.
    cfp->ab_cfg_failed = true;
    kh_cmn_err(KH_CE_WARN, "u3hba%d: PCI configuration %s of register 0x%02x failed",
               kh_get_instance(cfp->ab_dip), what, reg);
}
// The accessor is a template argument, so one body serves all three widths. Its value type must
// match T exactly.
template <typename T, T (*get)(kh_acc_handle_t, std::uint32_t, std::source_location)>
T pci_read(void *context, HIM_UINT8 reg)
{
    kh_acc_handle_t h;
    if (kh_pci_config_setup(cfp_of(context)->ab_dip, &h) != KH_SUCCESS) {
        pci_failed(cfp_of(context), "read", reg);
        return 0;
    }
    // A default argument is not available through a function pointer, so the source location is
    // passed explicitly. It therefore names this line, not the callback that asked.
    T v = get(h, reg, std::source_location::current());
    kh_pci_config_teardown(&h);
    return v;
}
template <typename T, void (*put)(kh_acc_handle_t, std::uint32_t, T, std::source_location)>
void pci_write(void *context, HIM_UINT8 reg, T v)
{
    kh_acc_handle_t h;
    if (kh_pci_config_setup(cfp_of(context)->ab_dip, &h) != KH_SUCCESS) {
        pci_failed(cfp_of(context), "write", reg);
        return;
    }
    put(h, reg, v, std::source_location::current());
    kh_pci_config_teardown(&h);
}

HIM_UEXACT32 OSMReadPCIConfigurationDword(void *c, HIM_UINT8 r)
{
    return pci_read<std::uint32_t, kh_pci_config_get32>(c, r);
}
HIM_UEXACT16 OSMReadPCIConfigurationWord(void *c, HIM_UINT8 r)
{
    return pci_read<std::uint16_t, kh_pci_config_get16>(c, r);
}
HIM_UEXACT8 OSMReadPCIConfigurationByte(void *c, HIM_UINT8 r)
{
    return pci_read<std::uint8_t, kh_pci_config_get8>(c, r);
}
void OSMWritePCIConfigurationDword(void *c, HIM_UINT8 r, HIM_UEXACT32 v)
{
    pci_write<std::uint32_t, kh_pci_config_put32>(c, r, v);
}
void OSMWritePCIConfigurationWord(void *c, HIM_UINT8 r, HIM_UEXACT16 v)
{
    pci_write<std::uint16_t, kh_pci_config_put16>(c, r, v);
}
void OSMWritePCIConfigurationByte(void *c, HIM_UINT8 r, HIM_UEXACT8 v)
{
    pci_write<std::uint8_t, kh_pci_config_put8>(c, r, v);
}
void OSMDelay(void *, HIM_UINT32 us)
{
    kh_drv_usecwait(static_cast<long>(us));
}

} // namespace

// The initialiser is positional, so its entries must stay in the order in which HIM_OSM_FUNC_PTRS
// declares its members. OSMIobCompleted is not part of this table.
void u3hba_FillOutOSMPointers(HIM_OSM_FUNC_PTRS *t)
{
    *t = HIM_OSM_FUNC_PTRS{
        HIM_VERSION_OSM,
        OSMMapIOHandle,
        OSMReleaseIOHandle,
        OSMEvent,
        OSMGetBusAddress,
        OSMAdjustBusAddress,
        OSMGetNVSize,
        OSMPutNVData,
        OSMGetNVData,
        OSMReadUExact8,
        OSMReadUExact16,
        OSMReadUExact32,
        OSMReadStringUExact8,
        OSMReadStringUExact16,
        OSMReadStringUExact32,
        OSMWriteUExact8,
        OSMWriteUExact16,
        OSMWriteUExact32,
        OSMWriteStringUExact8,
        OSMWriteStringUExact16,
        OSMWriteStringUExact32,
        OSMSynchronizeRange,
        OSMWatchdog,
        OSMSaveInterruptState,
        OSMSetInterruptState,
        OSMReadPCIConfigurationDword,
        OSMReadPCIConfigurationWord,
        OSMReadPCIConfigurationByte,
        OSMWritePCIConfigurationDword,
        OSMWritePCIConfigurationWord,
        OSMWritePCIConfigurationByte,
        OSMDelay,
    };
}

// Finds which entry of the "reg" property describes a given range, for use as the register number
// in kh_regs_map_setup. Returns 1 with rnumber set, or 0 if the index exceeds 6 or the properties
// cannot be read.
int u3hba_get_reg_prop_index(u3hba_config_t *cfp, int rangeIndex, unsigned *rnumber)
{
    if (rangeIndex > 6)
        return 0;
    int nregs = 0;
    int *reg;
    unsigned n;
    if (kh_dev_nregs(cfp->ab_dip, &nregs) != KH_SUCCESS ||
        kh_prop_lookup_int_array(cfp->ab_dip, "reg", &reg, &n) != KH_SUCCESS)
        return 0;
    // Each entry is five ints, and the low byte of the first is a configuration register offset.
    // Range 1 looks for 0x10 + 4 = 0x14, so with low bytes 0x00, 0x10, 0x14 the answer is entry 2.
    unsigned entries = n / 5, i = 0;
    for (; i < entries; ++i)
        if ((reg[i * 5] & 0xff) == 0x10 + 4 * rangeIndex)
            break;
    kh_prop_free(reg);
    *rnumber = i; // no match: the entry count, which the mapping refuses
    return 1;
}

// Post routine of a normal block: marks the command done, then hands it to exactly one finisher,
// be it the orphan cleanup, a poller or the completed queue.
HIM_UINT32 OSMIobCompleted(HIM_IOB *iob)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(iob->osRequestBlock);
    cmd->cmd_cflags |= CFLAG_DONE;
    u3hba_config_t *cfp = cmd->cmd_cfp;
    // Done ahead of the early returns below, so the errorData entry leaves Ptr_List however the
    // command is finished.
    u3hba_delete_element(cfp->Ptr_List, iob->errorData);
    // A check condition or task set full leaves the target's queue frozen.
    // Release it now, not when the packet is drained: a polled special (a
    // rescan's INQUIRY to this target) would otherwise wait behind it for ever.
    if (iob->taskStatus == 48 || iob->taskStatus == 49)
        u3hba_IobSpecial(cfp, iob, HIM_FN_RELEASE_QUEUE, 0, 0);
    // Tested before cmd_pkt is read, since an orphan's packet no longer waits for it. The command
    // must not be used after the call, and the queue release above, which still needs the block,
    // has to come first.
    if (cmd->cmd_cflags & CFLAG_ORPHAN) { // its packet gave up on it long ago
        u3hba_free_orphan(cfp, cmd);
        return 0;
    }
    sf_pkt *pkt = cmd->cmd_pkt;
    if (!pkt) {
        kh_cmn_err(KH_CE_WARN, "OSMIobCompleted: Cannot retrieve pktp");
        return 0;
    }
    if (pkt->pkt_flags & SF_FLAG_NOINTR)
        return 0; // its poller takes it
    // Only queued here; the packet is completed when the queue is drained. Packets with
    // SF_FLAG_NOINTR have returned already, so none is both polled and queued.
    u3hba_add_queue(&cfp->ab_scb_completed_queue,
                    reinterpret_cast<u3hba_entry_t *>(cmd->cmd_private));
    return 0;
}
