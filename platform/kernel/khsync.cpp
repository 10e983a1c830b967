// Mutexes and condition variables with the host's lock checks: owner,
// recursion, interrupt level, a global acquisition order, and waits.
#include <algorithm>

#include "khimpl.h"

using namespace kh;

namespace
{

// Builds the driver's mutexes and condition variables on heap records that init hangs on the
// handle's impl pointer and destroy frees. Entering a mutex checks level, ownership and order
// first; then take locks the record and lists it in the calling thread's context, and give undoes
// both. A wait gives up the mutex and then either runs the host itself (deterministic) or sleeps
// on the real cv (threaded), returning with the mutex held again. S().m guards the ids, the
// ledgers and the order graph, and is not held while a record's own mutex is locked.
MutexRec *rec_of(kh_mutex_t *m, const std::source_location &site)
{
    auto *r = m ? static_cast<MutexRec *>(m->impl) : nullptr;
    if (!r)
        record_fault("mutex", "use of a mutex that is not initialised", site);
    return r;
}

// Depth-first search of the order graph, where an edge a to b means b was entered while a was
// held. With edges 1 to 2 and 2 to 3, reaches(1, 3) is true by way of 2. The seen set keeps a node
// from being searched twice.
bool reaches(const std::map<int, std::set<int>> &g, int from, int to, std::set<int> &seen)
{
    if (from == to)
        return true;
    if (!seen.insert(from).second)
        return false;
    auto it = g.find(from);
    if (it == g.end())
        return false;
    for (int n : it->second)
        if (reaches(g, n, to, seen))
            return true;
    return false;
}

// Works without the lock: a thread stores only its own id as owner, so another thread's change
// cannot produce a match here.
bool mine(MutexRec *r)
{
    return r->owned && r->owner.load() == std::this_thread::get_id();
}

void take(MutexRec *r)
{
    // Trying first is what tells a contended enter from a free one. The fields below are written
    // only once the lock is held.
    if (!r->m.try_lock()) {
        r->contended++;
        r->m.lock();
    }
    r->enters++;
    r->acquired = std::chrono::steady_clock::now();
    r->owner = std::this_thread::get_id();
    r->owned = true;
    r->depth = 1;
    ctx().held.push_back(r);
}

void give(MutexRec *r)
{
    auto &h = ctx().held;
    // The caller must own r: the search result is erased unchecked, so r has to be in this
    // thread's list.
    h.erase(std::find(h.begin(), h.end(), r));
    r->owned = false;
    r->owner = std::thread::id();
    r->hold_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - r->acquired)
                                                 .count());
    // Unlocking comes last, since the next owner writes the same fields as soon as it gets the
    // lock.
    r->m.unlock();
}

} // namespace

void kh_mutex_init(kh_mutex_t *m, const char *name, int, void *iblock, std::source_location)
{
    auto *r = new MutexRec;
    r->name = name ? name : "";
    r->intr_level = iblock != nullptr;
    // Kept in the record so that destroy credits the ledger that was charged here, whichever
    // context it runs in.
    r->scope = ctx().scope;
    std::lock_guard<std::mutex> g(S().m);
    r->id = S().next_mutex_id++;
    S().led(r->scope).mutexes++;
    m->impl = r;
}

void kh_mutex_enter(kh_mutex_t *m, std::source_location site)
{
    MutexRec *r = rec_of(m, site);
    if (!r)
        return;
    if (ctx().level == kHard && !r->intr_level)
        record_fault("adaptive-at-interrupt",
                     "adaptive mutex \"" + r->name + "\" entered at interrupt level", site);
    // Locking a std::mutex again from its owner is undefined, so a repeated enter only raises the
    // depth. Two enters then need two exits before the mutex is released.
    if (mine(r)) {
        record_fault("recursive-enter", "mutex \"" + r->name + "\" entered by its owner", site);
        r->depth++;
        return;
    }
    {
        std::lock_guard<std::mutex> g(S().m);
        for (MutexRec *a : ctx().held) {
            std::set<int> seen;
            // If r already leads to a held mutex a, the two were once taken the other way round.
            // Entering 2 under 1 stores 1 to 2; entering 1 under 2 later finds that path and is
            // reported. The reversed edge is not stored, so the graph stays free of cycles.
            // Checking before take reports the reversal even if the lock then blocks.
            if (reaches(S().order, r->id, a->id, seen))
                S().faults.push_back({"lock-order",
                                      "\"" + r->name + "\" entered while holding \"" + a->name +
                                          "\", the reverse of an order seen before",
                                      site_str(site)});
            else
                S().order[a->id].insert(r->id);
        }
    }
    take(r);
    mutex_note_enter(r);
}

void kh_mutex_exit(kh_mutex_t *m, std::source_location site)
{
    MutexRec *r = rec_of(m, site);
    if (!r)
        return;
    if (!mine(r)) {
        record_fault("exit-by-non-owner",
                     "mutex \"" + r->name + "\" released by a thread that does not hold it", site);
        return;
    }
    if (--r->depth > 0)
        return;
    give(r);
}

kh::MutexStats kh::mutex_stats(kh_mutex_t *m)
{
    auto *r = m ? static_cast<MutexRec *>(m->impl) : nullptr;
    if (!r)
        return {};
    return {r->enters.load(), r->contended.load(), r->hold_ns.load()};
}

int kh_mutex_owned(kh_mutex_t *m)
{
    auto *r = m ? static_cast<MutexRec *>(m->impl) : nullptr;
    return r && mine(r) ? 1 : 0;
}

void kh_mutex_destroy(kh_mutex_t *m, std::source_location site)
{
    MutexRec *r = rec_of(m, site);
    if (!r)
        return;
    if (r->owned) {
        record_fault("destroy-held", "mutex \"" + r->name + "\" destroyed while held", site);
        // give also drops the record from this thread's held list, which would otherwise point at
        // freed memory.
        if (mine(r))
            give(r);
    }
    if (r->waiters)
        record_fault("destroy-held", "mutex \"" + r->name + "\" destroyed with waiters", site);
    std::lock_guard<std::mutex> g(S().m);
    // Removes the edges out of this mutex, then those into it. An order known only through it is
    // forgotten too.
    S().order.erase(r->id);
    for (auto &[a, bs] : S().order)
        bs.erase(r->id);
    S().led(r->scope).mutexes--;
    delete r;
    m->impl = nullptr;
}

void kh_cv_init(kh_cv_t *cv, const char *name, int, void *, std::source_location)
{
    auto *c = new CvRec;
    c->name = name ? name : "";
    c->scope = ctx().scope;
    std::lock_guard<std::mutex> g(S().m);
    S().led(c->scope).cvs++;
    cv->impl = c;
}

void kh_cv_destroy(kh_cv_t *cv, std::source_location site)
{
    auto *c = static_cast<CvRec *>(cv->impl);
    if (!c) {
        record_fault("cv", "destroy of a cv that is not initialised", site);
        return;
    }
    if (c->waiters)
        record_fault("destroy-held", "cv \"" + c->name + "\" destroyed with waiters", site);
    std::lock_guard<std::mutex> g(S().m);
    S().led(c->scope).cvs--;
    delete c;
    cv->impl = nullptr;
}

void kh_cv_signal(kh_cv_t *cv)
{
    auto *c = static_cast<CvRec *>(cv->impl);
    // Waiters compare this count with the value they saw on entry, so a notification counts even
    // if it comes before they sleep. Callers should recheck their own condition after waking.
    c->gen++;
    c->cv.notify_one();
}

void kh_cv_broadcast(kh_cv_t *cv)
{
    auto *c = static_cast<CvRec *>(cv->impl);
    c->gen++;
    c->cv.notify_all();
}

namespace
{

// Nanoseconds per clock tick: a deadline of 5 ticks is 50,000,000 ns, or 50 ms.
constexpr std::uint64_t kTick = 10'000'000;

// Answers 1 when notified, 0 when a posted signal ended the wait, and -1 on timeout or when the
// wait is refused. Once the ownership check has passed, every return leaves the mutex held at its
// former depth.
kh_clock_t wait_common(kh_cv_t *cv, kh_mutex_t *m, std::uint64_t deadline_ns, bool interruptible,
                       const std::source_location &site)
{
    auto *c = static_cast<CvRec *>(cv->impl);
    MutexRec *r = rec_of(m, site);
    if (!c || !r)
        return -1;
    if (!mine(r)) {
        record_fault("cv-wait-without-mutex",
                     "wait on cv \"" + c->name + "\" without holding its mutex", site);
        return -1;
    }
    // The cv's own mutex is released by the wait; any other interrupt-level one is not.
    auto &held = ctx().held;
    held.erase(std::find(held.begin(), held.end(), r));
    bool may = check_may_sleep("wait", site);
    // Restored before the result is tested, so the refusal path also leaves the list in step with
    // ownership.
    held.push_back(r);
    if (!may)
        return -1; // a wait that would hang the CPU is not carried out

    // Read while the mutex is still held, so a notification sent right after its release is not
    // missed.
    std::uint64_t gen0 = c->gen;
    kh_clock_t result = 1;
    c->waiters++;
    if (Host::get().options().mode == Mode::deterministic) {
        int depth = r->depth;
        give(r);
        for (;;) {
            // The order of the tests decides ties: a posted signal beats a notification, and a
            // notification beats the deadline.
            if (interruptible && ctx().signal) {
                ctx().signal = false;
                result = 0;
                break;
            }
            if (c->gen != gen0)
                break;
            if (host_now_ns() >= deadline_ns) {
                result = -1;
                break;
            }
            // The waiting CPU lets everything else run, in host time.
            auto before = host_now_ns();
            // Steps of at most 1 ms of host time bring the loop back to its signal test.
            Host::get().run_until([&] { return c->gen != gen0; },
                                  std::min(deadline_ns, before + 1'000'000));
        }
        take(r);
        r->depth = depth;
    } else {
        int depth = r->depth;
        auto &h = ctx().held;
        h.erase(std::find(h.begin(), h.end(), r));
        // Ownership is cleared by hand instead of through give, because the real mutex must stay
        // locked until wait_for releases it.
        r->owned = false;
        r->owner = std::thread::id();
        std::unique_lock<std::mutex> lk(r->m, std::adopt_lock);
        auto signalled = [&] {
            if (!interruptible)
                return false;
            int s = S().signals.load();
            // Each posted signal is used up by one waiter. A failed exchange reloads s, so the
            // loop stops once others have taken the rest.
            while (s > 0)
                if (S().signals.compare_exchange_weak(s, s - 1))
                    return true;
            return false;
        };
        for (;;) {
            if (signalled()) {
                result = 0;
                break;
            }
            if (c->gen != gen0)
                break;
            std::uint64_t now = host_now_ns();
            if (now >= deadline_ns) {
                result = -1;
                break;
            }
            // Turns host time into real time: 10 ms left at scale 100 is 100 us. The 1 ms cap
            // below makes the loop poll for posted signals, which need not notify this cv.
            auto real = std::chrono::nanoseconds(
                (deadline_ns - now) / static_cast<std::uint64_t>(Host::get().options().scale));
            c->cv.wait_for(lk,
                           std::min<std::chrono::nanoseconds>(real, std::chrono::milliseconds(1)));
        }
        // Detaches the guard without unlocking, as the record owns the locked mutex again.
        lk.release();
        r->owner = std::this_thread::get_id();
        r->owned = true;
        r->depth = depth;
        h.push_back(r);
    }
    c->waiters--;
    return result;
}

} // namespace

kh_clock_t kh_cv_timedwait_sig(kh_cv_t *cv, kh_mutex_t *m, kh_clock_t deadline,
                               std::source_location site)
{
    // A negative deadline becomes 0, already past; cast directly it would turn into a huge time.
    std::uint64_t d = deadline < 0 ? 0 : static_cast<std::uint64_t>(deadline) * kTick;
    return wait_common(cv, m, d, true, site);
}

void kh_cv_wait(kh_cv_t *cv, kh_mutex_t *m, std::source_location site)
{
    // An hour of host time stands for "forever": a deterministic test never waits that long.
    wait_common(cv, m, host_now_ns() + 3600ull * 1'000'000'000, false, site);
}
