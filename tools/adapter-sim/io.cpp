// adapter-sim io: brings an adapter up through the entry table with
// simulated disks and runs commands against them, one result line per
// request (task status, residual, data checksum).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "himhost.h"
#include "xlmrun.h"

int adapter_sim_io(int argc, char **argv);

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: adapter-sim io [--mode standard|swapping] [--disk ID[:LUN]]... [--sg32] [--timed] [--u160]\n"
               "                     [--no-ppr ID]... [--dv] [--crc-dt ID]... COMMAND...\n"
               "  --timed: an absent ID takes the adapter's selection time-out (256 ms) of simulated time\n"
               "  --u160: NVRAM for Ultra160 (DT, wide, offset 127) and disks that offer it: targets negotiate;\n"
               "          the messages and the agreed rates are printed at the end\n"
               "  --no-ppr ID: that disk answers PARALLEL PROTOCOL REQUEST with MESSAGE REJECT\n"
               "  --dv: with --u160, domain validation after the scan (the disks get a 252-byte echo\n"
               "        buffer); each validation data phase, every throttle step and the results are printed\n"
               "  --crc-dt ID: every DATA IN from that disk has a CRC error while the agreement is DT\n"
               "commands (numbers decimal or 0x hex; SG = scatter-gather elements, default 1):\n"
               "  write:ID:LUN:LBA:BLOCKS[:SG]  write a pattern made from the request number\n"
               "  read:ID:LUN:LBA:BLOCKS[:SG]   read and compare with the disk model\n"
               "  tur:ID:LUN                    TEST UNIT READY\n"
               "  check:ID:KEY:ASC:ASCQ         the next command to ID ends with CHECK CONDITION\n"
               "  busy:ID  tsf:ID  short:ID:BYTES  long:ID:BYTES   fault for the next command to ID\n"
               "  hold:ID  release:ID           ID keeps the commands it takes disconnected, or lets them go\n"
               "  abort:N                       abort request N (1 = the first request)\n"
               "  bdr:ID:LUN                    bus device reset of ID (function 4 on its handle)\n"
               "  reset                         SCSI bus reset (function 4 on the adapter)\n"
               "  rst:ID:US                     ID drives RST on the bus for US microseconds\n"
               "  scan                          the OS layer's rescan after a reset (function 6)\n");
}

bool number(const std::string &text, unsigned long hi, unsigned long &out) {
  if (text.empty() || text.size() > 10) return false;
  char *end = nullptr;
  errno = 0;
  // Decimal, or hexadecimal after 0x: a leading zero must not mean octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long v = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
  if (errno || *end || v > hi) return false;
  out = v;
  return true;
}

std::vector<std::string> fields(const std::string &s) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (;;) {
    std::size_t c = s.find(':', at);
    f.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) return f;
    at = c + 1;
  }
}

std::uint32_t crc32(const std::vector<std::uint8_t> &d) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t b : d) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::vector<std::uint8_t> rw10(bool write, std::uint32_t lba, std::uint16_t blocks) {
  return {std::uint8_t(write ? 0x2a : 0x28), 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16),
          std::uint8_t(lba >> 8), std::uint8_t(lba), 0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

std::vector<std::uint32_t> splitSg(std::uint32_t bytes, unsigned parts) {
  std::vector<std::uint32_t> sg;
  for (unsigned i = 0; i < parts; ++i) sg.push_back(bytes / parts + (i + 1 == parts ? bytes % parts : 0));
  return sg;
}

}  // namespace

int adapter_sim_io(int argc, char **argv) {
  adsim::ChipConfig config;
  testosm::HostOptions options;
  std::vector<std::pair<unsigned, unsigned>> disks;
  std::vector<std::string> commands;
  bool u160 = false, dv = false;
  std::vector<unsigned> noPpr, crc;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mode" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "swapping")
        config.external_scbs = 0;
      else if (m != "standard")
        return usage(), 2;
    } else if (a == "--disk" && i + 1 < argc) {
      auto f = fields(argv[++i]);
      unsigned long id = 0, lun = 0;
      if (f.size() > 2 || !number(f[0], 15, id) || (f.size() == 2 && !number(f[1], 63, lun))) return usage(), 2;
      disks.emplace_back(unsigned(id), unsigned(lun));
    } else if (a == "--sg32") {
      options.sg_bus_address32 = true;
    } else if (a == "--timed") {
      options.timed_selection = true;
    } else if (a == "--u160") {
      u160 = true;
      options.eeprom = testosm::imageU160();
    } else if ((a == "--no-ppr" || a == "--crc-dt") && i + 1 < argc) {
      unsigned long id = 0;
      if (!number(argv[++i], 15, id)) return usage(), 2;
      (a == "--no-ppr" ? noPpr : crc).push_back(unsigned(id));
    } else if (a == "--dv") {
      dv = true;
    } else if (!a.empty() && a[0] != '-') {
      commands.push_back(a);
    } else {
      return usage(), 2;
    }
  }
  if (disks.empty()) disks = {{0, 0}, {3, 0}};
  if (dv && !u160) return usage(), 2;
  if (dv) options.eeprom = testosm::nvramImage(0x003A, 0x405C);  // Ultra160 with domain validation

  testosm::HimHost host(config, options);
  for (auto [id, lun] : disks) {
    auto d = std::make_shared<simscsi::InMemoryDisk>(2048, id * 64 + lun);
    if (u160) {  // wide, synchronous and DT in the INQUIRY data
      d->inquiryFlags7 = 0x32;
      d->inquiryLength = 64;
      d->inquiryClocking = 3;
    }
    if (dv) d->echoCapacity = 252;
    host.scsi[id].mapLun(std::uint8_t(lun), d);
  }
  for (unsigned id : noPpr) host.scsi[id].msg.rejects = {simscsi::MessageEngine::kPpr};
  for (unsigned id : crc) host.scsi[id].dataFaults.push_back({.kind = simscsi::DataFault::Kind::Crc, .onlyDt = true});
  int r = host.bringUp();
  std::printf("adapter-sim io 1\n");
  for (const auto &s : host.steps) std::printf("call %s %ld\n", s.call.c_str(), s.result);
  if (r != 0) {
    std::printf("result %d\n", r);
    return 1;
  }
  // Validation's data phases, each with the rate the chip runs it at, and
  // the throttle's steps as the module's validation settings change.
  int lastRate[16], lastOffset[16];
  for (int id = 0; id < 16; ++id) lastRate[id] = lastOffset[id] = -1;
  if (dv && host.firmware.running())
    host.firmware.running()->onDataPhase = [&](std::uint8_t id, const simscsi::Task &t) {
      const SCSI_HHCB &h = host.tscb->hhcb;
      if (!h.flags2.dvInProgress) return;
      const SCSI_DEVICE &d = h.deviceTable[id & 15];
      if (lastRate[id] >= 0 && (lastRate[id] != d.harDvScsiRate || lastOffset[id] != d.harDvScsiOffset))
        std::printf("dv throttle id=%u rate=0x%02x offset=%u\n", id, d.harDvScsiRate, d.harDvScsiOffset);
      lastRate[id] = d.harDvScsiRate;
      lastOffset[id] = d.harDvScsiOffset;
      std::printf("dv phase id=%u command=0x%02x mode=0x%02x bytes=%zu chip-rate=0x%02x offset=%u\n", id, t.req.cdb[0],
                  t.req.cdb.size() > 1 ? t.req.cdb[1] : 0, t.outWanted ? std::size_t(t.outWanted) : t.dataIn.size(),
                  host.chip.rate_table[0x10 | id], host.chip.rate_table[id]);
    };
  const std::uint64_t scanStart = host.chip.now_ns();
  int made = host.createTargets();
  std::uint64_t scanCommands = 0, selections = 0;
  for (const auto &t : host.scsi.targets) scanCommands += t.log.size(), selections += t.selections;
  std::printf("scan status=%d simulated-ms=%.3f commands=%llu selections=%llu\n", host.scanStatus,
              double(host.chip.now_ns() - scanStart) / 1e6, static_cast<unsigned long long>(scanCommands),
              static_cast<unsigned long long>(selections));
  const SCSI_HHCB &hh = host.tscb->hhcb;
  if (dv)
    for (int id = 0; id < 16; ++id) {
      const SCSI_DV_FLAGS f = host.tscb->dvFlags[id];
      if (!f.bits.dvLevel) continue;
      std::printf("dv result id=%d level=%u passed=%u fallback=%u rate=0x%02x offset=%u crc-errors=%u\n", id,
                  unsigned(f.bits.dvLevel), unsigned(f.bits.dvPassed), unsigned(f.bits.dvFallBack),
                  hh.deviceTable[id].harDvScsiRate, hh.deviceTable[id].harDvScsiOffset,
                  unsigned(host.scsi[unsigned(id)].dataFaultsHit));
    }
  std::printf("mode firmware=%d %s scbs=%u host-id=%u targets=%d\n", hh.firmwareMode,
              hh.firmwareMode == SCSI_FMODE_STANDARD160M ? "standard160m" : "swapping160m", hh.numberScbs, hh.hostScsiID,
              made);
  for (auto [id, lun] : disks) std::printf("disk id=%u lun=%u blocks=2048 block-size=512\n", id, lun);
  for (int id = 0; id < 16; ++id)
    for (int lun = 0; lun < 64; ++lun) {
      HIM_TASK_SET_HANDLE th = host.target(id, lun);
      HIM_TARGET_PROFILE p;
      if (!th || host.him.HIMProfileTarget(th, &p)) continue;
      const HIM_SCSI_TARGET_PROFILE &s = p.himu.TS_SCSI;
      std::printf("profile target=%d:%d tagged=%u max-active=%u speed=%u/%u width=%u/%u offset=%u/%u clocking=%u\n", id,
                  lun, unsigned(p.TP_TaggedQueuing), unsigned(p.TP_MaxActiveCommands), unsigned(s.TP_SCSIDefaultSpeed),
                  unsigned(s.TP_SCSICurrentSpeed), unsigned(s.TP_SCSIDefaultWidth), unsigned(s.TP_SCSICurrentWidth),
                  unsigned(s.TP_SCSIDefaultOffset), unsigned(s.TP_SCSICurrentOffset), unsigned(s.TP_SCSITransitionClocking));
    }

  // Every request stays until the end; its line is printed when it is posted.
  struct Req {
    int n;
    std::string op;
    unsigned long id, lun, lba, blocks, sg;
    std::unique_ptr<testosm::Io> io;
    bool verified = true;
  };
  std::vector<std::unique_ptr<Req>> reqs;
  // BUSY and TASK SET FULL leave the target's queue frozen in the chip; as
  // the OS layer does, each is answered with a release (function 11),
  // queued once the post has returned.
  struct Answer {
    int of;
    unsigned long id, lun;
    std::unique_ptr<testosm::Io> io;
    bool queued = false;
  };
  std::vector<std::unique_ptr<Answer>> answers;
  int failures = 0, n = 0;
  std::size_t eventsShown = 0;
  auto showEvents = [&] {
    for (; eventsShown < host.osm.events.size(); ++eventsShown)
      std::printf("event code=%u\n", unsigned(host.osm.events[eventsShown].event));
  };
  host.onPost = [&](testosm::Io &io) {
    for (auto &a : answers)
      if (a->io.get() == &io) {
        showEvents();
        std::printf("answer n=%d function=11 target=%lu:%lu status=%u posts=%d\n", a->of, a->id, a->lun, io.status,
                    io.posts);
        return;
      }
    Req *q = nullptr;
    for (auto &r : reqs)
      if (r->io.get() == &io) q = r.get();
    if (!q) return;
    showEvents();
    if ((io.status == HIM_TASK_BUSY || io.status == HIM_TASK_TASK_SET_FULL) && io.posts == 1)
      answers.push_back(std::make_unique<Answer>(
          Answer{q->n, q->id, q->lun, host.make({.target = io.iob.taskSetHandle, .function = HIM_FN_RELEASE_QUEUE})}));
    const bool rw = q->op == "read" || q->op == "write";
    std::printf("request n=%d op=%s", q->n, q->op.c_str());
    if (q->op != "abort" && q->op != "reset" && q->op != "scan") std::printf(" target=%lu:%lu", q->id, q->lun);
    if (rw) std::printf(" lba=%lu blocks=%lu sg=%lu", q->lba, q->blocks, q->sg);
    std::printf(" status=%u posts=%d residual=%u", io.status, io.posts, io.residual);
    if (rw && io.status == HIM_TASK_GOOD) {
      simscsi::InMemoryDisk *d = host.scsi[unsigned(q->id)].lunDisk(std::uint8_t(q->lun));
      auto disk = d && q->lba + q->blocks <= d->blocks()
                      ? host.diskBytes(int(q->id), int(q->lun), std::uint32_t(q->lba), std::uint32_t(q->blocks))
                      : std::vector<std::uint8_t>{};
      auto data = io.data();
      std::printf(" checksum=0x%08x verify=%s", crc32(data), data == disk ? "ok" : "MISMATCH");
      q->verified = data == disk;
    }
    if (io.status == HIM_TASK_SENSE_VALID) {
      std::printf(" sense-missing=%u\nsense n=%d", io.residualError, q->n);
      for (unsigned i = 0; i < 32u - io.residualError && i < 32; ++i) std::printf(" %02x", io.sense[i]);
      std::printf(" (key=0x%x asc=0x%02x ascq=0x%02x)", io.sense[2] & 0x0f, io.sense[12], io.sense[13]);
    }
    std::printf("\n");
  };
  auto settle = [&] {
    for (int i = 0; i < 8; ++i) {
      host.kick();
      for (std::size_t k = 0; k < answers.size(); ++k)
        if (!answers[k]->queued) {
          answers[k]->queued = true;
          host.queue(*answers[k]->io);
          i = 0;  // what the release lets go runs now
        }
    }
    showEvents();
  };
  auto submit = [&](std::unique_ptr<Req> q) {
    testosm::Io &io = *q->io;
    reqs.push_back(std::move(q));
    host.queue(io);
    settle();
  };
  for (const std::string &c : commands) {
    auto f = fields(c);
    const std::string &op = f[0];
    unsigned long id = 0, lun = 0, lba = 0, blocks = 0, sgn = 1, v = 0;
    auto bad = [&] {
      std::fprintf(stderr, "adapter-sim io: bad command '%s'\n", c.c_str());
      usage();
      return 2;
    };
    if (op == "reset" || op == "scan") {
      if (f.size() != 1) return bad();
      auto fn = op == "reset" ? HIM_FN_RESET_BUS_OR_TARGET : HIM_FN_PROTOCOL_AUTO_CONFIG;
      submit(std::make_unique<Req>(Req{++n, op, 0, 0, 0, 0, 0, host.make({.function = fn})}));
      continue;
    }
    if (op == "abort") {
      unsigned long k = 0;
      if (f.size() != 2 || !number(f[1], 0xffff, k) || k == 0 || k > reqs.size()) return bad();
      testosm::Io &victim = *reqs[k - 1]->io;
      auto io = host.make({.target = victim.iob.taskSetHandle, .function = HIM_FN_ABORT_TASK, .related = &victim.iob});
      std::printf("abort n=%d of=%lu\n", n + 1, k);
      submit(std::make_unique<Req>(Req{++n, op, 0, 0, 0, 0, 0, std::move(io)}));
      continue;
    }
    if (f.size() < 2 || !number(f[1], 15, id)) return bad();
    simscsi::Target &t = host.scsi[unsigned(id)];
    if (op == "hold" || op == "release") {
      if (f.size() != 2) return bad();
      t.setHold(op == "hold");
      std::printf("%s target=%lu\n", op == "hold" ? "hold" : "release", id);
      settle();
      continue;
    }
    if (op == "rst") {
      if (f.size() != 3 || !number(f[2], 1000000, v)) return bad();
      std::printf("rst target=%lu us=%lu\n", id, v);
      host.chip.inject_target_reset(v);
      settle();
      continue;
    }
    if (op == "check") {
      unsigned long key = 0, asc = 0, ascq = 0;
      if (f.size() != 5 || !number(f[2], 15, key) || !number(f[3], 255, asc) || !number(f[4], 255, ascq)) return bad();
      t.addFault(simscsi::Fault::check(simscsi::fixedSense(std::uint8_t(key), std::uint8_t(asc), std::uint8_t(ascq))));
      std::printf("fault target=%lu check-condition key=0x%lx asc=0x%02lx ascq=0x%02lx\n", id, key, asc, ascq);
      continue;
    }
    if (op == "busy" || op == "tsf" || op == "short" || op == "long") {
      using K = simscsi::Fault::Kind;
      if ((op == "short" || op == "long") && (f.size() != 3 || !number(f[2], 0xffffff, v))) return bad();
      K k = op == "busy" ? K::Busy : op == "tsf" ? K::TaskSetFull : op == "short" ? K::ShortTransfer : K::LongTransfer;
      t.addFault(simscsi::Fault::make(k, 0, -1, -1, std::uint32_t(v)));
      std::printf("fault target=%lu %s%s\n", id, op.c_str(), v ? (" bytes=" + std::to_string(v)).c_str() : "");
      continue;
    }
    bool write = op == "write", read = op == "read", tur = op == "tur", bdr = op == "bdr";
    if (!write && !read && !tur && !bdr) return bad();
    if (f.size() < 3 || !number(f[2], 63, lun)) return bad();
    if ((tur || bdr) && f.size() != 3) return bad();
    if (!tur && !bdr && (f.size() < 5 || f.size() > 6 || !number(f[3], 0xffffffff, lba) || !number(f[4], 256, blocks) || !blocks ||
                         (f.size() == 6 && (!number(f[5], 32, sgn) || !sgn))))
      return bad();
    HIM_TASK_SET_HANDLE th = host.target(int(id), int(lun));
    if (!th) {  // not found at bring-up: as a stale scan would leave it
      SCSIxSetLunExist(host.tscb->lunExist, std::uint8_t(id), std::uint8_t(lun));
      host.createHandles();
      th = host.target(int(id), int(lun));
    }
    std::unique_ptr<testosm::Io> io;
    if (bdr)
      io = host.make({.target = th, .function = HIM_FN_RESET_BUS_OR_TARGET});
    else if (tur)
      io = host.make({.target = th, .cdb = {0, 0, 0, 0, 0, 0}, .senseLength = 32});
    else
      io = host.make({.target = th, .cdb = rw10(write, std::uint32_t(lba), std::uint16_t(blocks)),
                      .sg = splitSg(std::uint32_t(blocks * 512), unsigned(sgn)), .out = write, .senseLength = 32});
    ++n;
    if (write) {
      std::vector<std::uint8_t> pattern(blocks * 512);
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t((i * 7 + std::size_t(n) * 31) ^ (i >> 9));
      io->fill(pattern);
    }
    submit(std::make_unique<Req>(Req{n, op, id, lun, lba, blocks, sgn, std::move(io)}));
  }
  settle();
  for (auto &q : reqs) {
    if (q->io->posts != 1) std::printf("request n=%d op=%s pending posts=%d\n", q->n, q->op.c_str(), q->io->posts);
    if (q->io->posts != 1 || !q->verified) ++failures;
  }
  for (auto &a : answers) {
    if (a->io->posts != 1) std::printf("answer n=%d function=11 pending posts=%d\n", a->of, a->io->posts);
    if (a->io->posts != 1) ++failures;
  }
  host.onPost = nullptr;
  for (unsigned id = 0; id < 16; ++id) {
    const simscsi::MessageEngine &m = host.scsi[id].msg;
    for (const auto &rec : m.log) {
      std::printf("message target=%u %s", id, rec.fromTarget ? "in " : "out");
      for (std::uint8_t b : rec.bytes) std::printf(" %02x", b);
      std::printf("\n");
    }
    if (m.log.empty()) continue;
    const simscsi::Agreement &a = m.agreement;
    std::printf("agreed target=%u period=%u offset=%u width=%u dt=%u rate=0x%02x offset-table=0x%02x\n", id, a.period,
                a.offset, a.wide ? 16u : 8u, a.dt ? 1u : 0u, host.chip.rate_table[0x10 | id], host.chip.rate_table[id]);
  }
  for (const std::string &v : host.chip.violations) std::printf("violation %s\n", v.c_str());
  std::printf("summary requests=%d failures=%d violations=%zu time-us=%llu register-accesses=%llu\n", n, failures,
              host.chip.violations.size(), static_cast<unsigned long long>(host.chip.now_ns() / 1000),
              static_cast<unsigned long long>(host.chip.reads + host.chip.writes));
  return failures || !host.chip.violations.empty() || host.runaway ? 1 : 0;
}
