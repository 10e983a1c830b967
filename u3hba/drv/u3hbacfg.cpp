// Adapter bring-up: the entry table, product match, configuration, adapter
// block, callbacks, the memory handshake, profile, interrupt; then the
// first bus scan and the target handles it leads to.
#include <cstring>

#include "u3hba.h"

namespace
{
// The adapter's own pointer stays null until the product match in u3hba_cfginit sets it; before
// that, calls go through the table shared by the whole module.
HIM_FUNC_PTRS *him(u3hba_config_t *cfp)
{
    return cfp->ha_himFuncPtr ? cfp->ha_himFuncPtr : u3hba_ThisHimFuncPtr;
}
} // namespace

// Returns 0, or -1 at the first step that fails. A failure frees nothing here: blocks are stored
// in cfp fields as they are allocated, so that release can find what exists. The order of steps is
// binding, because later calls take handles and sizes that earlier ones produced.
int u3hba_cfginit(u3hba_soft_state_t *sp)
{
    u3hba_config_t *cfp = sp->cfp;
    // 1. One copy of the entry table per load (the callers hold the global mutex).
    if (!u3hba_ThisHimFuncPtr) {
        // Filled through a local pointer first, so that a non-null u3hba_ThisHimFuncPtr means a
        // finished table.
        auto *t = static_cast<HIM_FUNC_PTRS *>(kh_kmem_zalloc(sizeof(HIM_FUNC_PTRS), KH_SLEEP));
        SCSIGetFunctionPointers(t, sizeof(HIM_FUNC_PTRS));
        u3hba_ThisHimFuncPtr = t;
    }
    HIM_FUNC_PTRS *f = u3hba_ThisHimFuncPtr;

    // 2. Products on the PCI bus.
    u3hba_productInfo products[U3HBA_PRODUCTS];
    int nproducts = 0;
    // Walks the module's product numbers until it answers id 0 or the array bound is reached.
    // Products on other buses are skipped while i still advances, so the stored index is the
    // module's own number, not the position in products.
    for (HIM_UINT16 i = 0; i < U3HBA_PRODUCTS; ++i) {
        HIM_UINT8 busType = 0xff;
        HIM_HOST_ID mask = 0;
        HIM_HOST_ID id = f->HIMGetNextHostDeviceType(i, &busType, &mask);
        if (id == 0)
            break;
        if (busType == HIM_HOST_BUS_PCI)
            products[nproducts++] = {id, mask, i, 0};
    }
    if (nproducts == 0)
        return -1;

    // 3. Initialisation block and host address.
    cfp->ab_init_buffer = kh_kmem_zalloc(HIM_INIT_TSCB_BUFFER_SIZE, KH_SLEEP);
    // The handle is made from ab_init_buffer, so the buffer must outlive the last call that takes
    // initTSH, which is the memory handshake below.
    HIM_TASK_SET_HANDLE initTSH = f->HIMCreateInitializationTSCB(cfp->ab_init_buffer);
    cfp->ab_ha_profilesize = sizeof(HIM_ADAPTER_PROFILE);
    cfp->ab_host_address =
        static_cast<HIM_HOST_ADDRESS *>(kh_kmem_zalloc(sizeof(HIM_HOST_ADDRESS), KH_NOSLEEP));
    if (!cfp->ab_host_address) {
        kh_cmn_err(KH_CE_WARN, "adapter hostAddress failed ");
        return -1;
    }

    // 4. Product match.
    for (int i = 0; i < nproducts && !cfp->ha_himFuncPtr; ++i)
        if ((cfp->Cf_id.ha_productID & products[i].mask) == products[i].id)
            cfp->ha_himFuncPtr = f;
    // Still null means that no listed product satisfied (adapter id & mask) == product id. With
    // mask 0xffff and product id 0x1234, an adapter id of 0x56781234 matches and 0x56781235 does
    // not.
    if (!cfp->ha_himFuncPtr)
        return -1;
    HIM_HOST_ID pid = cfp->Cf_id.ha_productID;

    // 5. Configuration, clamped.
    cfp->ha_himConfig =
        static_cast<HIM_CONFIGURATION *>(kh_kmem_zalloc(sizeof(HIM_CONFIGURATION), KH_NOSLEEP));
    if (!cfp->ha_himConfig) {
        kh_cmn_err(KH_CE_WARN, "cfp HIM configuration allocate failed\n");
        return -1;
    }
    f->HIMGetConfiguration(initTSH, cfp->ha_himConfig, pid);
    bool changed = false;
    // Forced to 0 whenever it differs from the tunable, as the rule reads.
    if (cfp->ha_himConfig->memoryMapped != u3hba_mem_map) {
        cfp->ha_himConfig->memoryMapped = 0;
        changed = true;
    }
    // Slots are numbered lun * 16 + target, so target 16 on lun 0 would share slot 16 with target
    // 0 on lun 1.
    if (cfp->ha_himConfig->maxTargets > 16) {
        cfp->ha_himConfig->maxTargets = 16;
        changed = true;
    }
    if (cfp->ha_himConfig->maxSGDescriptors > 32) {
        cfp->ha_himConfig->maxSGDescriptors = 32;
        changed = true;
    }
    // Written back only after a change, and before the adapter block is sized, so that the module
    // already has the clamped values when it is asked for the size.
    if (changed)
        f->HIMSetConfiguration(initTSH, cfp->ha_himConfig, pid);

    // 6. Adapter block.
    cfp->ab_adapter_size = f->HIMSizeAdapterTSCB(initTSH, pid);
    // The size stays in cfp beside the block because kh_kmem_free has to be given it again.
    cfp->ab_adapter_block = kh_kmem_zalloc(cfp->ab_adapter_size, KH_SLEEP);
    cfp->ha_adapterTSH =
        f->HIMCreateAdapterTSCB(initTSH, cfp->ab_adapter_block, cfp, *cfp->ab_host_address, pid);

    // 7. Callbacks.
    cfp->ab_osm_table =
        static_cast<HIM_OSM_FUNC_PTRS *>(kh_kmem_zalloc(sizeof(HIM_OSM_FUNC_PTRS), KH_SLEEP));
    u3hba_FillOutOSMPointers(cfp->ab_osm_table);
    if (f->HIMSetupAdapterTSCB(cfp->ha_adapterTSH, cfp->ab_osm_table, sizeof(HIM_OSM_FUNC_PTRS)) !=
        0) {
        kh_cmn_err(KH_CE_WARN, "HIM SetupAdapterTSCB failed  ");
        return -1;
    }
    // 8, 9.
    if (f->HIMVerifyAdapter(cfp->ha_adapterTSH) != 0) {
        kh_cmn_err(KH_CE_WARN, " This adapter is not verified by HIM");
        return -1;
    }
    // Comes before HIMInitialize, so that the module holds its memory when it starts the adapter.
    // The helper returns 1 for success, the reverse of this function's convention.
    if (!u3hba_alloc_him_memory(cfp, initTSH))
        return -1;

    // 10, 11. Profile and the outstanding list with its dummy.
    cfp->ha_profile = static_cast<HIM_ADAPTER_PROFILE *>(
        kh_kmem_zalloc(static_cast<std::size_t>(cfp->ab_ha_profilesize), KH_NOSLEEP));
    if (!cfp->ha_profile) {
        kh_cmn_err(KH_CE_WARN, "Cannot allocate adapter profile block ");
        return -1;
    }
    cfp->Ptr_List = static_cast<element_list_t *>(kh_kmem_zalloc(sizeof(element_list_t), KH_SLEEP));
    // u3hba_append_element writes through last_element without a null check and
    // u3hba_delete_element starts behind first_element, so both need this dummy. Its zeroed pktp
    // makes the watchdog pass over it.
    cfp->Ptr_List->first_element =
        static_cast<element_t *>(kh_kmem_zalloc(sizeof(element_t), KH_SLEEP));
    cfp->Ptr_List->last_element = cfp->Ptr_List->first_element;

    // 12, 13.
    if (f->HIMInitialize(cfp->ha_adapterTSH) != 0) {
        kh_cmn_err(KH_CE_WARN, "HIMInitialize failed PID=0x%x  ", pid);
        return -1;
    }
    // Must precede u3hba_alloc_reserved: the I/O block allocation takes the size of its DMA area
    // from AP_IOBReserveSize in this profile.
    f->HIMProfileAdapter(cfp->ha_adapterTSH, cfp->ha_profile);
    cfp->ha_MaxTargets = static_cast<HIM_UINT8>(cfp->ha_profile->AP_MaxTargets);
    cfp->ha_ScsiId = cfp->ha_profile->himu.TS_SCSI.AP_SCSIAdapterID;

    // The record event rescans use, so that a failed allocation at interrupt
    // level cannot leave the adapter frozen.
    cfp->ab_rescan = u3hba_alloc_reserved(cfp);
    if (!cfp->ab_rescan)
        return -1;

    // 14. Interrupt, mutex and cv.
    if (kh_intr_hilevel(cfp->ab_dip, 0)) {
        kh_cmn_err(KH_CE_WARN, "u3hba : high level interupts are not supported\n");
        return -1;
    }
    // The cookie has to be fetched before the mutex is initialised with it, and the mutex has to
    // exist before the handler is added, because u3hba_intr takes it at entry.
    kh_get_iblock_cookie(cfp->ab_dip, 0, &cfp->ab_iblock);
    kh_mutex_init(&cfp->ab_mutex, "u3hba mutex", KH_MUTEX_DRIVER, cfp->ab_iblock);
    kh_cv_init(&cfp->ab_quiesce_cv, "u3hba quiesce cv", KH_CV_DRIVER, nullptr);
    // Set before the interrupt is added, so that a failure there still leaves a record that the
    // mutex and cv exist.
    cfp->ab_sync_ready = true;
    // The handler is given sp, not cfp, and reads sp->cfp itself. It may run as soon as this call
    // succeeds, so the profile, the outstanding list and the lock are in place by now.
    if (kh_add_intr(cfp->ab_dip, 0, &cfp->ab_iblock, u3hba_intr, sp) != KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_cfginit: cannot add intr");
        return -1;
    }
    cfp->ab_intr_added = true;

    // Tested once here, after the bring-up calls into the module, instead of after each of them.
    if (cfp->ab_cfg_failed)
        return -1; // already reported at the access

    // 15. The bring-up-only blocks go; the module keeps its own callback copy.
    cfp->ab_intr_idx = 0;
    kh_kmem_free(cfp->ab_init_buffer, HIM_INIT_TSCB_BUFFER_SIZE);
    kh_kmem_free(cfp->ab_host_address, sizeof(HIM_HOST_ADDRESS));
    kh_kmem_free(cfp->ab_osm_table, sizeof(HIM_OSM_FUNC_PTRS));
    // Cleared so that a later release does not free these three blocks again. On the failure paths
    // above they stay set and are left to release.
    cfp->ab_init_buffer = nullptr;
    cfp->ab_host_address = nullptr;
    cfp->ab_osm_table = nullptr;
    return 0;
}

// ---- memory handshake ----

int u3hba_alloc_him_memory(u3hba_config_t *cfp, HIM_TASK_SET_HANDLE initTSH)
{
    // Asks the module for its memory needs by index, from 0 up, until it answers size 0. Returns 1
    // when each item was allocated and accepted, or 0 after giving back the items obtained so far.
    HIM_FUNC_PTRS *f = him(cfp);
    for (HIM_UINT16 index = 0;; ++index) {
        HIM_UINT8 category = 0;
        HIM_UINT32 minimum = 0, granularity = 0;
        HIM_UEXACT32 mask = 0;
        HIM_UINT32 size =
            f->HIMCheckMemoryNeeded(initTSH, cfp->ha_adapterTSH, cfp->Cf_id.ha_productID, index,
                                    &category, &minimum, &granularity, &mask);
        if (size == 0)
            return 1;
        if (!u3hba_alloc_him_pointer(cfp, index, size, minimum, granularity, category, mask)) {
            u3hba_destroy_him_memory(cfp);
            return 0;
        }
    }
}

// Obtains one memory item and hands it to the module. Returns 1 on success and 0 on failure.
// Unlocked memory may shrink in granularity steps and locked memory in powers of two, down to the
// stated minimum; an unknown category allocates nothing and fails.
int u3hba_alloc_him_pointer(u3hba_config_t *cfp, HIM_UINT16 index, HIM_UINT32 size,
                            HIM_UINT32 minimum, HIM_UINT32 granularity, HIM_UINT8 category,
                            HIM_UEXACT32 mask)
{
    u3hba_dma_info_t *d = nullptr;
    HIM_UINT32 got = 0;
    if (category == HIM_MC_UNLOCKED) {
        // With size 100, minimum 40 and granularity 25 the tries are 100, 75 and 50; 25 is below
        // the minimum and ends the loop.
        for (HIM_UINT32 s = size; s >= minimum && s > 0;) {
            if ((d = u3hba_alloc_dmainfo(cfp, s, mask)) != nullptr) {
                got = s;
                break;
            }
            // A zero granularity would repeat the same size for ever, and subtracting more than s
            // would wrap the unsigned value to a huge size.
            if (granularity == 0 || s < granularity)
                break;
            s -= granularity;
        }
        // The steps may jump over the minimum itself, as in the example above, where 40 is tried
        // only here.
        if (!d && (d = u3hba_alloc_dmainfo(cfp, minimum, mask)) != nullptr)
            got = minimum;
    } else if (category == HIM_MC_LOCKED) {
        if ((d = u3hba_alloc_contig_dmainfo(cfp, size, mask)) != nullptr) {
            got = size;
        } else {
            // p grows to the first power of two not below size, then starts one step lower. For
            // size 5000 and minimum 1000 that gives 8192, then tries of 4096, 2048 and 1024.
            HIM_UINT32 p = 1;
            while (p < size)
                p <<= 1;
            for (p >>= 1; p >= minimum && p > 0; p >>= 1)
                if ((d = u3hba_alloc_contig_dmainfo(cfp, p, mask)) != nullptr) {
                    got = p;
                    break;
                }
        }
    }
    if (!d) {
        kh_cmn_err(KH_CE_WARN, "u3hba: memory %u for the HIM (%u bytes) not allocated", index,
                   size);
        return 0;
    }
    // The module is told the size really obtained, which may be less than it asked for. If it
    // refuses, the block is not freed here: it is already on ab_dmainfo, which the caller empties.
    if (him(cfp)->HIMSetMemoryPointer(cfp->ha_adapterTSH, index, category, d->virt_addr, got) !=
        0) {
        kh_cmn_err(KH_CE_WARN, "Mem Not accepted(PID=0x%x) ", cfp->Cf_id.ha_productID);
        return 0;
    }
    return 1;
}

// Unlocked variant: plain kernel memory, with the alignment argument ignored. Null means no
// memory, and u3hba_alloc_him_pointer answers that with a smaller request.
u3hba_dma_info_t *u3hba_alloc_dmainfo(u3hba_config_t *cfp, HIM_UINT32 size, HIM_UEXACT32)
{
    auto *d = static_cast<u3hba_dma_info_t *>(kh_kmem_zalloc(sizeof(u3hba_dma_info_t), KH_NOSLEEP));
    if (!d)
        return nullptr;
    // Kernel memory is aligned to 16 bytes at least, all the module asks of it.
    d->virt_addr = kh_kmem_zalloc(size, KH_NOSLEEP);
    if (!d->virt_addr) {
        kh_kmem_free(d, sizeof *d);
        return nullptr;
    }
    // Type 1 sends the block to kh_kmem_free in u3hba_destroy_him_memory, which needs exactly the
    // size stored here.
    d->type = 1;
    d->size = static_cast<int>(size);
    d->next = cfp->ab_dmainfo;
    cfp->ab_dmainfo = d;
    return d;
}

// Locked variant: DMA memory, bound for the device, with both addresses aligned by mask. Each
// failure undoes the earlier steps in reverse order, and the record joins ab_dmainfo only when
// complete.
u3hba_dma_info_t *u3hba_alloc_contig_dmainfo(u3hba_config_t *cfp, HIM_UINT32 size,
                                             HIM_UEXACT32 mask)
{
    auto *d = static_cast<u3hba_dma_info_t *>(kh_kmem_zalloc(sizeof(u3hba_dma_info_t), KH_NOSLEEP));
    if (!d)
        return nullptr;
    // A private copy, so that changing the alignment does not touch the module-wide attributes.
    kh_dma_attr attr = u3hba_contig_dmalim;
    attr.dma_attr_align = 1;
    if (kh_dma_alloc_handle(cfp->ab_dip, &attr, KH_DMA_DONTWAIT, nullptr, &d->ab_dmahandle) !=
        KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_alloc_dmainfo : dma handle alloc fail");
        kh_kmem_free(d, sizeof *d);
        return nullptr;
    }
    // Rounding up skips at most mask bytes, so the extra mask + 1 leaves room for size bytes
    // behind the aligned start. The sum is formed in size_t, not in the 32-bit type of size.
    std::size_t total = std::size_t{size} + mask + 1, real = 0;
    kh_caddr_t mem = nullptr;
    if (kh_dma_mem_alloc(d->ab_dmahandle, total, &u3hba_attr, KH_DMA_CONSISTENT, KH_DMA_DONTWAIT,
                         nullptr, &mem, &real, &d->ab_handle) != KH_SUCCESS) {
        kh_dma_free_handle(&d->ab_dmahandle);
        kh_kmem_free(d, sizeof *d);
        return nullptr;
    }
    kh_dma_cookie ck;
    unsigned n = 0;
    if (kh_dma_addr_bind_handle(d->ab_dmahandle, mem, real, KH_DMA_RDWR | KH_DMA_CONSISTENT,
                                KH_DMA_DONTWAIT, nullptr, &ck, &n) != KH_DMA_MAPPED) {
        kh_cmn_err(KH_CE_WARN, "u3hba_alloc_dmainfo : HIM LOCKED memory addr bind fail");
        kh_dma_mem_free(&d->ab_handle);
        kh_dma_free_handle(&d->ab_dmahandle);
        kh_kmem_free(d, sizeof *d);
        return nullptr;
    }
    auto v = reinterpret_cast<std::uintptr_t>(mem);
    // mask is the alignment less one. With mask 0xF, an address of 0x1004 becomes 0x1010, while
    // 0x1010 stays as it is. Because virt_addr may differ from the allocated start, freeing goes
    // through ab_handle and not through this address.
    d->virt_addr = reinterpret_cast<void *>((v + mask) & ~std::uintptr_t{mask});
    d->phys_addr = (ck.dmac_laddress + mask) & ~HIM_BUS_ADDRESS{mask};
    std::memset(d->virt_addr, 0, size);
    d->type = 0;
    d->size = static_cast<int>(size);
    d->next = cfp->ab_dmainfo;
    cfp->ab_dmainfo = d;
    return d;
}

// Takes records off the head until the list is empty, so a second call does nothing. DMA memory
// must be unbound before it is freed, and its handle goes last.
void u3hba_destroy_him_memory(u3hba_config_t *cfp)
{
    while (u3hba_dma_info_t *d = cfp->ab_dmainfo) {
        cfp->ab_dmainfo = d->next;
        if (d->type == 0) {
            kh_dma_unbind_handle(d->ab_dmahandle);
            kh_dma_mem_free(&d->ab_handle);
            kh_dma_free_handle(&d->ab_dmahandle);
        } else {
            kh_kmem_free(d->virt_addr, static_cast<std::size_t>(d->size));
        }
        kh_kmem_free(d, sizeof *d);
    }
}

// ---- first scan and targets ----

void u3hba_poll_request(u3hba_config_t *cfp)
{
    HIM_FUNC_PTRS *f = cfp->ha_himFuncPtr;
    // The sequence of u3hba_intr, but asked for by the caller, so HIMPollIRQ first checks that
    // there is work. It does not drain ab_scb_completed_queue; finished packets wait there for the
    // next drain.
    if (f->HIMPollIRQ(cfp->ha_adapterTSH) && f->HIMFrontEndISR(cfp->ha_adapterTSH))
        f->HIMBackEndISR(cfp->ha_adapterTSH);
}

int u3hba_attach_PAC(u3hba_config_t *cfp)
{
    // An earlier freeze or scan gets one full budget to end by itself; after that its flags are
    // cleared and the new scan is tried anyway.
    kh_clock_t deadline = u3hba_deadline(u3hba_scan_budget_us(cfp));
    while (cfp->ab_flag & (U3HBA_FROZEN | U3HBA_SCANNING)) {
        if (u3hba_passed(deadline)) {
            kh_cmn_err(KH_CE_WARN, "u3hba_IobSpecial: u3hba_attach_PAC timeout ");
            cfp->ab_flag &= static_cast<HIM_UINT8>(~(U3HBA_FROZEN | U3HBA_SCANNING));
            break;
        }
        u3hba_poll_request(cfp);
        kh_drv_usecwait(1000);
    }
    u3hba_scsi_cmd *scan =
        u3hba_IobSpecial(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0, CFLAG_WAITER);
    // Returns 0 for a good scan and 1 otherwise. A refused request gives a null record, which the
    // wait also reports as failure.
    return u3hba_wait_special_iob_complete(scan) ? 0 : 1;
}

int u3hba_validate(u3hba_config_t *cfp)
{
    HIM_FUNC_PTRS *f = cfp->ha_himFuncPtr;
    f->HIMDisableIRQ(cfp->ha_adapterTSH);
    int result = 0;
    // A filled slot is checked again, an empty one asks the module for a new target. Result 2 ends
    // the walk normally, because no further target block is needed; result 1 ends it as a failure.
    for (int slot = 0; slot < U3HBA_KEYS; ++slot) {
        int r = u3hba_validate_target(slot, cfp);
        if (r == 2)
            break;
        if (r == 1) {
            result = 1;
            break;
        }
    }
    f->HIMEnableIRQ(cfp->ha_adapterTSH);
    return result;
}

// Returns 0 to go on with the next slot, 1 for a failure and 2 when the module needs no more
// targets; the last two come from u3hba_create_target.
int u3hba_validate_target(int slot, u3hba_config_t *cfp)
{
    HIM_FUNC_PTRS *f = cfp->ha_himFuncPtr;
    HIM_TASK_SET_HANDLE tsh = cfp->ha_targetTSH[slot];
    if (!tsh)
        return u3hba_create_target(cfp, slot);
    HIM_UINT8 r = f->HIMValidateTargetTSH(tsh);
    if (r == 0 || r == 1) {
        f->HIMProfileTarget(tsh, cfp->ha_targetProfile[slot]);
        return 0;
    }
    // The module must let go of the handle before the block's first word is overwritten with the
    // orphan link below.
    f->HIMClearTargetTSH(tsh);
    kh_kmem_free(cfp->ha_targetProfile[slot], sizeof(HIM_TARGET_PROFILE));
    cfp->ha_targetProfile[slot] = nullptr;
    cfp->ha_targetTSH[slot] = nullptr;
    // The block may still be in use by packets made before; it goes at detach.
    if (void *block = cfp->ab_target_block[slot]) {
        *static_cast<void **>(block) = cfp->ab_orphans;
        cfp->ab_orphans = block;
        cfp->ab_target_block[slot] = nullptr;
    }
    return 0;
}

// The index offered to the module is not necessarily the slot that gets filled: the slot follows
// from the SCSI id and lun in the target's profile.
int u3hba_create_target(u3hba_config_t *cfp, int index)
{
    HIM_FUNC_PTRS *f = cfp->ha_himFuncPtr;
    HIM_UINT16 idx = static_cast<HIM_UINT16>(index);
    if (f->HIMCheckTargetTSCBNeeded(cfp->ha_adapterTSH, idx) == 0)
        return 2;
    cfp->ab_target_size = f->HIMSizeTargetTSCB(cfp->ha_adapterTSH);
    // Runs under ab_mutex, possibly at interrupt level: nothing here may sleep.
    void *block = kh_kmem_zalloc(cfp->ab_target_size, KH_NOSLEEP);
    if (!block)
        return 1;
    HIM_TASK_SET_HANDLE tsh = f->HIMCreateTargetTSCB(cfp->ha_adapterTSH, idx, block);
    if (!tsh) {
        kh_cmn_err(KH_CE_WARN, "Target TSCB Create failed");
        kh_kmem_free(block, cfp->ab_target_size);
        return 1;
    }
    auto *prof =
        static_cast<HIM_TARGET_PROFILE *>(kh_kmem_zalloc(sizeof(HIM_TARGET_PROFILE), KH_NOSLEEP));
    if (!prof || f->HIMProfileTarget(tsh, prof) == 1) {
        if (prof)
            kh_kmem_free(prof, sizeof *prof);
        kh_kmem_free(block, cfp->ab_target_size);
        return 1;
    }
    int target = prof->himu.TS_SCSI.TP_SCSI_ID, lun = prof->himu.TS_SCSI.TP_SCSILun;
    // These limits keep the key inside the tables: lun 63 with target 15 gives 1023, the last of
    // U3HBA_KEYS slots. Lun 2 with target 5 gives 37.
    if (target < 16 && lun < 64) {
        int key = lun * 16 + target;
        // The limit comes from the tunable and reaches the module through HIMAdjustTargetProfile
        // below.
        prof->TP_MaxActiveCommands = static_cast<HIM_UINT16>(u3hba_max_active_cmds);
        cfp->ha_targetTSH[key] = tsh;
        cfp->ha_targetProfile[key] = prof;
        cfp->ab_target_block[key] = block;
        f->HIMAdjustTargetProfile(tsh, prof);
        return 0;
    }
    // A target outside the tables cannot be addressed, so its memory is returned; the result 1
    // also ends the walk in u3hba_validate.
    kh_kmem_free(prof, sizeof *prof);
    kh_kmem_free(block, cfp->ab_target_size);
    return 1;
}
