/*
 * Hands out simulated bus addresses for host buffers and translates in both directions. Two maps
 * are kept in step, one keyed by bus start and one by virtual start. Lookups take the last region
 * that starts at or before the address and then check its end. next_page_ only moves forward, so
 * the bus range of an unmapped region is not given out again and late uses of it find nothing.
 */
#include "busmem.h"

namespace adsim
{

BusMemory::BusMemory(bool below_4g) : next_page_(below_4g ? 0x40000000ull : 0x1200000000ull) {}

std::uint64_t BusMemory::map(void *virt, std::size_t size, bool locked, const std::string &what)
{
    auto v = reinterpret_cast<std::uintptr_t>(virt);
    std::uint64_t bus = next_page_ + (v & 0xfff);
    // Counts the pages touched, including the partial first one: offset 0xff0 with size 0x20 gives
    // 0x200f / 0x1000 = 2 pages, so next_page_ moves on by 3.
    std::uint64_t pages = ((v & 0xfff) + size + 0xfff) / 0x1000;
    next_page_ += (pages + 1) * 0x1000; // a guard page between regions
    by_bus_[bus] = BusRegion{bus, static_cast<std::uint8_t *>(virt), size, locked, what};
    by_virt_[v] = bus;
    return bus;
}

void BusMemory::unmap(const void *virt)
{
    auto it = by_virt_.find(reinterpret_cast<std::uintptr_t>(virt));
    if (it == by_virt_.end())
        return;
    by_bus_.erase(it->second);
    by_virt_.erase(it);
}

std::uint64_t BusMemory::bus_of(const void *virt, bool locked_only) const
{
    auto v = reinterpret_cast<std::uintptr_t>(virt);
    auto it = by_virt_.upper_bound(v);
    if (it == by_virt_.begin())
        return 0;
    --it;
    const BusRegion &r = by_bus_.at(it->second);
    // The first byte past the region already counts as outside.
    if (v >= it->first + r.size || (locked_only && !r.locked))
        return 0;
    return r.bus + (v - it->first);
}

const BusRegion *BusMemory::region_of_bus(std::uint64_t bus) const
{
    auto it = by_bus_.upper_bound(bus);
    if (it == by_bus_.begin())
        return nullptr;
    --it;
    if (bus >= it->first + it->second.size)
        return nullptr;
    return &it->second;
}

std::uint8_t *BusMemory::virt_of(std::uint64_t bus, std::size_t len) const
{
    const BusRegion *r = region_of_bus(bus);
    // The whole range must fit in one region; a transfer that runs into the guard page fails.
    if (r == nullptr || bus + len > r->bus + r->size)
        return nullptr;
    return r->virt + (bus - r->bus);
}

} // namespace adsim
