/*
 * Builds SCSI packets for a disk target, starts them and records how each one ended. A request
 * goes through make, start and wait, then either through next and start again for a further part
 * of its buffer, or to destroy. Interrupt-driven packets finish in trampoline, which copies the
 * result into the request, runs the optional hook and only then marks it done; start itself
 * records polled ones. The request's own mutex guards its completion fields, while breaches of the
 * callback rules go into one list for the whole process.
 */
#include "sfdisk.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "khost.h"

namespace sfdisk
{

namespace
{

std::mutex g_m;
std::vector<std::string> g_violations;
std::atomic<long> g_callbacks{0};

// Takes g_m, and trampoline calls it with a request's mutex held. The lock order is therefore
// request first, then g_m; code holding g_m must not lock a request.
void violation(std::string what)
{
    std::lock_guard<std::mutex> g(g_m);
    g_violations.push_back(std::move(what));
}

// Reads the status area as an sf_arq_status, which relies on make having asked for a status length
// of that size. Callers hold the request's mutex.
void record(Request *r)
{
    sf_pkt *p = r->pkt;
    auto *arq = reinterpret_cast<sf_arq_status *>(p->pkt_scbp);
    r->reason = p->pkt_reason;
    r->status = arq->sts_status;
    r->state = p->pkt_state;
    r->statistics = p->pkt_statistics;
    r->resid = p->pkt_resid;
    std::memcpy(r->sense, arq->sts_sensedata, sizeof r->sense);
}

void trampoline(sf_pkt *pkt)
{
    // pkt_private points to an area of one pointer in which make stored the request, hence the
    // double indirection.
    auto *r = static_cast<Request *>(*static_cast<void **>(pkt->pkt_private));
    g_callbacks++;
    if (kh::thread_holds_any_mutex())
        violation("completion with a kernel mutex held");
    void (*cb)(Request *) = nullptr;
    {
        // start zeroes callbacks and sets started, and the first callback clears started again. A
        // second callback for one start is therefore logged twice, as not started and as second.
        std::lock_guard<std::mutex> g(r->m);
        if (r->polled)
            violation("callback for a polled packet");
        if (!r->started)
            violation("callback for a packet not started");
        if (++r->callbacks > 1)
            violation("second callback for one start");
        record(r);
        r->started = false;
        cb = r->on_done;
    }
    // Called with the lock released, so the hook may lock the request itself. done is still unset
    // here, so a threaded waiter does not return before the hook has.
    if (cb)
        cb(r);
    // Last touch: a waiter may free the request as soon as it sees done.
    std::lock_guard<std::mutex> g(r->m);
    r->done = true;
    r->cv.notify_all();
}

// Big-endian, as SCSI command blocks need it: 0x00012345 is stored as 00 01 23 45.
void put32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// READ(10)/WRITE(10) for the part of the buffer the current binding covers.
void set_rw_cdb(Request *r)
{
    std::uint8_t *c = r->pkt->pkt_cdbp;
    // Take a 65536-byte read at block 1000 whose first binding covers 49152 bytes: moved is 0, so
    // the CDB asks for 96 blocks at 1000. Once next has bound the rest, moved is 49152 and it asks
    // for 32 blocks at 1096.
    std::size_t now = r->mapped - r->moved;
    std::memset(c, 0, 10);
    c[0] = r->op == Op::read ? 0x28 : 0x2A;
    put32(c + 2, r->lba + static_cast<std::uint32_t>(r->moved / 512));
    std::uint32_t blocks = static_cast<std::uint32_t>(now / 512);
    c[7] = static_cast<std::uint8_t>(blocks >> 8);
    c[8] = static_cast<std::uint8_t>(blocks);
}

int cdb_len(Op op, const Params &p)
{
    switch (op) {
    case Op::read:
    case Op::write:
        return 10;
    case Op::tur:
    case Op::inquiry:
        return 6;
    case Op::raw:
        return static_cast<int>(p.cdb.size());
    }
    return 6;
}

} // namespace

Disk *attach(kh_dev_t *hba, int target, int lun)
{
    auto *d = new Disk;
    d->target = target;
    d->lun = lun;
    // A failed probe does not fail the attach; its result stays in probe for the caller to check.
    d->sd = sf_attach_target(hba, target, lun, &d->probe);
    if (!d->sd) {
        delete d;
        return nullptr;
    }
    return d;
}

void detach(Disk *d)
{
    if (!d)
        return;
    sf_detach_target(d->sd);
    delete d;
}

Request *make(Disk *d, Op op, std::uint32_t lba, void *data, std::size_t bytes, const Params &p)
{
    auto *r = new Request;
    r->disk = d;
    r->op = op;
    r->lba = lba;
    r->polled = p.flags & SF_FLAG_NOINTR;
    r->buf.b_flags = op == Op::write ? KH_B_WRITE : KH_B_READ;
    // A raw command's direction follows from its opcode: 0x0A is WRITE(6) and 0x2A is WRITE(10).
    // Other raw opcodes are bound as reads.
    if (op == Op::raw && !p.cdb.empty() && (p.cdb[0] == 0x0A || p.cdb[0] == 0x2A))
        r->buf.b_flags = KH_B_WRITE;
    r->buf.b_bcount = bytes;
    r->buf.b_addr = static_cast<kh_caddr_t>(data);
    int cdblen = cdb_len(op, p);
    r->pkt = sf_init_pkt(&d->sd->sd_address, nullptr, bytes ? &r->buf : nullptr, cdblen,
                         static_cast<int>(sizeof(sf_arq_status)), static_cast<int>(sizeof(void *)),
                         p.init_flags, p.wait, nullptr);
    if (!r->pkt) {
        delete r;
        return nullptr;
    }
    *static_cast<void **>(r->pkt->pkt_private) = r;
    r->bind_resid = bytes ? r->pkt->pkt_resid : 0;
    // The residual is what this binding left out: 65536 bytes with a residual of 16384 give a
    // mapped of 49152.
    r->mapped = bytes - static_cast<std::size_t>(r->bind_resid);
    r->pkt->pkt_flags = p.flags;
    r->pkt->pkt_time = p.time;
    r->pkt->pkt_comp = trampoline;
    std::uint8_t *c = r->pkt->pkt_cdbp;
    switch (op) {
    case Op::read:
    case Op::write:
        set_rw_cdb(r);
        break;
    case Op::tur:
        std::memset(c, 0, 6);
        break;
    case Op::inquiry: {
        const std::uint8_t inq[6] = {0x12, 0, 0, 0, static_cast<std::uint8_t>(bytes), 0};
        std::memcpy(c, inq, 6);
        break;
    }
    case Op::raw:
        std::memcpy(c, p.cdb.data(), p.cdb.size());
        break;
    }
    return r;
}

int start(Request *r)
{
    {
        // Reset before transport, because the callback may run before sf_transport returns and its
        // result would otherwise be wiped.
        std::lock_guard<std::mutex> g(r->m);
        r->callbacks = 0;
        r->done = false;
        r->started = !r->polled;
    }
    int rc = sf_transport(r->pkt);
    if (r->polled) {
        std::lock_guard<std::mutex> g(r->m);
        record(r);
        r->done = true;
    }
    return rc;
}

bool wait(Request *r, std::uint64_t timeout_ns)
{
    kh::Host &h = kh::Host::get();
    if (h.options().mode == kh::Mode::deterministic) {
        return h.run_until([r] { return r->done; }, h.now_ns() + timeout_ns);
    }
    std::unique_lock<std::mutex> g(r->m);
    // The timeout is host time, so it is divided by the scale: 10 s at scale 10 sleeps for at most
    // 1 s. A scale of 0 counts as 1.
    auto real = std::chrono::nanoseconds(
        timeout_ns / static_cast<std::uint64_t>(h.options().scale ? h.options().scale : 1));
    return r->cv.wait_for(g, real, [r] { return r->done; });
}

bool next(Request *r)
{
    // Counts all that was bound so far as transferred, so the current part must have completed
    // before this call. Passing the existing packet below rebinds it instead of making a new one.
    r->moved = r->mapped;
    sf_pkt *p =
        sf_init_pkt(&r->disk->sd->sd_address, r->pkt, &r->buf, 0, 0, 0, 0, SF_SLEEP_FUNC, nullptr);
    if (!p)
        return false;
    r->bind_resid = p->pkt_resid;
    r->mapped = r->buf.b_bcount - static_cast<std::size_t>(p->pkt_resid);
    if (r->op == Op::read || r->op == Op::write)
        set_rw_cdb(r);
    return true;
}

void sync(Request *r)
{
    sf_address *ap = &r->pkt->pkt_address;
    ap->a_hba_tran->tran_sync_pkt(ap, r->pkt);
}

void destroy(Request *r)
{
    if (!r)
        return;
    sf_destroy_pkt(r->pkt);
    delete r;
}

int abort(Disk *d, Request *r)
{
    sf_address *ap = &d->sd->sd_address;
    return ap->a_hba_tran->tran_abort(ap, r ? r->pkt : nullptr);
}
int reset(Disk *d, int level)
{
    sf_address *ap = &d->sd->sd_address;
    return ap->a_hba_tran->tran_reset(ap, level);
}
int getcap(Disk *d, const char *cap, int whom)
{
    sf_address *ap = &d->sd->sd_address;
    return ap->a_hba_tran->tran_getcap(ap, const_cast<char *>(cap), whom);
}
int setcap(Disk *d, const char *cap, int value, int whom)
{
    sf_address *ap = &d->sd->sd_address;
    return ap->a_hba_tran->tran_setcap(ap, const_cast<char *>(cap), value, whom);
}
int quiesce(kh_dev_t *hba)
{
    // Expects the adapter node's driver private pointer to be its transport vector. Without a
    // vector or a quiesce entry the answer is -1.
    auto *t = static_cast<sf_tran *>(kh_get_driver_private(hba));
    return t && t->tran_quiesce ? t->tran_quiesce(hba) : -1;
}
int unquiesce(kh_dev_t *hba)
{
    auto *t = static_cast<sf_tran *>(kh_get_driver_private(hba));
    return t && t->tran_unquiesce ? t->tran_unquiesce(hba) : -1;
}

std::vector<std::string> violations()
{
    std::lock_guard<std::mutex> g(g_m);
    return g_violations;
}
void clear_violations()
{
    std::lock_guard<std::mutex> g(g_m);
    g_violations.clear();
    g_callbacks = 0;
}
long callbacks_total()
{
    return g_callbacks;
}

} // namespace sfdisk
