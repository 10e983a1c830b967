// The request path through the entry table only, in both firmware modes,
// against the behavioural firmware and simulated disks.
#include <gtest/gtest.h>

#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace {

adsim::ChipConfig chipL(bool swapping) {
  adsim::ChipConfig c;
  c.external_scbs = swapping ? 0 : 32;
  return c;
}

std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks) {
  return {0x28, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0,    std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks) {
  auto c = read10(lba, blocks);
  c[0] = 0x2a;
  return c;
}

struct Request : ::testing::TestWithParam<bool> {
  void SetUp() override {
    host = std::make_unique<HimHost>(chipL(GetParam()));
    host->scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(4096, 1));
    host->scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(4096, 3));
    ASSERT_EQ(host->bringUp(), 0);
    ASSERT_EQ(host->createTargets(), 2);
  }
  void TearDown() override {
    EXPECT_TRUE(host->chip.violations.empty()) << host->chip.violations.front();
    EXPECT_FALSE(host->runaway);
  }
  std::unique_ptr<HimHost> host;
};

}  // namespace

TEST_P(Request, BringUpThroughTheEntryTable) {
  EXPECT_EQ(host->tscb->hhcb.firmwareMode, GetParam() ? 7 : 6);
  EXPECT_EQ(host->tscb->hhcb.numberScbs, GetParam() ? 255 : 31);
  EXPECT_NE(host->target(0, 0), nullptr);
  EXPECT_NE(host->target(3, 0), nullptr);
}

TEST_P(Request, ReadReturnsTheDiskData) {
  auto io = host->make({.target = host->target(0, 0), .cdb = read10(100, 8), .sg = {1024, 3072}});
  EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
  EXPECT_EQ(io->posts, 1);
  EXPECT_EQ(io->data(), host->diskBytes(0, 0, 100, 8));
}

INSTANTIATE_TEST_SUITE_P(u3hbaRequest, Request, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });
