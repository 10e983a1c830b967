// Registry cost against its size: filling it with N records one qm_add at a
// time, one more qm_add, one qm_update and one qm_get, for N = 1, 100, 1,000
// and 5,000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmark/registry/qmhelper.h"

namespace
{

struct Root {
    std::string root, dir, file;
    Root()
    {
        char tmpl[] = "/tmp/qmreg-bench.XXXXXX";
        root = mkdtemp(tmpl);
        dir = root;
        for (const char *part : {"/var", "/sadm", "/quillmark", "/registry"})
            mkdir((dir += part).c_str(), 0755);
        file = dir + "/quillmark.xml";
        std::ifstream in(QM_BENCH_DTD);
        std::stringstream ss;
        ss << in.rdbuf();
        std::ofstream(dir + "/quillmark.dtd") << ss.str();
    }
    ~Root()
    {
        nftw(
            root.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

qm_t record(int i)
{
    qm_t r{};
    snprintf(r.instance_urn, sizeof r.instance_urn, "urn:qm:bench-%d", i);
    snprintf(r.product_name, sizeof r.product_name, "Benchmark Product %d", i);
    snprintf(r.product_version, sizeof r.product_version, "1.%d", i);
    snprintf(r.product_urn, sizeof r.product_urn, "urn:prod:bench-%d", i % 50);
    snprintf(r.product_parent, sizeof r.product_parent, "Benchmark Suite");
    snprintf(r.product_vendor, sizeof r.product_vendor, "Example");
    snprintf(r.platform_arch, sizeof r.platform_arch, "i386");
    snprintf(r.container, sizeof r.container, "global");
    snprintf(r.source, sizeof r.source, "bench");
    return r;
}

// The quota allows 500 records per uid; the file is written directly so that
// larger registries can be built (and quickly).
void prefill(const Root &r, int n, const char *urn)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE registry SYSTEM \"" +
                    r.dir + "/quillmark.dtd\">\n<registry urn=\"" + urn + "\" version=\"1.1.4\">";
    for (int i = 0; i < n; ++i) {
        qm_t q = record(i);
        s += std::string("<quillmark><instance_urn>") + q.instance_urn +
             "</instance_urn><product_name>" + q.product_name + "</product_name><product_version>" +
             q.product_version + "</product_version><product_urn>" + q.product_urn +
             "</product_urn><product_parent_urn/><product_parent>" + q.product_parent +
             "</product_parent><product_defined_inst_id/><product_vendor>Example</product_vendor>"
             "<platform_arch>i386</platform_arch><timestamp>2026-01-01 00:00:00 GMT</timestamp>"
             "<container>global</container><source>bench</source><installer_uid>" +
             std::to_string(100000 + i / 400) + "</installer_uid></quillmark>";
    }
    s += "</registry>\n";
    std::ofstream(r.file, std::ios::trunc) << s;
}

// Whole cost of building a registry of N records through qm_add. The quota
// allows 500 records per real uid, so as root the real uid moves on every
// 500 adds (the effective uid stays root); otherwise N stops at 500.
void BM_FillRegistry(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    if (n > QM_MAX_RECORDS_PER_UID && geteuid() != 0) {
        state.SkipWithError("more than 500 records need root");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        Root r;
        qm_env_t env{};
        if (qm_initialize(r.root.c_str(), &env) != 0)
            state.SkipWithError("qm_initialize failed");
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) {
            if (i % QM_MAX_RECORDS_PER_UID == 0 && geteuid() == 0)
                setresuid(static_cast<uid_t>(100000 + i / QM_MAX_RECORDS_PER_UID), -1, -1);
            qm_t q = record(i);
            if (qm_add(&q, &env) != 0)
                state.SkipWithError("qm_add failed");
        }
        state.PauseTiming();
        if (geteuid() == 0)
            setresuid(0, -1, -1);
        qm_close(&env);
        state.ResumeTiming();
    }
    state.counters["adds"] = n;
}

// A registry of N records written directly, opened for the timed operation.
struct Prefilled {
    Root r;
    qm_env_t env{};
    const int n;
    explicit Prefilled(benchmark::State &state) : n(static_cast<int>(state.range(0)))
    {
        prefill(r, n, "urn:qm:bench");
        if (qm_initialize(r.root.c_str(), &env) != 0)
            state.SkipWithError("qm_initialize failed");
    }
    ~Prefilled() { qm_close(&env); }
    qm_t last() const
    {
        qm_t q{};
        snprintf(q.instance_urn, sizeof q.instance_urn, "urn:qm:bench-%d", n - 1);
        return q;
    }
};

// One qm_add into a registry that already holds N records.
void BM_AddAtSize(benchmark::State &state)
{
    Prefilled p(state);
    int i = 0;
    for (auto _ : state) {
        qm_t q = record(2000000 + i++);
        if (qm_add(&q, &p.env) != 0)
            state.SkipWithError("qm_add failed");
        state.PauseTiming();
        qm_delete(q.instance_urn, &p.env);
        state.ResumeTiming();
    }
}

// One qm_update of the last record at N records.
void BM_UpdateAtSize(benchmark::State &state)
{
    Prefilled p(state);
    int i = 0;
    for (auto _ : state) {
        qm_t q = p.last();
        snprintf(q.product_defined_inst_id, sizeof q.product_defined_inst_id, "id-%d", i++);
        if (qm_update(&q, &p.env) != 0)
            state.SkipWithError("qm_update failed");
    }
}

// One qm_get (validate and parse the file, find the last record) at N records.
void BM_GetAtSize(benchmark::State &state)
{
    Prefilled p(state);
    for (auto _ : state) {
        qm_t q = p.last();
        if (qm_get(&q, &p.env) != 0)
            state.SkipWithError("qm_get failed");
    }
}

} // namespace

BENCHMARK(BM_FillRegistry)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddAtSize)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAtSize)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAtSize)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
