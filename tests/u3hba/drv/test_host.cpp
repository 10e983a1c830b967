// u3hba-host end to end: the loadable module over simulated adapters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Result {
  std::string out;
  int status;
};

Result run(const std::string &args) {
  std::string cmd = std::string(U3HBA_HOST) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  Result r{{}, -1};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool has(const Result &r, const std::string &line) { return r.out.find(line + "\n") != std::string::npos; }

TEST(Host, ThreeAdaptersOneRefused) {
  Result r = run("--adapter 0x008F:standard --disk 0:0 --disk 0:3 --adapter 0x0090 --adapter 0x00CF:swapping "
              "--disk 2:1 --disk 2:2:1 wait:15 detach:0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "probe instance=0 device=0x008F result=0")) << r.out;
  EXPECT_TRUE(has(r, "probe instance=1 device=0x0090 result=6"));
  EXPECT_TRUE(has(r, "attach instance=0 result=0"));
  EXPECT_EQ(r.out.find("attach instance=1"), std::string::npos);
  EXPECT_TRUE(has(r, "attach instance=2 result=0"));
  EXPECT_TRUE(has(r, "target instance=0 key=3 id=3 lun=0 max-active=8"));
  EXPECT_TRUE(has(r, "target instance=2 key=18 id=2 lun=1 max-active=8"));
  EXPECT_TRUE(has(r, "detach instance=0 result=0"));
  EXPECT_TRUE(has(r, "unload result=0"));
  EXPECT_TRUE(has(r, "ledger kmem=0 dma-handles=0 dma-mem=0 bindings=0 maps=0 pci=0 intr=0 softintr=0 timeouts=0 "
                     "mutexes=0 cvs=0"));
  // Records come in the order of events: the console line of attach 0 before its record.
  EXPECT_LT(r.out.find("?scsi0 at pci"), r.out.find("attach instance=0"));
}

TEST(Host, ExpectedFailuresKeepExitZero) {
  Result hi = run("--adapter 0x008F --disk 0:0 --hilevel 0");
  EXPECT_EQ(hi.status, 0) << hi.out;
  EXPECT_TRUE(has(hi, "console t-us=0 level=warning text=\"u3hba : high level interupts are not supported\\n\"") ||
              hi.out.find("high level interupts are not supported\\n\"") != std::string::npos)
      << hi.out;
  EXPECT_TRUE(has(hi, "attach instance=0 result=-1"));
  Result count = run("--adapter 0x008F --disk 0:0 --count-ops");
  EXPECT_EQ(count.status, 0) << count.out;
  auto at = count.out.find("attach instance=0 result=0 ops=");
  ASSERT_NE(at, std::string::npos) << count.out;
  long ops = std::stol(count.out.substr(at + 31));
  EXPECT_GT(ops, 20);
  Result fail = run("--adapter 0x008F --disk 0:0 --fail-op 0:2");  // the PCI ID read of attach
  EXPECT_EQ(fail.status, 0) << fail.out;
  EXPECT_TRUE(has(fail, "attach instance=0 result=-1")) << fail.out;
  EXPECT_TRUE(has(fail, "ledger kmem=0 dma-handles=0 dma-mem=0 bindings=0 maps=0 pci=0 intr=0 softintr=0 "
                        "timeouts=0 mutexes=0 cvs=0"));
  Result init = run("--adapter 0x008F --disk 0:0 --fail-op init:1");  // the framework registration
  EXPECT_EQ(init.status, 0) << init.out;
  EXPECT_TRUE(has(init, "init result=-1")) << init.out;
  EXPECT_EQ(init.out.find("probe instance="), std::string::npos);
  EXPECT_EQ(run("--adapter 0x008F nonsense:1").status, 2);
  EXPECT_EQ(run("--disk 0:0").status, 2);
}

}  // namespace
