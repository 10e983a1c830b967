// adapter-sim io: brings an adapter up through the entry table with
// simulated disks and runs commands against them, one result line per
// request (task status, residual, data checksum).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "himhost.h"
#include "xlmrun.h"

// Parses options and commands, brings up a simulated adapter, scans for its disks and runs the
// commands in order. A command that needs the adapter becomes a Req whose Io is queued; when the
// Io is posted, the onPost callback finds the Req by the Io's address and prints its result. A
// BUSY or TASK SET FULL status adds an Answer, which settle queues later, outside the callback.
// The lists keep their Ios to the end, so that abort can name an earlier request and the final
// count finds those that were not posted exactly once.
int adapter_sim_io(int argc, char **argv);

namespace
{

void usage()
{
    std::fprintf(
        stderr,
        "usage: adapter-sim io [--mode standard|swapping] [--disk ID[:LUN[:VERSION]]]... [--sg32] "
        "[--timed]\n"
        "                     [--u160] [--no-ppr ID]... [--narrow ID]... [--async ID]... [--no-dt "
        "ID]...\n"
        "                     [--dv] [--crc-dt ID]... [--dv-fail ID]... COMMAND...\n"
        "  --disk ID[:LUN[:VERSION]]: a disk (LUN 0 by default) whose INQUIRY reports VERSION "
        "(default 5)\n"
        "  --timed: an absent ID takes the adapter's selection time-out (256 ms) of simulated "
        "time\n"
        "  --u160: NVRAM for Ultra160 (DT, wide, offset 127) and disks that offer it: targets "
        "negotiate;\n"
        "          the messages and the agreed rates are printed at the end\n"
        "  --no-ppr ID: that disk answers PARALLEL PROTOCOL REQUEST with MESSAGE REJECT\n"
        "  --narrow ID, --async ID, --no-dt ID: that disk is narrow only, asynchronous only or "
        "without\n"
        "          DT clocking, in its INQUIRY data and in its answers to negotiation\n"
        "  --dv: with --u160, domain validation after the scan (the disks get a 252-byte echo\n"
        "        buffer); each validation data phase, every throttle step and the results are "
        "printed\n"
        "  --crc-dt ID: every DATA IN from that disk has a CRC error while the agreement is DT\n"
        "  --dv-fail ID: with --dv, the echo buffer data from that disk arrives corrupted at every "
        "rate\n"
        "commands (numbers decimal or 0x hex; SG = scatter-gather elements, default 1):\n"
        "  write:ID:LUN:LBA:BLOCKS[:SG]  write a pattern made from the request number\n"
        "  read:ID:LUN:LBA:BLOCKS[:SG]   read and compare with the disk model\n"
        "  tur:ID:LUN                    TEST UNIT READY\n"
        "  check:ID:KEY:ASC:ASCQ         the next command to ID ends with CHECK CONDITION\n"
        "  busy:ID  tsf:ID  short:ID:BYTES  long:ID:BYTES   fault for the next command to ID\n"
        "  hold:ID  release:ID           ID keeps the commands it takes disconnected, or lets them "
        "go\n"
        "  abort:N                       abort request N (1 = the first request)\n"
        "  abortset:ID:LUN               abort task set (function 2)\n"
        "  relqueue:ID:LUN               release queue (function 11)\n"
        "  bdr:ID:LUN                    bus device reset of ID (function 4 on its handle)\n"
        "  reset                         SCSI bus reset (function 4 on the adapter)\n"
        "  rst:ID:US                     ID drives RST on the bus for US microseconds\n"
        "  rst:ID:on                     ID drives RST and never lets go (rst:ID:0 ends it)\n"
        "  scan                          the OS layer's rescan after a reset (function 6)\n"
        "  nego:ID:wdtr|sdtr|ppr         ID starts that negotiation in its next command\n"
        "  reject:ID:identify|tag|answer ID answers IDENTIFY, the tag message or our answer to its "
        "own\n"
        "                                negotiation with MESSAGE REJECT, until accept:ID\n"
        "  accept:ID                     ID takes those messages again\n"
        "  agreed:ID                     prints the agreement of ID and the chip's rate for it "
        "now\n"
        "  park:WHERE                    the next commands stay where the abort searches: newq "
        "(new-SCB\n"
        "                                chain), exeq (execution queue, standard), selecting (the\n"
        "                                selecting SCB), seqdone (sequencer done queue, "
        "standard),\n"
        "                                hostdone (done, not yet drained), channel (command "
        "channel)\n"
        "  unpark                        lets the parked commands go on\n"
        "BUSY (48) and TASK SET FULL (49) are answered with a release queue (function 11), as the "
        "OS\n"
        "layer does: an \"answer\" line follows the request's line.\n");
}

// Leaves out alone on failure. Ten characters are enough for the largest 32-bit value in either
// base, 4294967295 or 0xffffffff. A bare 0x is too short to count as hex, so it is read as
// decimal, stops at the x and is refused.
bool number(const std::string &text, unsigned long hi, unsigned long &out)
{
    if (text.empty() || text.size() > 10)
        return false;
    char *end = nullptr;
    errno = 0;
    // Decimal, or hexadecimal after 0x: a leading zero must not mean octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long v = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v > hi)
        return false;
    out = v;
    return true;
}

// Splits at colons and keeps empty fields, so read::1 gives three. Even an empty string gives one
// field, so f[0] can be read without a check.
std::vector<std::string> fields(const std::string &s)
{
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
        std::size_t c = s.find(':', at);
        f.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos)
            return f;
        at = c + 1;
    }
}

// The usual reflected CRC-32: it starts from all ones and inverts the result, so no data gives 0.
std::uint32_t crc32(const std::vector<std::uint8_t> &d)
{
    std::uint32_t c = 0xffffffffu;
    for (std::uint8_t b : d) {
        c ^= b;
        // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A 10-byte READ(10) or WRITE(10) command. SCSI puts the high byte first: LBA 0x12345 fills bytes
// 2 to 5 with 00 01 23 45, and the block count fills bytes 7 and 8.
std::vector<std::uint8_t> rw10(bool write, std::uint32_t lba, std::uint16_t blocks)
{
    return {std::uint8_t(write ? 0x2a : 0x28),
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

// The last element takes the remainder, so the lengths add up to bytes: 1024 in 3 parts gives 341,
// 341 and 342.
std::vector<std::uint32_t> splitSg(std::uint32_t bytes, unsigned parts)
{
    std::vector<std::uint32_t> sg;
    for (unsigned i = 0; i < parts; ++i)
        sg.push_back(bytes / parts + (i + 1 == parts ? bytes % parts : 0));
    return sg;
}

} // namespace

int adapter_sim_io(int argc, char **argv)
{
    adsim::ChipConfig config;
    testosm::HostOptions options;
    std::vector<std::pair<unsigned, unsigned>> disks;
    std::vector<std::string> commands;
    std::vector<unsigned> versions;
    bool u160 = false, dv = false;
    std::vector<unsigned> noPpr, crc, narrow, async, noDt, dvFail;
    // A refused option says which one, then the usage.
    auto refuse = [](const std::string &why) {
        // Returns 2, so that a caller can print the reason and leave main with one return
        // statement.
        std::fprintf(stderr, "adapter-sim io: %s\n", why.c_str());
        usage();
        return 2;
    };
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        const bool takesValue = a == "--mode" || a == "--disk" || a == "--no-ppr" ||
                                a == "--crc-dt" || a == "--narrow" || a == "--async" ||
                                a == "--no-dt" || a == "--dv-fail";
        // With this check done, the i + 1 < argc tests in the branches below hold for every option
        // that takes a value.
        if (takesValue && (i + 1 >= argc || argv[i + 1][0] == '\0'))
            return refuse("bad or missing value for " + a);
        // Built before a branch moves i on, while argv[i + 1] is still this option's value.
        const std::string badValue =
            takesValue ? "bad or missing value for " + a + ": '" + argv[i + 1] + "'" : "";
        if (a == "--mode" && i + 1 < argc) {
            std::string m = argv[++i];
            // Swapping means no external SCBs; standard leaves the configured number as it is.
            if (m == "swapping")
                config.external_scbs = 0;
            else if (m != "standard")
                return refuse(badValue);
        } else if (a == "--disk" && i + 1 < argc) {
            auto f = fields(argv[++i]);
            unsigned long id = 0, lun = 0, version = 5;
            // 3:1:2 means ID 3, LUN 1, version 2, and a plain 3 keeps LUN 0 and version 5. A
            // trailing colon, as in 3:, is refused because number takes no empty field.
            if (f.size() > 3 || !number(f[0], 15, id) ||
                (f.size() >= 2 && !number(f[1], 63, lun)) ||
                (f.size() == 3 && !number(f[2], 7, version)))
                return refuse(badValue);
            // disks and versions grow together, so that index k means the same disk in both.
            disks.emplace_back(unsigned(id), unsigned(lun));
            versions.push_back(unsigned(version));
        } else if (a == "--sg32") {
            options.sg_bus_address32 = true;
        } else if (a == "--timed") {
            options.timed_selection = true;
        } else if (a == "--u160") {
            u160 = true;
            options.eeprom = testosm::imageU160();
        } else if ((a == "--no-ppr" || a == "--crc-dt" || a == "--narrow" || a == "--async" ||
                    a == "--no-dt" || a == "--dv-fail") &&
                   i + 1 < argc) {
            unsigned long id = 0;
            if (!number(argv[++i], 15, id))
                return refuse(badValue);
            // The condition above admits six names, so what is left at the end of the chain is
            // --dv-fail.
            std::vector<unsigned> &list = a == "--no-ppr"   ? noPpr
                                          : a == "--crc-dt" ? crc
                                          : a == "--narrow" ? narrow
                                          : a == "--async"  ? async
                                          : a == "--no-dt"  ? noDt
                                                            : dvFail;
            list.push_back(unsigned(id));
        } else if (a == "--dv") {
            dv = true;
        } else if (!a.empty() && a[0] != '-') {
            commands.push_back(a);
        } else {
            return refuse("unknown option '" + a + "'");
        }
    }
    // Both lists get their defaults together to keep their indexes matched: IDs 0 and 3, LUN 0,
    // version 5.
    if (disks.empty())
        disks = {{0, 0}, {3, 0}}, versions = {5, 5};
    // Checked after the whole line has been read, so --dv may come before or after --u160.
    if (dv && !u160)
        return refuse("--dv needs --u160");
    if (!dv && !dvFail.empty())
        return refuse("--dv-fail needs --dv");
    auto listed = [](const std::vector<unsigned> &l, unsigned id) {
        return std::find(l.begin(), l.end(), id) != l.end();
    };
    // Replaces the image that --u160 chose. Done after the loop, so a later --u160 cannot put its
    // own image back.
    if (dv)
        options.eeprom = testosm::nvramImage(0x003A, 0x405C); // Ultra160 with domain validation

    // The disks, their limits and their faults are all set up on the host before bringUp, so the
    // scan already meets them.
    testosm::HimHost host(config, options);
    for (std::size_t k = 0; k < disks.size(); ++k) {
        auto [id, lun] = disks[k];
        // With LUNs below 64, id * 64 + lun is different for each address: 3:1 gives 193.
        auto d = std::make_shared<simscsi::InMemoryDisk>(2048, id * 64 + lun);
        d->inquiryVersion = std::uint8_t(versions[k]);
        if (u160) { // wide, synchronous and DT in the INQUIRY data, unless the disk lacks them
            // Byte 7 of the INQUIRY data: 0x20 is wide, 0x10 synchronous and 0x02 command queuing.
            // A full disk reports 0x32 and a narrow one 0x12.
            d->inquiryFlags7 = std::uint8_t(0x02 | (listed(narrow, id) ? 0 : 0x20) |
                                            (listed(async, id) ? 0 : 0x10));
            d->inquiryLength = 64;
            d->inquiryClocking = listed(noDt, id) ? 0 : 3;
        }
        if (dv)
            d->echoCapacity = 252;
        host.scsi[id].mapLun(std::uint8_t(lun), d);
    }
    for (unsigned id : noPpr)
        host.scsi[id].msg.rejects = {simscsi::MessageEngine::kPpr};
    // The INQUIRY flags above are what a disk claims; caps is what its message engine works from.
    // Both have to change for the disk to be consistent.
    for (unsigned id : narrow)
        host.scsi[id].msg.caps.wide = false;
    for (unsigned id : async)
        host.scsi[id].msg.caps.sync = false;
    for (unsigned id : noDt)
        host.scsi[id].msg.caps.dt = false;
    for (unsigned id : crc)
        host.scsi[id].dataFaults.push_back({.kind = simscsi::DataFault::Kind::Crc, .onlyDt = true});
    for (unsigned id : dvFail) // the echo buffer's data, at whatever rate it moves
        host.scsi[id].dataFaults.push_back(
            {.kind = simscsi::DataFault::Kind::Corrupt, .opcode = 0x3c, .byte = 100});
    int r = host.bringUp();
    std::printf("adapter-sim io 1\n");
    for (const auto &s : host.steps)
        std::printf("call %s %ld\n", s.call.c_str(), s.result);
    // The steps are printed before this test, so a failed bring-up still shows the calls made up
    // to it.
    if (r != 0) {
        std::printf("result %d\n", r);
        return 1;
    }
    // Validation's data phases, each with the rate the chip runs it at, and
    // the throttle's steps as the module's validation settings change.
    int lastRate[16], lastOffset[16];
    // -1 means that no validation phase of this ID has been seen, so its first one prints no
    // throttle line.
    for (int id = 0; id < 16; ++id)
        lastRate[id] = lastOffset[id] = -1;
    // The hook belongs to the running firmware, so it is set after bring-up, and before
    // createTargets so that it sees the data phases of the scan. It refers to the arrays above,
    // which live until this function ends.
    if (dv && host.firmware.running())
        host.firmware.running()->onDataPhase = [&](std::uint8_t id, const simscsi::Task &t) {
            const SCSI_HHCB &h = host.tscb->hhcb;
            // The hook is called for ordinary data phases too; those outside validation are passed
            // over.
            if (!h.flags2.dvInProgress)
                return;
            const SCSI_DEVICE &d = h.deviceTable[id & 15];
            // A change of rate or offset since this ID's last validation phase is printed as a
            // throttle step, ahead of the phase that first uses it.
            if (lastRate[id] >= 0 &&
                (lastRate[id] != d.harDvScsiRate || lastOffset[id] != d.harDvScsiOffset))
                std::printf("dv throttle id=%u rate=0x%02x offset=%u\n", id, d.harDvScsiRate,
                            d.harDvScsiOffset);
            lastRate[id] = d.harDvScsiRate;
            lastOffset[id] = d.harDvScsiOffset;
            // The byte count is outWanted when the command sends data, else the size of dataIn. In
            // the chip's table an ID's rate is at 0x10 | id and its offset at id, so ID 3 uses
            // entries 0x13 and 0x03.
            std::printf(
                "dv phase id=%u command=0x%02x mode=0x%02x bytes=%zu chip-rate=0x%02x offset=%u\n",
                id, t.req.cdb[0], t.req.cdb.size() > 1 ? t.req.cdb[1] : 0,
                t.outWanted ? std::size_t(t.outWanted) : t.dataIn.size(),
                host.chip.rate_table[0x10 | id], host.chip.rate_table[id]);
        };
    // Taken after bring-up, so the printed time covers createTargets alone.
    const std::uint64_t scanStart = host.chip.now_ns();
    int made = host.createTargets();
    std::uint64_t scanCommands = 0, selections = 0;
    for (const auto &t : host.scsi.targets)
        scanCommands += t.log.size(), selections += t.selections;
    std::printf("scan status=%d simulated-ms=%.3f commands=%llu selections=%llu\n", host.scanStatus,
                double(host.chip.now_ns() - scanStart) / 1e6,
                static_cast<unsigned long long>(scanCommands),
                static_cast<unsigned long long>(selections));
    const SCSI_HHCB &hh = host.tscb->hhcb;
    if (dv)
        for (int id = 0; id < 16; ++id) {
            const SCSI_DV_FLAGS f = host.tscb->dvFlags[id];
            // Level 0 means that there is no validation result to print for this ID.
            if (!f.bits.dvLevel)
                continue;
            std::printf("dv result id=%d level=%u passed=%u fallback=%u rate=0x%02x offset=%u "
                        "crc-errors=%u\n",
                        id, unsigned(f.bits.dvLevel), unsigned(f.bits.dvPassed),
                        unsigned(f.bits.dvFallBack), hh.deviceTable[id].harDvScsiRate,
                        hh.deviceTable[id].harDvScsiOffset,
                        unsigned(host.scsi[unsigned(id)].dataFaultsHit));
        }
    std::printf("mode firmware=%d %s scbs=%u host-id=%u targets=%d\n", hh.firmwareMode,
                hh.firmwareMode == SCSI_FMODE_STANDARD160M ? "standard160m" : "swapping160m",
                hh.numberScbs, hh.hostScsiID, made);
    for (std::size_t k = 0; k < disks.size(); ++k)
        std::printf("disk id=%u lun=%u blocks=2048 block-size=512 inquiry-version=%u\n",
                    disks[k].first, disks[k].second, versions[k]);
    for (int id = 0; id < 16; ++id)
        for (int lun = 0; lun < 64; ++lun) {
            HIM_TASK_SET_HANDLE th = host.target(id, lun);
            HIM_TARGET_PROFILE p;
            // Addresses without a handle are skipped, and so are those for which HIMProfileTarget
            // returns nonzero.
            if (!th || host.him.HIMProfileTarget(th, &p))
                continue;
            const HIM_SCSI_TARGET_PROFILE &s = p.himu.TS_SCSI;
            std::printf("profile target=%d:%d tagged=%u max-active=%u speed=%u/%u width=%u/%u "
                        "offset=%u/%u clocking=%u\n",
                        id, lun, unsigned(p.TP_TaggedQueuing), unsigned(p.TP_MaxActiveCommands),
                        unsigned(s.TP_SCSIDefaultSpeed), unsigned(s.TP_SCSICurrentSpeed),
                        unsigned(s.TP_SCSIDefaultWidth), unsigned(s.TP_SCSICurrentWidth),
                        unsigned(s.TP_SCSIDefaultOffset), unsigned(s.TP_SCSICurrentOffset),
                        unsigned(s.TP_SCSITransitionClocking));
        }

    // Every request stays until the end; its line is printed when it is posted.
    struct Req {
        // Counted from 1 in the order of submission, so request n is reqs[n - 1]; abort:N relies
        // on this.
        int n;
        std::string op;
        unsigned long id, lun, lba, blocks, sg;
        std::unique_ptr<testosm::Io> io;
        // Cleared only when a read or write that ended GOOD does not match the disk. A command
        // that ends with another status therefore does not count as a failed comparison.
        bool verified = true;
    };
    std::vector<std::unique_ptr<Req>> reqs;
    // BUSY and TASK SET FULL leave the target's queue frozen in the chip; as
    // the OS layer does, each is answered with a release (function 11),
    // queued once the post has returned.
    struct Answer {
        // The number of the request that this release answers.
        int of;
        unsigned long id, lun;
        std::unique_ptr<testosm::Io> io;
        // Set once settle has handed the release to the host, so that it is sent a single time.
        bool queued = false;
    };
    std::vector<std::unique_ptr<Answer>> answers;
    int failures = 0, n = 0;
    std::size_t eventsShown = 0;
    // eventsShown remembers how far the list has been printed, so an event appears once. The
    // callback calls this first, which puts events ahead of the result line they came before.
    auto showEvents = [&] {
        for (; eventsShown < host.osm.events.size(); ++eventsShown)
            std::printf("event code=%u\n", unsigned(host.osm.events[eventsShown].event));
    };
    // Answers are looked up first and return early, so a release that itself ends BUSY does not
    // lead to another release. An Io found in neither list prints nothing.
    host.onPost = [&](testosm::Io &io) {
        for (auto &a : answers)
            if (a->io.get() == &io) {
                showEvents();
                std::printf("answer n=%d function=11 target=%lu:%lu status=%u posts=%d\n", a->of,
                            a->id, a->lun, io.status, io.posts);
                return;
            }
        Req *q = nullptr;
        for (auto &r : reqs)
            if (r->io.get() == &io)
                q = r.get();
        if (!q)
            return;
        showEvents();
        // The posts test makes the first post alone create a release, even if the same request
        // were posted again. The Io is just made here; queueing it would call back into the host
        // from inside its own post.
        if ((io.status == HIM_TASK_BUSY || io.status == HIM_TASK_TASK_SET_FULL) && io.posts == 1)
            answers.push_back(std::make_unique<Answer>(Answer{
                q->n, q->id, q->lun,
                host.make({.target = io.iob.taskSetHandle, .function = HIM_FN_RELEASE_QUEUE})}));
        const bool rw = q->op == "read" || q->op == "write";
        std::printf("request n=%d op=%s", q->n, q->op.c_str());
        if (q->op != "abort" && q->op != "reset" && q->op != "scan")
            std::printf(" target=%lu:%lu", q->id, q->lun);
        if (rw)
            std::printf(" lba=%lu blocks=%lu sg=%lu", q->lba, q->blocks, q->sg);
        std::printf(" status=%u posts=%d residual=%u", io.status, io.posts, io.residual);
        if (rw && io.status == HIM_TASK_GOOD) {
            // Writes are checked as well as reads: the request's buffer must equal what the disk
            // now holds. When the LUN has no disk or the range runs past its end, the expected
            // data is empty, and since a request has at least one block this prints MISMATCH.
            simscsi::InMemoryDisk *d = host.scsi[unsigned(q->id)].lunDisk(std::uint8_t(q->lun));
            auto disk = d && q->lba + q->blocks <= d->blocks()
                            ? host.diskBytes(int(q->id), int(q->lun), std::uint32_t(q->lba),
                                             std::uint32_t(q->blocks))
                            : std::vector<std::uint8_t>{};
            auto data = io.data();
            std::printf(" checksum=0x%08x verify=%s", crc32(data),
                        data == disk ? "ok" : "MISMATCH");
            q->verified = data == disk;
        }
        if (io.status == HIM_TASK_SENSE_VALID) {
            std::printf(" sense-missing=%u\nsense n=%d", io.residualError, q->n);
            // residualError counts the bytes missing from the 32 asked for, so 14 leaves 18 to
            // print. If it were above 32 the unsigned subtraction would wrap, and the second test
            // then keeps the index inside the buffer.
            for (unsigned i = 0; i < 32u - io.residualError && i < 32; ++i)
                std::printf(" %02x", io.sense[i]);
            // In fixed-format sense data the key is the low nibble of byte 2, ASC is byte 12 and
            // ASCQ byte 13.
            std::printf(" (key=0x%x asc=0x%02x ascq=0x%02x)", io.sense[2] & 0x0f, io.sense[12],
                        io.sense[13]);
        }
        std::printf("\n");
    };
    // The target's side of the agreement and the chip's rate-table entry.
    auto showAgreed = [&](unsigned id) {
        const simscsi::Agreement &a = host.scsi[id].msg.agreement;
        std::printf(
            "agreed target=%u period=%u offset=%u width=%u dt=%u rate=0x%02x offset-table=0x%02x\n",
            id, a.period, a.offset, a.wide ? 16u : 8u, a.dt ? 1u : 0u,
            host.chip.rate_table[0x10 | id], host.chip.rate_table[id]);
    };
    // park:hostdone: commands end in the chip but are not drained until unpark.
    bool parkedDone = false;
    bool rstHeld = false; // rst:ID:on until rst:ID:0
    // Lets the simulation run until the work at hand is done. While RST is held it does nothing,
    // and with hostdone parked it pokes the firmware alone, so that commands end in the chip but
    // are not drained. Otherwise it kicks the host for a bounded number of rounds and queues the
    // releases that turned up.
    auto settle = [&] {
        if (rstHeld)
            return;
        if (parkedDone) {
            host.firmware.poke();
            return;
        }
        for (int i = 0; i < 8; ++i) {
            host.kick();
            // Queueing a release can post other requests, and their callback may append to
            // answers. An index stays valid when the vector grows, where an iterator would not.
            for (std::size_t k = 0; k < answers.size(); ++k)
                if (!answers[k]->queued) {
                    // Set before the call, so that a settle reached from inside queue could not
                    // send the same release again.
                    answers[k]->queued = true;
                    host.queue(*answers[k]->io);
                    // The loop's own step makes this 1, so seven more rounds follow the last
                    // release queued.
                    i = 0; // what the release lets go runs now
                }
        }
        showEvents();
    };
    auto submit = [&](std::unique_ptr<Req> q) {
        // Taken before q is moved. The move hands over the pointer and the Io stays where it is,
        // so the reference remains good.
        testosm::Io &io = *q->io;
        // Must come before queue: the post may arrive during that call, and the callback finds
        // requests through this list.
        reqs.push_back(std::move(q));
        host.queue(io);
        settle();
    };
    for (const std::string &c : commands) {
        auto f = fields(c);
        const std::string &op = f[0];
        unsigned long id = 0, lun = 0, lba = 0, blocks = 0, sgn = 1, v = 0;
        // A command's syntax is checked when its turn comes, so the commands before a bad one have
        // already run when this returns 2.
        auto bad = [&] {
            std::fprintf(stderr, "adapter-sim io: bad command '%s'\n", c.c_str());
            usage();
            return 2;
        };
        if (op == "reset" || op == "scan") {
            if (f.size() != 1)
                return bad();
            auto fn = op == "reset" ? HIM_FN_RESET_BUS_OR_TARGET : HIM_FN_PROTOCOL_AUTO_CONFIG;
            // Neither function has a target, so the address and transfer fields are 0 and the
            // result line leaves the target out.
            submit(std::make_unique<Req>(Req{++n, op, 0, 0, 0, 0, 0, host.make({.function = fn})}));
            continue;
        }
        if (op == "abort") {
            unsigned long k = 0;
            // Requests are numbered from 1, and N may name any earlier one, even one that has
            // already ended, because reqs keeps them all.
            if (f.size() != 2 || !number(f[1], 0xffff, k) || k == 0 || k > reqs.size())
                return bad();
            testosm::Io &victim = *reqs[k - 1]->io;
            auto io = host.make({.target = victim.iob.taskSetHandle,
                                 .function = HIM_FN_ABORT_TASK,
                                 .related = &victim.iob});
            // Uses n + 1 because the number is taken on the next line; the abort's result may be
            // printed inside submit, and this line has to come first.
            std::printf("abort n=%d of=%lu\n", n + 1, k);
            submit(std::make_unique<Req>(Req{++n, op, 0, 0, 0, 0, 0, std::move(io)}));
            continue;
        }
        if (op == "park" || op == "unpark") {
            simadapter::Firmware160m *fw = host.firmware.running();
            const std::string where = f.size() == 2 ? f[1] : "";
            const bool standard = hh.firmwareMode == SCSI_FMODE_STANDARD160M;
            // Parking needs a running firmware. The places exeq and seqdone are accepted in
            // standard mode alone.
            if (!fw ||
                (op == "unpark" ? f.size() != 1
                                : where != "newq" && where != "selecting" && where != "hostdone" &&
                                      where != "channel" &&
                                      !(standard && (where == "exeq" || where == "seqdone"))))
                return bad();
            if (op == "unpark") {
                fw->releaseStalls();
                // Cleared before settle, which would otherwise still poke the firmware and drain
                // nothing.
                parkedDone = false;
                std::printf("unpark\n");
                settle();
                continue;
            }
            // Each flag is combined with its old value, so several park commands add up until one
            // unpark releases them all.
            fw->stalls.noFetch = fw->stalls.noFetch || where == "newq";
            fw->stalls.noSelect = fw->stalls.noSelect || where == "exeq";
            fw->stalls.holdSelection = fw->stalls.holdSelection || where == "selecting";
            fw->stalls.lazyPost = fw->stalls.lazyPost || where == "seqdone";
            fw->stalls.holdOnChannel = fw->stalls.holdOnChannel || where == "channel";
            parkedDone = parkedDone || where == "hostdone";
            std::printf("park queue=%s\n", where.c_str());
            continue;
        }
        // Every command from here on names an ID from 0 to 15 in its second field.
        if (f.size() < 2 || !number(f[1], 15, id))
            return bad();
        simscsi::Target &t = host.scsi[unsigned(id)];
        if (op == "agreed") {
            if (f.size() != 2)
                return bad();
            showAgreed(unsigned(id));
            continue;
        }
        if (op == "nego") {
            const std::string kind = f.size() == 3 ? f[2] : "";
            const simscsi::Capabilities &caps = t.msg.caps;
            // Offset 0 is how a negotiation message says asynchronous.
            const std::uint8_t off = caps.sync ? caps.maxOffset : 0;
            // These are extended messages: 0x01, the length, the message code, then the arguments.
            // A wide disk's WDTR is 01 02 03 01, the last byte meaning 16 bits. Nothing is sent
            // now; the disk starts the exchange in its next command.
            if (kind == "wdtr")
                t.msg.initiate = {0x01, 0x02, 0x03, std::uint8_t(caps.wide ? 1 : 0)};
            else if (kind == "sdtr")
                t.msg.initiate = {0x01, 0x03, 0x01, std::max<std::uint8_t>(caps.minPeriod, 10),
                                  off};
            else if (kind == "ppr")
                t.msg.initiate = {0x01,
                                  0x06,
                                  0x04,
                                  caps.minPeriod,
                                  0,
                                  off,
                                  std::uint8_t(caps.wide ? 1 : 0),
                                  std::uint8_t(caps.dt && caps.wide ? 0x02 : 0)};
            else
                return bad();
            std::printf("nego target=%lu %s\n", id, kind.c_str());
            continue;
        }
        if (op == "reject" || op == "accept") {
            const std::string what = f.size() == 3 ? f[2] : "";
            if (op == "accept" ? f.size() != 2
                               : what != "identify" && what != "tag" && what != "answer")
                return bad();
            if (op == "accept") {
                // Takes out the codes that reject adds below, 0x80 for IDENTIFY and 0x20 to 0x22
                // for the queue tags, however often they were added. Other entries stay in the
                // list.
                t.msg.rejects.erase(std::remove_if(t.msg.rejects.begin(), t.msg.rejects.end(),
                                                   [](std::uint16_t k) {
                                                       return k == 0x80 || (k >= 0x20 && k <= 0x22);
                                                   }),
                                    t.msg.rejects.end());
                t.msg.rejectAnswers.clear();
                std::printf("accept target=%lu\n", id);
            } else {
                using M = simscsi::MessageEngine;
                if (what == "identify")
                    t.msg.rejects.push_back(0x80);
                if (what == "tag")
                    t.msg.rejects.insert(t.msg.rejects.end(), {0x20, 0x21, 0x22});
                if (what == "answer")
                    t.msg.rejectAnswers = {M::kWdtr, M::kSdtr, M::kPpr};
                std::printf("reject target=%lu %s\n", id, what.c_str());
            }
            continue;
        }
        if (op == "hold" || op == "release") {
            if (f.size() != 2)
                return bad();
            t.setHold(op == "hold");
            std::printf("%s target=%lu\n", op == "hold" ? "hold" : "release", id);
            // Commands that a release lets go finish here, before the next command is read.
            settle();
            continue;
        }
        if (op == "rst") {
            const bool on = f.size() == 3 && f[2] == "on";
            if (f.size() != 3 || (!on && !number(f[2], 1000000, v)))
                return bad();
            if (!on) {
                // Must be cleared before settle, which returns at once while it is set. This is
                // how rst:ID:0 gets held work moving again.
                rstHeld = false;
                std::printf("rst target=%lu us=%lu\n", id, v);
                host.chip.inject_target_reset(v);
                settle();
                continue;
            }
            // One interrupt: the back end's reset-seen passes, each waiting its
            // bounded time, then the last-resort recovery, and the call returns.
            // The interrupt stays up while RST does, so nothing more is serviced
            // until rst:ID:0 ends it.
            std::printf("rst target=%lu held\n", id);
            // Lifted to the largest 64-bit value for the rest of the run, as nothing here sets it
            // back; the waits of this one interrupt add up.
            host.osm.entryCallbackBound = ~std::uint64_t{0};
            host.chip.inject_target_reset(adsim::Chip::kForever);
            // Read after RST is asserted, so the time printed is that of the two interrupt calls
            // alone.
            const std::uint64_t t0 = host.chip.now_ns();
            if (host.him.HIMFrontEndISR(host.adapter))
                host.him.HIMBackEndISR(host.adapter);
            showEvents();
            std::printf("rst target=%lu returned simulated-ms=%.3f\n", id,
                        double(host.chip.now_ns() - t0) / 1e6);
            // From now on settle does nothing: later requests are still queued, but stay pending
            // until rst:ID:0.
            rstHeld = true;
            continue;
        }
        if (op == "check") {
            unsigned long key = 0, asc = 0, ascq = 0;
            if (f.size() != 5 || !number(f[2], 15, key) || !number(f[3], 255, asc) ||
                !number(f[4], 255, ascq))
                return bad();
            // The fault waits at the target for its next command; no request is made and n does
            // not move.
            t.addFault(simscsi::Fault::check(
                simscsi::fixedSense(std::uint8_t(key), std::uint8_t(asc), std::uint8_t(ascq))));
            std::printf("fault target=%lu check-condition key=0x%lx asc=0x%02lx ascq=0x%02lx\n", id,
                        key, asc, ascq);
            continue;
        }
        if (op == "busy" || op == "tsf" || op == "short" || op == "long") {
            using K = simscsi::Fault::Kind;
            if ((op == "short" || op == "long") && (f.size() != 3 || !number(f[2], 0xffffff, v)))
                return bad();
            K k = op == "busy"    ? K::Busy
                  : op == "tsf"   ? K::TaskSetFull
                  : op == "short" ? K::ShortTransfer
                                  : K::LongTransfer;
            t.addFault(simscsi::Fault::make(k, 0, -1, -1, std::uint32_t(v)));
            // The byte count is left out when it is 0, as it is for busy and tsf, which do not
            // read one.
            std::printf("fault target=%lu %s%s\n", id, op.c_str(),
                        v ? (" bytes=" + std::to_string(v)).c_str() : "");
            continue;
        }
        bool write = op == "write", read = op == "read", tur = op == "tur", bdr = op == "bdr";
        bool abortSet = op == "abortset", relQueue = op == "relqueue";
        bool special = bdr || abortSet || relQueue;
        if (!write && !read && !tur && !special)
            return bad();
        if (f.size() < 3 || !number(f[2], 63, lun))
            return bad();
        if ((tur || special) && f.size() != 3)
            return bad();
        // A read or write has five fields, or six with SG, with 1 to 256 blocks and 1 to 32
        // elements. read:3:0:100:8:2 moves 4096 bytes from LBA 100 in two elements of 2048. The
        // limits also keep the narrowing casts below from losing bits.
        if (!tur && !special &&
            (f.size() < 5 || f.size() > 6 || !number(f[3], 0xffffffff, lba) ||
             !number(f[4], 256, blocks) || !blocks ||
             (f.size() == 6 && (!number(f[5], 32, sgn) || !sgn))))
            return bad();
        HIM_TASK_SET_HANDLE th = host.target(int(id), int(lun));
        if (!th) { // not found at bring-up: as a stale scan would leave it
            // Marks the LUN as present and builds the handles again, so that a command to an
            // absent address has a handle to be sent with.
            SCSIxSetLunExist(host.tscb->lunExist, std::uint8_t(id), std::uint8_t(lun));
            host.createHandles();
            th = host.target(int(id), int(lun));
        }
        std::unique_ptr<testosm::Io> io;
        // bdr uses the same function as reset; it is the target's handle that limits it to one
        // device.
        if (special)
            io = host.make({.target = th,
                            .function = bdr        ? HIM_FN_RESET_BUS_OR_TARGET
                                        : abortSet ? HIM_FN_ABORT_TASK_SET
                                                   : HIM_FN_RELEASE_QUEUE});
        else if (tur)
            io = host.make({.target = th, .cdb = {0, 0, 0, 0, 0, 0}, .senseLength = 32});
        else
            io = host.make({.target = th,
                            .cdb = rw10(write, std::uint32_t(lba), std::uint16_t(blocks)),
                            .sg = splitSg(std::uint32_t(blocks * 512), unsigned(sgn)),
                            .out = write,
                            .senseLength = 32});
        // Counted before the pattern is made, since the pattern depends on n.
        ++n;
        if (write) {
            std::vector<std::uint8_t> pattern(blocks * 512);
            // i * 7 repeats every 256 bytes, so the block number i >> 9 is mixed in to tell blocks
            // apart. In request 1 the first block starts with 31 and the second with 30. Using n
            // makes two writes to the same place leave different data.
            for (std::size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = std::uint8_t((i * 7 + std::size_t(n) * 31) ^ (i >> 9));
            io->fill(pattern);
        }
        submit(std::make_unique<Req>(Req{n, op, id, lun, lba, blocks, sgn, std::move(io)}));
    }
    // A last chance for work still under way. Anything left parked or held is not released here
    // and shows up as pending below.
    settle();
    // A request has to be posted exactly once: none and two both count as failures. Its status
    // plays no part, so an expected BUSY or CHECK CONDITION does not fail the run.
    for (auto &q : reqs) {
        if (q->io->posts != 1)
            std::printf("request n=%d op=%s pending posts=%d\n", q->n, q->op.c_str(), q->io->posts);
        if (q->io->posts != 1 || !q->verified)
            ++failures;
    }
    for (auto &a : answers) {
        if (a->io->posts != 1)
            std::printf("answer n=%d function=11 pending posts=%d\n", a->of, a->io->posts);
        if (a->io->posts != 1)
            ++failures;
    }
    // The callback refers to locals declared after host, which are destroyed before it, so it is
    // detached before the function ends.
    host.onPost = nullptr;
    for (unsigned id = 0; id < 16; ++id) {
        const simscsi::MessageEngine &m = host.scsi[id].msg;
        for (const auto &rec : m.log) {
            std::printf("message target=%u %s", id, rec.fromTarget ? "in " : "out");
            for (std::uint8_t b : rec.bytes)
                std::printf(" %02x", b);
            std::printf("\n");
        }
        // Only targets that exchanged messages get an agreement line.
        if (!m.log.empty())
            showAgreed(id);
    }
    for (const std::string &v : host.chip.violations)
        std::printf("violation %s\n", v.c_str());
    std::printf(
        "summary requests=%d failures=%d violations=%zu time-us=%llu register-accesses=%llu\n", n,
        failures, host.chip.violations.size(),
        static_cast<unsigned long long>(host.chip.now_ns() / 1000),
        static_cast<unsigned long long>(host.chip.reads + host.chip.writes));
    // A runaway reported by the host fails the run even when all requests were posted and the chip
    // logged no violation.
    return failures || !host.chip.violations.empty() || host.runaway ? 1 : 0;
}
