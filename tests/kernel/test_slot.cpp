// The adapter's PCI slot: configuration space and registers through the
// host's access routines, the line made of INTEN and INTSTAT, and the chip's
// DMA through the host's IOMMU.
#include <gtest/gtest.h>

#include "kh.h"
#include "khost.h"
#include "pcislot.h"

namespace
{

TEST(Slot, RegistersLineAndIommu)
{
    auto &h = kh::Host::get();
    h.reset();
    adsim::PciSlot slot(adsim::ChipConfig{});
    kh_dev_t *dip = h.add_node(&slot, 0, 5);

    kh_acc_handle_t cfg;
    ASSERT_EQ(kh_pci_config_setup(dip, &cfg), 0);
    EXPECT_EQ(kh_pci_config_get16(cfg, 0), 0x9005);
    EXPECT_EQ(kh_pci_config_get16(cfg, 2), 0x008F);
    kh_pci_config_teardown(&cfg);

    int *reg;
    unsigned n;
    ASSERT_EQ(kh_prop_lookup_int_array(dip, "reg", &reg, &n), 0);
    ASSERT_EQ(n, 15u); // configuration space, I/O BAR, memory BAR
    EXPECT_EQ(reg[0], 5 << 11);
    EXPECT_EQ(reg[5] & 0xff, 0x10);
    EXPECT_EQ(reg[10] & 0xff, 0x14);
    kh_prop_free(reg);

    kh_caddr_t base;
    kh_acc_handle_t regs;
    kh_device_acc_attr attr{KH_DEVICE_ATTR_V0, KH_STRUCTURE_LE_ACC, KH_STRICTORDER_ACC};
    ASSERT_EQ(kh_regs_map_setup(dip, 1, &base, 0, 256, &attr, &regs), 0);
    EXPECT_EQ(kh_regs_map_setup(dip, 3, &base, 0, 256, &attr, &regs),
              KH_FAILURE); // no such register set
    EXPECT_FALSE(slot.line());
    slot.chip.regs[0x91] = 0x02; // a command-complete status
    EXPECT_FALSE(slot.line());   // INTEN still clear
    kh_put8(regs, reinterpret_cast<std::uint8_t *>(base + 0x87), 0x02);
    EXPECT_TRUE(slot.line());
    slot.chip.regs[0x91] = 0x10; // not one of the low four bits
    EXPECT_FALSE(slot.line());
    kh_regs_map_free(&regs);

    // The chip reaches only what is bound, through the host.
    std::uint8_t x[8];
    EXPECT_FALSE(slot.chip.dma_read(0x300000000ull, x, 8, "probe"));
    EXPECT_TRUE(h.has_fault("dma-outside"));
    EXPECT_TRUE(h.total().zero()) << h.total().line();
}

} // namespace
