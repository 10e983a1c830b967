// A small PCI function for the kernel host's own tests: 64 byte registers
// (0 interrupt enable, 1 interrupt status), a level line made of the two, and
// DMA through the host's IOMMU on request.
#pragma once

#include <cstring>
#include <thread>

#include "khost.h"

namespace khtest
{

struct TestDev : kh::PciFunction {
    std::uint8_t regs[64] = {};
    kh::DmaPort *port = nullptr;
    std::uint32_t id = 0x00011234;
    std::uint32_t cfg_read32(std::uint8_t o) override { return o == 0 ? id : 0; }
    void cfg_write32(std::uint8_t, std::uint32_t) override {}
    std::size_t bar_size(int bar) override { return bar == 0 ? 64 : 0; }
    std::uint8_t bar_read8(int, std::size_t o) override { return regs[o]; }
    void bar_write8(int, std::size_t o, std::uint8_t v) override { regs[o] = v; }
    bool line() override { return regs[0] && regs[1]; }
    void set_dma(kh::DmaPort *p) override { port = p; }

    void raise()
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        regs[0] = 1;
        regs[1] = 1;
    }
    void clear()
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        regs[1] = 0;
    }
    // Device-side DMA; false when the host refused it.
    bool dma_write(std::uint64_t bus, const void *src, std::size_t n)
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        std::uint8_t *p = port->dma(bus, n, true, "test device");
        if (p)
            std::memcpy(p, src, n);
        return p != nullptr;
    }
    bool dma_read(std::uint64_t bus, void *dst, std::size_t n)
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        std::uint8_t *p = port->dma(bus, n, false, "test device");
        if (p)
            std::memcpy(dst, p, n);
        return p != nullptr;
    }
};

inline kh::Options det()
{
    return kh::Options{};
}
inline kh::Options threaded()
{
    kh::Options o;
    o.mode = kh::Mode::threaded;
    return o;
}

inline bool wait_for(const std::function<bool()> &done, double seconds = 10)
{
    auto &h = kh::Host::get();
    return h.run_until(done, h.now_ns() + static_cast<std::uint64_t>(seconds * 1e9));
}

} // namespace khtest
