// Target init, probe and free: the per-target private copy and ab_child.
#include "u3hba.h"

int u3hba_tran_tgt_init(kh_dev_t *, kh_dev_t *, sf_tran *tran, sf_device *sd)
{
    auto *cfp = static_cast<u3hba_config_t *>(tran->tran_hba_private);
    auto *sp = static_cast<u3hba_soft_state_t *>(tran->tran_tgt_private);
    int target = sd->sd_address.a_target, lun = sd->sd_address.a_lun;
    // The test against 32 must come before the LUN test, because target indexes the 32-entry
    // AP_SCSINumberLuns. The adapter's own ID is refused as a target.
    if (target > cfp->ha_MaxTargets || target >= 32 ||
        lun >= cfp->ha_profile->himu.TS_SCSI.AP_SCSINumberLuns[target] || target == cfp->ha_ScsiId)
        return -1;
    auto *copy = static_cast<u3hba_soft_state_t *>(
        kh_kmem_zalloc(sizeof(u3hba_soft_state_t) + sizeof(u3hba_unit), KH_SLEEP));
    *copy = *sp;
    // The unit lies directly behind the copied state in the same allocation, so one free releases
    // both. It starts with its own copy of the DMA limits, which u3hba_tran_setcap can change for
    // this target alone.
    copy->a_unitp = reinterpret_cast<u3hba_unit *>(copy + 1);
    copy->a_unitp->au_lim = u3hba_dmalim;
    tran->tran_tgt_private = copy;
    kh_mutex_enter(&u3hba_global_mutex);
    // ab_child is guarded by the global mutex, not by ab_mutex, here and in u3hba_tran_tgt_free.
    cfp->ab_child++;
    kh_mutex_exit(&u3hba_global_mutex);
    return 0;
}

int u3hba_tran_tgt_probe(sf_device *sd, sf_callback_t wait)
{
    auto *cfp = static_cast<u3hba_config_t *>(sd->sd_address.a_hba_tran->tran_hba_private);
    int key = sd->sd_address.a_lun * 16 + sd->sd_address.a_target;
    // The rescan completion may change the slots: read them under ab_mutex.
    kh_mutex_enter(&cfp->ab_mutex);
    bool present = key < U3HBA_KEYS && cfp->ha_targetTSH[key] != nullptr;
    kh_mutex_exit(&cfp->ab_mutex);
    if (!present) {
        sf_unprobe(sd);
        return SF_PROBE_NORESP;
    }
    return sf_hba_probe(sd, wait);
}

void u3hba_tran_tgt_free(kh_dev_t *, kh_dev_t *, sf_tran *tran, sf_device *)
{
    auto *cfp = static_cast<u3hba_config_t *>(tran->tran_hba_private);
    kh_mutex_enter(&u3hba_global_mutex);
    cfp->ab_child--;
    kh_mutex_exit(&u3hba_global_mutex);
    // The size must stay equal to the one allocated in u3hba_tran_tgt_init.
    kh_kmem_free(tran->tran_tgt_private, sizeof(u3hba_soft_state_t) + sizeof(u3hba_unit));
    tran->tran_tgt_private = nullptr;
}
