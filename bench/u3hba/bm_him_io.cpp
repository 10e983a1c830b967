// The request fast path against instantly completing model targets: a closed
// loop that queues `depth` READs, services the interrupt until all are posted
// and queues them again. Reported per I/O: register reads and writes of the
// module, interrupts taken (front-end calls), and requests per second of host
// CPU (the model's own cost included, its register accesses not counted).
// With the Ultra160 image every target negotiates on its first command, which
// runs before the loop: the fast path afterwards must be the async one.
// `negotiation` reports the bus bytes and register accesses one negotiation
// adds to a READ: PPR, or PPR rejected and WDTR then SDTR.
#include <benchmark/benchmark.h>

#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

std::shared_ptr<simscsi::InMemoryDisk> u160Disk()
{
    auto d = std::make_shared<simscsi::InMemoryDisk>(64, 1);
    d->inquiryFlags7 = 0x32;
    d->inquiryLength = 64;
    d->inquiryClocking = 3;
    return d;
}

// Target IDs around the adapter's own (7).
int targetId(int t)
{
    return t < 7 ? t : t + 1;
}

void ioLoop(benchmark::State &state)
{
    const bool swapping = state.range(0) != 0;
    const int depth = int(state.range(1));
    const int targets = int(state.range(2));
    const bool u160 = state.range(3) != 0;
    adsim::ChipConfig c;
    c.external_scbs = swapping ? 0 : 32;
    HostOptions o;
    if (u160)
        o.eeprom = imageU160();
    HimHost h(c, o);
    for (int t = 0; t < targets; ++t)
        h.scsi[unsigned(targetId(t))].mapLun(0, u160Disk());
    if (h.bringUp() != 0 || h.createTargets() != targets) {
        state.SkipWithError("bring-up failed");
        return;
    }
    for (int t = 0; t < targets; ++t) { // the first command per target negotiates
        auto first = h.make({.target = h.target(targetId(t), 0),
                             .cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0},
                             .sg = {512}});
        h.run(*first);
    }
    const auto negotiated = h.firmware.stats()->negotiations;
    std::vector<std::unique_ptr<Io>> ios;
    for (int i = 0; i < depth; ++i) {
        std::uint8_t lba = std::uint8_t(i % 60);
        ios.push_back(h.make({.target = h.target(targetId(i % targets), 0),
                              .cdb = {0x28, 0, 0, 0, 0, lba, 0, 0, 1, 0},
                              .sg = {512}}));
    }
    std::uint64_t reads0 = h.chip.reads, writes0 = h.chip.writes, posts = 0, interrupts = 0,
                  isr = 0;
    for (auto _ : state) {
        std::size_t before = h.completions.size();
        for (auto &io : ios)
            h.queue(*io);
        while (h.completions.size() - before < ios.size()) {
            int calls = h.service();
            if (calls)
                ++interrupts;
            isr += std::uint64_t(calls);
            if (!calls)
                h.kick();
        }
        posts += ios.size();
    }
    double n = double(posts ? posts : 1);
    state.counters["reads/io"] = double(h.chip.reads - reads0) / n;
    state.counters["writes/io"] = double(h.chip.writes - writes0) / n;
    state.counters["accesses/io"] = double(h.chip.reads - reads0 + h.chip.writes - writes0) / n;
    state.counters["interrupts/io"] = double(interrupts) / n;
    state.counters["isr-calls/io"] = double(isr) / n;
    state.counters["negotiations"] = double(negotiated);
    state.SetItemsProcessed(std::int64_t(posts));
    if (h.firmware.stats()->negotiations != negotiated)
        state.SkipWithError("the fast path negotiated");
    if (!h.chip.violations.empty())
        state.SkipWithError(h.chip.violations.front().c_str());
}

void negotiation(benchmark::State &state)
{
    const bool swapping = state.range(0) != 0;
    const bool rejectPpr = state.range(1) != 0;
    adsim::ChipConfig c;
    c.external_scbs = swapping ? 0 : 32;
    HostOptions o;
    o.eeprom = imageU160();
    HimHost h(c, o);
    h.scsi[0].mapLun(0, u160Disk());
    if (rejectPpr)
        h.scsi[0].msg.rejects = {simscsi::MessageEngine::kPpr};
    if (h.bringUp() != 0 || h.createTargets() != 1) {
        state.SkipWithError("bring-up failed");
        return;
    }
    SCSI_HHCB &hh = h.tscb->hhcb;
    auto readOnce = [&] {
        auto io = h.make(
            {.target = h.target(0, 0), .cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, .sg = {512}});
        std::uint64_t a = h.chip.reads + h.chip.writes;
        h.run(*io);
        return h.chip.reads + h.chip.writes - a;
    };
    readOnce();
    const std::uint64_t plain = readOnce();
    std::uint64_t added = 0, bytes = 0, n = 0;
    for (auto _ : state) {
        {
            SCSIhPauseBracket bracket(&hh);
            hh.hhcbReserve.firmwareDescriptor->SCSIhXferAssign(&hh, 0, SCSI_XFER_NEGO_PENDING);
        }
        const auto &st = *h.firmware.stats();
        std::uint64_t b = st.messageBytesIn + st.messageBytesOut;
        added += readOnce() - plain;
        bytes += st.messageBytesIn + st.messageBytesOut - b;
        ++n;
    }
    state.counters["bus-bytes/negotiation"] = double(bytes) / double(n ? n : 1);
    state.counters["accesses/negotiation"] = double(added) / double(n ? n : 1);
    if (!h.chip.violations.empty())
        state.SkipWithError(h.chip.violations.front().c_str());
}

} // namespace

BENCHMARK(ioLoop)
    ->ArgNames({"swapping", "depth", "targets", "u160"})
    ->ArgsProduct({{0, 1}, {1, 8, 32, 128}, {4}, {0, 1}})
    ->Args({1, 32, 15, 0})
    ->Args({1, 32, 1, 0});
BENCHMARK(negotiation)->ArgNames({"swapping", "rejectPpr"})->ArgsProduct({{0, 1}, {0, 1}});

BENCHMARK_MAIN();
