/*
 * Runs the HIM module against a simulated chip, bus and set of SCSI targets. bringUp must succeed
 * first; then createTargets finds devices by a scan, or adoptBus enters them directly, and both
 * end in createHandles. An I/O is built by make, handed over by queue or run, and moved on by
 * kick, which lets the firmware model work and then services interrupts. Completion comes back
 * through postRoutine, which records the result in the Io that the waiting loops watch.
 */
#include "himhost.h"

#include <cstring>

#include "xlmrun.h"

namespace testosm
{

// Builds a 32-word image whose last word is the 16-bit sum of the 31 before it. With targetControl
// 0x003A and generalControl 0x005C, the sixteen target words add 0x3A0 and word 17 brings the sum
// to 0x3FC, before hostId and targets are added.
std::vector<std::uint16_t> nvramImage(std::uint16_t targetControl, std::uint16_t generalControl,
                                      std::uint16_t hostId, std::uint16_t targets)
{
    std::vector<std::uint16_t> w(32, 0);
    for (int i = 0; i < 16; ++i)
        w[static_cast<std::size_t>(i)] = targetControl;
    w[17] = generalControl;
    w[18] = hostId;
    w[19] = targets;
    std::uint16_t sum = 0;
    for (int i = 0; i < 31; ++i)
        sum = static_cast<std::uint16_t>(sum + w[static_cast<std::size_t>(i)]);
    w[31] = sum;
    return w;
}

std::vector<std::uint16_t> imageAsync()
{
    return nvramImage(0x0010, 0x005C);
}
std::vector<std::uint16_t> imageU160()
{
    return nvramImage(0x003A, 0x005C);
}

// Mappings are removed here, before the members free the memory behind them. The host must
// therefore outlive its Ios; an Io without a host has nothing to unmap.
Io::~Io()
{
    if (!host)
        return;
    if (reserve)
        host->bus.unmap(reserve.get());
    if (!sg.empty())
        host->bus.unmap(sg.data());
    for (auto &b : buffers)
        host->bus.unmap(b.get());
    if (sense)
        host->bus.unmap(sense.get());
}

std::vector<std::uint8_t> Io::data() const
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < buffers.size(); ++i)
        out.insert(out.end(), buffers[i].get(), buffers[i].get() + sizes[i]);
    return out;
}

// Spreads the bytes over the segments in order. Six bytes into segments of 4 and 4 leave the last
// two bytes zero; surplus input is ignored.
void Io::fill(const std::vector<std::uint8_t> &bytes)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i)
        for (std::uint32_t k = 0; k < sizes[i]; ++k)
            buffers[i][k] = at < bytes.size() ? bytes[at++] : 0;
}

HimHost::HimHost(const adsim::ChipConfig &config, const HostOptions &opts)
    : bus(opts.sg_bus_address32), chip(config, &bus), firmware(chip, scsi), osm(&chip, &bus),
      options(opts)
{
    for (std::size_t i = 0; i < options.eeprom.size() && i < chip.eeprom.size(); ++i)
        chip.eeprom[i] = options.eeprom[i];
    if (options.timed_selection)
        for (auto &t : scsi.targets)
            t.onNoAnswer = [this] {
                // Code 0 lets 256000 microseconds pass, and each step halves that, down to 32000
                // for code 3.
                constexpr std::uint8_t kSxfrctl1 = 0x02; // selection time-out code in bits 3-4
                chip.advance_us(256000u >> ((chip.regs[kSxfrctl1] >> 3) & 3));
            };
}

HimHost::~HimHost()
{
    reportViolations(chip, "adapter");
}

// Returns 0, or a nonzero value from the step that failed; the calls that go through step are also
// kept in steps. The order matters: the configuration is set before the adapter block is sized,
// and memory is handed over before HIMInitialize.
int HimHost::bringUp()
{
    auto step = [&](const char *call, long r) {
        steps.push_back({call, r});
        return r;
    };
    SCSIGetFunctionPointers(&him, sizeof him);
    guardEntries(him);
    HIM_HOST_ID product = 0, mask = 0;
    HIM_UINT8 busType = 0;
    // The list ends at an id of 0. The loop does not stop at a match, so the last matching id
    // wins.
    for (HIM_UINT16 i = 0;; ++i) {
        HIM_HOST_ID id = him.HIMGetNextHostDeviceType(i, &busType, &mask);
        if (!id)
            break;
        if ((chip.config.pci_id & mask) == id)
            product = id;
    }
    if (step("HIMGetNextHostDeviceType", product ? 0 : 1))
        return 1;
    initBlock_ = std::make_unique<std::uint8_t[]>(HIM_INIT_TSCB_BUFFER_SIZE);
    std::memset(initBlock_.get(), 0, HIM_INIT_TSCB_BUFFER_SIZE);
    HIM_TASK_SET_HANDLE init = him.HIMCreateInitializationTSCB(initBlock_.get());
    HIM_CONFIGURATION cfg;
    him.HIMGetConfiguration(init, &cfg, product);
    if (options.max_scbs < 255) {
        cfg.maxInternalIOBlocks = static_cast<HIM_UINT32>(options.max_scbs);
        if (step("HIMSetConfiguration", him.HIMSetConfiguration(init, &cfg, product)))
            return 7;
    }
    HIM_UINT32 size = him.HIMSizeAdapterTSCB(init, product);
    void *mem = osm.allocate(size, 7, false, "adapter block");
    HIM_HOST_ADDRESS where{};
    adapter = him.HIMCreateAdapterTSCB(init, mem, &osm, where, product);
    tscb = static_cast<SCSI_ADAPTER_TSCB *>(adapter);
    osmTable = osm.table();
    him.HIMSetupAdapterTSCB(adapter, &osmTable, sizeof osmTable);
    if (long r = step("HIMVerifyAdapter", him.HIMVerifyAdapter(adapter)))
        return static_cast<int>(r);
    // The module is asked index by index until it wants no more memory.
    for (HIM_UINT16 i = 0;; ++i) {
        HIM_UINT8 cat = 0;
        HIM_UINT32 min = 0, gran = 0;
        HIM_UEXACT32 align = 0;
        HIM_UINT32 want =
            him.HIMCheckMemoryNeeded(init, adapter, product, i, &cat, &min, &gran, &align);
        if (!want)
            break;
        HIM_UINT32 give = want;
        // Both overrides hand over a block of another size than the module asked for. If
        // short_index is also 1, short_bytes wins.
        if (i == 1 && options.scb_array_bytes >= 0)
            give = static_cast<HIM_UINT32>(options.scb_array_bytes);
        if (int(i) == options.short_index)
            give = static_cast<HIM_UINT32>(options.short_bytes);
        void *block =
            osm.allocate(give, align, cat == HIM_MC_LOCKED, "handshake block " + std::to_string(i));
        if (him.HIMSetMemoryPointer(adapter, i, cat, block, give))
            return step("HIMSetMemoryPointer", 1);
    }
    if (options.sg_bus_address32)
        tscb->hhcb.flags2.SgBusAddress32 = 1; // what the adapter profile would set
    if (long r = step("HIMInitialize", him.HIMInitialize(adapter)))
        return static_cast<int>(r);
    him.HIMEnableIRQ(adapter);
    return 0;
}

// Gives the task status of the auto-configuration, or 0xffff if it has not posted within
// scanRounds kicks.
int HimHost::scan()
{
    auto io = make({.function = HIM_FN_PROTOCOL_AUTO_CONFIG});
    queue(*io);
    for (int i = 0; i < scanRounds && !io->posts; ++i)
        kick();
    scanStatus = io->posts ? io->status : 0xffff;
    return scanStatus;
}

int HimHost::createTargets()
{
    return scan() == HIM_TASK_GOOD ? createHandles() : 0;
}

// Stands in for the scan: it marks each LUN that has a disk directly in the adapter block, so that
// handles can be created without any bus traffic.
int HimHost::adoptBus()
{
    for (int id = 0; id < 16; ++id)
        for (int lun = 0; lun < 64; ++lun) {
            simscsi::InMemoryDisk *d =
                scsi[static_cast<unsigned>(id)].lunDisk(static_cast<std::uint8_t>(lun));
            if (!d)
                continue;
            SCSIxSetLunExist(tscb->lunExist, static_cast<HIM_UEXACT8>(id),
                             static_cast<HIM_UEXACT8>(lun));
            // A tagged disk at id 3 sets bit 0x08; one such LUN is enough for the whole id.
            if (d->inquiryFlags7 & 0x02)
                tscb->tagEnable = static_cast<HIM_UEXACT16>(tscb->tagEnable | 1u << id);
        }
    return createHandles();
}

int HimHost::createHandles()
{
    int made = 0;
    // Creating a handle changes the answer to this question, so the loop ends when no device is
    // left without one.
    while (him.HIMCheckTargetTSCBNeeded(adapter, 0)) {
        void *mem = osm.allocate(him.HIMSizeTargetTSCB(adapter), 7, false, "target block");
        HIM_TASK_SET_HANDLE t = him.HIMCreateTargetTSCB(adapter, 0, mem);
        if (!t)
            break;
        auto *tt = static_cast<SCSI_TARGET_TSCB *>(t);
        targets_.push_back({tt->scsiID, tt->lunID, t});
        ++made;
    }
    return made;
}

HIM_TASK_SET_HANDLE HimHost::target(int id, int lun) const
{
    for (const auto &t : targets_)
        if (t.id == id && t.lun == lun)
            return t.handle;
    return nullptr;
}

// The Io is found again through osRequestBlock, which make points at it. Everything needed from it
// is copied before onPost runs, because that hook may free it.
HIM_UINT32 HimHost::postRoutine(HIM_IOB *iob)
{
    Io *io = static_cast<Io *>(iob->osRequestBlock);
    io->posts++;
    io->status = iob->taskStatus;
    io->residual = iob->residual;
    io->residualError = iob->residualError;
    HimHost *h = io->host;
    h->completions.push_back({io->id, iob->taskStatus, iob->residual});
    if (h->onPost)
        h->onPost(*io); // may free io
    return 0;
}

// The block holds raw pointers into the Io's own cdb, sg, sense and reserve storage, so none of
// these may be resized while the I/O is in use.
std::unique_ptr<Io> HimHost::make(const IoSpec &spec)
{
    auto io = std::make_unique<Io>();
    io->host = this;
    io->id = nextId++;
    io->reserve = std::make_unique<std::uint8_t[]>(HIM_IOB_RESERVE_SIZE);
    std::memset(io->reserve.get(), 0, HIM_IOB_RESERVE_SIZE);
    HIM_IOB &b = io->iob;
    b.iobReserve.virtualAddress = io->reserve.get();
    b.iobReserve.bufferSize = HIM_IOB_RESERVE_SIZE;
    b.iobReserve.busAddress =
        bus.map(io->reserve.get(), HIM_IOB_RESERVE_SIZE, false, "I/O block reserve");
    b.function = spec.function;
    b.priority = spec.priority;
    // Without a target the I/O is addressed to the adapter itself, as the scan does.
    b.taskSetHandle = spec.target ? spec.target : adapter;
    b.postRoutine = postRoutine;
    b.osRequestBlock = io.get();
    b.relatedIob = spec.related;
    b.taskAttribute = spec.taskAttribute;
    io->cdb = spec.cdb;
    b.targetCommand = io->cdb.data();
    b.targetCommandLength = static_cast<HIM_UINT16>(io->cdb.size());
    b.targetCommandBufferSize = static_cast<HIM_UINT16>(io->cdb.size());
    const bool sg32 = options.sg_bus_address32;
    // An element is half address, half length word: 4 address bytes in an 8-byte element, or 8 in
    // a 16-byte one.
    const std::size_t es = sg32 ? 8 : 16;
    std::uint32_t total = 0;
    if (!spec.sg.empty()) {
        io->sg.assign(spec.sg.size() * es, 0);
        for (std::size_t i = 0; i < spec.sg.size(); ++i) {
            std::uint32_t n = spec.sg[i];
            // A zero-length segment still gets one byte, so that there is something to map; its
            // element keeps length 0.
            io->buffers.push_back(std::make_unique<std::uint8_t[]>(n ? n : 1));
            std::memset(io->buffers.back().get(), 0xee, n ? n : 1);
            io->sizes.push_back(n);
            std::uint64_t a = bus.map(io->buffers.back().get(), n ? n : 1, false, "data buffer");
            // The last element carries the end flag in its length word, which is stored low byte
            // first like the address.
            std::uint32_t w = n | (i + 1 == spec.sg.size() ? HIM_SG_LAST_ELEMENT : 0);
            std::uint8_t *e = io->sg.data() + i * es;
            for (std::size_t k = 0; k < es / 2; ++k)
                e[k] = static_cast<std::uint8_t>(a >> (8 * k));
            for (int k = 0; k < 4; ++k)
                e[es / 2 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(w >> (8 * k));
            total += n;
        }
        b.data.virtualAddress = io->sg.data();
        b.data.bufferSize = static_cast<HIM_UEXACT32>(io->sg.size());
        b.data.busAddress = bus.map(io->sg.data(), io->sg.size(), false, "S/G list");
    }
    b.ioLength = total;
    b.flagsIob.inboundData = !spec.sg.empty() && !spec.out;
    b.flagsIob.outboundData = !spec.sg.empty() && spec.out;
    if (spec.senseLength) {
        io->sense = std::make_unique<std::uint8_t[]>(spec.senseLength);
        std::memset(io->sense.get(), 0, spec.senseLength);
        osm.sense_buses.push_back(
            bus.map(io->sense.get(), spec.senseLength, false, "sense buffer"));
        b.errorData = io->sense.get();
        b.errorDataLength = spec.senseLength;
        b.flagsIob.autoSense = 1;
    }
    return io;
}

void HimHost::queue(Io &io)
{
    him.HIMQueueIOB(&io.iob);
}

// Calls the interrupt handlers while interrupts are enabled and a cause is pending. Reaching
// serviceLimit sets runaway, so a cause that never clears cannot hang the test.
int HimHost::service()
{
    int calls = 0;
    for (; calls < serviceLimit; ++calls) {
        if (!(chip.regs[HCNTRL] & INTEN) || !(chip.regs[INTSTAT] & 0x0f))
            break;
        if (him.HIMFrontEndISR(adapter))
            him.HIMBackEndISR(adapter);
    }
    if (calls == serviceLimit)
        runaway = true;
    return calls;
}

// Allows eight kicks and returns 0xffff if nothing was posted. It reads the Io after each kick, so
// an onPost hook must not free an Io passed here.
std::uint16_t HimHost::run(Io &io)
{
    queue(io);
    for (int i = 0; i < 8 && !io.posts; ++i)
        kick();
    return io.posts ? io.status : 0xffff;
}

int HimHost::kick()
{
    firmware.poke();
    return service();
}

// Copies blocks straight from the disk's storage, past the adapter. A disk must exist at that id
// and LUN, and the range must lie within it.
std::vector<std::uint8_t> HimHost::diskBytes(int id, int lun, std::uint32_t lba,
                                             std::uint32_t blocks)
{
    simscsi::InMemoryDisk *d =
        scsi[static_cast<unsigned>(id)].lunDisk(static_cast<std::uint8_t>(lun));
    auto b = d->bytes();
    std::size_t off = std::size_t(lba) * simscsi::InMemoryDisk::kBlockSize;
    return {b.begin() + static_cast<long>(off),
            b.begin() +
                static_cast<long>(off + std::size_t(blocks) * simscsi::InMemoryDisk::kBlockSize)};
}

} // namespace testosm
