// Module life cycle, probe, attach, detach and the one release routine that
// every failure path and detach share.
#include <cstring>

#include "u3hba.h"

// ---- module data ----
static kh_dev_ops u3hba_ops = {
    3, u3hba_getinfo, nullptr, u3hba_probe, u3hba_attach, u3hba_detach, nullptr};
static kh_modldrv modldrv = {"Quorvex Ultra160 HBA d1.21", &u3hba_ops};
kh_modlinkage modlinkage = {1, &modldrv};
static const char _depends_on[] = "misc/scsi";

// Anchor for the per-instance items, set up by _init, indexed by instance number, and torn down by
// _fini only after the module has been removed.
void *u3hba_state = nullptr;
// Held while an adapter record is configured, while teardown removes its interrupt and frees its
// blocks, and while detach reads ab_child. Teardown takes ab_mutex inside it, so code holding
// ab_mutex must not then enter this one.
kh_mutex_t u3hba_global_mutex;
HIM_FUNC_PTRS *u3hba_ThisHimFuncPtr = nullptr;
// Watchdog period in clock ticks. It stays 0 until _init derives it from u3hba_watchdog_tick,
// which is in seconds.
kh_clock_t u3hba_tick = 0;
int u3hba_watchdog_tick = 10;
int u3hba_max_active_cmds = 8;
int u3hba_mem_map = 0;

kh_dma_attr u3hba_dmalim = {KH_DMA_ATTR_V0, 0,          ~0ull, 0xFFFFFF, 4, 0x7F, 1,
                            0xFFFFFE,       0xFFFFFFFF, 32,    512,      0};
kh_dma_attr u3hba_contig_dmalim = {KH_DMA_ATTR_V0, 0,          ~0ull, 0xFFFFFF, 1, 0x7F, 1,
                                   0xFFFFFE,       0xFFFFFFFF, 1,     1,        0};
kh_device_acc_attr u3hba_attr = {KH_DEVICE_ATTR_V0, KH_NEVERSWAP_ACC, KH_STRICTORDER_ACC};

// The host finds the module through this one record.
extern "C" __attribute__((visibility("default"))) const kh_module_record kh_module = {
    KH_MODULE_MAGIC, "u3hba", _depends_on, u3hba::_init, u3hba::_fini, u3hba::_info};

namespace
{
// One soft state item holds both structures back to back, the soft state first and the adapter
// record straight behind it. They are therefore allocated and freed together.
constexpr std::size_t kItemSize = sizeof(u3hba_soft_state_t) + sizeof(u3hba_config_t);
}

// Sets up the module-wide state in steps and, when one fails, undoes the earlier ones in reverse
// order before returning the error code. A nonzero return leaves nothing behind.
int u3hba::_init()
{
    int r = kh_soft_state_init(&u3hba_state, kItemSize, 5);
    if (r != 0)
        return r;
    // Seconds become microseconds before the conversion: the default of 10 gives 10 * 1000000 =
    // 10000000. The cast comes first so that the product is computed as a long.
    u3hba_tick = kh_drv_usectohz(static_cast<long>(u3hba_watchdog_tick) * 1000000);
    if ((r = sf_hba_init(&modlinkage)) != 0) {
        kh_soft_state_fini(&u3hba_state);
        return r;
    }
    // The mutex has to exist before the install below, because attach enters it and may be called
    // once the module is installed.
    kh_mutex_init(&u3hba_global_mutex, "U3HBA global Mutex", KH_MUTEX_DRIVER, nullptr);
    if ((r = kh_mod_install(&modlinkage)) != 0) {
        kh_mutex_destroy(&u3hba_global_mutex);
        sf_hba_fini(&modlinkage);
        kh_soft_state_fini(&u3hba_state);
    }
    return r;
}

int u3hba::_fini()
{
    // Removal comes first because it can be refused. In that case the error goes back with all
    // module state intact, and the driver keeps working.
    int r = kh_mod_remove(&modlinkage);
    if (r != 0)
        return r;
    kh_soft_state_fini(&u3hba_state);
    sf_hba_fini(&modlinkage);
    kh_mutex_destroy(&u3hba_global_mutex);
    // The entry table is copied once per load and goes with the module.
    if (u3hba_ThisHimFuncPtr) {
        kh_kmem_free(u3hba_ThisHimFuncPtr, sizeof(HIM_FUNC_PTRS));
        u3hba_ThisHimFuncPtr = nullptr;
    }
    return 0;
}

int u3hba::_info(kh_modinfo *info)
{
    return kh_mod_info(&modlinkage, info);
}

int u3hba_getinfo(kh_dev_t *, int, void *, void **)
{
    return KH_FAILURE;
}

// Reads the two 16-bit words at offsets 0 and 2 of PCI configuration space, which hold the vendor
// and device IDs. On failure it returns -1 and leaves both outputs unwritten, so callers must
// check the result before using them.
int u3hba_get_pci_id(kh_dev_t *dip, HIM_UINT16 *vendor, HIM_UINT16 *device)
{
    kh_acc_handle_t h;
    if (kh_pci_config_setup(dip, &h) != KH_SUCCESS)
        return -1;
    *vendor = kh_pci_config_get16(h, 0);
    *device = kh_pci_config_get16(h, 2);
    kh_pci_config_teardown(&h);
    return 0;
}

int u3hba_probe(kh_dev_t *dip)
{
    HIM_UINT16 vendor, device;
    if (u3hba_get_pci_id(dip, &vendor, &device) != 0)
        return KH_PROBE_FAILURE;
    // Both IDs have to match: vendor 0x9005 with device 0x80 is accepted, while the same vendor
    // with 0x81 is turned down.
    if (vendor == 0x9005 && (device == 0x80 || device == 0x8F || device == 0xC0 || device == 0xCF))
        return KH_PROBE_SUCCESS;
    return KH_PROBE_FAILURE;
}

// Returns an item with its adapter record linked in and an empty transport, or nullptr with
// nothing left allocated, so attach needs no teardown when this fails.
u3hba_soft_state_t *u3hba_alloc_u3hba(kh_dev_t *dip)
{
    int instance = kh_get_instance(dip);
    // The item must start out zeroed. Teardown decides what to undo from flags and pointers such
    // as ab_sync_ready and ab_softid, and a stage that was never reached has to read as zero
    // there.
    if (kh_soft_state_zalloc(u3hba_state, instance) != 0) {
        kh_cmn_err(KH_CE_WARN, "u3hba%d: cannot allocate soft state", instance);
        return nullptr;
    }
    auto *sp = static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, instance));
    sp->cfp = reinterpret_cast<u3hba_config_t *>(sp + 1);
    sp->cfp->ab_dip = dip;
    sp->a_tran = sf_hba_tran_alloc(dip, 0);
    if (!sp->a_tran) {
        kh_cmn_err(KH_CE_WARN, "u3hba%d: cannot allocate transport", instance);
        kh_soft_state_free(u3hba_state, instance);
        return nullptr;
    }
    // Teardown frees the item by this number, so it must be set before the pointer is handed out.
    sp->instance = instance;
    return sp;
}

int u3hba_setup_tran(kh_dev_t *dip, u3hba_soft_state_t *sp)
{
    sf_tran *t = sp->a_tran;
    // Detach gets back to the adapter record through this pointer.
    t->tran_hba_private = sp->cfp;
    t->tran_tgt_private = sp;
    t->tran_tgt_init = u3hba_tran_tgt_init;
    t->tran_tgt_probe = u3hba_tran_tgt_probe;
    t->tran_tgt_free = u3hba_tran_tgt_free;
    t->tran_start = u3hba_tran_start;
    t->tran_abort = u3hba_tran_abort;
    t->tran_reset = u3hba_tran_reset;
    t->tran_getcap = u3hba_tran_getcap;
    t->tran_setcap = u3hba_tran_setcap;
    t->tran_init_pkt = u3hba_tran_init_pkt;
    t->tran_destroy_pkt = u3hba_tran_destroy_pkt;
    t->tran_dmafree = u3hba_tran_dmafree;
    t->tran_sync_pkt = u3hba_tran_sync_pkt;
    t->tran_quiesce = u3hba_tran_quiesce;
    t->tran_unquiesce = u3hba_tran_unquiesce;
    // The entry points are filled in before the framework is given the table. If this call fails,
    // attach tears down with framework_attached false, so sf_hba_detach is not called for a
    // registration that never happened.
    if (sf_hba_attach_setup(dip, &u3hba_dmalim, t, SF_TRAN_CLONE) != KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_attach: scsi_hba_attach fail");
        return KH_FAILURE;
    }
    kh_report_dev(dip);
    return KH_SUCCESS;
}

int u3hba_cfpinit(kh_dev_t *dip, u3hba_soft_state_t *sp)
{
    u3hba_config_t *cfp = sp->cfp;
    int *reg;
    unsigned n;
    // The first cell of the PCI "reg" property carries the bus number in bits 16 to 23 and the
    // device number in bits 11 to 15. For example, 0x22800 gives bus 2, and 0x22800 >> 11 = 0x45,
    // masked with 0x1f, gives device 5. Without the property both fields keep their initial values
    // and setup goes on.
    if (kh_prop_lookup_int_array(dip, "reg", &reg, &n) == KH_SUCCESS) {
        if (n > 0) {
            cfp->ha_BusNumber = static_cast<HIM_UINT8>(reg[0] >> 16);
            cfp->ha_DeviceNumber = static_cast<HIM_UINT8>((reg[0] >> 11) & 0x1f);
        }
        kh_prop_free(reg);
    }
    kh_mutex_enter(&u3hba_global_mutex);
    HIM_UINT16 vendor, device;
    if (u3hba_get_pci_id(dip, &vendor, &device) != 0) {
        kh_cmn_err(KH_CE_WARN, "u3hba%d: PCI configuration setup failed", kh_get_instance(dip));
        kh_mutex_exit(&u3hba_global_mutex);
        return -1;
    }
    cfp->Cf_id.s.VendorId = vendor;
    cfp->Cf_id.s.AdapterId = device;
    // The IDs are stored before this call, and its result is passed on unchanged. Any nonzero
    // value makes attach tear the instance down.
    int r = u3hba_cfginit(sp);
    kh_mutex_exit(&u3hba_global_mutex);
    return r;
}

namespace
{

// Undoes an attach or a detach from whatever stage it reached: soft
// interrupt (without ab_mutex, whose holder it may wait for), watchdog,
// then under the global mutex the interrupt (disabled under ab_mutex first),
// the mutex and cv and every block; the framework detach comes before the
// transport is freed.
void u3hba_teardown(u3hba_soft_state_t *sp, bool framework_attached)
{
    u3hba_config_t *cfp = sp->cfp;
    // The flag tells whether ab_mutex exists. An attach that failed before creating it must not
    // enter it here.
    if (cfp->ab_sync_ready) {
        kh_mutex_enter(&cfp->ab_mutex);
        cfp->ab_stopping = true; // nothing triggers the soft interrupt from here on
        kh_mutex_exit(&cfp->ab_mutex);
    }
    // The watchdog is stopped before the soft interrupt handler is removed, and ab_mutex is not
    // held for either step.
    if (cfp->ab_watch_armed)
        u3hba_stop_watchdog(cfp);
    if (cfp->ab_softid) {
        kh_remove_softintr(cfp->ab_softid);
        cfp->ab_softid = nullptr;
    }
    kh_mutex_enter(&u3hba_global_mutex);
    if (cfp->ab_intr_added) {
        kh_mutex_enter(&cfp->ab_mutex);
        cfp->ha_himFuncPtr->HIMDisableIRQ(cfp->ha_adapterTSH);
        kh_mutex_exit(&cfp->ab_mutex);
        kh_remove_intr(cfp->ab_dip, 0, cfp->ab_iblock);
        cfp->ab_intr_added = false;
    }
    // The mutex and cv go only after the watchdog, the soft interrupt and the hardware interrupt
    // have been shut down, since code running from those could still need them.
    if (cfp->ab_sync_ready) {
        kh_mutex_destroy(&cfp->ab_mutex);
        kh_cv_destroy(&cfp->ab_quiesce_cv);
        cfp->ab_sync_ready = false;
    }
    // This frees the adapter block and clears ha_adapterTSH, so it has to follow the HIMDisableIRQ
    // call above, which uses that handle.
    u3hba_release(cfp);
    kh_mutex_exit(&u3hba_global_mutex);
    kh_dev_t *dip = cfp->ab_dip;
    // A failed framework detach is only logged; the transport, the properties and the soft state
    // are released regardless.
    if (framework_attached && sf_hba_detach(dip) != KH_SUCCESS)
        kh_cmn_err(KH_CE_WARN, "u3hba: scsi_hba_detach failed\n");
    sf_hba_tran_free(sp->a_tran);
    kh_prop_remove_all(dip);
    // This frees sp and the adapter record together, so neither may be touched afterwards, by
    // callers either.
    kh_soft_state_free(u3hba_state, sp->instance);
}

} // namespace

// Brings one adapter up in stages. Once the soft state exists, each failure goes through
// u3hba_teardown, whose second argument says whether u3hba_setup_tran had already succeeded.
// Commands other than KH_ATTACH are refused.
int u3hba_attach(kh_dev_t *dip, int cmd)
{
    if (cmd != KH_ATTACH)
        return KH_FAILURE;
    u3hba_soft_state_t *sp = u3hba_alloc_u3hba(dip);
    if (!sp)
        return KH_FAILURE;
    u3hba_config_t *cfp = sp->cfp;
    if (u3hba_cfpinit(dip, sp) != 0) {
        u3hba_teardown(sp, false);
        return KH_FAILURE;
    }
    if (u3hba_setup_tran(dip, sp) != KH_SUCCESS) {
        u3hba_teardown(sp, false);
        return KH_FAILURE;
    }
    if (kh_add_softintr(dip, KH_SOFTINT_MED, &cfp->ab_softid, nullptr, u3hba_run_callbacks, cfp) !=
        KH_SUCCESS) {
        // Teardown removes the soft interrupt whenever this is non-null, so it is cleared to keep
        // a handler that was never added from being removed.
        cfp->ab_softid = nullptr;
        kh_cmn_err(KH_CE_WARN, "u3hba_attach%d: cannot add softintr\n", sp->instance);
        u3hba_teardown(sp, true);
        return KH_FAILURE;
    }
    kh_mutex_enter(&cfp->ab_mutex);
    // Bring-up counts as failed either through the return value or through ab_cfg_failed, and the
    // adapter's interrupt is enabled only when both are clear.
    if (u3hba_attach_PAC(cfp) == 0 && !cfp->ab_cfg_failed) {
        cfp->ha_himFuncPtr->HIMEnableIRQ(cfp->ha_adapterTSH);
        u3hba_set_timeout(cfp); // armed under the mutex its ticks take
        kh_mutex_exit(&cfp->ab_mutex);
        return KH_SUCCESS;
    }
    // Teardown enters ab_mutex itself and later destroys it, so it must be released first.
    kh_mutex_exit(&cfp->ab_mutex);
    // Copied because teardown frees sp before the message below is printed.
    int instance = sp->instance;
    u3hba_teardown(sp, true);
    kh_cmn_err(KH_CE_WARN, "u3hba %d: u3hba_attach_PAC failed !", instance);
    return KH_FAILURE;
}

// Tears an instance down unless ab_child is nonzero, in which case it fails and changes nothing. A
// node with no transport or adapter record has nothing to undo and reports success.
int u3hba_detach(kh_dev_t *dip, int cmd)
{
    if (cmd != KH_DETACH)
        return KH_FAILURE;
    auto *tran = static_cast<sf_tran *>(kh_get_driver_private(dip));
    if (!tran)
        return KH_SUCCESS;
    auto *cfp = static_cast<u3hba_config_t *>(tran->tran_hba_private);
    if (!cfp)
        return KH_SUCCESS;
    auto *sp =
        static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, kh_get_instance(dip)));
    kh_mutex_enter(&u3hba_global_mutex);
    if (cfp->ab_child != 0) {
        kh_mutex_exit(&u3hba_global_mutex);
        return KH_FAILURE;
    }
    // Released before teardown, which takes the same mutex again for its own steps.
    kh_mutex_exit(&u3hba_global_mutex);
    u3hba_teardown(sp, true);
    return KH_SUCCESS;
}

// The flag bits choose what is freed: 0x2 or 0x4 the configuration, 0x8 the profile. u3hba_release
// passes 0x2 | 0x8 = 0xA and so drops both. Pointers are cleared, which makes a repeated call
// harmless.
void u3hba_mem_release(u3hba_config_t *cfp, int flags)
{
    if ((flags & 0x2) || (flags & 0x4)) {
        if (cfp->ha_himConfig)
            kh_kmem_free(cfp->ha_himConfig, sizeof(HIM_CONFIGURATION));
        cfp->ha_himConfig = nullptr;
    }
    if (flags & 0x8) {
        // ab_ha_profilesize must still hold the size the profile was allocated with, because the
        // free needs the same length.
        if (cfp->ha_profile)
            kh_kmem_free(cfp->ha_profile, static_cast<std::size_t>(cfp->ab_ha_profilesize));
        cfp->ha_profile = nullptr;
    }
}

// Frees every block the adapter record holds, whatever stage it reached.
void u3hba_release(u3hba_config_t *cfp)
{
    u3hba_destroy_him_memory(cfp);
    for (int k = 0; k < U3HBA_KEYS; ++k) {
        if (cfp->ab_target_block[k])
            kh_kmem_free(cfp->ab_target_block[k], cfp->ab_target_size);
        if (cfp->ha_targetProfile[k])
            kh_kmem_free(cfp->ha_targetProfile[k], sizeof(HIM_TARGET_PROFILE));
        cfp->ab_target_block[k] = nullptr;
        cfp->ha_targetProfile[k] = nullptr;
        cfp->ha_targetTSH[k] = nullptr;
    }
    // Orphaned blocks are chained through their own first pointer-sized word, so the link is read
    // before the block is freed. They share ab_target_size with the target blocks above.
    while (cfp->ab_orphans) {
        void *next = *static_cast<void **>(cfp->ab_orphans);
        kh_kmem_free(cfp->ab_orphans, cfp->ab_target_size);
        cfp->ab_orphans = next;
    }
    while (cfp->ab_orphan_cmds)
        u3hba_free_orphan(cfp, cfp->ab_orphan_cmds);
    // The head moves on through cmd_linkp before the command is freed, since the link lies inside
    // the command.
    while (u3hba_scsi_cmd *c = cfp->ab_abandoned) {
        cfp->ab_abandoned = static_cast<u3hba_scsi_cmd *>(c->cmd_linkp);
        u3hba_free_cmd(c, c->cmd_IOBp);
    }
    if (cfp->ab_rescan) {
        u3hba_free_cmd(cfp->ab_rescan, cfp->ab_rescan->cmd_IOBp);
        cfp->ab_rescan = nullptr;
    }
    // Each register mapping is released before its record, because the record holds the handle.
    while (cfp->ab_regs) {
        u3hba_regs_t *r = cfp->ab_regs;
        cfp->ab_regs = r->next;
        kh_regs_map_free(&r->regs_handle);
        kh_kmem_free(r, sizeof *r);
    }
    if (cfp->ab_adapter_block)
        kh_kmem_free(cfp->ab_adapter_block, cfp->ab_adapter_size);
    cfp->ab_adapter_block = nullptr;
    cfp->ha_adapterTSH = nullptr;
    u3hba_mem_release(cfp, 0x2 | 0x8);
    if (cfp->Ptr_List) {
        kh_kmem_free(cfp->Ptr_List->first_element, sizeof(element_t));
        kh_kmem_free(cfp->Ptr_List, sizeof(element_list_t));
        cfp->Ptr_List = nullptr;
    }
    if (cfp->ab_init_buffer)
        kh_kmem_free(cfp->ab_init_buffer, HIM_INIT_TSCB_BUFFER_SIZE);
    if (cfp->ab_host_address)
        kh_kmem_free(cfp->ab_host_address, sizeof(HIM_HOST_ADDRESS));
    if (cfp->ab_osm_table)
        kh_kmem_free(cfp->ab_osm_table, sizeof(HIM_OSM_FUNC_PTRS));
    cfp->ab_init_buffer = nullptr;
    cfp->ab_host_address = nullptr;
    cfp->ab_osm_table = nullptr;
}
