/*
 * Drives one disk of an adapter in two ways: a fixed tour through normal, failing and recovered
 * commands, and a random load from several threads. The tour sends most requests through Tour::go,
 * which starts, waits, emits a record and counts an unexpected outcome. The stress run has each
 * thread write and read back its own area, and prints only a summary. Both clear the recorded
 * violations at the start, detach the disk before collecting them, and answer true only when
 * nothing unexpected was counted.
 */
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sfdisk.h"
#include "words.h"

namespace u3hbahost
{

namespace
{

constexpr std::uint64_t kSec = 1'000'000'000ull;

struct Stats {
    long requests = 0, polled = 0, aborts = 0, resets = 0, recoveries = 0, bad = 0;
};

std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// Looks at LUN 0 alone, so a target with disks only on higher LUNs is passed over. Answers -1 when
// there is none.
int first_disk(adsim::PciSlot &s)
{
    for (int id = 0; id < 16; ++id)
        if (s.scsi[static_cast<unsigned>(id)].lunDisk(0))
            return id;
    return -1;
}

// The same length and seed give the same bytes, one draw of the generator for each.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto &b : v)
        b = static_cast<std::uint8_t>(g());
    return v;
}

// What the steps of the tour share: the environment, the attached disk and the running counts. The
// disk must stay attached as long as line is used, which reads target and lun from it.
struct Tour {
    WorkloadEnv &env;
    sfdisk::Disk *d;
    Stats st;
    long n = 0;

    // The request record; a request with data is one cookie and one
    // window unless the tour says otherwise.
    std::string line(sfdisk::Request *r, long cookies = 1, long windows = 1)
    {
        bool data = r->buf.b_bcount != 0;
        return request_record(env.instance, d->target, d->lun, op_name(r->op), *r,
                              data ? cookies : 0, data ? windows : 0, "-");
    }
    // Starts, waits (or returns polled), prints; `want` is the reason expected.
    bool go(sfdisk::Request *r, std::uint8_t want, long cookies = 1, long windows = 1,
            double seconds = 60)
    {
        // Counts starts rather than requests: a transfer in two windows passes here twice, adds 2
        // and emits two records. Besides the reason, the number of callbacks must fit, one for an
        // interrupt-driven request and none for a polled one.
        st.requests++;
        if (r->polled)
            st.polled++;
        bool ok = sfdisk::start(r) == 1 &&
                  (r->polled || sfdisk::wait(r, static_cast<std::uint64_t>(seconds * kSec)));
        ok = ok && r->reason == want && r->callbacks == (r->polled ? 0 : 1);
        env.emit(line(r, cookies, windows));
        if (!ok)
            st.bad++;
        return ok;
    }
};

} // namespace

bool run_workload(WorkloadEnv &env)
{
    kh::Host &h = env.host;
    int id = first_disk(env.slot);
    if (id < 0) {
        env.emit("workload error=" + std::string("\"no disk\""));
        return false;
    }
    sfdisk::clear_violations();
    Tour t{env, sfdisk::attach(h.node(env.instance), id, 0), {}};
    if (!t.d)
        return false;
    // The interrupt counter runs on across workloads, so the summary uses the difference from this
    // value.
    long irq0 = env.interrupts.load();
    std::uint64_t t0 = h.now_ns();

    // 16 cookies of 4 KiB each way, then 40 cookies in two windows.
    h.set_fragment(kh::Fragment::scripted, {4096});
    for (std::size_t cookies : {std::size_t{16}, std::size_t{40}}) {
        // The cookie count is also the seed. Both rounds start at block 64, so different data
        // keeps leftovers of the first round from passing as the result of the second.
        auto out = pattern(cookies * 4096, static_cast<unsigned>(cookies));
        std::vector<std::uint8_t> in(out.size());
        sfdisk::Params p;
        p.init_flags = SF_PKT_DMA_PARTIAL;
        sfdisk::Request *w = sfdisk::make(t.d, sfdisk::Op::write, 64, out.data(), out.size(), p);
        sfdisk::Request *r = sfdisk::make(t.d, sfdisk::Op::read, 64, in.data(), in.size(), p);
        for (sfdisk::Request *q : {w, r}) {
            int windows = 0;
            // One pass per window. For 40 cookies the buffer has 163840 bytes; a first window of
            // 32 cookies maps 131072 of them, so next moves on to the remaining 8. If next
            // refuses, the loop ends early and the comparison below shows the missing data.
            do {
                ++windows;
                t.go(q, SF_CMD_CMPLT, static_cast<long>(cookies), windows);
            } while (q->mapped < q->buf.b_bcount && sfdisk::next(q));
        }
        bool same = in == out;
        env.emit("readback cookies=" + std::to_string(cookies) +
                 " bytes=" + std::to_string(out.size()) + " data=" + (same ? "intact" : "corrupt"));
        if (!same)
            t.st.bad++;
        sfdisk::destroy(w);
        sfdisk::destroy(r);
    }
    h.set_fragment(kh::Fragment::contiguous);

    // A polled INQUIRY.
    std::vector<std::uint8_t> inq(36);
    sfdisk::Params polled;
    polled.flags = SF_FLAG_NOINTR;
    sfdisk::Request *q = sfdisk::make(t.d, sfdisk::Op::inquiry, 0, inq.data(), inq.size(), polled);
    t.go(q, SF_CMD_CMPLT);
    std::string vendor(reinterpret_cast<char *>(inq.data()) + 8, 8); // after the INQUIRY ran
    // The value is printed between quotes, so a quote or an unprintable byte in it would break the
    // record.
    for (char &ch : vendor)
        if (ch < 0x20 || ch > 0x7e || ch == '"')
            ch = '.';
    env.emit("inquiry vendor=\"" + vendor + "\"");
    sfdisk::destroy(q);

    // CHECK CONDITION: ILLEGAL REQUEST, invalid field in CDB.
    std::vector<std::uint8_t> sense(18);
    sense[0] = 0x70;
    sense[2] = 0x05;
    // The additional sense length counts what follows byte 7: 18 - 8 = 10.
    sense[7] = 10;
    sense[12] = 0x24;
    simscsi::Target &tg = env.slot.scsi[static_cast<unsigned>(id)];
    {
        std::lock_guard<std::recursive_mutex> g(*env.slot.lock);
        tg.addFault(simscsi::Fault::check(sense, 0, 0x28));
    }
    std::vector<std::uint8_t> buf(4096);
    sfdisk::Request *c = sfdisk::make(t.d, sfdisk::Op::read, 0, buf.data(), buf.size());
    // The expected reason is still a completed command, because CHECK CONDITION is reported in the
    // status and the sense data, not as a transport failure.
    t.go(c, SF_CMD_CMPLT);
    env.emit("sense key=" + hex(c->sense[2] & 0x0f) + " asc=" + hex(c->sense[12]) +
             " ascq=" + hex(c->sense[13]));
    sfdisk::destroy(c);

    // A held target: the watchdog recovers it (abort, then bus reset).
    auto timeouts = [&] {
        // Counts over the whole console, which may hold older timeouts, so the caller subtracts
        // the count taken before the hold.
        long k = 0;
        for (auto &l : h.console())
            if (l.text.rfind("Timeout on target", 0) == 0)
                ++k;
        return k;
    };
    long before = timeouts();
    {
        std::lock_guard<std::recursive_mutex> g(*env.slot.lock);
        tg.setHold(true);
    }
    sfdisk::Params timed;
    timed.time = 15;
    sfdisk::Request *held = sfdisk::make(t.d, sfdisk::Op::read, 0, buf.data(), buf.size(), timed);
    // Waits up to 90 seconds, well beyond the 15 second command time, so that the watchdog can act
    // before the wait gives up.
    t.go(held, SF_CMD_RESET, 1, 1, 90); // recovered by the watchdog
    sfdisk::destroy(held);
    {
        std::lock_guard<std::recursive_mutex> g(*env.slot.lock);
        tg.setHold(false);
    }
    t.st.recoveries += timeouts() - before;
    // The condition is never true, so this simply lets three seconds of host time pass.
    h.run_until([] { return false; }, h.now_ns() + 3 * kSec); // the rescan after the reset

    // A bus reset with nothing outstanding, then a command through.
    int rr = sfdisk::reset(t.d, SF_RESET_ALL);
    t.st.resets++;
    env.emit("reset level=0 result=" + std::to_string(rr));
    h.run_until([] { return false; }, h.now_ns() + 3 * kSec);
    sfdisk::Request *after = sfdisk::make(t.d, sfdisk::Op::read, 0, buf.data(), buf.size());
    t.go(after, SF_CMD_CMPLT);
    sfdisk::destroy(after);

    // Quiesce with two reads started meanwhile, then unquiesce.
    int qr = sfdisk::quiesce(h.node(env.instance));
    std::vector<std::uint8_t> b1(512), b2(512);
    sfdisk::Request *h1 = sfdisk::make(t.d, sfdisk::Op::read, 1, b1.data(), 512);
    sfdisk::Request *h2 = sfdisk::make(t.d, sfdisk::Op::read, 2, b2.data(), 512);
    // The results of both starts are left aside; the wait after unquiesce decides whether the
    // requests went through.
    sfdisk::start(h1);
    sfdisk::start(h2);
    h.run_until([] { return false; }, h.now_ns() + kSec);
    // Two when both reads were held back. The number is only printed, it does not count as
    // unexpected.
    env.emit("quiesce result=" + std::to_string(qr) +
             " held=" + std::to_string(!h1->done + !h2->done));
    int ur = sfdisk::unquiesce(h.node(env.instance));
    env.emit("unquiesce result=" + std::to_string(ur));
    // These do not use go, since the unquiesce has to come between start and wait. The counting is
    // therefore done by hand.
    for (sfdisk::Request *x : {h1, h2}) {
        t.st.requests++;
        bool ok = sfdisk::wait(x, 10 * kSec) && x->reason == SF_CMD_CMPLT;
        env.emit(t.line(x));
        if (!ok)
            t.st.bad++;
        sfdisk::destroy(x);
    }
    sfdisk::detach(t.d);

    // Read after the detach, so that violations noted during it are included.
    for (const std::string &v : sfdisk::violations()) {
        env.emit("violation text=\"" + v + "\"");
        t.st.bad++;
    }
    double secs = static_cast<double>(h.now_ns() - t0) / 1e9;
    long irqs = env.interrupts.load() - irq0;
    char sum[256];
    std::snprintf(
        sum, sizeof sum,
        "summary requests=%ld iops=%.1f polled=%ld aborts=%ld resets=%ld watchdog-recoveries=%ld "
        "interrupts-per-io=%.2f unexpected=%ld",
        t.st.requests, secs > 0 ? static_cast<double>(t.st.requests) / secs : 0.0, t.st.polled,
        t.st.aborts, t.st.resets, t.st.recoveries,
        t.st.requests ? static_cast<double>(irqs) / static_cast<double>(t.st.requests) : 0.0,
        t.st.bad);
    env.emit(sum);
    return t.st.bad == 0;
}

bool run_stress(WorkloadEnv &env, int threads, long requests, unsigned seed)
{
    kh::Host &h = env.host;
    int id = first_disk(env.slot);
    if (id < 0)
        return false;
    sfdisk::clear_violations();
    sfdisk::Disk *d = sfdisk::attach(h.node(env.instance), id, 0);
    if (!d)
        return false;
    // done counts rounds claimed, not finished.
    std::atomic<long> done{0}, bad{0}, polled{0};
    long irq0 = env.interrupts.load();
    auto wall0 = std::chrono::steady_clock::now();
    env.emit("stress seed=" + std::to_string(seed) + " threads=" + std::to_string(threads) +
             " requests=" + std::to_string(requests));
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; ++k)
        ts.emplace_back([&, k] {
            std::mt19937 g(seed + static_cast<unsigned>(k));
            // Each thread owns 64 blocks of the disk.
            std::uint32_t base = 256 + static_cast<std::uint32_t>(k) * 64;
            // fetch_add returns the old value, so with 100 requests the claims 0 to 99 run,
            // whatever the number of threads.
            while (done.fetch_add(1) < requests) {
                std::size_t blocks = 1 + g() % 16;
                // Keeps the transfer inside the area: with 16 blocks the offset is at most 48, and
                // the last block is 48 + 15 = 63.
                std::uint32_t lba = base + g() % (64 - static_cast<std::uint32_t>(blocks) + 1);
                auto out = pattern(blocks * 512, g());
                std::vector<std::uint8_t> in(out.size());
                sfdisk::Params p;
                p.flags = g() % 3 == 0 ? SF_FLAG_OTAG : SF_FLAG_STAG;
                // About one round in twenty is polled, which replaces the tag chosen above. The
                // write and the read of the round share these flags.
                if (g() % 20 == 0) {
                    p.flags = SF_FLAG_NOINTR;
                    polled++;
                }
                // Stays false on each early way out, so a refused packet, a refused start, a
                // timeout or wrong data costs the round one bad count.
                bool ok = false;
                if (sfdisk::Request *w =
                        sfdisk::make(d, sfdisk::Op::write, lba, out.data(), out.size(), p)) {
                    if (sfdisk::start(w) == 1 && (w->polled || sfdisk::wait(w, 600 * kSec)) &&
                        w->reason == SF_CMD_CMPLT) {
                        if (sfdisk::Request *r =
                                sfdisk::make(d, sfdisk::Op::read, lba, in.data(), in.size(), p)) {
                            ok = sfdisk::start(r) == 1 &&
                                 (r->polled || sfdisk::wait(r, 600 * kSec)) &&
                                 r->reason == SF_CMD_CMPLT && in == out;
                            sfdisk::destroy(r);
                        }
                    }
                    sfdisk::destroy(w);
                }
                if (!ok)
                    bad++;
            }
        });
    // The threads use d, so they must have ended before it is detached.
    for (auto &t : ts)
        t.join();
    sfdisk::detach(d);
    for (const std::string &v : sfdisk::violations()) {
        env.emit("violation text=\"" + v + "\"");
        bad++;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // Each round stands for a write and a read, so 100 rounds print as 200 requests; polled is
    // doubled for the same reason.
    long ios = 2 * requests;
    char sum[256];
    std::snprintf(
        sum, sizeof sum,
        "summary requests=%ld iops=%.0f polled=%ld aborts=0 resets=0 watchdog-recoveries=0 "
        "interrupts-per-io=%.2f unexpected=%ld",
        ios, secs > 0 ? static_cast<double>(ios) / secs : 0.0, 2 * polled.load(),
        static_cast<double>(env.interrupts.load() - irq0) / static_cast<double>(ios), bad.load());
    env.emit(sum);
    return bad == 0;
}

} // namespace u3hbahost
