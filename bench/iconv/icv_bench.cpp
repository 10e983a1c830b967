// Throughput of each converter, ours through our loader against glibc's
// iconv(3), on the same input and the same output buffer size. MB/s are of
// input; a summary of the ratios ends the run.
#include "icv_text.h"
#include "icvhost.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef ICV_BENCH_MODULE_DIR
#error "ICV_BENCH_MODULE_DIR must name the built module directory"
#endif

namespace
{

// Registers one benchmark for each table row, output size and converter side, skipping some
// small-output cases. A run encodes generated text in the row's source form, then converts all of
// it on every iteration through convert_all, which takes either converter as a callable.
// ratio_reporter gathers the rates as runs are reported and pairs the two sides by name once all
// are done. The name layout built in main and the split at the last slash in ReportRuns therefore
// have to agree.
constexpr size_t text_chars = size_t(1) << 20;

// Deterministic text of one kind, as code points.
std::vector<uint32_t> make_text(const std::string &kind)
{
    // The seed is fixed because each side of a pair generates its own input, and the ratio only
    // means something if both get the same text.
    std::mt19937 rng(12345);
    std::vector<uint32_t> t;
    const char *words[] = {"the", "of", "and", "converter", "module", "stream", "text",
                           "is",  "a",  "to",  "in",        "Orvane", "byte",   "mark"};
    // Each of these letters exists in CP1254, so the turkish rows can convert to that charset
    // without an unencodable character.
    const uint32_t turkish[] = {0x11F, 0x11E, 0xFC, 0xDC, 0x15F, 0x15E,
                                0x131, 0x130, 0xF6, 0xD6, 0xE7,  0xC7};
    while (t.size() < text_chars) {
        unsigned r = rng() % 100;
        if (kind == "cjk") {
            // Yields U+4E00 to U+9DFF, three bytes each in UTF-8.
            t.push_back(0x4E00 + rng() % 0x5000);
            continue;
        }
        if (kind == "emoji" && r < 50) {
            // Code points above U+FFFF: four bytes in UTF-8, a surrogate pair in UTF-7.
            t.push_back(0x1F600 + rng() % 0x50);
            continue;
        }
        if (kind == "turkish" && r < 15) {
            t.push_back(turkish[rng() % 12]);
            continue;
        }
        if (kind == "mixed" && r < 30) {
            // A tenth of the draws each go to a two-byte letter, the three-byte euro sign and an
            // ideograph.
            t.push_back(r < 10 ? 0xE9 : r < 20 ? 0x20AC : 0x4E00 + rng() % 0x5000);
            continue;
        }
        for (const char *p = words[rng() % 14]; *p; p++)
            t.push_back(uint32_t(*p));
        // r is the draw already tested above, so kinds that took the low values get only spaces
        // here; full stops and newlines appear in ascii text alone.
        t.push_back(r < 5 ? '.' : r < 8 ? '\n' : ' ');
    }
    // The last word can overshoot, so the text is cut to the exact length.
    t.resize(text_chars);
    return t;
}

std::string encode(const std::vector<uint32_t> &t, const std::string &form)
{
    // ASCII code points encode to the same single bytes in UTF-8, so both forms share this path.
    if (form == "utf8" || form == "ascii") {
        std::string s;
        for (uint32_t c : t)
            s += utf8(c);
        return s;
    }
    // The explicit length keeps the two zero bytes of the mark, where a plain C string would end
    // after the second byte.
    std::string mark = form == "utf32" ? std::string("\xff\xfe\0\0", 4) : std::string();
    return mark + ucs4(t, form != "utf32be");
}

// form must describe the encoding that from names, since encode builds the input from form while
// the converter is opened with from.
struct job {
    const char *from, *to, *form, *kind;
};

const job jobs[] = {
    {"UTF-32BE", "UTF-8", "utf32be", "ascii"},  {"UTF-32BE", "UTF-8", "utf32be", "turkish"},
    {"UTF-32BE", "UTF-8", "utf32be", "mixed"},  {"UTF-32BE", "UTF-8", "utf32be", "cjk"},
    {"UTF-32BE", "UTF-8", "utf32be", "emoji"},  {"UTF-32LE", "UTF-8", "utf32le", "ascii"},
    {"UTF-32LE", "UTF-8", "utf32le", "mixed"},  {"UTF-32LE", "UTF-8", "utf32le", "cjk"},
    {"UTF-32", "ASCII", "utf32", "ascii"},      {"UTF-32BE", "CP1254", "utf32be", "turkish"},
    {"UTF-32BE", "CP1254", "utf32be", "ascii"}, {"ASCII", "UTF-32", "ascii", "ascii"},
    {"UTF-8", "UTF-7", "utf8", "ascii"},        {"UTF-8", "UTF-7", "utf8", "turkish"},
    {"UTF-8", "UTF-7", "utf8", "mixed"},        {"UTF-8", "UTF-7", "utf8", "cjk"},
    {"UTF-8", "UTF-7", "utf8", "emoji"},
};

// Converts the whole input once, draining the output through a buffer of
// `room` bytes, and ends the stream with a reset that has room.
template <typename Call> bool convert_all(const std::string &in, std::vector<char> &out, Call call)
{
    const char *ip = in.data();
    size_t il = in.size();
    for (;;) {
        // The output pointers start afresh on every pass, so each one overwrites the last. The
        // buffer must hold the largest single output unit, or E2BIG would repeat without progress.
        char *op = out.data();
        size_t ol = out.size();
        size_t r = ip ? call(&ip, &il, &op, &ol) : call(nullptr, nullptr, &op, &ol);
        benchmark::DoNotOptimize(out.data());
        if (r != size_t(-1)) {
            if (ip == nullptr)
                return true;
            // A null input asks for the reset, which writes out what a stateful encoding such as
            // UTF-7 still holds. E2BIG there repeats the reset.
            ip = nullptr; // then the closing reset
        } else if (errno != E2BIG) {
            return false;
        }
    }
}

void bench(benchmark::State &state, const job &j, bool glibc, size_t room)
{
    // Built before the timed loop, so generating and encoding the text costs no measured time.
    std::string in = encode(make_text(j.kind), j.form);
    std::vector<char> out(room);
    if (glibc) {
        iconv_t cd = iconv_open(j.to, j.from);
        // iconv_open reports failure as -1 cast to iconv_t, not as null.
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            state.SkipWithError("glibc iconv_open failed");
            return;
        }
        auto call = [cd](const char **i, size_t *il, char **o, size_t *ol) {
            return iconv(cd, const_cast<char **>(i), il, o, ol);
        };
        for (auto _ : state)
            if (!convert_all(in, out, call)) {
                // The loop has to be left after SkipWithError; break rather than return lets the
                // descriptor be closed.
                state.SkipWithError("glibc conversion failed");
                break;
            }
        iconv_close(cd);
    } else {
        icv_t cd = icv_open(j.to, j.from, ICV_BENCH_MODULE_DIR);
        if (cd == nullptr) {
            state.SkipWithError(icv_load_error().c_str());
            return;
        }
        auto call = [cd](const char **i, size_t *il, char **o, size_t *ol) {
            return icv_iconv(cd, i, il, o, ol);
        };
        for (auto _ : state)
            if (!convert_all(in, out, call)) {
                state.SkipWithError("conversion failed");
                break;
            }
        icv_close(cd);
    }
    // Input bytes are counted, which gives the bytes_per_second counter that ratio_reporter looks
    // up.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The console output, then a table of ours against glibc per case.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The best repetition of each: the host is shared, and the best
        // run is the one least disturbed.
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Failed runs have no usable rate, and aggregates such as a mean or median are not
            // single repetitions.
            if (it == r.counters.end() || r.error_occurred || !r.aggregate_name.empty())
                continue;
            std::string name = r.run_name.str();
            // "UTF-32BE>UTF-8/cjk/out65536/ours" splits into the case
            // "UTF-32BE>UTF-8/cjk/out65536" and the side "ours".
            size_t slash = name.rfind('/');
            double &best = rates[name.substr(0, slash)][name.substr(slash + 1)];
            best = std::max(best, it->second.value / 1e6);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%-40s %10s %10s %7s\n", "case", "ours MB/s", "glibc MB/s", "ratio");
        // A case with one side filtered out or failed is left out, as it has no ratio.
        for (auto &[name, r] : rates)
            if (r.count("ours") && r.count("glibc"))
                printf("%-40s %10.1f %10.1f %6.1fx\n", name.c_str(), r["ours"], r["glibc"],
                       r["ours"] / r["glibc"]);
    }

  private:
    // Case name, then "ours" or "glibc", to the best MB/s so far; a new entry starts at zero, so
    // the first rate replaces it.
    std::map<std::string, std::map<std::string, double>> rates;
};

} // namespace

int main(int argc, char **argv)
{
    for (const job &j : jobs)
        for (size_t room : {size_t(65536), size_t(16)}) {
            // The small room shows per-call cost; once per converter is enough.
            if (room == 16 && std::string(j.kind) != "mixed" && std::string(j.kind) != "ascii")
                continue;
            for (bool glibc : {false, true}) {
                std::string name = std::string(j.from) + ">" + j.to + "/" + j.kind + "/out" +
                                   std::to_string(room) + (glibc ? "/glibc" : "/ours");
                // Captures by value because the benchmarks run only after these loops have ended
                // and their variables are gone.
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                    bench(s, j, glibc, room);
                })->Unit(benchmark::kMillisecond);
            }
        }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
