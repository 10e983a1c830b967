// adapter-sim io: its text is what the demo and users read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
std::string run(const std::string &args, int *rc) {
  std::string out;
  FILE *p = popen((std::string(ADAPTER_SIM) + " io " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  *rc = p ? pclose(p) : -1;
  return out;
}
}  // namespace

TEST(u3hbaSimIo, WriteReadVerifyAndSenseInBothModes) {
  for (const char *mode : {"standard", "swapping"}) {
    int rc = 0;
    std::string out = run(std::string("--mode ") + mode +
                              " write:0:0:10:4:2 read:0:0:10:4:4 check:3:6:0x29:0 tur:3:0 short:0:100 read:0:0:1:1",
                          &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("request n=2 op=read target=0:0 lba=10 blocks=4 sg=4 status=1 posts=1"), std::string::npos) << out;
    EXPECT_NE(out.find("verify=ok"), std::string::npos) << out;
    EXPECT_NE(out.find("sense n=3 70 00 06 00 00 00 00 0a 00 00 00 00 29 00 00 00 00 00 (key=0x6 asc=0x29"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("request n=4 op=read target=0:0 lba=1 blocks=1 sg=1 status=36 posts=1 residual=412"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("summary requests=4 failures=0 violations=0"), std::string::npos) << out;
    EXPECT_NE(out.find("profile target=0:0 tagged=1 max-active=4"), std::string::npos) << out;
    EXPECT_NE(out.find("profile target=3:0 "), std::string::npos) << out;
  }
}

// Numbers are decimal, or hexadecimal after 0x; a leading zero is not octal.
TEST(u3hbaSimIo, LeadingZerosAreDecimal) {
  int rc = 0;
  std::string out = run("read:0:0:010:1 read:0:0:0x10:1 read:0:0:09:1", &rc);
  EXPECT_EQ(rc, 0) << out;
  for (const char *lba : {"n=1 op=read target=0:0 lba=10 ", "n=2 op=read target=0:0 lba=16 ", "n=3 op=read target=0:0 lba=9 "})
    EXPECT_NE(out.find(lba), std::string::npos) << lba << "\n" << out;
}

TEST(u3hbaSimIo, BadCommandsAreRefused) {
  for (const char *args : {"read:16:0:0:1", "read:0:0:0:0", "read:0:0:0:1:33", "frobnicate:0", "read:0:x:0:1"}) {
    int rc = 0;
    run(args, &rc);
    EXPECT_NE(rc, 0) << args;
  }
}
