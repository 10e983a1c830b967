/*
 * Runs the words that name single requests or task management on the adapters, and checks what
 * reads return against what earlier writes of the same session stored. run parses a word and
 * passes data and probe words to io, which builds a request, starts it and lets settle wait for it
 * window by window. The record leaves through report, reached from the completion routine, from
 * settle when a further window is refused, or directly from io for a polled request. Requests that
 * outlast the settle time move to pending_, where abort looks for them and finish collects them.
 */
#include "words.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace u3hbahost
{

namespace
{

constexpr std::uint64_t kSec = 1'000'000'000ull;
constexpr std::size_t kBlock = 512;
// How long a word waits for its request before the next word runs; what is
// still out then is reported when it completes.
constexpr std::uint64_t kSettle = 2 * kSec;
constexpr std::uint64_t kDrain = 120 * kSec; // at the end, per request

bool good(const sfdisk::Request &r)
{
    // The transport can complete a command that the target failed, for example with CHECK
    // CONDITION, so reason and status both have to be looked at.
    return r.reason == SF_CMD_CMPLT && r.status == 0;
}

std::mutex g_written; // completions of several adapters may overlap in threaded mode

} // namespace

bool number(const std::string &s, long lo, long hi, long &out)
{
    // Digits only: strtol would also take leading blanks and a sign.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    bool hex = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0;
    // strtol sets errno on overflow but does not clear it on success, hence the reset. The end
    // checks refuse trailing characters, as in "12x", and a bare "0x" with nothing after it.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno || *end || end == s.c_str() + (hex ? 2 : 0) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// run consults this list once none of its branches took the word. A word missing here would get -1
// there instead of the malformed-word message when its fields are wrong.
bool known_word(const std::string &w)
{
    for (const char *k : {"write", "read", "tur", "inquiry", "hold", "release", "abort", "reset",
                          "quiesce", "unquiesce", "detach", "wait", "mixed", "workload", "stress"})
        if (w == k)
            return true;
    return false;
}

const char *op_name(sfdisk::Op op)
{
    switch (op) {
    case sfdisk::Op::read:
        return "read";
    case sfdisk::Op::write:
        return "write";
    case sfdisk::Op::tur:
        return "tur";
    case sfdisk::Op::inquiry:
        return "inquiry";
    case sfdisk::Op::raw:
        return "raw";
    }
    return "?";
}

std::string request_record(int adapter, int id, int lun, const char *op, const sfdisk::Request &r,
                           long cookies, long windows, const char *verify)
{
    return "request adapter=" + std::to_string(adapter) + " id=" + std::to_string(id) +
           " lun=" + std::to_string(lun) + " op=" + op + " reason=" + std::to_string(r.reason) +
           " state=" + std::to_string(r.state) + " statistics=" + std::to_string(r.statistics) +
           " status=" + std::to_string(r.status) + " resid=" + std::to_string(r.resid) +
           " cookies=" + std::to_string(cookies) + " windows=" + std::to_string(windows) +
           " verify=" + verify;
}

// One request in flight together with its data buffer. The request points back here through its
// user field and uses data, so the object must stay at its heap address until the request is over;
// moving the unique_ptr into pending_ keeps that address. Destroying r is left to io and finish.
// The mutex guards reported, which keeps the record from going out twice, and detached, which says
// that no one will start another window.
struct Session::Pending {
    Session *s;
    int a, id, lun;
    sfdisk::Op op;
    sfdisk::Request *r = nullptr;
    std::vector<std::uint8_t> data;
    std::uint32_t lba;
    long cookies, windows = 0;
    std::mutex m;
    bool reported = false, detached = false;
};

// The position in slots is the adapter number the words use, and the same number selects the node
// from host. Neither the host nor the slots are owned, so both must outlive the session.
Session::Session(kh::Host &host, std::vector<adsim::PciSlot *> slots, Emit emit)
    : host_(host), slots_(std::move(slots)), emit_(std::move(emit))
{
}

// Defaulted here rather than in the header because destroying the unique_ptrs needs the complete
// Pending. It detaches no disk and destroys no request: finish has to run first.
Session::~Session() = default;

// Attaches on first use and keeps the handle until finish detaches it. A failed attach is not
// remembered, so the next word for that target tries again.
sfdisk::Disk *Session::disk(int a, int id, int lun)
{
    Key k{a, id, lun};
    auto it = disks_.find(k);
    if (it != disks_.end())
        return it->second;
    sfdisk::Disk *d = sfdisk::attach(host_.node(a), id, lun);
    if (d)
        disks_[k] = d;
    return d;
}

// Callers hold p.m, except the polled path in io, which has no completion routine to race with.
// g_written is taken inside p.m and released before the record is emitted. Must be called while
// p.r still exists.
void Session::report(Pending &p)
{
    p.reported = true;
    const sfdisk::Request &r = *p.r;
    const char *verify = "-";
    std::size_t blocks = p.data.size() / kBlock;
    if (p.op == sfdisk::Op::write || p.op == sfdisk::Op::read) {
        std::lock_guard<std::mutex> g(g_written);
        bool known = false, same = true;
        // Compares block by block, so a read may overlap earlier writes only in part. After a
        // write of blocks 10 to 13, a read of 12 to 15 checks 12 and 13 and skips the other two;
        // verify stays "-" only when none of the blocks read is known.
        for (std::size_t b = 0; b < blocks; ++b) {
            auto key = std::make_tuple(p.a, p.id, p.lun, p.lba + static_cast<std::uint32_t>(b));
            auto slice =
                std::vector<std::uint8_t>(p.data.begin() + static_cast<long>(b * kBlock),
                                          p.data.begin() + static_cast<long>((b + 1) * kBlock));
            if (p.op == sfdisk::Op::write) {
                if (good(r))
                    written_[key] = std::move(slice);
                else
                    written_.erase(key); // what the disk holds there is unknown now
            } else if (good(r)) {
                auto w = written_.find(key);
                if (w == written_.end())
                    continue;
                known = true;
                same = same && w->second == slice;
            }
        }
        if (p.op == sfdisk::Op::read && known)
            verify = same ? "ok" : "bad";
    }
    // Of the three values "-", "ok" and "bad", only the last begins with b. A request that ends
    // with an error shows that in its record but is not counted as a failure here.
    if (verify[0] == 'b')
        failures_++;
    bool data = !p.data.empty();
    emit_(request_record(p.a, p.id, p.lun, op_name(p.op), r, data ? p.cookies : 0,
                         data ? p.windows : 0, verify));
}

// The completion routine: the record goes out when the request is over (its
// last window, a failure, or nobody waits to start the next window).
void Session::completed(sfdisk::Request *r)
{
    auto *p = static_cast<Pending *>(r->user);
    std::lock_guard<std::mutex> g(p->m);
    // With 64 blocks in 64 cookies, b_bcount is 32768 and each cookie covers 512 bytes. A first
    // window of 32 cookies maps 16384, so its completion stays silent and settle starts the
    // second. A request without data has b_bcount 0 and is over at its first completion.
    bool over = r->mapped >= r->buf.b_bcount || !good(*r) || p->detached;
    if (over && !p->reported)
        p->s->report(*p);
}

// Waits for each window in turn and starts the next; false when one is
// still out after the settle time (its completion reports it).
bool Session::settle(Pending &p)
{
    for (;;) {
        if (!sfdisk::wait(p.r, kSettle)) {
            {
                // If the record is not out yet, detached makes completed report at the end of the
                // window now running, as no one will start a further one. The false answer tells
                // io to park the request in pending_.
                std::lock_guard<std::mutex> g(p.m);
                if (!p.reported) {
                    p.detached = true;
                    return false;
                }
            }
            // Reported, but its completion routine may still be on its way out.
            while (!sfdisk::wait(p.r, kSettle)) {
            }
        }
        {
            std::lock_guard<std::mutex> g(p.m);
            if (p.reported)
                return true;
        }
        if (!sfdisk::next(p.r)) { // refused: the request ends with what it moved
            std::lock_guard<std::mutex> g(p.m);
            if (!p.reported)
                report(p);
            failures_++;
            return true;
        }
        // Counted before the start because the completion routine may run before start returns,
        // and report prints this number.
        p.windows++;
        if (sfdisk::start(p.r) != 1) {
            std::lock_guard<std::mutex> g(p.m);
            if (!p.reported)
                report(p);
            failures_++;
            return true;
        }
    }
}

// Answers 2 only when the target cannot be attached. A packet or a start that the driver refuses
// is counted in failures_ and still answers 0, so the words after it go on.
int Session::io(int a, int id, int lun, sfdisk::Op op, std::uint32_t lba, long blocks, long cookies,
                int time, bool polled)
{
    sfdisk::Disk *d = disk(a, id, lun);
    if (!d) {
        std::fprintf(stderr, "u3hba-host: no target %d:%d:%d\n", a, id, lun);
        return 2;
    }
    auto p = std::make_unique<Pending>();
    p->s = this;
    p->a = a;
    p->id = id;
    p->lun = lun;
    p->op = op;
    p->lba = lba;
    std::size_t bytes = op == sfdisk::Op::inquiry ? 36
                        : op == sfdisk::Op::tur   ? 0
                                                  : static_cast<std::size_t>(blocks) * kBlock;
    p->data.resize(bytes);
    p->cookies = bytes ? cookies : 0;
    if (op == sfdisk::Op::write) {
        // The running number of the write goes into the seed, so two writes to the same block
        // carry different data and a read that returns the older one shows up as bad.
        std::mt19937 g(++serial_ * 2654435761u ^ lba);
        for (auto &b : p->data)
            b = static_cast<std::uint8_t>(g());
    }
    sfdisk::Params prm;
    prm.flags = polled ? SF_FLAG_NOINTR : SF_FLAG_STAG;
    prm.time = time;
    if (cookies > 32)
        prm.init_flags = SF_PKT_DMA_PARTIAL; // windows of at most 32 cookies
    // Rounds the piece size up so that the buffer does not need more than the wanted number of
    // cookies: 512 bytes in 3 cookies give (512 + 2) / 3 = 171, hence pieces of 171, 171 and 170
    // bytes.
    if (bytes && cookies > 1)
        host_.set_fragment(
            kh::Fragment::scripted,
            {(bytes + static_cast<std::size_t>(cookies) - 1) / static_cast<std::size_t>(cookies)});
    p->r = sfdisk::make(d, op, lba, bytes ? p->data.data() : nullptr, bytes, prm);
    // The layout is a setting of the host, not of the request. Without this, later requests would
    // be cut up the same way.
    host_.set_fragment(kh::Fragment::contiguous);
    requests_++;
    if (!p->r) {
        std::fprintf(stderr, "u3hba-host: the driver refused the packet\n");
        failures_++;
        return 0;
    }
    // user, on_done and the window count have to be in place before the start, since the
    // completion routine uses them and may run at once.
    p->r->user = p.get();
    p->r->on_done = completed;
    p->windows = 1;
    if (sfdisk::start(p->r) != 1) {
        std::fprintf(stderr, "u3hba-host: the transport refused the start\n");
        failures_++;
        sfdisk::destroy(p->r);
        return 0;
    }
    bool over;
    if (polled) { // no callback: the start returns with the result
        while (good(*p->r) && p->r->mapped < p->r->buf.b_bcount && sfdisk::next(p->r) &&
               sfdisk::start(p->r) == 1)
            p->windows++;
        report(*p);
        over = true;
    } else {
        over = settle(*p);
    }
    // When over, nothing will touch the request again, so it goes before p frees the data buffer.
    // Otherwise p moves to pending_, which keeps both alive.
    if (over) {
        sfdisk::destroy(p->r);
        return 0;
    }
    pending_.push_back(std::move(p));
    return 0;
}

// Expects at least one field, as w[0] is read unchecked. Each branch tests the field count as well
// as the name, so "tur:0:1" matches none of them and reaches the last line, which reports it as
// malformed.
int Session::run(const std::vector<std::string> &w)
{
    auto bad = [&] {
        std::string all;
        for (auto &s : w)
            all += (all.empty() ? "" : ":") + s;
        std::fprintf(stderr, "u3hba-host: malformed word: %s\n", all.c_str());
        return 2;
    };
    long a, id, lun, lba, blocks, cookies = 1, time = 30;
    // The highest valid adapter number. Without slots it is -1, and number then refuses whatever
    // adapter is given.
    const long adapters = static_cast<long>(slots_.size()) - 1;
    const std::string &k = w[0];
    if ((k == "write" || k == "read") && w.size() >= 6 && w.size() <= 8) {
        if (!number(w[1], 0, adapters, a) || !number(w[2], 0, 15, id) ||
            !number(w[3], 0, 63, lun) || !number(w[4], 0, 0xffffffffL, lba) ||
            !number(w[5], 1, 4096, blocks))
            return bad();
        // Field 6 may be the cookie count or time=, field 7 only time=. The upper bound of 8
        // cookies per block keeps a piece at 64 bytes or more.
        for (std::size_t i = 6; i < w.size(); ++i) {
            if (w[i].rfind("time=", 0) == 0 && i + 1 == w.size()) { // last, once
                if (!number(w[i].substr(5), 0, 3600, time))
                    return bad();
            } else if (i != 6 || !number(w[i], 1, blocks * 8, cookies)) {
                return bad();
            }
        }
        return io(static_cast<int>(a), static_cast<int>(id), static_cast<int>(lun),
                  k == "write" ? sfdisk::Op::write : sfdisk::Op::read,
                  static_cast<std::uint32_t>(lba), blocks, cookies, static_cast<int>(time), false);
    }
    if ((k == "tur" && w.size() == 4) ||
        (k == "inquiry" && (w.size() == 4 || (w.size() == 5 && w[4] == "polled")))) {
        if (!number(w[1], 0, adapters, a) || !number(w[2], 0, 15, id) || !number(w[3], 0, 63, lun))
            return bad();
        return io(static_cast<int>(a), static_cast<int>(id), static_cast<int>(lun),
                  k == "tur" ? sfdisk::Op::tur : sfdisk::Op::inquiry, 0, 0, 1, 30, w.size() == 5);
    }
    if ((k == "hold" || k == "release") && w.size() == 3) {
        if (!number(w[1], 0, adapters, a) || !number(w[2], 0, 15, id))
            return bad();
        adsim::PciSlot &s = *slots_[static_cast<std::size_t>(a)];
        std::lock_guard<std::recursive_mutex> g(*s.lock);
        s.scsi[static_cast<unsigned>(id)].setHold(k == "hold");
        return 0;
    }
    if (k == "abort" && w.size() == 4) {
        if (!number(w[1], 0, adapters, a) || !number(w[2], 0, 15, id) || !number(w[3], 0, 63, lun))
            return bad();
        sfdisk::Disk *d = disk(static_cast<int>(a), static_cast<int>(id), static_cast<int>(lun));
        if (!d) {
            std::fprintf(stderr, "u3hba-host: no target %ld:%ld:%ld\n", a, id, lun);
            return 2;
        }
        bool any = false;
        // Aborts each unfinished request parked for this exact target and LUN. They stay in
        // pending_, so finish still waits for them and destroys them.
        for (auto &p : pending_) {
            if (p->a != a || p->id != id || p->lun != lun || p->r->done)
                continue;
            any = true;
            sfdisk::abort(d, p->r);
        }
        if (!any)
            sfdisk::abort(d, nullptr); // the adapter's last request, if any
        return 0;
    }
    if (k == "reset" && (w.size() == 2 || w.size() == 3)) {
        if (!number(w[1], 0, adapters, a))
            return bad();
        sfdisk::Disk *d = nullptr;
        int level = SF_RESET_ALL;
        if (w.size() == 3) {
            if (w[2].rfind("target=", 0) != 0 || !number(w[2].substr(7), 0, 15, id))
                return bad();
            d = disk(static_cast<int>(a), static_cast<int>(id), 0);
            level = SF_RESET_TARGET;
        } else {
            // A reset of the whole adapter still needs some disk to go through. One already
            // attached is preferred; failing that, the first target with a LUN 0 is attached and
            // kept in disks_.
            for (auto &[key, dk] : disks_)
                if (key.a == a) {
                    d = dk;
                    break;
                }
            for (int t = 0; !d && t < 16; ++t)
                if (slots_[static_cast<std::size_t>(a)]->scsi[static_cast<unsigned>(t)].lunDisk(0))
                    d = disk(static_cast<int>(a), t, 0);
        }
        if (!d) {
            std::fprintf(stderr, "u3hba-host: no target to address the reset through\n");
            return 2;
        }
        sfdisk::reset(d, level);
        return 0;
    }
    if ((k == "quiesce" || k == "unquiesce") && w.size() == 2) {
        if (!number(w[1], 0, adapters, a))
            return bad();
        kh_dev_t *node = host_.node(static_cast<int>(a));
        if (k == "quiesce")
            sfdisk::quiesce(node);
        else
            sfdisk::unquiesce(node);
        return 0;
    }
    if (k == "mixed" && (w.size() == 3 || w.size() == 4)) {
        long count, seed = 1;
        if (!number(w[1], 0, adapters, a) || !number(w[2], 1, 1000000, count) ||
            (w.size() == 4 && !number(w[3], 0, 0x7fffffff, seed)))
            return bad();
        std::vector<Key> targets;
        adsim::PciSlot &s = *slots_[static_cast<std::size_t>(a)];
        for (int t = 0; t < 16; ++t)
            for (int l = 0; l < 64; ++l)
                if (s.scsi[static_cast<unsigned>(t)].lunDisk(static_cast<unsigned>(l)))
                    targets.push_back({static_cast<int>(a), t, l});
        if (targets.empty()) {
            std::fprintf(stderr, "u3hba-host: adapter %ld has no disk\n", a);
            return 2;
        }
        // The draws are made in a fixed order (target, length, address, direction), so the same
        // seed and the same set of disks repeat the same requests. Reordering these lines changes
        // each seeded run.
        std::mt19937 g(static_cast<unsigned>(seed));
        for (long i = 0; i < count; ++i) {
            const Key &t = targets[g() % targets.size()];
            long n = 1 + static_cast<long>(g() % 16);
            auto at =
                static_cast<std::uint32_t>(g() % 256); // a small area, so reads meet earlier writes
            sfdisk::Op op = g() % 2 ? sfdisk::Op::write : sfdisk::Op::read;
            if (int r = io(t.a, t.id, t.lun, op, at, n, 1, 30, false))
                return r;
        }
        return 0;
    }
    // Words on the list that have no branch above, such as "wait" or "stress", also end up as
    // malformed, so the caller has to handle them before calling run.
    return known_word(k) ? bad() : -1; // -1: not a word of this session
}

// Requests are destroyed before their disks are detached. The session stays usable afterwards: the
// next word attaches its disk anew.
bool Session::finish(int a)
{
    bool ok = true;
    std::vector<Key> stuck;
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending &p = **it;
        if (a >= 0 && p.a != a) {
            ++it;
            continue;
        }
        if (!p.r->done && !sfdisk::wait(p.r, kDrain)) {
            std::fprintf(stderr, "u3hba-host: a request to %d:%d:%d never completed\n", p.a, p.id,
                         p.lun);
            failures_++;
            ok = false;
            stuck.push_back({p.a, p.id, p.lun});
            it = pending_.erase(it); // the adapter may still hold its packet: neither is freed
            continue;
        }
        sfdisk::destroy(p.r);
        it = pending_.erase(it);
    }
    for (auto it = disks_.begin(); it != disks_.end();) {
        bool mine = a < 0 || it->first.a == a;
        bool held = false;
        // A disk whose request never completed stays attached and in disks_, because that request
        // was not destroyed.
        for (const Key &s : stuck)
            held |= s == it->first;
        if (!mine || held) {
            ++it;
            continue;
        }
        sfdisk::detach(it->second);
        it = disks_.erase(it);
    }
    return ok;
}

} // namespace u3hbahost
