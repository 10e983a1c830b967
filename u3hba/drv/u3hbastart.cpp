// Start, polled packets, task management (abort, reset, quiesce) and the
// capability queries.
#include <cstring>

#include "u3hba.h"

namespace
{

u3hba_config_t *cfp_of(sf_address *ap)
{
    return static_cast<u3hba_config_t *>(ap->a_hba_tran->tran_hba_private);
}

u3hba_unit *unit_of(sf_address *ap)
{
    return static_cast<u3hba_soft_state_t *>(ap->a_hba_tran->tran_tgt_private)->a_unitp;
}

// Gives null when the instance has no soft state; the quiesce entries turn that into -1.
u3hba_config_t *cfp_of_dip(kh_dev_t *dip)
{
    auto *sp =
        static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, kh_get_instance(dip)));
    return sp ? sp->cfp : nullptr;
}

HIM_FUNC_PTRS *him(u3hba_config_t *cfp)
{
    return cfp->ha_himFuncPtr;
}

// A special request and its polled wait, bracketed as the module wants it:
// interrupts off, completions reported before they come back on.
int special(u3hba_config_t *cfp, HIM_IOB *old, int function, int key)
{
    him(cfp)->HIMDisableIRQ(cfp->ha_adapterTSH);
    int r =
        u3hba_wait_special_iob_complete(u3hba_IobSpecial(cfp, old, function, key, CFLAG_WAITER));
    // The wait may also have collected completions of ordinary commands. They are reported here,
    // before interrupts return, and not left for the next interrupt.
    u3hba_drain_completed_queue(cfp);
    him(cfp)->HIMEnableIRQ(cfp->ha_adapterTSH);
    return r;
}

// Takes one block off the start queue; answers whether it was there.
bool unlink_start(u3hba_config_t *cfp, sp_t *sp)
{
    u3hba_queue_t &q = cfp->ab_scb_start_queue;
    u3hba_entry_t *prev = nullptr;
    for (u3hba_entry_t *e = q.queue_head; e; prev = e, e = e->next) {
        // Queue entries are the command blocks themselves, seen as u3hba_entry_t, so comparing
        // addresses is enough to find one.
        if (e != reinterpret_cast<u3hba_entry_t *>(sp))
            continue;
        if (prev)
            prev->next = e->next;
        else
            q.queue_head = e->next;
        // When the last entry goes, the tail falls back to its predecessor, or to null if the
        // queue is now empty; otherwise the next append would link behind a removed block.
        if (q.queue_tail == e)
            q.queue_tail = prev;
        e->next = nullptr;
        return true;
    }
    return false;
}

} // namespace

// Fills in the I/O block from the packet, then queues it to the module or, while the adapter is
// held, on the start queue. It returns 1 on every path; a failure is reported through the packet.
int u3hba_tran_start(sf_address *ap, sf_pkt *pkt)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    u3hba_config_t *cfp = cfp_of(ap);
    sp_t *sp = cmd->cmd_private;
    HIM_IOB *iob = cmd->cmd_IOBp;
    auto *ts = static_cast<HIM_TS_SCSI *>(iob->transportSpecific);
    cmd->cmd_pkt = pkt;
    // Rounds the packet's time up to whole watchdog ticks. With a tick of 10, a time of 60 gives 6
    // and 61 gives 7; a time of 0 stays 0.
    cmd->watch = (pkt->pkt_time + u3hba_watchdog_tick - 1) / u3hba_watchdog_tick;

    iob->targetCommandLength = cmd->cmd_cdblen;
    pkt->pkt_resid = 0;
    pkt->pkt_state = 0;
    pkt->pkt_statistics = 0;
    iob->function = HIM_FN_INITIATE_TASK;
    // Without a bound buffer both direction flags end up 0, whatever CFLAG_DMASEND still says from
    // an earlier transfer.
    bool bound = cmd->cmd_cflags & CFLAG_DMA_BOUND;
    iob->flagsIob.inboundData = bound && !(cmd->cmd_cflags & CFLAG_DMASEND);
    iob->flagsIob.outboundData = bound && (cmd->cmd_cflags & CFLAG_DMASEND);
    iob->relatedIob = nullptr;
    iob->data.busAddress = sp->SP_SegPtr;
    iob->data.virtualAddress = sp->Sp_sg_list;
    iob->data.bufferSize = sp->SP_SegCnt * static_cast<HIM_UEXACT32>(sizeof(u3hba_sg));
    // The end mark shares the word with the byte count. All marks are cleared first, so that only
    // the last element carries one: a final segment of 0x1000 bytes becomes 0x80001000. An empty
    // list is left unmarked.
    for (unsigned i = 0; i < sp->SP_SegCnt; ++i)
        sp->Sp_sg_list[i].data_len &= ~std::uint64_t{HIM_SG_LAST_ELEMENT};
    if (sp->SP_SegCnt)
        sp->Sp_sg_list[sp->SP_SegCnt - 1].data_len |= HIM_SG_LAST_ELEMENT;
    iob->flagsIob.autoSense = 1;
    std::uint8_t op = sp->Sp_CDB[0];
    // These three SCSI commands transfer no data, so both directions and the list size are cleared
    // even if a buffer is bound.
    if (op == 0x00 || op == 0x01 || op == 0x1B) {
        iob->flagsIob.inboundData = 0;
        iob->flagsIob.outboundData = 0;
        iob->data.bufferSize = 0;
    }
    iob->postRoutine = OSMIobCompleted;
    if (pkt->pkt_flags & SF_FLAG_TAGMASK) {
        ts->forceUntagged = 0;
        iob->taskAttribute = (pkt->pkt_flags & SF_FLAG_HTAG)   ? HIM_TASK_HEAD_OF_QUEUE
                             : (pkt->pkt_flags & SF_FLAG_OTAG) ? HIM_TASK_ORDERED
                                                               : HIM_TASK_SIMPLE;
    } else {
        ts->forceUntagged = 1;
        iob->taskAttribute = 0;
    }
    bool polled = pkt->pkt_flags & SF_FLAG_NOINTR;

    kh_mutex_enter(&cfp->ab_mutex);
    // A rescan may have dropped the target since the packet was made: its old
    // handle is gone, so the packet ends here, without the module.
    int key = cmd->lun * 16 + cmd->target;
    HIM_TASK_SET_HANDLE tsh = cfp->ha_targetTSH[key];
    if (!tsh) {
        // The missing target is reported as a selection timeout. A polled caller gets its result
        // directly; otherwise the block goes through the completed queue like a normal completion.
        iob->taskStatus = HIM_TASK_SELECTION_TIMEOUT;
        cmd->cmd_cflags |= CFLAG_DONE;
        if (polled) {
            u3hba_chkstatus(pkt, iob);
            pkt->pkt_reason = SF_CMD_INCOMPLETE;
        } else {
            u3hba_add_queue(&cfp->ab_scb_completed_queue, reinterpret_cast<u3hba_entry_t *>(sp));
            u3hba_drain_completed_queue(cfp);
        }
        kh_mutex_exit(&cfp->ab_mutex);
        return 1;
    }
    iob->taskSetHandle = tsh;
    // Remembered so that u3hba_tran_abort has a victim when it is called without a packet.
    cfp->ab_last_IOBp = iob;
    if (polled) {
        cfp->ab_flag |= U3HBA_POLLING;
        // Interrupts stay off for the whole polled wait, and u3hba_pollret collects completions
        // itself. They come back on only after U3HBA_POLLING is cleared.
        him(cfp)->HIMDisableIRQ(cfp->ha_adapterTSH);
    }
    if (cfp->ab_flag & U3HBA_HELD)
        u3hba_add_queue(&cfp->ab_scb_start_queue, reinterpret_cast<u3hba_entry_t *>(sp));
    else
        u3hba_queue_IOB(iob);
    if (polled) {
        u3hba_pollret(cfp, pkt);
        cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_POLLING);
        him(cfp)->HIMEnableIRQ(cfp->ha_adapterTSH);
        // Completions the polling posted for other packets go out now, not at
        // the next interrupt.
        u3hba_drain_completed_queue(cfp);
    }
    kh_mutex_exit(&cfp->ab_mutex);
    return 1;
}

// Polls until the packet is done or 5 seconds have passed, then escalates: take it off the start
// queue, else abort it, else reset everything, else orphan it. The deadline is checked after each
// pass, so at least one pass runs.
void u3hba_pollret(u3hba_config_t *cfp, sf_pkt *pkt)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    HIM_IOB *iob = cmd->cmd_IOBp;
    // 500 passes of 10 ms, counted in host time however slow a pass runs.
    kh_clock_t deadline = u3hba_deadline(500 * 10000L);
    do {
        // The packet itself may still sit on the start queue if the adapter was held when it was
        // started, so the queue is drained as soon as the hold ends.
        if (!(cfp->ab_flag & U3HBA_HELD))
            u3hba_drain_start_queue(cfp);
        kh_drv_usecwait(1000 * 10);
        u3hba_poll_request(cfp);
        if (cmd->cmd_cflags & CFLAG_DONE) {
            u3hba_chkstatus(pkt, iob);
            return;
        }
    } while (!u3hba_passed(deadline));
    // Still held: the module never saw it, so there is nothing to abort.
    if (!unlink_start(cfp, cmd->cmd_private)) {
        // A zero result from the abort leads to a reset with key -1, the same key u3hba_tran_reset
        // uses for SF_RESET_ALL. Either request may complete the packet, hence the second look at
        // CFLAG_DONE before it is orphaned.
        if (!u3hba_wait_special_iob_complete(
                u3hba_IobSpecial(cfp, iob, HIM_FN_ABORT_TASK, 0, CFLAG_WAITER)))
            u3hba_wait_special_iob_complete(
                u3hba_IobSpecial(cfp, nullptr, HIM_FN_RESET_BUS_OR_TARGET, -1, CFLAG_WAITER));
        if (!(cmd->cmd_cflags & CFLAG_DONE))
            u3hba_orphan(cfp, cmd);
    }
    pkt->pkt_reason = SF_CMD_INCOMPLETE;
    iob->data.busAddress = 0;
    iob->data.bufferSize = 0;
}

int u3hba_tran_abort(sf_address *ap, sf_pkt *pkt)
{
    u3hba_config_t *cfp = cfp_of(ap);
    kh_mutex_enter(&cfp->ab_mutex);
    HIM_IOB *victim = cfp->ab_last_IOBp;
    // A packet overrides the remembered I/O block. An orphaned packet has a null cmd_IOBp, so
    // aborting it sends nothing and returns 0.
    if (pkt && pkt->pkt_ha_private)
        victim = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private)->cmd_IOBp;
    int r = victim ? special(cfp, victim, HIM_FN_ABORT_TASK, 0) : 0;
    kh_mutex_exit(&cfp->ab_mutex);
    return r;
}

int u3hba_tran_reset(sf_address *ap, int level)
{
    u3hba_config_t *cfp = cfp_of(ap);
    int key;
    if (level == SF_RESET_ALL)
        key = -1;
    else if (level == SF_RESET_TARGET)
        key = ap->a_lun * 16 + ap->a_target;
    else
        return 0;
    kh_mutex_enter(&cfp->ab_mutex);
    int r = special(cfp, nullptr, HIM_FN_RESET_BUS_OR_TARGET, key);
    kh_mutex_exit(&cfp->ab_mutex);
    kh_drv_usecwait(2000000); // the bus settles; nothing is held meanwhile
    return r;
}

// Finds the capability's position in sf_capability_names. *index is written only when 1 is
// returned, so callers must test the result before using it.
int u3hba_capchk(const char *cap, int whom, int *index)
{
    if (!cap || whom > 1)
        return 0;
    for (int i = 0; sf_capability_names[i]; ++i)
        if (std::strcmp(cap, sf_capability_names[i]) == 0) {
            *index = i;
            return 1;
        }
    return 0;
}

int u3hba_tran_getcap(sf_address *ap, char *cap, int whom)
{
    int idx;
    if (!u3hba_capchk(cap, whom, &idx))
        return -1;
    u3hba_config_t *cfp = cfp_of(ap);
    int key = ap->a_lun * 16 + ap->a_target;
    HIM_TARGET_PROFILE tp{};
    // The rescan completion may free a profile: copy it under ab_mutex.
    kh_mutex_enter(&cfp->ab_mutex);
    bool have = key < U3HBA_KEYS && cfp->ha_targetProfile[key];
    if (have)
        tp = *cfp->ha_targetProfile[key];
    const HIM_ADAPTER_PROFILE &apf = *cfp->ha_profile;
    int width = apf.himu.TS_SCSI.AP_SCSIWidth, id = apf.himu.TS_SCSI.AP_SCSIAdapterID,
        ext = apf.AP_ExtendedTrans;
    kh_mutex_exit(&cfp->ab_mutex);
    // A question about a target without a profile is answered 0 here, so the cases below can read
    // tp whenever t is true.
    if (whom == 1 && !have)
        return 0;
    bool t = whom == 1;
    // The case numbers are positions in sf_capability_names, here and in u3hba_tran_setcap;
    // reordering that table would change what both functions answer.
    switch (idx) {
    case 0:
        return static_cast<int>(u3hba_dmalim.dma_attr_maxxfer);
    case 1:
    case 5:
    case 7:
    case 9:
        return 1;
    case 2:
        return t ? tp.himu.TS_SCSI.TP_SCSIDisconnectAllowed != 0 : 1;
    case 3:
        return t ? tp.himu.TS_SCSI.TP_SCSIMaxSpeed != 0 : 1;
    case 4:
        return t ? tp.himu.TS_SCSI.TP_SCSIMaxWidth > 8 : width > 8;
    case 6:
        return id;
    case 8:
        return t ? tp.TP_TaggedQueuing != 0 : 1;
    case 10:
        return 0;
    case 13: { // heads and sectors per track
        auto low =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(unit_of(ap)->au_total_sectors));
        // Heads are in the upper 16 bits and sectors in the lower: 0xFF003F is 255 heads and 63
        // sectors, 0x400020 is 64 and 32. The larger geometry needs ext and more than 0x200000
        // sectors; exactly 0x200000 still gets the smaller one.
        return ext && low > 0x200000 ? 0xFF003F : 0x400020;
    }
    default:
        return -1;
    }
}

int u3hba_tran_setcap(sf_address *ap, char *cap, int value, int whom)
{
    int idx;
    if (!u3hba_capchk(cap, whom, &idx))
        return -1;
    u3hba_config_t *cfp = cfp_of(ap);
    int key = ap->a_lun * 16 + ap->a_target;
    kh_mutex_enter(&cfp->ab_mutex);
    bool have = key < U3HBA_KEYS && cfp->ha_targetProfile[key];
    bool tagged = have && cfp->ha_targetProfile[key]->TP_TaggedQueuing;
    kh_mutex_exit(&cfp->ab_mutex);
    if (whom == 1 && !have)
        return 0;
    u3hba_unit *u = unit_of(ap);
    switch (idx) {
    case 9:
        if (whom != 1)
            return 0;
        u->au_arq = value & 1;
        return 1;
    case 8:
        // Nothing is changed here: the answer is 1 only if the target's profile already has tagged
        // queuing.
        return whom == 1 && tagged ? 1 : 0;
    case 11:
        u->au_lim.dma_attr_granular = static_cast<std::uint32_t>(value);
        return 1;
    case 12:
        // Going through 32 unsigned bits keeps a large count from being sign-extended: -2147483648
        // is stored as 2147483648.
        u->au_total_sectors = static_cast<std::uint64_t>(static_cast<std::uint32_t>(value));
        return 1;
    default:
        return 0;
    }
}

int u3hba_tran_quiesce(kh_dev_t *dip)
{
    u3hba_config_t *cfp = cfp_of_dip(dip);
    if (!cfp)
        return -1;
    kh_mutex_enter(&cfp->ab_mutex);
    if (cfp->ab_flag & (U3HBA_FROZEN | U3HBA_SCANNING)) {
        // The deadline is an absolute time, so being woken while a flag is still set does not
        // extend the 10 seconds.
        kh_clock_t deadline = kh_lbolt() + kh_drv_usectohz(10 * 1000000L);
        while (cfp->ab_flag & (U3HBA_FROZEN | U3HBA_SCANNING)) {
            kh_clock_t r = kh_cv_timedwait_sig(&cfp->ab_quiesce_cv, &cfp->ab_mutex, deadline);
            if (r == 0) {
                kh_mutex_exit(&cfp->ab_mutex);
                return -1;
            }
            // A negative result ends the waiting but not yet the attempt: the flags are tested
            // once more below, in case they cleared at the last moment.
            if (r < 0)
                break;
        }
        if (cfp->ab_flag & (U3HBA_FROZEN | U3HBA_SCANNING)) {
            kh_mutex_exit(&cfp->ab_mutex);
            return -1;
        }
    }
    special(cfp, nullptr, HIM_FN_QUIESCE, 0);
    cfp->ab_flag |= U3HBA_QUIESCED;
    kh_mutex_exit(&cfp->ab_mutex);
    return 0;
}

int u3hba_tran_unquiesce(kh_dev_t *dip)
{
    u3hba_config_t *cfp = cfp_of_dip(dip);
    if (!cfp)
        return -1;
    kh_mutex_enter(&cfp->ab_mutex);
    // A scan already running restarts the held queue when it ends; the quiesce
    // ends either way.
    if (!(cfp->ab_flag & U3HBA_SCANNING))
        special(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0);
    cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_QUIESCED);
    // Runs after U3HBA_QUIESCED is cleared and still under ab_mutex, so the restart sees the
    // adapter without its quiesce flag.
    u3hba_restart_queues(cfp);
    kh_mutex_exit(&cfp->ab_mutex);
    return 0;
}
