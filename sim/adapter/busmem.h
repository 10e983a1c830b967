// Bus-address registry: the adapter reaches host memory only through bus
// addresses, which never equal virtual addresses here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace adsim
{

struct BusRegion {
    std::uint64_t bus = 0;
    std::uint8_t *virt = nullptr;
    std::size_t size = 0;
    bool locked = false; // DMA-reachable handshake memory
    std::string what;
};

class BusMemory
{
  public:
    // Bus addresses start above 4 GiB unless below_4g; they keep the low 12
    // bits of the virtual address, so alignment holds in both spaces.
    explicit BusMemory(bool below_4g = false);

    std::uint64_t map(void *virt, std::size_t size, bool locked, const std::string &what);
    void unmap(const void *virt);

    // Bus address of any byte inside a locked region (or any region when
    // locked_only is false); 0 when there is none.
    std::uint64_t bus_of(const void *virt, bool locked_only) const;
    // Host bytes of [bus, bus+len) when they lie inside one region, else null.
    std::uint8_t *virt_of(std::uint64_t bus, std::size_t len) const;
    const BusRegion *region_of_bus(std::uint64_t bus) const;

  private:
    std::uint64_t next_page_;
    std::map<std::uint64_t, BusRegion> by_bus_;       // keyed by bus start
    std::map<std::uintptr_t, std::uint64_t> by_virt_; // virtual start -> bus start
};

} // namespace adsim
