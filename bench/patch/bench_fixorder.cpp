// fixorder check on generated systems: per-phase times in process, and the
// whole real binary run chrooted over the same root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis.h"
#include "fixture.h"
#include "loaders.h"
#include "seams.h"
#include "sources.h"
#include "tables.h"

namespace
{

// A system of `packages` packages carrying `installed` patches (bases with
// three installed revisions each), and `requested` patch directories: the
// next revision of a base, requiring the requested patch of an earlier base
// (chains of depth up to 8) and an installed patch, one in ten also
// declaring an installed patch incompatible.
struct generated {
    std::unique_ptr<fake_root> root;
    int installed, requested;
};

std::string id(int base, int rev)
{
    char s[32];
    snprintf(s, sizeof s, "%06d-%02d", 200000 + base, rev);
    return s;
}

std::string pkg_name(int k)
{
    char s[32];
    snprintf(s, sizeof s, "PKG%d", k);
    return s;
}

generated &system_of(int installed, int packages)
{
    static std::map<std::pair<int, int>, generated> made;
    auto it = made.find({installed, packages});
    if (it != made.end())
        return it->second;
    generated g{std::make_unique<fake_root>(), installed, installed / 15};
    const int bases = installed / 3;
    std::vector<std::vector<installed_patch>> per_pkg(packages);
    for (int b = 0; b < bases; b++)
        for (int r = 1; r <= 3; r++) {
            installed_patch p{id(b, r), r > 1 ? id(b, r - 1) : "", b > 0 ? id(b - 1, 1) : "", ""};
            per_pkg[static_cast<size_t>(b % packages)].push_back(p);
        }
    for (int k = 0; k < packages; k++)
        g.root->package(pkg_name(k), per_pkg[static_cast<size_t>(k)]);
    for (int i = 0; i < g.requested; i++) {
        int b = i * (bases / g.requested);
        std::string req = id(b, 3);
        if (i % 8 != 0) {
            req += ' ';
            req += id((i - 1) * (bases / g.requested), 4);
        }
        std::string inc = i % 10 == 5 ? id((b + 7) % bases, 2) : "";
        g.root->patch("/patches", id(b, 4),
                      {{"", pkg_name(b % packages), "11.0,REV=2026.01.05", "i386", req, "", inc}});
    }
    return made.emplace(std::make_pair(installed, packages), std::move(g)).first->second;
}

using clock_type = std::chrono::steady_clock;
double since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

void BM_check_phases(benchmark::State &state)
{
    generated &g = system_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    test_set_sys_prefix(g.root->path());
    std::map<std::string, double> phase;
    long approved = 0;
    for (auto _ : state) {
        Init();
        auto t = clock_type::now();
        pkgdir_2_mem(g.root->at("/var/sadm/pkg").c_str(), "???");
        phase["load_installed"] += since(t);
        t = clock_type::now();
        patchdir_2_mem(g.root->at("/patches").c_str(), 'I');
        phase["load_requested"] += since(t);
        t = clock_type::now();
        remove_virtuals();
        phase["fold"] += since(t);
        t = clock_type::now();
        raise_incompatible_by();
        phase["incompat"] += since(t);
        t = clock_type::now();
        raise_incomplete_packages();
        lower_complete_packages();
        phase["packages"] += since(t);
        t = clock_type::now();
        new_run_values();
        for (int p = 0; p < patch_num; p++)
            if (patch_type_a[p] == 'I' || patch_type_a[p] == 'Q')
                check_patch(p);
        phase["check"] += since(t);
        approved = 0;
        for (int p = 0; p < patch_num; p++)
            approved += patch_type_a[p] == 'Y';
    }
    for (auto &[name, secs] : phase)
        state.counters[name] = benchmark::Counter(secs / static_cast<double>(state.iterations()));
    state.counters["approved"] = static_cast<double>(approved);
    state.counters["requested"] = g.requested;
    test_set_sys_prefix("");
}
// Installed patches doubling on 2,000 packages; then the same 30,000 on 15
// packages of 2,000 patches each.
#define SIZES                                                                                      \
    ->Args({3750, 2000})                                                                           \
        ->Args({7500, 2000})                                                                       \
        ->Args({15000, 2000})                                                                      \
        ->Args({30000, 2000})                                                                      \
        ->Args({30000, 15})                                                                        \
        ->Args({60000, 2000})                                                                      \
        ->Args({120000, 2000})
BENCHMARK(BM_check_phases) SIZES->Unit(benchmark::kMillisecond);

// Cumulative obsoletes lists: each of n installed patches obsoletes every
// earlier one, and a requested patch sits at the bottom. A walk along every
// path would take 2^n steps.
void BM_obsoletion_lattice(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Init();
        int k = get_or_create_package("K");
        std::vector<int> ps;
        for (int i = 0; i < n; i++) {
            int p = get_or_create_patch(id(i, 1).c_str());
            patch_type_a[p] = 'S';
            link_package_and_patch(p, "K", 'S');
            for (int q : ps) {
                add_obsolete(p, q);
                add_obsolete_by(q, p);
            }
            ps.push_back(p);
        }
        int r = get_or_create_patch("999999-01");
        patch_type_a[r] = 'I';
        add_package_2_patch(r, k);
        add_obsolete(ps[0], r);
        add_obsolete_by(r, ps[0]);
        benchmark::DoNotOptimize(install_analysis());
    }
}
BENCHMARK(BM_obsoletion_lattice)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond);

// An obsoletion chain of n requested patches, each on a package of its
// own: every patch takes up the packages of all below it, so the spread
// leaves n^2/2 list entries in all, each of which it must write once.
void BM_obsoletion_chain_own_packages(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Init();
        int prev = -1;
        for (int i = 0; i < n; i++) {
            int p = get_or_create_patch(id(i, 1).c_str());
            patch_type_a[p] = 'I';
            int k = get_or_create_package(pkg_name(i).c_str());
            package_type_a[k] = 'S';
            add_package_2_patch(p, k);
            if (prev != -1) {
                add_obsolete(p, prev);
                add_obsolete_by(prev, p);
            }
            prev = p;
        }
        state.ResumeTiming();
        raise_incomplete_packages();
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_obsoletion_chain_own_packages)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

// The name index alone: n installed ids of the generator's shape (bases of
// three revisions, each new id looking up its neighbours), then every id
// looked up once.
void BM_name_index(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<std::string> ids;
    for (int b = 0; b < n / 3; b++)
        for (int r = 1; r <= 3; r++)
            ids.push_back(id(b, r));
    for (auto _ : state) {
        Init();
        for (const std::string &s : ids)
            get_or_create_patch(s.c_str());
        long found = 0;
        for (const std::string &s : ids)
            found += get_patch(s.c_str()) >= 0;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_name_index)
    ->Arg(15000)
    ->Arg(30000)
    ->Arg(60000)
    ->Arg(120000)
    ->Unit(benchmark::kMillisecond);

void BM_fixorder_binary(benchmark::State &state)
{
    if (!sandbox_available()) {
        state.SkipWithError("needs root and mount namespaces to run fixorder chrooted");
        return;
    }
    generated &g = system_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        run_result r =
            run_in_root(g.root->path(), {"/opt/fixorder/fixorder", "check", "/", "/patches"});
        if (r.status != 0) {
            state.SkipWithError(("fixorder check failed: " + r.err).c_str());
            return;
        }
    }
}
BENCHMARK(BM_fixorder_binary) SIZES->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
