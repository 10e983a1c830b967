// A null HBA module on the framework: packets complete at once (polled) or
// from its soft interrupt; an INQUIRY with a buffer gets "NULLHBA " data by
// DMA; target 7 is refused. Shared by the kernel host's tests and the I/O
// benchmark's baseline. One instance at a time (g_hba, g_dev).
#pragma once

#include <cstring>
#include <deque>
#include <new>

#include "kh.h"
#include "khost.h"
#include "sf.h"
#include "testdev.h"

namespace khtest::nullhba
{

// Per-packet state that init_pkt constructs in pkt_ha_private. dh and bound are kept apart so that
// destroy_pkt can undo just what was reached: a handle that was allocated but not bound is freed
// without an unbind.
struct Cmd {
    kh_dma_handle_t dh = nullptr;
    kh_dma_cookie ck{};
    bool bound = false;
};

// m guards done: start appends under it and complete takes from the front, so packets complete in
// the order they were started.
struct Hba {
    kh_dev_t *dip;
    TestDev *dev;
    sf_tran *tran;
    kh_mutex_t m;
    kh_softintr_t soft;
    std::deque<sf_pkt *> done;
};

inline Hba *g_hba = nullptr;
// Must point at the device before the module attaches, because attach copies it and start writes
// through it.
inline TestDev *g_dev = nullptr;

inline const kh_dma_attr attr{KH_DMA_ATTR_V0, 0,     ~0ull, 0xffffff, 4, 0x7f, 1,
                              0xffffff,       ~0ull, 32,    1,        0};

inline int tgt_init(kh_dev_t *, kh_dev_t *, sf_tran *, sf_device *sd)
{
    return sd->sd_address.a_target == 7 ? -1 : 0;
}
inline int tgt_probe(sf_device *sd, sf_callback_t wait)
{
    return sf_hba_probe(sd, wait);
}

inline sf_pkt *init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen,
                        int tgtlen, int, sf_callback_t cb, void *arg)
{
    // A null pkt asks for a new packet. A packet passed in keeps its Cmd, with any handle and
    // binding it already has.
    if (!pkt) {
        pkt = sf_hba_pkt_alloc(g_hba->dip, ap, cmdlen, statuslen, tgtlen, sizeof(Cmd), cb, arg);
        if (!pkt)
            return nullptr;
        // The framework supplies only storage of sizeof(Cmd). Constructing it sets dh to null and
        // bound to false, which the code below and destroy_pkt test.
        new (pkt->pkt_ha_private) Cmd;
    }
    auto *c = static_cast<Cmd *>(pkt->pkt_ha_private);
    // With no buffer, or one of zero length, bound stays false and start moves no data.
    if (bp && bp->b_bcount && !c->bound) {
        if (kh_dma_alloc_handle(g_hba->dip, &attr, KH_DMA_DONTWAIT, nullptr, &c->dh) != KH_SUCCESS)
            return nullptr;
        unsigned n;
        unsigned dir = bp->b_flags & KH_B_READ ? KH_DMA_READ : KH_DMA_WRITE;
        if (kh_dma_buf_bind_handle(c->dh, bp, dir, KH_DMA_DONTWAIT, nullptr, &c->ck, &n) !=
            KH_DMA_MAPPED)
            return nullptr;
        c->bound = true;
    }
    return pkt;
}

inline void destroy_pkt(sf_address *ap, sf_pkt *pkt)
{
    auto *c = static_cast<Cmd *>(pkt->pkt_ha_private);
    // The unbind has to come before the free, since the host records freeing a bound handle as a
    // fault.
    if (c->bound)
        kh_dma_unbind_handle(c->dh);
    if (c->dh)
        kh_dma_free_handle(&c->dh);
    sf_hba_pkt_free(ap, pkt);
}

inline int start(sf_address *, sf_pkt *pkt)
{
    auto *c = static_cast<Cmd *>(pkt->pkt_ha_private);
    if (c->bound && pkt->pkt_cdbp[0] == 0x12) {
        std::uint8_t inq[36] = {0, 0, 5, 2, 31};
        std::memcpy(inq + 8, "NULLHBA ", 8);
        g_dev->dma_write(c->ck.dmac_laddress, inq, sizeof inq);
    }
    pkt->pkt_reason = SF_CMD_CMPLT;
    pkt->pkt_state = 0x1f;
    pkt->pkt_scbp[0] = 0;
    // A polled packet is finished when start returns: the caller reads the result fields set
    // above, and pkt_comp is not called.
    if (pkt->pkt_flags & SF_FLAG_NOINTR)
        return 1;
    kh_mutex_enter(&g_hba->m);
    g_hba->done.push_back(pkt);
    // Triggers may coalesce without losing a packet, because one run of complete drains the whole
    // queue: three packets queued before it runs need only one run.
    kh_trigger_softintr(g_hba->soft);
    kh_mutex_exit(&g_hba->m);
    return 1;
}

inline unsigned complete(void *)
{
    kh_mutex_enter(&g_hba->m);
    while (!g_hba->done.empty()) {
        sf_pkt *p = g_hba->done.front();
        g_hba->done.pop_front();
        // The mutex is dropped so that the callback runs without it and may start another packet,
        // which takes m again. p is already off the queue and is not touched after the call, as
        // the callback may destroy it.
        kh_mutex_exit(&g_hba->m);
        p->pkt_comp(p);
        kh_mutex_enter(&g_hba->m);
    }
    kh_mutex_exit(&g_hba->m);
    return KH_INTR_CLAIMED;
}

inline int attach(kh_dev_t *dip, int cmd)
{
    if (cmd != KH_ATTACH)
        return KH_FAILURE;
    auto *h = static_cast<Hba *>(kh_kmem_zalloc(sizeof(Hba), KH_SLEEP));
    // Zeroed memory is not a constructed std::deque, so the object is built in place here and
    // destroyed by hand in detach.
    new (h) Hba{dip, g_dev, nullptr, {}, {}, {}};
    h->tran = sf_hba_tran_alloc(dip, 0);
    h->tran->tran_tgt_init = tgt_init;
    h->tran->tran_tgt_probe = tgt_probe;
    h->tran->tran_init_pkt = init_pkt;
    h->tran->tran_destroy_pkt = destroy_pkt;
    h->tran->tran_start = start;
    kh_mutex_init(&h->m, "null hba", KH_MUTEX_DRIVER, nullptr);
    kh_add_softintr(dip, KH_SOFTINT_MED, &h->soft, nullptr, complete, nullptr);
    // The entry points and complete find the instance through g_hba, so it is set before the
    // framework is told of the HBA.
    g_hba = h;
    return sf_hba_attach_setup(dip, &attr, h->tran, SF_TRAN_CLONE);
}

inline int detach(kh_dev_t *dip, int cmd)
{
    if (cmd != KH_DETACH)
        return KH_FAILURE;
    Hba *h = g_hba;
    // The framework goes first because it can refuse; at that point nothing has been torn down and
    // the instance stays whole.
    if (sf_hba_detach(dip) != 0)
        return KH_FAILURE;
    sf_hba_tran_free(h->tran);
    kh_remove_softintr(h->soft);
    kh_mutex_destroy(&h->m);
    // Runs the deque's destructor, which releases storage that freeing the block alone would leak.
    h->~Hba();
    kh_kmem_free(h, sizeof(Hba));
    g_hba = nullptr;
    return KH_SUCCESS;
}

inline int probe(kh_dev_t *)
{
    return KH_PROBE_SUCCESS;
}

inline kh_dev_ops ops{3, nullptr, nullptr, probe, attach, detach, nullptr};
inline kh_modldrv drv{"null HBA", &ops};
inline kh_modlinkage link{1, &drv};
inline int init()
{
    sf_hba_init(&link);
    int r = kh_mod_install(&link);
    // A failed install takes back sf_hba_init. fini is the mirror: it calls sf_hba_fini only once
    // the removal has succeeded.
    if (r)
        sf_hba_fini(&link);
    return r;
}
inline int fini()
{
    int r = kh_mod_remove(&link);
    if (r == 0)
        sf_hba_fini(&link);
    return r;
}
inline int info(kh_modinfo *i)
{
    return kh_mod_info(&link, i);
}
inline const kh_module_record module{KH_MODULE_MAGIC, "nullhba", "misc/scsi", init, fini, info};

} // namespace khtest::nullhba
