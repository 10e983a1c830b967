// Packets and their DMA: the command record, the per-command block the chip
// reads its scatter-gather list and writes its sense through, the I/O block,
// and the data buffer bound window by window.
#include <cstring>

#include "u3hba.h"

namespace
{

// The cast is unchecked, so tran_hba_private must hold the adapter record for every address that
// reaches these functions.
u3hba_config_t *cfp_of(sf_address *ap)
{
    return static_cast<u3hba_config_t *>(ap->a_hba_tran->tran_hba_private);
}

// Goes through tran_tgt_private, which u3hba_tran_tgt_init replaces with a copy for the target, so
// the unit found here is that target's own.
u3hba_unit *unit_of(sf_address *ap)
{
    return static_cast<u3hba_soft_state_t *>(ap->a_hba_tran->tran_tgt_private)->a_unitp;
}

// The per-command block and its DMA, as far as they were obtained.
void free_sp(u3hba_scsi_cmd *cmd, bool bound)
{
    // The caller must say whether the bind succeeded: u3hba_pktalloc passes false until it has.
    // The unbind comes first because the binding refers to the memory and the handle released
    // after it.
    if (bound)
        kh_dma_unbind_handle(cmd->sp_dmahandle);
    if (cmd->sp_acchandle)
        kh_dma_mem_free(&cmd->sp_acchandle);
    if (cmd->sp_dmahandle)
        kh_dma_free_handle(&cmd->sp_dmahandle);
    // Cleared handles make a repeated call skip the frees, and a null cmd_private tells
    // u3hba_pktfree that no block is left to release.
    cmd->sp_acchandle = nullptr;
    cmd->sp_dmahandle = nullptr;
    cmd->cmd_private = nullptr;
}

void free_iob(u3hba_scsi_cmd *cmd)
{
    // The pointer is null once u3hba_orphan has moved the I/O block away, so u3hba_pktfree can
    // call this without a test.
    HIM_IOB *iob = cmd->cmd_IOBp;
    if (!iob)
        return;
    kh_dma_unbind_handle(cmd->rsv_dmahandle);
    kh_dma_mem_free(&cmd->rsv_handle);
    kh_dma_free_handle(&cmd->rsv_dmahandle);
    // The I/O block and its SCSI part are one allocation, so the size given back has to cover both
    // structures.
    kh_kmem_free(iob, sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI));
    cmd->cmd_IOBp = nullptr;
}

// Copies cookies of the current window into the list, starting with the
// current cookie, until the buffer is covered, the list is full or the
// window has no cookies left.
void fill_sg(u3hba_scsi_cmd *cmd, sf_pkt *pkt, kh_buf *bp)
{
    sp_t *sp = cmd->cmd_private;
    unsigned i = 0;
    for (;;) {
        sp->Sp_sg_list[i].data_len = cmd->cmd_dmacookie.dmac_size;
        sp->Sp_sg_list[i].data_addr = cmd->cmd_dmacookie.dmac_laddress;
        // The total is not reset here; it runs on across windows and calls. With a 300000-byte
        // buffer and 4096-byte cookies, the first call takes 32 cookies, 131072 bytes, and leaves
        // a residual of 168928. The next call brings the total to 262144 and the residual to
        // 37856.
        cmd->cmd_totxfer += cmd->cmd_dmacookie.dmac_size;
        cmd->cmd_cookie++;
        ++i;
        if (cmd->cmd_totxfer >= bp->b_bcount || i == HIM_SG_MAX_ELEMENTS ||
            cmd->cmd_cookie >= cmd->cmd_ncookies)
            break;
        // The next cookie is fetched only when another element will follow, so on return
        // cmd_dmacookie is still the last one used. u3hba_dma_move relies on that when it steps on
        // before calling here again.
        kh_dma_nextcookie(cmd->cmd_dmahandle, &cmd->cmd_dmacookie);
    }
    sp->SP_SegCnt = static_cast<std::uint8_t>(i);
    pkt->pkt_resid = static_cast<long>(bp->b_bcount - cmd->cmd_totxfer);
}

} // namespace

// Obtains the packet, the DMA handle, the block's memory, its binding and the I/O block in that
// order. A failure at any step releases what the earlier steps obtained and returns null. The
// command record is the packet's private area, so it needs no free of its own.
sf_pkt *u3hba_pktalloc(sf_address *ap, int cmdlen, int statuslen, int tgtlen,
                       sf_callback_t callback, void *arg)
{
    u3hba_config_t *cfp = cfp_of(ap);
    // The slot number combines both parts of the address: target 3, LUN 2 gives 3 + 2 * 16 = 35.
    // It is checked against U3HBA_KEYS before it indexes ha_targetTSH.
    int key = ap->a_target + ap->a_lun * 16;
    // The Sp_CDB field holds 12 bytes: a longer CDB would overrun the block.
    if (key >= U3HBA_KEYS || cmdlen > static_cast<int>(sizeof(sp_t::Sp_CDB)))
        return nullptr;
    kh_mutex_enter(&cfp->ab_mutex);
    // The handle is read under ab_mutex but used after the unlock, so it can go stale.
    // u3hba_tran_start therefore looks it up again before queuing.
    HIM_TASK_SET_HANDLE tsh = cfp->ha_targetTSH[key];
    kh_mutex_exit(&cfp->ab_mutex);
    if (!tsh)
        return nullptr;
    sf_pkt *pkt = sf_hba_pkt_alloc(cfp->ab_dip, ap, cmdlen, statuslen, tgtlen < 72 ? 72 : tgtlen,
                                   sizeof(u3hba_scsi_cmd), callback, arg);
    if (!pkt)
        return nullptr;
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    kh_caddr_t mem = nullptr;
    std::size_t real = 0;
    kh_dma_cookie cookie{};
    unsigned n = 0;
    // The three DMA steps do not wait, whatever callback says; only the packet and the I/O block
    // allocations take it into account. A caller that allows sleeping can still get null from
    // here.
    if (kh_dma_alloc_handle(cfp->ab_dip, &u3hba_dmalim, KH_DMA_DONTWAIT, nullptr,
                            &cmd->sp_dmahandle) != KH_SUCCESS) {
        kh_cmn_err(KH_CE_WARN, "u3hba_pktalloc: dma handle alloc fail");
        cmd->sp_dmahandle = nullptr;
        sf_hba_pkt_free(ap, pkt);
        return nullptr;
    }
    if (kh_dma_mem_alloc(cmd->sp_dmahandle, sizeof(sp_t), &u3hba_attr, KH_DMA_CONSISTENT,
                         KH_DMA_DONTWAIT, nullptr, &mem, &real, &cmd->sp_acchandle) != KH_SUCCESS) {
        cmd->sp_acchandle = nullptr;
        free_sp(cmd, false);
        sf_hba_pkt_free(ap, pkt);
        return nullptr;
    }
    if (kh_dma_addr_bind_handle(cmd->sp_dmahandle, mem, sizeof(sp_t),
                                KH_DMA_RDWR | KH_DMA_CONSISTENT, KH_DMA_DONTWAIT, nullptr, &cookie,
                                &n) != KH_DMA_MAPPED) {
        free_sp(cmd, false);
        sf_hba_pkt_free(ap, pkt);
        return nullptr;
    }
    auto *sp = reinterpret_cast<sp_t *>(mem);
    // Zeroing leaves SP_SegCnt at 0, so a packet that never gets a buffer starts with an empty
    // scatter-gather list.
    std::memset(sp, 0, sizeof *sp);
    cmd->cmd_private = sp;
    // From this point the block is bound, so the failure path has to pass true to free_sp.
    if (!u3hba_allocIOB(cfp, cmd, callback == SF_SLEEP_FUNC ? KH_SLEEP : KH_NOSLEEP)) {
        free_sp(cmd, true);
        sf_hba_pkt_free(ap, pkt);
        return nullptr;
    }
    sp->Sp_cmdp = cmd;
    sp->SP_ConfigPtr = cfp;
    sp->Sp_paddr = cookie.dmac_laddress;
    // Bus address of the sense bytes: the block's own bus address plus the offsets of the two
    // nested fields. It names the same bytes as errorData below, which is the virtual address.
    sp->Sp_SensePtr =
        sp->Sp_paddr + offsetof(sp_t, Sp_sense) + offsetof(sf_arq_status, sts_sensedata);
    cmd->target = static_cast<std::uint8_t>(ap->a_target);
    cmd->lun = ap->a_lun;
    cmd->cmd_cdblen = static_cast<std::uint8_t>(cmdlen);
    cmd->cmd_scblen = static_cast<std::uint8_t>(statuslen);
    cmd->cmd_privlen = sizeof(u3hba_scsi_cmd);
    // The packet's CDB and status pointers lead straight into the DMA block, so what the caller
    // writes there needs no copying at start.
    pkt->pkt_cdbp = sp->Sp_CDB;
    pkt->pkt_scbp = reinterpret_cast<std::uint8_t *>(&sp->Sp_sense);

    HIM_IOB *iob = cmd->cmd_IOBp;
    iob->flagsIob.autoSense = unit_of(ap)->au_arq;
    iob->flagsIob.disableDma = 0;
    iob->flagsIob.disableNotification = 0;
    iob->flagsIob.freezeOnError = 0;
    iob->priority = 0;
    iob->graphNode = nullptr;
    iob->sortTag = 0;
    iob->taskStatus = 0;
    iob->postRoutine = OSMIobCompleted;
    iob->targetCommand = sp->Sp_CDB;
    iob->errorData = sp->Sp_sense.sts_sensedata;
    iob->errorDataLength = 18;
    iob->residual = 0;
    iob->residualError = 0;
    iob->taskAttribute = 0;
    iob->taskSetHandle = tsh;
    return pkt;
}

void u3hba_pktfree(sf_address *ap, sf_pkt *pkt)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    u3hba_config_t *cfp = cfp_of(ap);
    kh_mutex_enter(&cfp->ab_mutex);
    // u3hba_tran_abort falls back on ab_last_IOBp when it gets no packet, so the pointer must not
    // outlive the I/O block it names.
    if (cmd->cmd_IOBp && cfp->ab_last_IOBp == cmd->cmd_IOBp)
        cfp->ab_last_IOBp = nullptr;
    kh_mutex_exit(&cfp->ab_mutex);
    // An orphaned packet gave its block and I/O block to the record the
    // module still holds; they go when the module posts it.
    if (cmd->cmd_private)
        free_sp(cmd, true);
    free_iob(cmd);
    sf_hba_pkt_free(ap, pkt);
}

// Binds the buffer and leaves its first cookie and the cookie count in the command record. Returns
// 0 on success; on failure it returns -1 with the handle freed and null, so u3hba_tran_init_pkt
// will not mistake the packet for a bound one.
int u3hba_scsi_impl_dmaget(sf_pkt *pkt, kh_buf *bp, sf_callback_t callback, void *)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    u3hba_config_t *cfp = cmd->cmd_cfp;
    unsigned flags;
    // The direction is kept in CFLAG_DMASEND because u3hba_tran_start and u3hba_tran_sync_pkt need
    // it after the buffer is out of reach.
    if (bp->b_flags & KH_B_READ) {
        cmd->cmd_cflags &= ~CFLAG_DMASEND;
        flags = KH_DMA_READ;
    } else {
        cmd->cmd_cflags |= CFLAG_DMASEND;
        flags = KH_DMA_WRITE;
    }
    if (cmd->cmd_flags & SF_PKT_CONSISTENT)
        flags |= KH_DMA_CONSISTENT;
    if (cmd->cmd_flags & SF_PKT_DMA_PARTIAL)
        flags |= KH_DMA_PARTIAL;
    kh_waitfp_t wait = callback == SF_SLEEP_FUNC ? KH_DMA_SLEEP : KH_DMA_DONTWAIT;
    switch (kh_dma_alloc_handle(cfp->ab_dip, &u3hba_dmalim, wait, nullptr, &cmd->cmd_dmahandle)) {
    case KH_SUCCESS:
        break;
    case KH_DMA_BADATTR:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget: dma handle alloc BADATTR");
        bp->b_error = 14;
        cmd->cmd_dmahandle = nullptr;
        return -1;
    case KH_DMA_NORESOURCES:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget: dma handle alloc NORESOURCE");
        // A shortage of resources leaves b_error at 0, while a bad attribute sets a nonzero value,
        // so the caller can tell the two apart.
        bp->b_error = 0;
        cmd->cmd_dmahandle = nullptr;
        return -1;
    default:
        kh_cmn_err(KH_CE_PANIC, "impl_dmaget : dma handle alloc failed");
        cmd->cmd_dmahandle = nullptr;
        return -1;
    }
    unsigned count = 0;
    int r = kh_dma_buf_bind_handle(cmd->cmd_dmahandle, bp, flags, wait, nullptr,
                                   &cmd->cmd_dmacookie, &count);
    switch (r) {
    case KH_DMA_MAPPED:
        // A full mapping counts as one window. The zero offset and length are what
        // u3hba_tran_sync_pkt later passes as its range.
        cmd->cmd_nwin = 1;
        cmd->cmd_curwin = 0;
        cmd->cmd_dma_offset = 0;
        cmd->cmd_dma_len = 0;
        cmd->cmd_ncookies = count;
        cmd->cmd_cflags |= CFLAG_DMA_BOUND;
        return 0;
    case KH_DMA_PARTIAL_MAP:
        if (!(flags & KH_DMA_PARTIAL)) {
            kh_cmn_err(KH_CE_PANIC,
                       "impl_dmaget: ddi_dma_buf_bind_handle: DDI_DMA_PARTIAL_MAP impossible \n");
            break;
        }
        if (kh_dma_numwin(cmd->cmd_dmahandle, &cmd->cmd_nwin) != KH_SUCCESS) {
            kh_cmn_err(KH_CE_PANIC, "impl_dmaget: ddi_dma_numwin() failed\n");
            break;
        }
        if (kh_dma_getwin(cmd->cmd_dmahandle, cmd->cmd_curwin, &cmd->cmd_dma_offset,
                          &cmd->cmd_dma_len, &cmd->cmd_dmacookie, &count) != KH_SUCCESS) {
            kh_cmn_err(KH_CE_PANIC, "impl_dmaget: ddi_dma_getwin() failed\n");
            break;
        }
        // Counts the cookies of the current window only, not of the whole buffer; fill_sg stops
        // there and u3hba_dma_move then asks for the next window.
        cmd->cmd_ncookies = count;
        cmd->cmd_cflags |= CFLAG_DMA_BOUND;
        return 0;
    case KH_DMA_TOOBIG:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget:ddi_dma_buf_bind_handle: TOO BIG \n");
        bp->b_error = 22;
        break;
    case KH_DMA_NOMAPPING:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget:ddi_dma_buf_bind_handle: NO MAP");
        bp->b_error = 14;
        break;
    case KH_DMA_NORESOURCES:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget:ddi_dma_buf_bind_handle: NORESOURCES");
        bp->b_error = 0;
        break;
    case KH_DMA_INUSE:
        kh_cmn_err(KH_CE_WARN, "impl_dmaget:ddi_dma_bind_handle DDI_DMA_INUSE \n");
        kh_cmn_err(KH_CE_PANIC, "impl_dmaget: ddi_dma_bind_handle failed \n");
        break;
    default:
        kh_cmn_err(KH_CE_PANIC, "impl_dmaget: ddi_dma_bind_handle failed \n");
        break;
    }
    // Of the results that reach this point, only a partial mapping left the handle bound, and it
    // must be unbound before the handle is freed.
    if (r == KH_DMA_PARTIAL_MAP)
        kh_dma_unbind_handle(cmd->cmd_dmahandle);
    kh_dma_free_handle(&cmd->cmd_dmahandle);
    cmd->cmd_cflags &= ~CFLAG_DMA_BOUND;
    cmd->cmd_dmahandle = nullptr;
    return -1;
}

sf_pkt *u3hba_dmaget(sf_pkt *pkt, kh_buf *bp, sf_callback_t callback, void *arg)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    if (u3hba_scsi_impl_dmaget(pkt, bp, callback, arg) != 0)
        return nullptr;
    // fill_sg adds to both counters, so a new binding has to start them at zero or the residual
    // would include an earlier transfer.
    cmd->cmd_totxfer = 0;
    cmd->cmd_cookie = 0;
    fill_sg(cmd, pkt, bp);
    // The chip reads the list by bus address, so the list's offset in the block is added to the
    // block's bus address.
    cmd->cmd_private->SP_SegPtr = cmd->cmd_private->Sp_paddr + offsetof(sp_t, Sp_sg_list);
    return pkt;
}

int u3hba_dma_move(sf_pkt *pkt, kh_buf *bp)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    // A window can hold more cookies than one list. With 50 cookies the first fill takes 32; the
    // next call finds 32 below 50, steps to the following cookie and takes the remaining 18. Only
    // then is another window fetched.
    if (cmd->cmd_cookie >= cmd->cmd_ncookies) {
        if (cmd->cmd_curwin == cmd->cmd_nwin && cmd->cmd_nwin == 1)
            return 0;
        if (++cmd->cmd_curwin >= cmd->cmd_nwin)
            return -1;
        unsigned count = 0;
        if (kh_dma_getwin(cmd->cmd_dmahandle, cmd->cmd_curwin, &cmd->cmd_dma_offset,
                          &cmd->cmd_dma_len, &cmd->cmd_dmacookie, &count) != KH_SUCCESS)
            return -1;
        // kh_dma_getwin has already delivered the new window's first cookie, so the count restarts
        // at zero and kh_dma_nextcookie is not called on this path.
        cmd->cmd_ncookies = count;
        cmd->cmd_cookie = 0;
    } else {
        kh_dma_nextcookie(cmd->cmd_dmahandle, &cmd->cmd_dmacookie);
    }
    fill_sg(cmd, pkt, bp);
    return 0;
}

// Serves three cases: a null pkt makes a new packet, a packet without a data handle gets bp bound
// to it, and a packet that is already bound moves on to the next portion of its buffer.
sf_pkt *u3hba_tran_init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen,
                            int tgtlen, int flags, sf_callback_t callback, void *arg)
{
    bool fresh = false;
    if (pkt) {
        static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private)->cmd_flags =
            static_cast<std::uint64_t>(flags);
    } else {
        if (!(pkt = u3hba_pktalloc(ap, cmdlen, statuslen, tgtlen, callback, arg)))
            return nullptr;
        fresh = true;
        auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
        cmd->cmd_pkt = pkt;
        cmd->cmd_scblen = static_cast<std::uint8_t>(statuslen);
        cmd->cmd_cdblen = static_cast<std::uint8_t>(cmdlen);
        cmd->cmd_flags = static_cast<std::uint64_t>(flags);
        cmd->cmd_dmahandle = nullptr;
        cmd->cmd_cookie = cmd->cmd_ncookies = cmd->cmd_nwin = 0;
        pkt->pkt_address = *ap;
        pkt->pkt_comp = nullptr;
        pkt->pkt_flags = 0;
        pkt->pkt_time = 0;
        pkt->pkt_resid = 0;
        pkt->pkt_state = pkt->pkt_statistics = 0;
        pkt->pkt_reason = 0;
    }
    if (!bp || bp->b_bcount == 0)
        return pkt;
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    // If there is nothing further to move to, null is returned but the packet and its binding stay
    // with the caller, who still has to destroy them.
    if (cmd->cmd_dmahandle)
        return u3hba_dma_move(pkt, bp) == -1 ? nullptr : pkt;
    if (!u3hba_dmaget(pkt, bp, callback, arg)) {
        kh_cmn_err(KH_CE_WARN, "u3hba_tran_init_pkt: u3hba_dmaget return NULL");
        // A packet the caller passed in remains the caller's after a failure; only one made by
        // this call is freed.
        if (fresh)
            u3hba_pktfree(ap, pkt);
        return nullptr;
    }
    return pkt;
}

void u3hba_tran_dmafree(sf_address *, sf_pkt *pkt)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    if (!cmd->cmd_dmahandle)
        return;
    cmd->cmd_cflags &= ~CFLAG_DMA_BOUND;
    if (kh_dma_unbind_handle(cmd->cmd_dmahandle) != KH_SUCCESS)
        kh_cmn_err(KH_CE_PANIC, "dmafree: ddi_dma_unbind_handle error");
    kh_dma_free_handle(&cmd->cmd_dmahandle);
    cmd->cmd_dmahandle = nullptr;
}

void u3hba_tran_destroy_pkt(sf_address *ap, sf_pkt *pkt)
{
    // The data handle is stored in the command record, which goes away with the packet, so the
    // buffer must be unbound first.
    u3hba_tran_dmafree(ap, pkt);
    u3hba_pktfree(ap, pkt);
}

void u3hba_tran_sync_pkt(sf_address *, sf_pkt *pkt)
{
    auto *cmd = static_cast<u3hba_scsi_cmd *>(pkt->pkt_ha_private);
    if (!cmd->cmd_dmahandle)
        return;
    // Data sent to the device is synced for the device, data received for the CPU. The range is
    // that of the current window.
    int type = (cmd->cmd_cflags & CFLAG_DMASEND) ? KH_DMA_SYNC_FORDEV : KH_DMA_SYNC_FORCPU;
    if (kh_dma_sync(cmd->cmd_dmahandle, cmd->cmd_dma_offset, cmd->cmd_dma_len, type) != KH_SUCCESS)
        kh_cmn_err(KH_CE_WARN, "u3hba: sync pkt fail");
}

// A polled packet whose recovery gave up: the module keeps its I/O block,
// so the block, the I/O block and the outstanding element move to a record
// of the driver's own; the packet keeps nothing the module can reach.
void u3hba_orphan(u3hba_config_t *cfp, u3hba_scsi_cmd *cmd)
{
    auto *o = static_cast<u3hba_scsi_cmd *>(kh_kmem_zalloc(sizeof(u3hba_scsi_cmd), KH_NOSLEEP));
    if (!o)
        return; // keeps the packet's record; the packet must then outlive the post
    *o = *cmd;
    o->cmd_pkt = nullptr;
    // The data buffer's binding stays with the packet, so u3hba_tran_dmafree still releases it and
    // the orphan record must not.
    o->cmd_dmahandle = nullptr;
    o->cmd_cflags |= CFLAG_ORPHAN;
    sp_t *sp = cmd->cmd_private;
    // The outstanding element is embedded in the command record and would vanish with the packet.
    // It is taken off the list and a fresh one, with the same two sense addresses and no copied
    // links, is added from the orphan record.
    if (u3hba_delete_element(cfp->Ptr_List, sp->Sp_sense.sts_sensedata) == 0) {
        o->cmd_element = element_t{};
        o->cmd_element.virt_addr = sp->Sp_sense.sts_sensedata;
        o->cmd_element.phys_addr = sp->Sp_SensePtr;
        u3hba_append_element(cfp->Ptr_List, &o->cmd_element);
    }
    // Both ways back to the command, from the block and from the I/O block, must now lead to the
    // orphan, because the packet's record may be freed before the post.
    sp->Sp_cmdp = o;
    o->cmd_IOBp->osRequestBlock = o;
    cmd->cmd_private = nullptr;
    cmd->cmd_IOBp = nullptr;
    cmd->sp_dmahandle = nullptr;
    cmd->sp_acchandle = nullptr;
    cmd->cmd_cflags |= CFLAG_ORPHAN;
    o->cmd_linkp = cfp->ab_orphan_cmds;
    cfp->ab_orphan_cmds = o;
}

// The module posted an orphaned I/O block (or detach found it unposted).
void u3hba_free_orphan(u3hba_config_t *cfp, u3hba_scsi_cmd *o)
{
    // Walking by the address of the link lets the head and a later record be removed in the same
    // way. A record that is not on the list leaves it unchanged.
    for (u3hba_scsi_cmd **p = &cfp->ab_orphan_cmds; *p;
         p = reinterpret_cast<u3hba_scsi_cmd **>(&(*p)->cmd_linkp))
        if (*p == o) {
            *p = static_cast<u3hba_scsi_cmd *>(o->cmd_linkp);
            break;
        }
    if (cfp->ab_last_IOBp == o->cmd_IOBp)
        cfp->ab_last_IOBp = nullptr;
    free_sp(o, true);
    free_iob(o);
    // The orphan record was allocated by u3hba_orphan itself and belongs to no packet, so it is
    // freed directly and not through sf_hba_pkt_free.
    kh_kmem_free(o, sizeof *o);
}
