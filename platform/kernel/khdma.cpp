// DMA: handles, consistent memory, binding into cookies and windows, and the
// IOMMU through which every device access to host memory goes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "khimpl.h"

using namespace kh;

// A handle keeps its attributes for life, while flags, wins, cur, next and runs describe the
// current binding. wins is non-empty whenever bound is true, which lets the window calls index it
// without a further check.
struct kh_dmah {
    // Copied at allocation, so the caller's attribute structure need not outlive that call.
    kh_dma_attr attr{};
    // Ledger entry charged for this handle and its bindings, taken from the allocating context so
    // that release credits the same entry.
    int scope = -1;
    bool bound = false;
    unsigned flags = 0;
    std::vector<Window> wins;
    unsigned cur = 0;
    std::size_t next = 0;            // next cookie of the current window
    std::vector<std::uint64_t> runs; // bus starts in the IOMMU
};

namespace
{

constexpr std::uint64_t kPage = 4096;

// Translates a device's bus address into a host pointer, or records a fault and returns null. An
// access must lie wholly inside one mapping, match the direction of the binding and, under
// strict_windows, stay in the active window.
struct Iommu : DmaPort {
    std::uint8_t *dma(std::uint64_t bus, std::size_t len, bool write, const char *what) override
    {
        auto &s = S();
        std::lock_guard<std::mutex> g(s.m);
        // The lock is already held here, so faults are appended directly. The null result becomes
        // the return value of dma.
        auto fault = [&](const char *kind, const std::string &text) {
            s.faults.push_back(
                {kind, text + " (" + std::to_string(len) + " bytes at bus 0x" + hex(bus) + ")",
                 std::string("device: ") + what});
            return nullptr;
        };
        // Mappings are keyed by start address, so the only candidate is the last one starting at
        // or below bus. upper_bound finds the one after it, hence the step back. If all mappings
        // start higher, the bus < start test below rejects the access.
        auto it = s.iommu.upper_bound(bus);
        if (it != s.iommu.begin())
            --it;
        if (it == s.iommu.end() || len == 0 || bus < it->second.bus ||
            bus + len > it->second.bus + it->second.len) {
            // A miss inside a range that was once bound is reported as use after unbind, which
            // tells a late device access from a wild address.
            for (auto &[b, l] : s.dead)
                if (bus >= b && bus < b + l)
                    return fault("dma-after-unbind", "device DMA to memory already unbound");
            return fault("dma-outside", "device DMA outside the bound cookies");
        }
        Mapping &m = it->second;
        kh_dmah *h = m.owner;
        // The flags are named from the host's side: KH_DMA_READ brings data into memory, so it is
        // what lets the device write. With KH_DMA_WRITE alone the device may only read.
        bool allowed = write ? (h->flags & KH_DMA_READ) : (h->flags & KH_DMA_WRITE);
        if (!allowed)
            return fault("dma-direction", write ? "device wrote memory bound towards the device"
                                                : "device read memory bound from the device");
        if (s.opt.strict_windows && h->wins.size() > 1) {
            const Window &w = h->wins[h->cur];
            // Windows are measured in offsets from the start of the bound object, so the bus
            // address is first converted: a mapping with buf_off 4096, hit 16 bytes in, gives
            // 4112.
            std::size_t off = m.buf_off + (bus - m.bus);
            if (off < w.off || off + len > w.off + w.len)
                return fault("dma-window", "device DMA outside the active window");
        }
        return m.virt + (bus - m.bus);
    }
    static std::string hex(std::uint64_t v)
    {
        char b[24];
        std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
        return b;
    }
};

Iommu g_iommu;

// Rejects values the binding code cannot work with: a zero granularity would divide by zero, and
// the alignment mask works only for powers of two.
bool attr_ok(const kh_dma_attr *a)
{
    return a && a->dma_attr_sgllen != 0 && a->dma_attr_count_max != 0 && a->dma_attr_align != 0 &&
           (a->dma_attr_align & (a->dma_attr_align - 1)) == 0 &&
           a->dma_attr_addr_hi > a->dma_attr_addr_lo && a->dma_attr_granular != 0;
}

// Tells whether the handle is registered, and records a fault if not; null counts as unregistered.
// It takes the state mutex itself, so callers must call it before locking, since std::mutex is not
// recursive.
bool live(kh_dmah *h, const std::source_location &site)
{
    bool ok;
    {
        std::lock_guard<std::mutex> g(S().m);
        ok = h && S().handles.count(h);
    }
    if (!ok)
        record_fault("bad-handle", "use of a DMA handle that is not allocated", site);
    return ok;
}

// Shared body of both bind calls. It splits the object into chunks that are contiguous on the bus,
// maps each one, cuts the chunks into cookies that respect the attributes, and groups the cookies
// into windows. The handle becomes bound only at the end, and failures after mapping take the new
// mappings out again.
int bind_common(kh_dmah *h, std::uint8_t *virt, std::size_t len, unsigned flags,
                kh_dma_cookie *cookie, unsigned *ccount, const std::source_location &site)
{
    if (!live(h, site))
        return KH_DMA_NOMAPPING;
    if (h->bound)
        return KH_DMA_INUSE;
    // An injected failure passes on the planned result only if it is one of three bind errors; any
    // other plan value is reported as KH_DMA_NORESOURCES.
    if (inject(site)) {
        int r = S().plan.dma_result;
        return r == KH_DMA_NOMAPPING || r == KH_DMA_TOOBIG || r == KH_DMA_INUSE
                   ? r
                   : KH_DMA_NORESOURCES;
    }
    if (len == 0)
        return KH_DMA_NOMAPPING;
    const kh_dma_attr &a = h->attr;
    auto &s = S();
    std::lock_guard<std::mutex> g(s.m);
    // Split the object into bus-contiguous runs.
    bool consistent = false;
    // An object lying wholly inside one kh_dma_mem_alloc area is kept in one chunk, whatever
    // fragmentation is configured.
    for (auto &[p, n] : s.dma_mem)
        if (virt >= static_cast<const std::uint8_t *>(p) &&
            virt + len <= static_cast<const std::uint8_t *>(p) + n)
            consistent = true;
    std::vector<std::pair<std::size_t, std::size_t>> chunks; // (offset, length)
    if (consistent || s.opt.fragment == Fragment::contiguous) {
        chunks.push_back({0, len});
    } else if (s.opt.fragment == Fragment::pages) {
        std::size_t off = 0;
        while (off < len) {
            auto v = reinterpret_cast<std::uintptr_t>(virt + off);
            // The first chunk stops at the page end: 1000 bytes starting 3584 bytes into a page
            // give chunks of 512 and 488.
            std::size_t n = std::min<std::size_t>(len - off, kPage - (v & (kPage - 1)));
            chunks.push_back({off, n});
            off += n;
        }
    } else {
        std::size_t off = 0, k = 0;
        while (off < len) {
            // The script repeats as needed: sizes 100 and 200 split 350 bytes into 100, 200 and
            // 50. Raising a zero entry to 1 keeps the loop advancing, and an empty script yields a
            // single chunk.
            std::size_t n = s.opt.script.empty()
                                ? len
                                : std::max<std::size_t>(1, s.opt.script[k++ % s.opt.script.size()]);
            n = std::min(n, len - off);
            chunks.push_back({off, n});
            off += n;
        }
    }
    std::vector<kh_dma_cookie> cookies;
    std::vector<std::uint64_t> runs;
    for (auto [off, n] : chunks) {
        auto v = reinterpret_cast<std::uintptr_t>(virt + off);
        // The bus address keeps the buffer's offset within its page, so alignments up to a page
        // behave as they do for the host address.
        std::uint64_t bus = s.next_bus + (v & (kPage - 1));
        // Advances past the pages touched plus one unmapped page, so an overrun hits no
        // neighbouring mapping. For offset 3584 and 1024 bytes that is two pages and the guard,
        // 12288 in all. The counter is not wound back when a bind fails.
        s.next_bus += ((v & (kPage - 1)) + n + kPage - 1) / kPage * kPage + kPage; // a guard page
        s.iommu[bus] = Mapping{bus, n, virt + off, off, h};
        runs.push_back(bus);
        std::uint64_t b = bus;
        std::size_t left = n;
        while (left) {
            std::uint64_t piece = std::min<std::uint64_t>(left, a.dma_attr_count_max + 1);
            if (a.dma_attr_seg != ~0ull) {
                // Filling the mask's low bits and adding one gives the next boundary: for b
                // 0x1fe00 and mask 0xffff it is 0x20000, so this cookie is at most 0x200 bytes.
                std::uint64_t boundary = (b | a.dma_attr_seg) + 1;
                piece = std::min<std::uint64_t>(piece, boundary - b);
            }
            cookies.push_back({b, static_cast<std::size_t>(piece)});
            b += piece;
            left -= piece;
        }
    }
    auto unmap = [&] {
        for (std::uint64_t r : runs)
            s.iommu.erase(r);
    };
    if (cookies.front().dmac_laddress & (a.dma_attr_align - 1)) {
        unmap();
        return KH_DMA_NOMAPPING;
    }
    h->wins.clear();
    // With ignore_sgllen the limit equals the cookie count, so only dma_attr_maxxfer can still
    // force windows.
    std::size_t sgl =
        s.opt.ignore_sgllen ? cookies.size() : static_cast<std::size_t>(a.dma_attr_sgllen);
    if (cookies.size() <= sgl && len <= a.dma_attr_maxxfer) {
        h->wins.push_back({0, len, cookies});
    } else if (!(flags & KH_DMA_PARTIAL)) {
        unmap();
        return KH_DMA_TOOBIG;
    } else {
        // Greedy windows of at most sgllen cookies and maxxfer bytes, cut to the granularity.
        std::deque<kh_dma_cookie> q(cookies.begin(), cookies.end());
        std::size_t off = 0;
        std::uint64_t gran = a.dma_attr_granular;
        while (!q.empty()) {
            Window w{off, 0, {}};
            while (!q.empty() && w.cookies.size() < sgl) {
                kh_dma_cookie c = q.front();
                q.pop_front();
                if (w.len + c.dmac_size > a.dma_attr_maxxfer) {
                    // Only part of the cookie fits, so the remainder returns to the front of the
                    // queue for the next window. When nothing fits, the whole cookie goes back and
                    // this window is closed.
                    std::size_t fit = a.dma_attr_maxxfer - w.len;
                    q.push_front({c.dmac_laddress + fit, c.dmac_size - fit});
                    if (fit == 0)
                        break;
                    c.dmac_size = fit;
                }
                w.cookies.push_back(c);
                w.len += c.dmac_size;
            }
            // Trims the tail so that the window ends on a granule, except when nothing is left to
            // follow it. Three 1000-byte cookies with sgllen 2 and granularity 512 first collect
            // 2000 bytes; 464 are given back, leaving windows of 1536 and 1464. The trim may
            // remove whole cookies from the end.
            for (std::size_t cut = q.empty() ? 0 : w.len % gran; cut && !w.cookies.empty();) {
                kh_dma_cookie &last = w.cookies.back();
                std::size_t take = std::min(cut, last.dmac_size);
                q.push_front({last.dmac_laddress + last.dmac_size - take, take});
                last.dmac_size -= take;
                w.len -= take;
                cut -= take;
                if (last.dmac_size == 0)
                    w.cookies.pop_back();
            }
            // Without this exit an empty window would leave the queue unchanged and the outer loop
            // would never finish.
            if (w.cookies.empty()) { // no window of a whole granule fits
                unmap();
                return KH_DMA_TOOBIG;
            }
            off += w.len;
            h->wins.push_back(std::move(w));
        }
    }
    h->bound = true;
    h->flags = flags;
    h->cur = 0;
    // Cookie 0 is handed out below, so the next one to fetch is index 1.
    h->next = 1;
    h->runs = runs;
    s.led(h->scope).bindings++;
    if (cookie)
        *cookie = h->wins[0].cookies[0];
    // The count covers the first window only; kh_dma_getwin reports the others.
    if (ccount)
        *ccount = static_cast<unsigned>(h->wins[0].cookies.size());
    return h->wins.size() > 1 ? KH_DMA_PARTIAL_MAP : KH_DMA_MAPPED;
}

// The caller must hold the state mutex and pass a bound handle, because the binding count is
// lowered unconditionally.
void unbind_locked(kh_dmah *h)
{
    auto &s = S();
    for (std::uint64_t r : h->runs) {
        auto it = s.iommu.find(r);
        if (it == s.iommu.end())
            continue;
        // The range is remembered so that a later device access to it is reported as use after
        // unbind.
        s.dead.push_back({it->second.bus, it->second.len});
        s.iommu.erase(it);
    }
    // Keeps the history bounded by dropping the oldest 2048 ranges once there are more than 4096.
    // Accesses to dropped ranges are then reported as outside any binding.
    if (s.dead.size() > 4096)
        s.dead.erase(s.dead.begin(), s.dead.begin() + 2048);
    h->runs.clear();
    h->wins.clear();
    h->bound = false;
    s.led(h->scope).bindings--;
}

} // namespace

DmaPort *kh::iommu_port()
{
    return &g_iommu;
}

// Frees the registered handles and DMA memory but leaves both containers filled with the old
// pointers, so they have to be emptied before anything looks in them again. It takes no lock.
void kh::dma_reset()
{
    auto &s = S();
    for (kh_dmah *h : s.handles)
        delete h;
    for (auto &[p, n] : s.dma_mem)
        std::free(const_cast<void *>(p));
}

int kh_dma_alloc_handle(kh_dev_t *, const kh_dma_attr *attr, kh_waitfp_t wait, void *,
                        kh_dma_handle_t *handle, std::source_location site)
{
    if (wait == KH_DMA_SLEEP)
        check_may_sleep("sleeping DMA handle allocation", site);
    // Attributes are checked before failure injection, so bad ones give KH_DMA_BADATTR whatever
    // the plan says.
    if (!attr_ok(attr))
        return KH_DMA_BADATTR;
    if (wait != KH_DMA_SLEEP && inject(site))
        return S().plan.dma_result == KH_DMA_BADATTR ? KH_DMA_BADATTR : KH_DMA_NORESOURCES;
    if (wait == KH_DMA_SLEEP && inject(site))
        return S().plan.dma_result == KH_DMA_BADATTR ? KH_DMA_BADATTR : KH_DMA_NORESOURCES;
    auto *h = new kh_dmah;
    h->attr = *attr;
    h->scope = ctx().scope;
    std::lock_guard<std::mutex> g(S().m);
    S().handles.insert(h);
    S().led(h->scope).dma_handles++;
    *handle = h;
    return KH_SUCCESS;
}

// Freeing a bound handle is recorded as a fault but still carried out: the binding is undone
// first, so that no mapping keeps a pointer to the deleted handle. The caller's handle is then set
// to null.
void kh_dma_free_handle(kh_dma_handle_t *handle, std::source_location site)
{
    kh_dmah *h = *handle;
    if (!live(h, site))
        return;
    std::lock_guard<std::mutex> g(S().m);
    if (h->bound) {
        S().faults.push_back({"free-bound-handle", "DMA handle freed while bound", site_str(site)});
        unbind_locked(h);
    }
    S().handles.erase(h);
    S().led(h->scope).dma_handles--;
    delete h;
    *handle = nullptr;
}

// Stands behind the access handle of DMA memory; scope names the ledger entry to credit on
// release.
struct kh_acc_dmamem {
    void *mem;
    std::size_t len;
    int scope;
};

int kh_dma_mem_alloc(kh_dma_handle_t h, std::size_t length, const kh_device_acc_attr *, unsigned,
                     kh_waitfp_t wait, void *, kh_caddr_t *kaddr, std::size_t *real_length,
                     kh_acc_handle_t *handle, std::source_location site)
{
    if (!live(h, site))
        return KH_FAILURE;
    if (wait == KH_DMA_SLEEP)
        check_may_sleep("sleeping DMA memory allocation", site);
    if (inject(site))
        return KH_FAILURE;
    // Rounds up to whole pages, so 5000 bytes take 8192. A zero length gives n = 0, and one page
    // is allocated instead.
    std::size_t n = (length + kPage - 1) / kPage * kPage;
    void *p = nullptr;
    if (posix_memalign(&p, kPage, n ? n : kPage) != 0)
        return KH_FAILURE;
    std::memset(p, 0xa5, n ? n : kPage); // not zeroed: drivers zero what they need
    // The access handle of consistent memory is the allocation record itself.
    auto *rec = new kh_acc_dmamem{p, length, ctx().scope};
    std::lock_guard<std::mutex> g(S().m);
    // The requested length is registered, not the rounded one, so a buffer running into the
    // padding is not treated as consistent memory.
    S().dma_mem[p] = length;
    S().led(rec->scope).dma_mem++;
    *kaddr = static_cast<kh_caddr_t>(p);
    if (real_length)
        *real_length = length;
    *handle = reinterpret_cast<kh_acc_handle_t>(rec);
    return KH_SUCCESS;
}

void kh_dma_mem_free(kh_acc_handle_t *handle, std::source_location site)
{
    auto *rec = reinterpret_cast<kh_acc_dmamem *>(*handle);
    // A unique_lock is used so that the mutex can be released before the memory is freed.
    std::unique_lock<std::mutex> g(S().m);
    if (!rec || !S().dma_mem.count(rec->mem)) {
        S().faults.push_back(
            {"dma-mem", "free of DMA memory that is not allocated", site_str(site)});
        return;
    }
    for (auto &[b, m] : S().iommu)
        if (m.virt >= static_cast<std::uint8_t *>(rec->mem) &&
            m.virt < static_cast<std::uint8_t *>(rec->mem) + rec->len) {
            // One fault is enough, so the search stops at the first mapping found. The memory is
            // released all the same.
            S().faults.push_back({"dma-mem", "DMA memory freed while bound", site_str(site)});
            break;
        }
    S().dma_mem.erase(rec->mem);
    S().led(rec->scope).dma_mem--;
    g.unlock();
    std::free(rec->mem);
    delete rec;
    *handle = nullptr;
}

int kh_dma_addr_bind_handle(kh_dma_handle_t h, kh_caddr_t addr, std::size_t len, unsigned flags,
                            kh_waitfp_t wait, void *, kh_dma_cookie *cookie, unsigned *ccount,
                            std::source_location site)
{
    if (wait == KH_DMA_SLEEP)
        check_may_sleep("sleeping DMA bind", site);
    return bind_common(h, reinterpret_cast<std::uint8_t *>(addr), len, flags, cookie, ccount, site);
}

int kh_dma_buf_bind_handle(kh_dma_handle_t h, kh_buf *bp, unsigned flags, kh_waitfp_t wait, void *,
                           kh_dma_cookie *cookie, unsigned *ccount, std::source_location site)
{
    if (wait == KH_DMA_SLEEP)
        check_may_sleep("sleeping DMA bind", site);
    return bind_common(h, reinterpret_cast<std::uint8_t *>(bp->b_addr), bp->b_bcount, flags, cookie,
                       ccount, site);
}

int kh_dma_unbind_handle(kh_dma_handle_t h, std::source_location site)
{
    if (!live(h, site))
        return KH_FAILURE;
    std::lock_guard<std::mutex> g(S().m);
    // Unbinding a handle that is not bound fails without recording a fault, unlike passing an
    // unknown handle.
    if (!h->bound)
        return KH_FAILURE;
    unbind_locked(h);
    return KH_SUCCESS;
}

// Walks the current window only and must be called at most ccount - 1 times after a bind or
// kh_dma_getwin. One call too many records a fault and returns a zero cookie.
void kh_dma_nextcookie(kh_dma_handle_t h, kh_dma_cookie *cookie, std::source_location site)
{
    if (!live(h, site))
        return;
    std::lock_guard<std::mutex> g(S().m);
    if (!h->bound || h->next >= h->wins[h->cur].cookies.size()) {
        S().faults.push_back(
            {"nextcookie", "next cookie past the window's cookie count", site_str(site)});
        *cookie = {0, 0};
        return;
    }
    *cookie = h->wins[h->cur].cookies[h->next++];
}

int kh_dma_numwin(kh_dma_handle_t h, unsigned *nwin, std::source_location site)
{
    if (!live(h, site))
        return KH_FAILURE;
    std::lock_guard<std::mutex> g(S().m);
    if (!h->bound)
        return KH_FAILURE;
    *nwin = static_cast<unsigned>(h->wins.size());
    return KH_SUCCESS;
}

// Makes a window current and restarts its cookie walk. Under strict_windows the device may then
// reach only this window, so switch after transfers in the previous one are done. A bad index
// leaves the current window unchanged.
int kh_dma_getwin(kh_dma_handle_t h, unsigned win, long *offset, std::size_t *len,
                  kh_dma_cookie *cookie, unsigned *ccount, std::source_location site)
{
    if (!live(h, site))
        return KH_FAILURE;
    std::lock_guard<std::mutex> g(S().m);
    if (!h->bound || win >= h->wins.size())
        return KH_FAILURE;
    h->cur = win;
    h->next = 1;
    const Window &w = h->wins[win];
    if (offset)
        *offset = static_cast<long>(w.off);
    if (len)
        *len = w.len;
    if (cookie)
        *cookie = w.cookies[0];
    if (ccount)
        *ccount = static_cast<unsigned>(w.cookies.size());
    return KH_SUCCESS;
}

// Copies nothing, since the device works directly on host memory through the translated pointers.
// It only checks that the handle is bound; offset, length and direction are ignored.
int kh_dma_sync(kh_dma_handle_t h, long, std::size_t, int, std::source_location site)
{
    if (!live(h, site))
        return KH_FAILURE;
    std::lock_guard<std::mutex> g(S().m);
    return h->bound ? KH_SUCCESS : KH_FAILURE;
}
