// SCSI framework stand-in.
#include "sf.h"

#include <cstdlib>
#include <cstring>

#include "khimpl.h"

using namespace kh;

// Plays the framework between a host-adapter driver and its targets, handing out transport vectors
// and packets and calling the driver's entry points through them. A vector is allocated, stored as
// the node's private pointer by attach setup, detached, and only then freed. g_trans lists the
// live vectors, so use of a freed one is reported instead of followed. Attaching a target links a
// device to the node's vector or to a copy of it, and later packet calls find the driver through
// the packet's address. The name table ends with a null entry.
const char *const sf_capability_names[] = {"dma-max",
                                           "msg-out",
                                           "disconnect",
                                           "synchronous",
                                           "wide-xfer",
                                           "parity",
                                           "initiator-id",
                                           "untagged-qing",
                                           "tagged-qing",
                                           "auto-rqsense",
                                           "linked-cmds",
                                           "sector-size",
                                           "total-sectors",
                                           "geometry",
                                           "reset-notification",
                                           "qfull-retries",
                                           "qfull-retry-interval",
                                           nullptr};

namespace
{
// Counts inits so that sf_ready drops only with the last matching fini.
int g_registrations = 0;
std::set<sf_tran *> g_trans;
std::mutex g_trans_m;

// Compares the pointer without following it, so it can be asked about a vector already freed.
bool live_tran(sf_tran *t)
{
    std::lock_guard<std::mutex> g(g_trans_m);
    return g_trans.count(t) != 0;
}

// The size sits beside the packet because kh_kmem_free needs the length, while the driver passes
// back only the packet.
struct PktBlock {
    std::size_t size;
    sf_pkt pkt;
};
} // namespace

int sf_hba_init(kh_modlinkage *, std::source_location site)
{
    // Fails before anything is counted, so a failed init must not be paired with a fini.
    if (inject(site))
        return KH_FAILURE;
    g_registrations++;
    S().sf_ready = true;
    return 0;
}

void sf_hba_fini(kh_modlinkage *, std::source_location site)
{
    if (g_registrations == 0) {
        record_fault("sf", "framework fini without init", site);
        return;
    }
    if (--g_registrations == 0)
        S().sf_ready = false;
}

sf_tran *sf_hba_tran_alloc(kh_dev_t *dip, int, std::source_location)
{
    auto *t = new sf_tran{};
    t->tran_hba_dip = dip;
    std::lock_guard<std::mutex> g(g_trans_m);
    g_trans.insert(t);
    return t;
}

void sf_hba_tran_free(sf_tran *tran, std::source_location site)
{
    std::lock_guard<std::mutex> g(g_trans_m);
    // Erasing first catches a second free or an unknown pointer, which is reported and not
    // deleted.
    if (!g_trans.erase(tran)) {
        record_fault("sf", "free of a transport vector that is not allocated", site);
        return;
    }
    delete tran;
}

int sf_hba_attach_setup(kh_dev_t *dip, const kh_dma_attr *, sf_tran *tran, int flags,
                        std::source_location site)
{
    if (!live_tran(tran)) {
        record_fault("sf", "attach with a transport vector that is not allocated", site);
        return KH_FAILURE;
    }
    if (inject(site))
        return KH_FAILURE;
    tran->tran_hba_flags = flags;
    // This takes the node's private pointer: detach and sf_attach_target read it back as the
    // vector, so a driver must not replace it in between.
    kh_set_driver_private(dip, tran);
    return KH_SUCCESS;
}

int sf_hba_detach(kh_dev_t *dip, std::source_location site)
{
    auto *tran = static_cast<sf_tran *>(kh_get_driver_private(dip));
    if (!tran)
        return KH_FAILURE;
    // Reached when the driver frees the vector before detaching. The stale pointer is cleared so
    // that later calls do not find it.
    if (!live_tran(tran)) {
        record_fault("sf-freed-transport",
                     "framework detach reads a transport vector already freed", site);
        kh_set_driver_private(dip, nullptr);
        return KH_FAILURE;
    }
    // The framework reads the vector here, as a real one does.
    if (tran->tran_hba_dip != dip)
        record_fault("sf", "transport vector of another node", site);
    kh_set_driver_private(dip, nullptr);
    return KH_SUCCESS;
}

// Makes one zeroed block holding the header, command bytes, status, target area and adapter area,
// in that order. Each part is rounded up to 16 bytes: a cmdlen of 6 takes 16, a statuslen of 20
// takes 32, and a zero or negative length takes none, leaving its pointer equal to the next
// part's.
sf_pkt *sf_hba_pkt_alloc(kh_dev_t *, sf_address *ap, int cmdlen, int statuslen, int tgtlen,
                         int hbalen, sf_callback_t callback, void *, std::source_location site)
{
    auto up = [](int n) {
        return (static_cast<std::size_t>(n < 0 ? 0 : n) + 15) & ~std::size_t{15};
    };
    std::size_t head = (sizeof(PktBlock) + 15) & ~std::size_t{15};
    std::size_t size = head + up(cmdlen) + up(statuslen) + up(tgtlen) + up(hbalen);
    // Only SF_SLEEP_FUNC permits a sleeping allocation; with other callbacks the caller must
    // expect null.
    auto *b = static_cast<PktBlock *>(
        kh_kmem_zalloc(size, callback == SF_SLEEP_FUNC ? KH_SLEEP : KH_NOSLEEP, site));
    if (!b)
        return nullptr;
    b->size = size;
    auto *p = reinterpret_cast<std::uint8_t *>(b) + head;
    sf_pkt *pkt = &b->pkt;
    pkt->pkt_address = *ap;
    pkt->pkt_cdbp = p;
    p += up(cmdlen);
    pkt->pkt_scbp = p;
    p += up(statuslen);
    pkt->pkt_private = p;
    p += up(tgtlen);
    pkt->pkt_ha_private = p;
    return pkt;
}

void sf_hba_pkt_free(sf_address *, sf_pkt *pkt, std::source_location site)
{
    // Steps back from the packet to its block, so the packet must have come from sf_hba_pkt_alloc.
    auto *b = reinterpret_cast<PktBlock *>(reinterpret_cast<std::uint8_t *>(pkt) -
                                           offsetof(PktBlock, pkt));
    kh_kmem_free(b, b->size, site);
}

// Sends a 36-byte INQUIRY through the driver's own entry points and sorts the outcome into a probe
// result. A refused start keeps SF_PROBE_FAILURE.
int sf_hba_probe(sf_device *sd, sf_callback_t wait)
{
    sf_tran *t = sd->sd_tran;
    if (!t->tran_init_pkt || !t->tran_start || !t->tran_destroy_pkt)
        return SF_PROBE_FAILURE;
    auto *data = static_cast<std::uint8_t *>(std::calloc(1, 36));
    kh_buf buf{KH_B_READ, 36, reinterpret_cast<kh_caddr_t>(data), 0};
    sf_pkt *pkt = t->tran_init_pkt(&sd->sd_address, nullptr, &buf, 6, sizeof(sf_arq_status), 0, 0,
                                   wait, nullptr);
    if (!pkt) {
        std::free(data);
        return SF_PROBE_FAILURE;
    }
    static const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    std::memcpy(pkt->pkt_cdbp, inquiry, 6);
    // No completion is called, and the result is read as soon as tran_start returns, so the driver
    // must finish the command within that call.
    pkt->pkt_flags = SF_FLAG_NOINTR;
    pkt->pkt_time = 10;
    pkt->pkt_comp = nullptr;
    int r = SF_PROBE_FAILURE;
    if (t->tran_start(&sd->sd_address, pkt) == 1) {
        // Only the masked status bits count: 0x02, CHECK CONDITION, stays nonzero, so the target
        // is reported as SF_PROBE_NONX.
        if (pkt->pkt_reason == SF_CMD_CMPLT && (pkt->pkt_scbp[0] & 0x3e) == 0)
            r = SF_PROBE_EXISTS;
        else if (pkt->pkt_reason == SF_CMD_INCOMPLETE)
            r = SF_PROBE_NORESP;
        else
            r = SF_PROBE_NONX;
    }
    // Destroyed before the data is freed, because the driver may still have the buffer bound to
    // the packet.
    t->tran_destroy_pkt(&sd->sd_address, pkt);
    if (r == SF_PROBE_EXISTS) {
        // The device takes over the new data; freeing the old first keeps a repeated probe from
        // leaking.
        std::free(sd->sd_inq);
        sd->sd_inq = data;
    } else {
        std::free(data);
    }
    return r;
}

void sf_unprobe(sf_device *sd)
{
    std::free(sd->sd_inq);
    sd->sd_inq = nullptr;
}

sf_device *sf_attach_target(kh_dev_t *hba, int target, int lun, int *probe)
{
    auto *tran = static_cast<sf_tran *>(kh_get_driver_private(hba));
    if (!tran)
        return nullptr;
    CtxGuard g(kBase, hba->instance);
    auto *sd = new sf_device{};
    // Target 3 on lun 2 gets 1000 + 32 + 3 = 1035. Numbers stay distinct only for targets below
    // 16.
    sd->sd_dev = new kh_dev{1000 + lun * 16 + target};
    sf_tran *use = tran;
    // A clone gives each target its own tran_sd. Without the flag the vector is shared, and
    // tran_sd names the target attached last.
    if (tran->tran_hba_flags & SF_TRAN_CLONE) {
        use = new sf_tran(*tran);
        std::lock_guard<std::mutex> lg(g_trans_m);
        g_trans.insert(use);
    }
    use->tran_sd = sd;
    sd->sd_tran = use;
    sd->sd_address = {use, static_cast<std::uint16_t>(target), static_cast<std::uint8_t>(lun)};
    if (use->tran_tgt_init && use->tran_tgt_init(hba, sd->sd_dev, use, sd) != 0) {
        // Only a clone is freed here; the shared vector belongs to the driver.
        if (use != tran)
            sf_hba_tran_free(use);
        delete sd->sd_dev;
        delete sd;
        return nullptr;
    }
    // The probe result does not stop the attach: a silent target still yields a device, and the
    // caller learns of it through probe.
    int r = use->tran_tgt_probe ? use->tran_tgt_probe(sd, SF_NULL_FUNC) : SF_PROBE_EXISTS;
    if (probe)
        *probe = r;
    return sd;
}

void sf_detach_target(sf_device *sd)
{
    sf_tran *t = sd->sd_tran;
    kh_dev_t *hba = t->tran_hba_dip;
    CtxGuard g(kBase, hba->instance);
    // The driver's hook runs first, as it is handed both the vector and the device released below.
    if (t->tran_tgt_free)
        t->tran_tgt_free(hba, sd->sd_dev, t, sd);
    if (t->tran_hba_flags & SF_TRAN_CLONE)
        sf_hba_tran_free(t);
    sf_unprobe(sd);
    delete sd->sd_dev;
    delete sd;
}

sf_pkt *sf_init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen, int tgtlen,
                    int flags, sf_callback_t callback, void *arg)
{
    CtxGuard g(kBase, ap->a_hba_tran->tran_hba_dip->instance);
    // The address carries the clone if one was made, so the driver sees the vector of this very
    // target.
    return ap->a_hba_tran->tran_init_pkt(ap, pkt, bp, cmdlen, statuslen, tgtlen, flags, callback,
                                         arg);
}

void sf_destroy_pkt(sf_pkt *pkt)
{
    sf_address *ap = &pkt->pkt_address;
    CtxGuard g(kBase, ap->a_hba_tran->tran_hba_dip->instance);
    ap->a_hba_tran->tran_destroy_pkt(ap, pkt);
}

int sf_transport(sf_pkt *pkt)
{
    sf_address *ap = &pkt->pkt_address;
    CtxGuard g(kBase, ap->a_hba_tran->tran_hba_dip->instance);
    return ap->a_hba_tran->tran_start(ap, pkt);
}

int sf_live_trans()
{
    // Clones count too, so attached targets can raise the number above one per adapter.
    std::lock_guard<std::mutex> g(g_trans_m);
    return static_cast<int>(g_trans.size());
}
