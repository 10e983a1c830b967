// Completion, special requests, interrupts and the watchdog; the I/O block
// allocation, queueing and the adapter's FIFOs and outstanding list.
#include <cstring>

#include "u3hba.h"

namespace
{
HIM_FUNC_PTRS *him(u3hba_config_t *cfp)
{
    // There is no fallback to the shared table here: the product match must have set the pointer
    // before these paths run.
    return cfp->ha_himFuncPtr;
}

// A special record goes back where it came from.
void u3hba_special_done(u3hba_scsi_cmd *cmd)
{
    // Unlinks the record from ab_abandoned if it is there. p points at the link itself, so head
    // and middle entries are removed the same way, and a record that is not listed just lets the
    // walk run out.
    u3hba_config_t *cfp = cmd->cmd_cfp;
    for (u3hba_scsi_cmd **p = &cfp->ab_abandoned; *p;
         p = reinterpret_cast<u3hba_scsi_cmd **>(&(*p)->cmd_linkp))
        if (*p == cmd) {
            *p = static_cast<u3hba_scsi_cmd *>(cmd->cmd_linkp);
            break;
        }
    // The reserved record keeps its I/O block and is merely marked free for the next event rescan.
    // Other records are freed, so callers must not touch cmd after this function.
    if (cmd->cmd_cflags & CFLAG_RESERVED)
        cmd->cmd_cfp->ab_rescan_busy = false;
    else
        u3hba_free_cmd(cmd, cmd->cmd_IOBp);
}
} // namespace

// ---- FIFOs and the outstanding list ----

void u3hba_add_queue(u3hba_queue_t *q, u3hba_entry_t *e)
{
    // The entry is the first member of its owner: sp_t begins with next, which is what lets the
    // same record be cast to and from u3hba_entry_t.
    e->next = nullptr;
    if (!q->queue_head)
        q->queue_head = q->queue_tail = e;
    else {
        q->queue_tail->next = e;
        q->queue_tail = e;
    }
}

u3hba_entry_t *u3hba_remove_queue(u3hba_queue_t *q)
{
    u3hba_entry_t *e = q->queue_head;
    if (!e)
        return nullptr;
    // Taking the last entry must clear the tail too, or the next add would link behind an entry
    // that has left the queue.
    if (e == q->queue_tail)
        q->queue_head = q->queue_tail = nullptr;
    else
        q->queue_head = e->next;
    return e;
}

void u3hba_empty_queue(u3hba_queue_t *q)
{
    // Forgets the entries without freeing them; they still belong to their owners.
    q->queue_head = q->queue_tail = nullptr;
}

void u3hba_append_element(element_list_t *list, element_t *e)
{
    // The list does not own its elements. The dummy from bring-up guarantees that last_element is
    // not null.
    e->next_element = nullptr;
    list->last_element->next_element = e;
    list->last_element = e;
}

HIM_BUS_ADDRESS u3hba_search_element(element_list_t *list, void *virt)
{
    // Starts at the dummy, whose virt_addr is null and phys_addr 0, so looking up null gives 0,
    // the same answer as not found.
    for (element_t *e = list->first_element; e; e = e->next_element)
        if (e->virt_addr == virt)
            return e->phys_addr;
    return 0;
}

// Returns 0 when the element was unlinked and 1 when none has this address. The search starts
// behind the dummy, which therefore stays in place.
int u3hba_delete_element(element_list_t *list, void *virt)
{
    element_t *prev = list->first_element;
    for (element_t *e = prev->next_element; e; prev = e, e = e->next_element)
        if (e->virt_addr == virt) {
            prev->next_element = e->next_element;
            // Removing the final element moves the tail back to its predecessor; with one real
            // element that is the dummy again.
            if (list->last_element == e)
                list->last_element = prev;
            e->next_element = nullptr; // the element is part of its command record
            return 0;
        }
    return 1;
}

// ---- I/O blocks and special requests ----

HIM_IOB *u3hba_allocIOB(u3hba_config_t *cfp, u3hba_scsi_cmd *cmd, int kmflag)
{
    // One allocation holds the I/O block and, directly behind it, the SCSI part that
    // transportSpecific points to. Freeing must use the same combined size.
    auto *iob =
        static_cast<HIM_IOB *>(kh_kmem_zalloc(sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI), kmflag));
    if (!iob) {
        kh_cmn_err(KH_CE_WARN, "u3hba_allocIOB : iob alloc fail");
        return nullptr;
    }
    iob->transportSpecific = iob + 1;
    // The DMA calls follow the caller's choice: with KH_NOSLEEP none of them may wait, since that
    // path runs under ab_mutex and at interrupt level.
    kh_waitfp_t wait = kmflag == KH_SLEEP ? KH_DMA_SLEEP : KH_DMA_DONTWAIT;
    // The module states in its profile how much reserve memory an I/O block needs. The allocation
    // may return more, and the full real size is what gets bound, cleared and reported.
    std::size_t rsv = cfp->ha_profile->AP_IOBReserveSize, real = 0;
    kh_caddr_t mem = nullptr;
    unsigned n = 0;
    if (kh_dma_alloc_handle(cfp->ab_dip, &u3hba_contig_dmalim, wait, nullptr,
                            &cmd->rsv_dmahandle) != KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_allocIOB : dma handle alloc fail");
        // Nulled so that the record does not keep a handle that was not obtained.
        cmd->rsv_dmahandle = nullptr;
        kh_kmem_free(iob, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
        return nullptr;
    }
    if (kh_dma_mem_alloc(cmd->rsv_dmahandle, rsv, &u3hba_attr, KH_DMA_CONSISTENT, wait, nullptr,
                         &mem, &real, &cmd->rsv_handle) != KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_allocIOB : iobReserve alloc fail");
        kh_dma_free_handle(&cmd->rsv_dmahandle);
        kh_kmem_free(iob, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
        return nullptr;
    }
    if (kh_dma_addr_bind_handle(cmd->rsv_dmahandle, mem, real, KH_DMA_RDWR | KH_DMA_CONSISTENT,
                                wait, nullptr, &cmd->rsv_dmacookie, &n) != KH_DMA_MAPPED) {
        kh_cmn_err(KH_CE_WARN, "u3hba_allocIOB : iobReserve dma addr bind fail");
        kh_dma_mem_free(&cmd->rsv_handle);
        kh_dma_free_handle(&cmd->rsv_dmahandle);
        kh_kmem_free(iob, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
        return nullptr;
    }
    std::memset(mem, 0, real);
    iob->iobReserve.virtualAddress = mem;
    iob->iobReserve.busAddress = cmd->rsv_dmacookie.dmac_laddress;
    iob->iobReserve.bufferSize = static_cast<HIM_UEXACT32>(real);
    iob->flagsIob.disableDma = 0;
    iob->flagsIob.disableNotification = 0;
    iob->flagsIob.freezeOnError = 0;
    iob->priority = 0;
    iob->relatedIob = nullptr;
    // Completions get only the I/O block, and this link is how they find the command record and,
    // through cmd_cfp, the adapter.
    iob->osRequestBlock = cmd;
    cmd->cmd_IOBp = iob;
    cmd->cmd_cfp = cfp;
    return iob;
}

// A null iob means that the reserve memory is not set up, and only the record is freed. Otherwise
// the mapping goes first, then the memory, then the handle, as each step depends on the next one
// still being there.
void u3hba_free_cmd(u3hba_scsi_cmd *cmd, HIM_IOB *iob)
{
    if (iob) {
        kh_dma_unbind_handle(cmd->rsv_dmahandle);
        kh_dma_mem_free(&cmd->rsv_handle);
        kh_dma_free_handle(&cmd->rsv_dmahandle);
        kh_kmem_free(iob, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
    }
    kh_kmem_free(cmd, sizeof(u3hba_scsi_cmd));
}

u3hba_scsi_cmd *u3hba_alloc_reserved(u3hba_config_t *cfp)
{
    // May sleep, so it belongs to bring-up, not to interrupt level.
    auto *cmd = static_cast<u3hba_scsi_cmd *>(kh_kmem_zalloc(sizeof(u3hba_scsi_cmd), KH_SLEEP));
    if (!u3hba_allocIOB(cfp, cmd, KH_SLEEP)) {
        kh_kmem_free(cmd, sizeof *cmd);
        return nullptr;
    }
    // This flag makes u3hba_special_done keep the record instead of freeing it.
    cmd->cmd_cflags = CFLAG_RESERVED;
    return cmd;
}

// Builds and queues one special request. Null means that nothing was queued: a scan is already
// out, memory is short, the function is unknown or no handle fits. If old is given, its lun and
// target replace key; a negative key asks for a reset through the adapter handle.
u3hba_scsi_cmd *u3hba_IobSpecial(u3hba_config_t *cfp, HIM_IOB *old, int function, int key,
                                 std::uint32_t flag)
{
    u3hba_scsi_cmd *cmd;
    HIM_IOB *iob;
    if (function == HIM_FN_PROTOCOL_AUTO_CONFIG && cfp->ab_scan_out) {
        // The module keeps one scan requester: a second one would replace the
        // first, which then never completes. This one follows when it ends.
        cfp->ab_rescan_pending = true;
        return nullptr;
    }
    // The reserved record serves scans nobody waits for. A scan with a waiter, or one that finds
    // it busy, takes a fresh record.
    if (function == HIM_FN_PROTOCOL_AUTO_CONFIG && !(flag & CFLAG_WAITER) && cfp->ab_rescan &&
        !cfp->ab_rescan_busy) {
        cmd = cfp->ab_rescan;
        iob = cmd->cmd_IOBp;
        // The DMA reserve was bound once when the record was made, so its descriptor must survive
        // the clearing of the block; the two pointers are set again for the same reason.
        HIM_BUFFER_DESCRIPTOR reserve = iob->iobReserve;
        std::memset(iob, 0, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
        iob->iobReserve = reserve;
        iob->transportSpecific = iob + 1;
        iob->osRequestBlock = cmd;
        // Drops flags left from the previous use, such as DONE or FAILED, before the caller's flag
        // is added.
        cmd->cmd_cflags = CFLAG_RESERVED;
        cfp->ab_rescan_busy = true;
    } else {
        // Callers hold ab_mutex, often at interrupt level: nothing here waits.
        cmd = static_cast<u3hba_scsi_cmd *>(kh_kmem_zalloc(sizeof(u3hba_scsi_cmd), KH_NOSLEEP));
        if (!cmd)
            return nullptr;
        if (!(iob = u3hba_allocIOB(cfp, cmd, KH_NOSLEEP))) {
            kh_kmem_free(cmd, sizeof *cmd);
            return nullptr;
        }
    }
    cmd->cmd_cflags |= flag;
    if (old) {
        auto *ocmd = static_cast<u3hba_scsi_cmd *>(old->osRequestBlock);
        // For example, a command for lun 1 and target 3 gives key 19.
        key = ocmd->lun * 16 + ocmd->target;
    }
    iob->function = static_cast<HIM_UINT8>(function);
    HIM_TASK_SET_HANDLE handle = nullptr;
    bool valid_key = key >= 0 && key < U3HBA_KEYS;
    switch (function) {
    case HIM_FN_ABORT_TASK:
    case HIM_FN_TERMINATE_TASK:
        // The handle is taken from the command to be stopped, so without old there is none and the
        // request is refused below.
        iob->relatedIob = old;
        handle = old ? old->taskSetHandle : nullptr;
        break;
    case HIM_FN_ABORT_TASK_SET:
        handle = old && valid_key ? cfp->ha_targetTSH[key] : nullptr;
        iob->relatedIob = nullptr;
        break;
    case HIM_FN_RESET_BUS_OR_TARGET:
        // Key -1 resets through the adapter, 0 to 1023 through the target in that slot. An empty
        // slot or a larger key leaves no handle.
        handle = key < 0 ? cfp->ha_adapterTSH : valid_key ? cfp->ha_targetTSH[key] : nullptr;
        break;
    case HIM_FN_RESET_HARDWARE:
    case 7:
    case HIM_FN_CHECK_IDLE:
    case HIM_FN_QUIESCE:
        handle = cfp->ha_adapterTSH;
        break;
    case HIM_FN_PROTOCOL_AUTO_CONFIG:
        iob->taskAttribute = 0;
        iob->targetCommand = nullptr;
        handle = cfp->ha_adapterTSH;
        break;
    case HIM_FN_RELEASE_QUEUE:
        handle = old ? old->taskSetHandle : nullptr;
        break;
    default:
        kh_cmn_err(KH_CE_WARN, "The function is: %x\n", function);
        u3hba_special_done(cmd);
        return nullptr;
    }
    // Refusal comes before the scan state is set, so giving the record back is enough and no flag
    // has to be undone.
    if (!handle) {
        u3hba_special_done(cmd);
        return nullptr;
    }
    if (function == HIM_FN_PROTOCOL_AUTO_CONFIG) {
        // Set before the module sees it: the module may complete it at once.
        cfp->ab_flag |= U3HBA_SCANNING;
        // Remembering the record blocks a second scan and lets the wait and the watchdog recognise
        // this one. The deadline and the cleared reset mark start afresh with each scan.
        cfp->ab_scan_out = cmd;
        cfp->ab_scan_deadline = u3hba_deadline(u3hba_scan_budget_us(cfp));
        cfp->ab_scan_reset_tried = false;
    }
    // The handle and the completion routine must be set before HIMQueueIOB, which may complete the
    // block before it returns.
    iob->taskSetHandle = handle;
    iob->postRoutine = u3hba_IobSpecialCompleted;
    him(cfp)->HIMQueueIOB(iob);
    // Without CFLAG_WAITER the completion may already have released the record, so the result is
    // then good for a null test at most. With it, the record lives until
    // u3hba_wait_special_iob_complete is done.
    return cmd;
}

kh_clock_t u3hba_deadline(long microseconds)
{
    return kh_lbolt() + kh_drv_usectohz(microseconds);
}
bool u3hba_passed(kh_clock_t deadline)
{
    return kh_lbolt() >= deadline;
}

// A special wait and a scan last at most AP_AutoConfigTimeout two-second
// units of host time, however slowly each polling pass runs.
long u3hba_scan_budget_us(u3hba_config_t *cfp)
{
    // A profile value of 30 gives 60,000,000 microseconds, or one minute. With 0 the deadline is
    // already passed at the first check.
    return static_cast<long>(cfp->ha_profile->AP_AutoConfigTimeout) * 2000L * 1000L;
}

// A scan that does not end must not hold the adapter's starts for ever:
// they run now. If the module still holds the scan, the watchdog resets the
// bus at its next tick; the reset ends the scan and its event scans again.
void u3hba_scan_given_up(u3hba_config_t *cfp)
{
    // U3HBA_QUIESCED is left alone, so starts stay held if the bus is quiesced. ab_scan_out is
    // also kept, since the module may still complete that request.
    cfp->ab_flag &= static_cast<HIM_UINT8>(~(U3HBA_FROZEN | U3HBA_SCANNING));
    // Brings the deadline forward to now, which lets u3hba_check_held go on to the reset at its
    // next tick even if the waiter gave up early.
    cfp->ab_scan_deadline = kh_lbolt();
    kh_cv_broadcast(&cfp->ab_quiesce_cv);
    u3hba_restart_queues(cfp);
}

int u3hba_wait_special_iob_complete(u3hba_scsi_cmd *cmd)
{
    // Returns 1 for success and 0 for failure or timeout, and takes over the record in either
    // case: the caller must not use it afterwards. Null counts as failure, so the result of
    // u3hba_IobSpecial can be passed in directly.
    if (!cmd)
        return 0;
    u3hba_config_t *cfp = cmd->cmd_cfp;
    kh_clock_t deadline = u3hba_deadline(u3hba_scan_budget_us(cfp));
    // The flag is set by u3hba_IobSpecialCompleted, reached through the polling below, so the wait
    // makes progress even while interrupts are off.
    while (!(cmd->cmd_cflags & CFLAG_DONE)) {
        if (u3hba_passed(deadline)) {
            kh_cmn_err(KH_CE_WARN, "u3hba_IobSpecial: u3hba_poll_request timeout ");
            // Nobody waits any more: the completion frees the record, or detach
            // does if the module never posts it.
            cmd->cmd_cflags &= ~CFLAG_WAITER;
            cmd->cmd_linkp = cfp->ab_abandoned;
            cfp->ab_abandoned = cmd;
            if (cmd == cfp->ab_scan_out)
                u3hba_scan_given_up(cfp);
            return 0;
        }
        u3hba_poll_request(cfp);
        kh_drv_usecwait(1000);
    }
    // A request that ended after its deadline still counts as failed. It is complete, though, so
    // the record goes back at once and is not put on ab_abandoned.
    if (u3hba_passed(deadline)) {
        kh_cmn_err(KH_CE_WARN, "u3hba_IobSpecial: u3hba_poll_request timeout ");
        u3hba_special_done(cmd);
        return 0;
    }
    // Read before u3hba_special_done, which may free the record.
    bool failed = cmd->cmd_cflags & CFLAG_FAILED;
    u3hba_special_done(cmd);
    return failed ? 0 : 1;
}

// Completion of special requests, called by the module. A scan first updates the target tables and
// then releases held starts; after that the record goes back or is marked for its waiter, and a
// follow-up scan may be queued last.
HIM_UINT32 u3hba_IobSpecialCompleted(HIM_IOB *iob)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(iob->osRequestBlock);
    u3hba_config_t *cfp = cmd->cmd_cfp;
    bool rescan = false;
    if (iob->function == HIM_FN_PROTOCOL_AUTO_CONFIG) {
        if (iob->taskStatus == HIM_TASK_GOOD) {
            // Targets are refreshed while U3HBA_SCANNING is still set, so no queued command starts
            // against the slots while they change.
            u3hba_validate(cfp);
            // A scan that succeeded allows the watchdog one more retry after a later failure.
            cfp->ab_scan_retried = false;
        }
        cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_SCANNING);
        // The test leaves ab_scan_out alone if it names another request.
        if (cfp->ab_scan_out == cmd)
            cfp->ab_scan_out = nullptr;
        // Taken over into a local and cleared here, because the new scan can be queued only after
        // this record is released.
        rescan = cfp->ab_rescan_pending;
        cfp->ab_rescan_pending = false;
        kh_cv_broadcast(&cfp->ab_quiesce_cv); // a quiesce may wait for the scan alone
        u3hba_restart_queues(cfp);
    }
    // The function code and flags are read here because the record may be gone after the next
    // step.
    if (iob->function == HIM_FN_RESET_HARDWARE && (cmd->cmd_cflags & CFLAG_RESCAN_AFTER))
        rescan = true;
    if (!(cmd->cmd_cflags & CFLAG_WAITER)) {
        u3hba_special_done(cmd);
    } else {
        // The waiter owns the record from here on and releases it after reading these flags.
        cmd->cmd_cflags |= CFLAG_DONE;
        if (iob->taskStatus != HIM_TASK_GOOD)
            cmd->cmd_cflags |= CFLAG_FAILED;
    }
    // After the record went back: the reserved rescan record may be this one.
    if (rescan)
        u3hba_IobSpecial(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0, 0);
    return 0;
}

void u3hba_queue_IOB(HIM_IOB *iob)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(iob->osRequestBlock);
    u3hba_config_t *cfp = cmd->cmd_cfp;
    sp_t *sp = cmd->cmd_private;
    // cmd_private must already be set up: the sense buffer in it identifies the command on the
    // outstanding list.
    cmd->cmd_cflags &= ~CFLAG_DONE;
    // A packet may be started again, so the tick count and the abort mark of its previous run have
    // to go. Otherwise the watchdog could treat the new run as expired too early.
    element_t *e = &cmd->cmd_element;
    *e = element_t{};
    e->virt_addr = sp->Sp_sense.sts_sensedata;
    e->phys_addr = sp->Sp_SensePtr;
    e->pktp = cmd->cmd_pkt;
    // Goes on the list before the module gets the block, because the command may complete inside
    // HIMQueueIOB.
    u3hba_append_element(cfp->Ptr_List, e);
    him(cfp)->HIMQueueIOB(iob);
}

// ---- interrupts and drains ----

unsigned u3hba_intr(void *arg)
{
    // The module calls and the list handling run under ab_mutex; only the packet callbacks inside
    // the drain run without it.
    u3hba_config_t *cfp = static_cast<u3hba_soft_state_t *>(arg)->cfp;
    kh_mutex_enter(&cfp->ab_mutex);
    HIM_UINT8 r = him(cfp)->HIMFrontEndISR(cfp->ha_adapterTSH);
    if (r)
        him(cfp)->HIMBackEndISR(cfp->ha_adapterTSH);
    // Drained even if the front end found nothing, so that packets finished during earlier polling
    // are delivered too.
    u3hba_drain_completed_queue(cfp);
    // Besides a front-end result of 1, polling also claims the interrupt, since a polling pass may
    // already have taken the work that raised it.
    bool claimed = r == 1 || (cfp->ab_flag & U3HBA_POLLING);
    kh_mutex_exit(&cfp->ab_mutex);
    return claimed ? KH_INTR_CLAIMED : KH_INTR_UNCLAIMED;
}

unsigned u3hba_run_callbacks(void *arg)
{
    // Despite its name this runs no packet callbacks. It is the other half of
    // u3hba_restart_queues: it issues the queued starts, then clears U3HBA_SOFT_PENDING so that a
    // new trigger is possible.
    auto *cfp = static_cast<u3hba_config_t *>(arg);
    kh_mutex_enter(&cfp->ab_mutex);
    int issued = u3hba_drain_start_queue(cfp);
    cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_SOFT_PENDING);
    kh_mutex_exit(&cfp->ab_mutex);
    return issued ? KH_INTR_CLAIMED : KH_INTR_UNCLAIMED;
}

void u3hba_restart_queues(u3hba_config_t *cfp)
{
    // Once detach began the soft interrupt may be gone.
    if (cfp->ab_stopping || !cfp->ab_softid)
        return;
    // Requests made while one is pending merge into the same soft interrupt, whose drain takes
    // whatever is queued by then.
    if (!(cfp->ab_flag & U3HBA_SOFT_PENDING))
        kh_trigger_softintr(cfp->ab_softid);
    cfp->ab_flag |= U3HBA_SOFT_PENDING;
}

int u3hba_drain_start_queue(u3hba_config_t *cfp)
{
    int issued = 0;
    // The hold flags are tested again for each entry, because queueing a block can lead to a
    // freeze or scan. Entries not issued keep their order for the next drain.
    while (cfp->ab_scb_start_queue.queue_head && !(cfp->ab_flag & U3HBA_HELD)) {
        auto *sp = reinterpret_cast<sp_t *>(u3hba_remove_queue(&cfp->ab_scb_start_queue));
        u3hba_queue_IOB(sp->Sp_cmdp->cmd_IOBp);
        issued = 1;
    }
    return issued;
}

void u3hba_drain_completed_queue(u3hba_config_t *cfp)
{
    // Called with ab_mutex held and returns with it held, but lets it go around each callback.
    // Callers must not rely on adapter state read before the call.
    while (auto *e = u3hba_remove_queue(&cfp->ab_scb_completed_queue)) {
        auto *sp = reinterpret_cast<sp_t *>(e);
        u3hba_scsi_cmd *cmd = sp->Sp_cmdp;
        sf_pkt *pkt = cmd->cmd_pkt;
        if (u3hba_chkstatus(pkt, cmd->cmd_IOBp) != 1)
            kh_cmn_err(KH_CE_WARN, "invalid intr int_status=%0x02x)", cmd->cmd_IOBp->taskStatus);
        // The callback may start, reuse or free the packet and may need ab_mutex, so it runs
        // unlocked, and neither pkt nor cmd is touched after it.
        kh_mutex_exit(&cfp->ab_mutex);
        if (pkt->pkt_comp)
            pkt->pkt_comp(pkt);
        kh_mutex_enter(&cfp->ab_mutex);
    }
}

// Translates the module's task status into the packet's status, reason, state and statistics.
// Returns 1 for most outcomes, and 0 for those that u3hba_drain_completed_queue should also report
// as unexpected.
int u3hba_chkstatus(sf_pkt *pkt, HIM_IOB *iob)
{
    auto *arq = reinterpret_cast<sf_arq_status *>(pkt->pkt_scbp);
    std::uint8_t &st = arq->sts_status;
    // Cleared first, so the abort and reset cases, which do not go through the helper, report no
    // state bits.
    pkt->pkt_state = 0;
    // The helper leaves pkt_resid and pkt_statistics alone, because the cases differ in whether
    // they set, extend or keep them.
    auto complete = [&](std::uint8_t status, std::uint8_t reason, unsigned state) {
        st = status;
        pkt->pkt_reason = reason;
        pkt->pkt_state = state;
    };
    switch (iob->taskStatus) {
    case 1:
    case 73:
        complete(0, SF_CMD_CMPLT, 0x1F);
        pkt->pkt_resid = 0;
        return 1;
    case 2:
        complete(0x02, SF_CMD_CMPLT, 0x37);
        arq->sts_rqpkt_status = 0;
        arq->sts_rqpkt_reason = 0;
        arq->sts_rqpkt_state |= 0x1F;
        arq->sts_rqpkt_resid = 0;
        arq->sts_rqpkt_statistics = 0;
        return 1;
    case 3:
        complete(0x02, SF_CMD_TRAN_ERR, 0x1F);
        pkt->pkt_resid = 0;
        return 1;
    case 4:
        // Adds its bit to whatever status is already in the packet's status area instead of
        // replacing it.
        complete(st | 0x02, SF_CMD_CMPLT, 0x1F);
        arq->sts_rqpkt_status = 0;
        // Only the low byte is looked at, since sts_rqpkt_resid receives one byte: a value of 5
        // gives a residue of 5, and 0 is reported as an overrun.
        if (iob->residualError & 0xff) {
            arq->sts_rqpkt_reason = 0;
            arq->sts_rqpkt_resid = static_cast<std::uint8_t>(iob->residualError);
        } else {
            arq->sts_rqpkt_reason = SF_CMD_DATA_OVR;
            arq->sts_rqpkt_resid = 0;
        }
        arq->sts_rqpkt_state |= 0x08;
        return 1;
    case 5:
        complete(st | 0x02, SF_CMD_CMPLT, 0x37);
        arq->sts_rqpkt_status = 0;
        arq->sts_rqpkt_reason = 0;
        arq->sts_rqpkt_state = 0x17;
        arq->sts_rqpkt_resid = static_cast<std::uint8_t>(iob->errorDataLength);
        arq->sts_rqpkt_statistics = 0;
        return 1;
    case 6:
    case 7:
    case 8:
    case 9:
        complete(0, SF_CMD_TRAN_ERR, 0x07);
        pkt->pkt_statistics = 0;
        return 1;
    case 32:
        complete(0, SF_CMD_INCOMPLETE, 0x01);
        pkt->pkt_statistics |= SF_STAT_TIMEOUT;
        pkt->pkt_resid = 0;
        return 1;
    case 33:
        complete(0, SF_CMD_TRAN_ERR, 0x07);
        return 1;
    case 34:
        complete(0, SF_CMD_UNX_BUS_FREE, 0x03);
        pkt->pkt_statistics = 0;
        return 1;
    case 35:
        complete(0, SF_CMD_TRAN_ERR, 0x07);
        pkt->pkt_statistics = SF_STAT_PERR;
        return 1;
    case 36: {
        // A packet without a command block counts as opcode 0 and gets the ordinary treatment.
        std::uint8_t op = pkt->pkt_cdbp ? pkt->pkt_cdbp[0] : 0;
        complete(0, iob->residual == 0 ? SF_CMD_DATA_OVR : SF_CMD_CMPLT, 0x1F);
        // A residue of 512 is passed on as 512 with a normal completion, except for opcodes 0x12
        // and 0x03, where it is reported as 0. A residue of 0 becomes a data overrun.
        pkt->pkt_resid = iob->residual == 0 || op == 0x12 || op == 0x03 ? 0 : iob->residual;
        return 1;
    }
    case 48:
        complete(0x08, SF_CMD_CMPLT, 0x17);
        pkt->pkt_statistics = 0;
        pkt->pkt_resid = 0;
        return 1;
    case 49:
        complete(0x28, SF_CMD_CMPLT, 0x17);
        pkt->pkt_resid = 0;
        return 1;
    case 50:
        complete(0x18, SF_CMD_CMPLT, 0x17);
        pkt->pkt_statistics = 0;
        return 1;
    case 64:
    case 68:
    case 75:
        st = 0x22;
        pkt->pkt_reason = SF_CMD_ABORTED;
        pkt->pkt_statistics |= SF_STAT_ABORTED;
        pkt->pkt_resid = 0;
        return 1;
    case 65:
    case 66:
    case 67:
        st = 0;
        pkt->pkt_reason = SF_CMD_RESET;
        pkt->pkt_statistics |= SF_STAT_BUS_RESET;
        pkt->pkt_resid = 0;
        return 1;
    case 69:
        st = 0;
        pkt->pkt_reason = SF_CMD_RESET;
        pkt->pkt_statistics |= SF_STAT_DEV_RESET;
        pkt->pkt_resid = 0;
        return 1;
    case 70:
        complete(0, SF_CMD_ABORT_FAIL, 0x07);
        pkt->pkt_statistics = 0;
        return 1;
    case 71:
        st = 0x22;
        pkt->pkt_reason = SF_CMD_ABORTED;
        // Unlike the abort case above, the residue already in the packet is kept.
        pkt->pkt_statistics |= SF_STAT_ABORTED;
        return 1;
    case 80:
        complete(0, SF_CMD_TRAN_ERR, 0x01);
        kh_cmn_err(KH_CE_WARN, "u3hba: host adapter hardware failure");
        return 1;
    case 81:
        complete(0, SF_CMD_TRAN_ERR, 0x01);
        kh_cmn_err(KH_CE_WARN, "u3hba: target reset failed");
        return 0;
    case 96:
        complete(0, SF_CMD_TRAN_ERR, 0x01);
        kh_cmn_err(KH_CE_WARN, "u3hba: protocol specific error");
        return 0;
    case 16:
        kh_cmn_err(KH_CE_PANIC, "u3hba: invalid IOB\n");
        return 0;
    case 17:
        kh_cmn_err(KH_CE_PANIC, "u3hba: IOB unsupported\n");
        return 1;
    case 18:
        kh_cmn_err(KH_CE_PANIC, "u3hba: invalid TSH\n");
        return 0;
    case 19:
        kh_cmn_err(KH_CE_PANIC, "u3hba: TSH not validated\n");
        return 0;
    case 20:
        kh_cmn_err(KH_CE_PANIC, "u3hba: adapter not idle\n");
        return 0;
    case 21:
        kh_cmn_err(KH_CE_PANIC, "u3hba: no XCA pending\n");
        return 0;
    case 22:
        kh_cmn_err(KH_CE_PANIC, "u3hba: queue suspended\n");
        return 0;
    case 72:
        kh_cmn_err(KH_CE_PANIC, "u3hba: abort not found\n");
        return 0;
    case 74:
        kh_cmn_err(KH_CE_PANIC, "u3hba: abort already done\n");
        return 0;
    default:
        // An unknown status still ends the packet, as a transport error, so its owner is not left
        // waiting.
        st = 0;
        pkt->pkt_reason = SF_CMD_TRAN_ERR;
        pkt->pkt_statistics = 0;
        kh_cmn_err(KH_CE_WARN, "u3hba_chkstatus: Error IOB status = %d", iob->taskStatus);
        return 0;
    }
}

// ---- watchdog ----

void u3hba_set_timeout(u3hba_config_t *cfp)
{
    // The timeout fires once, so each tick has to arm the next. The new id is stored because
    // u3hba_stop_watchdog compares it to see whether a tick re-armed.
    cfp->u3hba_timeout_id = kh_timeout(u3hba_i_watch, cfp, u3hba_tick);
    cfp->ab_watch_armed = true;
}

// Starts held by a scan or a freeze must not wait for ever: a scan past its
// budget is given up (and the module's hold on it broken by one bus reset),
// and a hold with no scan to end it is lifted after two ticks.
void u3hba_check_held(u3hba_config_t *cfp)
{
    if (cfp->ab_scan_out) {
        cfp->ab_held_ticks = 0;
        if (!u3hba_passed(cfp->ab_scan_deadline))
            return;
        // If a waiter gave the scan up already, the flag is clear and only the reset is left to
        // do.
        if (cfp->ab_flag & U3HBA_SCANNING) {
            kh_cmn_err(KH_CE_WARN, "u3hba: bus scan timed out; restarting held commands");
            u3hba_scan_given_up(cfp);
        }
        if (!cfp->ab_scan_reset_tried) {
            // The reset ends the scan inside the module; one new scan follows,
            // but not again until a scan has succeeded.
            cfp->ab_scan_reset_tried = true;
            // Must be set before the reset is queued: the reset may end the scan at once, and its
            // completion reads this flag to decide on a new scan.
            if (!cfp->ab_scan_retried)
                cfp->ab_rescan_pending = true;
            cfp->ab_scan_retried = true;
            u3hba_IobSpecial(cfp, nullptr, HIM_FN_RESET_BUS_OR_TARGET, -1, 0);
        }
        return;
    }
    // A quiesce is not examined here, so it may last for any number of ticks.
    if (!(cfp->ab_flag & (U3HBA_FROZEN | U3HBA_SCANNING))) {
        cfp->ab_held_ticks = 0;
        return;
    }
    // The first such tick raises the count to 1 and waits; the second reaches 2 and lifts the
    // hold. A tick that finds the adapter free starts the count again.
    if (++cfp->ab_held_ticks < 2)
        return;
    kh_cmn_err(KH_CE_WARN, "u3hba: adapter held with no scan; restarting held commands");
    cfp->ab_held_ticks = 0;
    u3hba_scan_given_up(cfp);
}

void u3hba_i_watch(void *arg)
{
    auto *cfp = static_cast<u3hba_config_t *>(arg);
    kh_mutex_enter(&cfp->ab_mutex);
    if (cfp->ab_stopping) {
        kh_mutex_exit(&cfp->ab_mutex);
        return;
    }
    u3hba_check_held(cfp);
    element_t *expired = nullptr;
    // Skips the dummy and packets with pkt_time 0, which have no limit. With watch 3, the count
    // rises to 3 over three ticks and the fourth finds the command expired. The walk stops at the
    // first expired one, so later elements are not counted in that tick.
    for (element_t *e = cfp->Ptr_List->first_element; e; e = e->next_element) {
        sf_pkt *pkt = e->pktp;
        if (!pkt || !pkt->pkt_ha_private || pkt->pkt_time == 0)
            continue;
        auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
        if (e->dog_bite < cmd->watch) {
            e->dog_bite++;
        } else {
            expired = e;
            break;
        }
    }
    if (!expired) {
        u3hba_set_timeout(cfp);
        kh_mutex_exit(&cfp->ab_mutex);
        return;
    }
    auto *cmd = static_cast<u3hba_scsi_cmd *>(expired->pktp->pkt_ha_private);
    kh_cmn_err(KH_CE_WARN, "Timeout on target %d lun %d.  Initiating recovery.", cmd->target,
               cmd->lun);
    // Recovery polls the adapter itself while ab_mutex is held, so the adapter's interrupt is kept
    // off until it is done.
    him(cfp)->HIMDisableIRQ(cfp->ha_adapterTSH);
    // First expiry: abort the command, and reset the bus if the abort fails. dog_bite is not
    // reset, so a command still listed expires again at the next tick, which goes straight to a
    // bus reset and clears the mark.
    if (!(expired->flag & 0x01)) {
        if (!u3hba_wait_special_iob_complete(
                u3hba_IobSpecial(cfp, cmd->cmd_IOBp, HIM_FN_ABORT_TASK, 0, CFLAG_WAITER)))
            u3hba_wait_special_iob_complete(
                u3hba_IobSpecial(cfp, nullptr, HIM_FN_RESET_BUS_OR_TARGET, -1, CFLAG_WAITER));
        expired->flag |= 0x01; // harmless if it completed meanwhile: the element is in the record
    } else {
        u3hba_wait_special_iob_complete(
            u3hba_IobSpecial(cfp, nullptr, HIM_FN_RESET_BUS_OR_TARGET, -1, CFLAG_WAITER));
        expired->flag &= static_cast<std::uint8_t>(~0x01);
    }
    him(cfp)->HIMEnableIRQ(cfp->ha_adapterTSH);
    // Polling does not deliver packets, so those finished by the abort or reset are handed back
    // here.
    u3hba_drain_completed_queue(cfp);
    // Re-armed last: the drain lets ab_mutex go around each callback, and a
    // detach meanwhile waits for this tick only while its id is the current one.
    if (!cfp->ab_stopping)
        u3hba_set_timeout(cfp);
    kh_mutex_exit(&cfp->ab_mutex);
}

// Cancels the watchdog for good: the stopping flag keeps a running tick
// from re-arming, and the cancel repeats until the id no longer changes.
void u3hba_stop_watchdog(u3hba_config_t *cfp)
{
    // Must be called without ab_mutex: a tick that is running needs it to finish, and kh_untimeout
    // may wait for that tick.
    kh_mutex_enter(&cfp->ab_mutex);
    cfp->ab_stopping = true;
    kh_timeout_id_t id = cfp->u3hba_timeout_id;
    kh_mutex_exit(&cfp->ab_mutex);
    for (;;) {
        kh_untimeout(id);
        kh_mutex_enter(&cfp->ab_mutex);
        // A changed id means that a tick armed a new timeout in between; the loop then cancels
        // that one as well.
        bool stable = id == cfp->u3hba_timeout_id;
        id = cfp->u3hba_timeout_id;
        kh_mutex_exit(&cfp->ab_mutex);
        if (stable)
            break;
    }
    cfp->ab_watch_armed = false;
}
