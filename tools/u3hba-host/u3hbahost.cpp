// u3hba-host: loads the u3hba module into the kernel host over simulated
// adapters, runs a workload and prints one record per line as things happen.
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "him.h"
#include "khost.h"
#include "pcislot.h"
#include "words.h"
#include "workload.h"

namespace
{

// One simulated adapter as given by --adapter. Its position in g_adapters is the instance number
// that options, words and output records use. The slot stays null while arguments are parsed and
// is created once the whole command line has been accepted.
struct Adapter {
    std::uint32_t device;
    bool standard;
    std::unique_ptr<adsim::PciSlot> slot;
    bool hilevel = false;
    // The N of a planned --fail-op for this adapter, or 0 for none. Like hilevel, a nonzero value
    // makes on_attach accept a failed attach without failing the run.
    long fail_op = 0;
};

// Grows only during argument parsing. Later code holds raw slot pointers and references into it,
// so nothing may be added once the slots are built.
std::vector<Adapter> g_adapters;
std::mutex g_out;
using GetFn = void (*)(HIM_FUNC_PTRS *, HIM_UINT32);
// The module's own table getter. main sets it before host.load, because SCSIGetFunctionPointers
// calls through it without a null check.
GetFn g_real_get = nullptr;
// The module's unwrapped entries. The wrappers below call through this table, so it must never
// hold the wrappers themselves.
HIM_FUNC_PTRS g_real{};
// Counts calls into the front-end ISR, whatever the ISR returns. Atomic because threaded mode may
// enter it from several threads; main works with differences, not the raw total.
std::atomic<long> g_frontends{0};
int g_threads = 8;

// The lock covers text, newline and flush together, so records from different threads never
// interleave. Flushing each line keeps everything printed so far visible if the process dies
// later.
void emit(const std::string &line)
{
    std::lock_guard<std::mutex> g(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps a record on one line and its quoted field parseable: a newline becomes the two characters
// \n, and quotes and backslashes gain a backslash. Other characters, tabs included, pass
// unchanged.
std::string quote(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '\n')
            q += "\\n";
        else if (c == '"' || c == '\\')
            q += std::string("\\") + c;
        else
            q += c;
    }
    return q + "\"";
}

const char *level_name(int level)
{
    switch (level) {
    case KH_CE_CONT:
        return "continue";
    case KH_CE_NOTE:
        return "note";
    case KH_CE_WARN:
        return "warning";
    default:
        return "panic";
    }
}

// Always returns at least one field, so callers may read p[0] without checking. Empty fields are
// kept: "0:3" gives {"0", "3"}, "0:" gives {"0", ""} and an empty string gives {""}.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t c = s.find(':', at);
        parts.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos)
            return parts;
        at = c + 1;
    }
}

HIM_UINT8 adjust_target(HIM_TASK_SET_HANDLE tsh, HIM_TARGET_PROFILE *p)
{
    // The real call goes first so that the record shows the profile as the module left it. The key
    // packs both numbers: ID 3 on LUN 2 prints key=35, and IDs below 16 cannot collide across
    // LUNs.
    HIM_UINT8 r = g_real.HIMAdjustTargetProfile(tsh, p);
    int id = p->himu.TS_SCSI.TP_SCSI_ID, lun = p->himu.TS_SCSI.TP_SCSILun;
    emit("target instance=" + std::to_string(kh::current_scope()) +
         " key=" + std::to_string(lun * 16 + id) + " id=" + std::to_string(id) +
         " lun=" + std::to_string(lun) + " max-active=" + std::to_string(p->TP_MaxActiveCommands));
    return r;
}

// Waits are bounded in host time, which in threaded mode runs `scale` times
// faster than the simulated CPU: the first scan's 30 host seconds would be
// 300 ms of real time at x100. The profile's budget grows with the scale
// (a tenth of it), as if the CPU were that much faster.
int g_budget_factor = 1;
HIM_UINT8 profile_adapter(HIM_TASK_SET_HANDLE h, HIM_ADAPTER_PROFILE *p)
{
    HIM_UINT8 r = g_real.HIMProfileAdapter(h, p);
    // The product is formed in a long and capped because the field has 16 bits. A timeout of 10000
    // with factor 10 becomes 65535; without the cap the cast would wrap 100000 to 34464.
    long t = static_cast<long>(p->AP_AutoConfigTimeout) * g_budget_factor;
    p->AP_AutoConfigTimeout = static_cast<HIM_UINT16>(t > 0xffff ? 0xffff : t);
    return r;
}

HIM_UINT8 front_end(HIM_TASK_SET_HANDLE h)
{
    g_frontends++;
    return g_real.HIMFrontEndISR(h);
}

// Returns 2, the exit status for a bad command line, so that callers can print the text and leave
// main in one statement.
int usage()
{
    std::fprintf(stderr, "usage: u3hba-host [--module PATH] --adapter DEVICE[:standard|:swapping] "
                         "... [--disk A:ID[:LUN]] ...\n"
                         "       [--mode deterministic|threaded] [--scale K] [--threads N] "
                         "[--fail-op A:N|init:N] [--count-ops]\n"
                         "       [--hilevel A] WORD ...\n"
                         "words: write:A:ID:LUN:LBA:BLOCKS[:COOKIES][:time=S] read:... "
                         "tur:A:ID:LUN inquiry:A:ID:LUN[:polled]\n"
                         "       hold:A:ID release:A:ID abort:A:ID:LUN reset:A[:target=ID] "
                         "quiesce:A unquiesce:A detach:A\n"
                         "       wait:S mixed:A:COUNT[:SEED] workload:A stress:A:N[:SEED]\n");
    return 2;
}

std::string default_module(const char *argv0)
{
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the returned length. If
    // the link cannot be read, argv[0] stands in. A program at /x/bin/u3hba-host yields
    // /x/bin/../lib/u3hba.so.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : argv0;
    std::string dir = self.substr(0, self.rfind('/'));
    return dir + "/../lib/u3hba.so";
}

} // namespace

// The module calls this by name; the host's definition comes first, wraps
// two entries and hands the rest through.
void SCSIGetFunctionPointers(HIM_FUNC_PTRS *t, HIM_UINT32 length)
{
    g_real_get(&g_real, sizeof g_real);
    // Patching a copy leaves g_real with the module's entries. If the wrappers were written into
    // g_real, each would call itself without end.
    HIM_FUNC_PTRS w = g_real;
    w.HIMAdjustTargetProfile = adjust_target;
    w.HIMFrontEndISR = front_end;
    w.HIMProfileAdapter = profile_adapter;
    // Copies no more than the caller says its table holds, so a caller with a shorter table gets
    // just the leading entries.
    std::memcpy(t, &w, length < sizeof w ? length : sizeof w);
}

// Exit status is 0 for a clean run, 1 when something went wrong while running, and 2 for bad
// usage, a module that cannot be opened or a word that is refused. Most run-time failures only set
// bad, so the remaining words and the final checks still happen.
int main(int argc, char **argv)
{
    using u3hbahost::number;
    kh::Options opt;
    std::string module = default_module(argv[0]);
    bool count_ops = false;
    // Each entry is {adapter, {id, lun}}. Disks, failures and high-level marks are collected first
    // and applied later, since an option may name an adapter whose --adapter comes further along
    // the command line.
    std::vector<std::pair<int, std::pair<int, int>>> disks;
    std::vector<std::pair<int, long>> fails;
    std::vector<int> hilevel;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. The value is taken as it stands, even if it starts with dashes.
        auto arg = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        long n;
        auto missing = [&] {
            std::fprintf(stderr, "u3hba-host: %s needs a value\n", a.c_str());
            return usage();
        };
        auto refuse = [&] {
            std::fprintf(stderr, "u3hba-host: bad %s value: %s\n", a.c_str(), v.c_str());
            return usage();
        };
        if (a == "--module") {
            if (!arg(module))
                return missing();
        } else if (a == "--adapter") {
            if (!arg(v))
                return missing();
            auto p = split(v);
            if (p.size() > 2 || !number(p[0], 0, 0xffff, n))
                return refuse();
            bool standard = true;
            if (p.size() == 2) {
                if (p[1] == "swapping")
                    standard = false;
                else if (p[1] != "standard")
                    return refuse();
            }
            g_adapters.push_back({static_cast<std::uint32_t>(n), standard, nullptr});
        } else if (a == "--disk") {
            if (!arg(v))
                return missing();
            auto p = split(v);
            long ad, id, lun = 0;
            if (p.size() < 2 || p.size() > 3 || !number(p[0], 0, 63, ad) ||
                !number(p[1], 0, 15, id) || (p.size() == 3 && !number(p[2], 0, 63, lun)))
                return refuse();
            disks.push_back({static_cast<int>(ad), {static_cast<int>(id), static_cast<int>(lun)}});
        } else if (a == "--mode") {
            if (!arg(v))
                return missing();
            if (v == "threaded")
                opt.mode = kh::Mode::threaded;
            else if (v != "deterministic")
                return refuse();
        } else if (a == "--scale") {
            if (!arg(v))
                return missing();
            if (!number(v, 1, 100000, n))
                return refuse();
            opt.scale = static_cast<int>(n);
        } else if (a == "--threads") {
            if (!arg(v))
                return missing();
            if (!number(v, 1, 64, n))
                return refuse();
            g_threads = static_cast<int>(n);
        } else if (a == "--fail-op") {
            if (!arg(v))
                return missing();
            auto p = split(v);
            long ad;
            if (p.size() == 2 && p[0] == "init")
                ad = -1; // the calls _init makes in the module's own scope
            else if (p.size() != 2 || !number(p[0], 0, 63, ad))
                return refuse();
            if (!number(p[1], 1, 1000000, n))
                return refuse();
            fails.push_back({static_cast<int>(ad), n});
        } else if (a == "--count-ops") {
            count_ops = true;
        } else if (a == "--hilevel") {
            if (!arg(v))
                return missing();
            if (!number(v, 0, 63, n))
                return refuse();
            hilevel.push_back(static_cast<int>(n));
        } else if (a.rfind("--", 0) == 0) {
            // rfind with position 0 is a prefix test. Whatever does not begin with two dashes is
            // kept as a word, in order, and its contents are examined only when its turn comes to
            // run.
            std::fprintf(stderr, "u3hba-host: unknown option: %s\n", a.c_str());
            return usage();
        } else {
            words.push_back(a);
        }
    }
    if (g_adapters.empty()) {
        std::fprintf(stderr, "u3hba-host: no --adapter given\n");
        return usage();
    }
    // Indexes can be checked only now that the number of adapters is final. With a single adapter,
    // --disk 1:3 is refused here although it parsed correctly.
    const int adapters = static_cast<int>(g_adapters.size());
    auto no_such = [](const char *option, const std::string &value) {
        std::fprintf(stderr, "u3hba-host: bad %s value: %s\n", option, value.c_str());
        return usage();
    };
    for (auto &[ad, where] : disks)
        if (ad >= adapters)
            return no_such("--disk", std::to_string(ad) + ":" + std::to_string(where.first) +
                                         (where.second ? ":" + std::to_string(where.second) : ""));
    // The init form carries -1 as its adapter, which passes this upper-bound test on purpose.
    for (auto &[ad, k] : fails)
        if (ad >= adapters)
            return no_such("--fail-op", std::to_string(ad) + ":" + std::to_string(k));
    for (int h : hilevel)
        if (h >= adapters)
            return no_such("--hilevel", std::to_string(h));
    if (fails.size() > 1) {
        std::fprintf(stderr, "u3hba-host: one --fail-op at a time\n");
        return 2;
    }

    // Integer division: scale 100 gives factor 10 and scale 25 gives 2. In deterministic mode, or
    // at scale 10 and below, the factor stays 1 and profiles keep their own timeout.
    if (opt.mode == kh::Mode::threaded && opt.scale > 10)
        g_budget_factor = opt.scale / 10;
    kh::Host &host = kh::Host::get();
    host.reset(opt);
    host.on_console = [](const kh::ConsoleLine &l) {
        emit("console t-us=" + std::to_string(l.t_us) + " level=" + level_name(l.level) +
             " text=" + quote(l.text));
    };
    for (std::size_t i = 0; i < g_adapters.size(); ++i) {
        Adapter &ad = g_adapters[i];
        adsim::ChipConfig c;
        // The device number fills the upper 16 bits and 0x9005 the lower, so device 0x1234 gives
        // 0x12349005.
        c.pci_id = ad.device << 16 | 0x9005;
        // A :swapping adapter is simulated with no external SCBs, a standard one with 32.
        c.external_scbs = ad.standard ? 32 : 0;
        ad.slot = std::make_unique<adsim::PciSlot>(c);
        host.add_node(ad.slot.get(), 0, static_cast<int>(i) + 4);
    }
    for (auto &[ad, where] : disks)
        g_adapters[static_cast<std::size_t>(ad)].slot->add_disk(where.first, where.second);
    for (int h : hilevel) {
        host.set_hilevel(h, true);
        g_adapters[static_cast<std::size_t>(h)].hilevel = true;
    }
    // At most one entry reaches this loop. The init form has no adapter to mark, so -1 must not be
    // used as an index.
    for (auto &[ad, k] : fails) {
        host.plan({ad, k});
        if (ad >= 0)
            g_adapters[static_cast<std::size_t>(ad)].fail_op = k;
    }

    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
    // run. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    void *dl = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        std::fprintf(stderr, "u3hba-host: %s\n", dlerror());
        return 2;
    }
    auto *record = static_cast<const kh_module_record *>(dlsym(dl, KH_MODULE_SYMBOL));
    // Looking the name up through the module's handle finds the module's own definition, not the
    // host's function of the same name. The string is the C++ mangled form because the function
    // does not have C linkage.
    g_real_get = reinterpret_cast<GetFn>(dlsym(dl, "_Z23SCSIGetFunctionPointersP13HIM_FUNC_PTRSj"));
    if (!record || !g_real_get) {
        std::fprintf(stderr, "u3hba-host: %s is not a u3hba module\n", module.c_str());
        return 2;
    }

    bool bad = false;
    // The callbacks are in place before host.load runs the module. They capture locals of main by
    // reference, so the host must not call them after main returns.
    host.on_probe = [&](int instance, int result) {
        // Eight bytes suffice: --adapter limits the device to 0xffff, so the text is six
        // characters and a terminator.
        char dev[8];
        std::snprintf(dev, sizeof dev, "0x%04X",
                      g_adapters[static_cast<std::size_t>(instance)].device);
        emit("probe instance=" + std::to_string(instance) + " device=" + dev +
             " result=" + std::to_string(result));
    };
    host.on_attach = [&](int instance, int result) {
        const Adapter &ad = g_adapters[static_cast<std::size_t>(instance)];
        std::string line =
            "attach instance=" + std::to_string(instance) + " result=" + std::to_string(result);
        // The printed count shows how many calls of this instance could be made to fail, which is
        // the range worth trying as N in --fail-op A:N.
        if (count_ops)
            line += " ops=" + std::to_string(host.injectable_calls(instance));
        emit(line);
        if (result != 0 && !ad.hilevel && !ad.fail_op)
            bad = true;
    };
    emit("load module=" + quote(record->name) + " path=" + quote(module));
    int r = host.load(record);
    if (r != 0) {
        emit("init result=" + std::to_string(r));
        // With any --fail-op given, a failed init may be the planned result and does not fail the
        // run by itself; bad keeps whatever on_attach made of it.
        bad = !fails.empty() ? bad : true;
    }

    std::vector<adsim::PciSlot *> slots;
    for (Adapter &ad : g_adapters)
        slots.push_back(ad.slot.get());
    u3hbahost::Session session(host, slots, emit);
    // The baselines are taken after loading, so interrupts, time and CPU spent bringing the
    // adapters up stay out of the stats line.
    long irq0 = g_frontends.load();
    auto real0 = std::chrono::steady_clock::now();
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    // The branches are tried in order, and one whose arguments do not fit falls through. With two
    // adapters, detach:5 fails the range test and ends up in the later branches.
    for (const std::string &w : words) {
        auto p = split(w);
        long n;
        if (p[0] == "detach" && p.size() == 2 &&
            number(p[1], 0, static_cast<long>(g_adapters.size()) - 1, n)) {
            // The session finishes its work on this adapter before the host detaches it.
            if (!session.finish(static_cast<int>(n)))
                bad = true;
            int d = host.detach(static_cast<int>(n));
            emit("detach instance=" + std::to_string(n) + " result=" + std::to_string(d));
            if (d != 0)
                bad = true;
        } else if (p[0] == "workload" && p.size() == 2 &&
                   number(p[1], 0, static_cast<long>(g_adapters.size()) - 1, n)) {
            u3hbahost::WorkloadEnv env{host, *g_adapters[static_cast<std::size_t>(n)].slot,
                                       static_cast<int>(n), emit, g_frontends};
            if (!u3hbahost::run_workload(env))
                bad = true;
        } else if (p[0] == "stress" && (p.size() == 3 || p.size() == 4) &&
                   number(p[1], 0, static_cast<long>(g_adapters.size()) - 1, n)) {
            // The seed is 1 unless a fourth field gives one, so repeating the same word repeats
            // the same seed. A malformed count or seed ends the program at once, after stopping
            // the host's threads.
            long count, seed = 1;
            if (!number(p[2], 1, 1000000, count) ||
                (p.size() == 4 && !number(p[3], 0, 0x7fffffff, seed))) {
                std::fprintf(stderr, "u3hba-host: malformed word: %s\n", w.c_str());
                host.stop_threads();
                return 2;
            }
            u3hbahost::WorkloadEnv env{host, *g_adapters[static_cast<std::size_t>(n)].slot,
                                       static_cast<int>(n), emit, g_frontends};
            if (!u3hbahost::run_stress(env, g_threads, count, static_cast<unsigned>(seed)))
                bad = true;
        } else if (p[0] == "wait" && p.size() == 2 && number(p[1], 0, 3600, n)) {
            // The cast comes before the multiplication because 3600 seconds is 3.6e12 ns, far
            // beyond 32 bits. This branch precedes the loaded check, so waiting is accepted even
            // without a loaded module.
            host.advance_ns(static_cast<std::uint64_t>(n) * 1'000'000'000ull);
        } else if (!host.loaded() && u3hbahost::known_word(p[0])) {
            std::fprintf(stderr, "u3hba-host: the module is not loaded: %s\n", w.c_str());
            host.stop_threads();
            // Here r is a nonzero result from the session, or -1 when no module is loaded. Only a
            // negative value is reported as an unknown word; a positive one ends the run with
            // status 2 and no further message from here.
            return 2;
        } else if (int r = host.loaded() ? session.run(p) : -1; r != 0) {
            if (r < 0)
                std::fprintf(stderr, "u3hba-host: unknown word: %s\n", w.c_str());
            host.stop_threads();
            return 2;
        }
    }
    // Finishing everything before the clocks are read makes the measured time include requests
    // that were still open after the last word.
    if (!session.finish())
        bad = true;
    if (session.failures())
        bad = true;
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    auto us = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    // User and system time of the whole process, simulation included, not of the module alone.
    double cpu_us = us(ru1.ru_utime) - us(ru0.ru_utime) + us(ru1.ru_stime) - us(ru0.ru_stime);
    long irqs = g_frontends.load() - irq0;
    if (host.loaded()) {
        int u = host.unload();
        emit("unload result=" + std::to_string(u));
        if (u != 0)
            bad = true;
    }
    // The threads stop before faults, violations and the ledger are read, so the reports below
    // describe a finished run.
    host.stop_threads();
    for (const kh::Fault &f : host.faults()) {
        emit("fault kind=" + f.kind + " site=" + f.site + " text=" + quote(f.text));
        bad = true;
    }
    for (std::size_t i = 0; i < g_adapters.size(); ++i)
        for (const std::string &v : g_adapters[i].slot->violations()) {
            emit("violation instance=" + std::to_string(i) + " text=" + quote(v));
            bad = true;
        }
    // Read after the unload, so that whatever the module releases on its way out is already
    // accounted for. Any nonzero balance fails the run.
    kh::Ledger total = host.total();
    emit("ledger " + total.line());
    if (!total.zero())
        bad = true;
    // Feeds only the stats line. The per-adapter violations were printed above and are merely
    // counted here; those from sfdisk belong to no adapter, hence the dash as their instance.
    long nviolations = 0;
    for (auto &ad : g_adapters)
        nviolations += static_cast<long>(ad.slot->violations().size());
    for (const std::string &v : sfdisk::violations()) {
        emit("violation instance=- text=" + quote(v));
        nviolations++;
        bad = true;
    }
    // Rates depend on real time, so they are printed for threaded runs only. With 2000 requests in
    // 2 seconds and 3000 interrupts, the line shows iops=1000 and interrupts-per-io=1.50. Zero
    // requests print zeros instead of dividing by zero.
    if (opt.mode == kh::Mode::threaded) {
        long ios = session.requests();
        char line[256];
        std::snprintf(line, sizeof line,
                      "stats iops=%.0f cpu-us-per-io=%.1f interrupts-per-io=%.2f failures=%ld "
                      "faults=%zu violations=%ld "
                      "leaks=%zu",
                      real_s > 0 ? static_cast<double>(ios) / real_s : 0.0,
                      ios ? cpu_us / static_cast<double>(ios) : 0.0,
                      ios ? static_cast<double>(irqs) / static_cast<double>(ios) : 0.0,
                      session.failures(), host.faults().size(), nviolations, host.leaks().size());
        emit(line);
    }
    // The module stays mapped: its records may still be referred to by host state.
    return bad ? 1 : 0;
}
