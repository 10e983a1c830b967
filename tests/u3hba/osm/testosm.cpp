/*
 * Implements the OS callbacks by routing them to the chip model, the bus-address registry or plain
 * test state. A callback finds its TestOsm through the context pointer or, for register access,
 * through the object's address that map_io stored in the I/O handle, so mapping comes first. Wide
 * register accesses are split into single bytes, whereas narrow PCI accesses are cut out of a full
 * dword. The object also owns the blocks that allocate hands out and frees them when it is
 * destroyed.
 */
#include "testosm.h"

#include <cstring>
#include <new>

namespace testosm
{

namespace
{
TestOsm *osm_of(void *context)
{
    return static_cast<TestOsm *>(context);
}
TestOsm *osm_of(HIM_IO_HANDLE h)
{
    return reinterpret_cast<TestOsm *>(h.baseAddress);
}

HIM_UINT8 map_io(void *context, HIM_UINT8 rangeIndex, HIM_UINT32, HIM_UINT32, HIM_UINT32,
                 HIM_UINT16 attributes, HIM_IO_HANDLE *handle)
{
    TestOsm *o = osm_of(context);
    o->count();
    // Only ranges 0 and 1 can be mapped; a refusal leaves the handle untouched.
    if (o->fail_map || rangeIndex > 1)
        return 1;
    // No register base is stored, only the object's own address, which osm_of casts back. The
    // handle is therefore useless once the TestOsm is gone.
    handle->baseAddress = reinterpret_cast<HIM_ADDR>(o);
    handle->attributes = attributes;
    handle->cfp = nullptr;
    return 0;
}

HIM_UINT8 release_io(void *context, HIM_IO_HANDLE)
{
    osm_of(context)->count();
    return 0;
}

void event(void *context, HIM_UINT16 ev, void *eventContext)
{
    osm_of(context)->count();
    osm_of(context)->events.push_back({ev, eventContext});
}

HIM_BUS_ADDRESS get_bus_address(void *context, HIM_UINT8 category, void *virt)
{
    TestOsm *o = osm_of(context);
    o->count();
    (void)category;
    // Any byte of a locked block, and the first byte of a registered sense buffer.
    HIM_BUS_ADDRESS b = o->bus->bus_of(virt, true);
    if (b != 0)
        return b;
    // An unlocked address counts only if it equals an entry of sense_buses, so a registered data
    // buffer, or a byte further into a sense buffer, yields 0.
    b = o->bus->bus_of(virt, false);
    for (std::uint64_t s : o->sense_buses)
        if (s == b)
            return b;
    return 0;
}

void adjust_bus_address(HIM_BUS_ADDRESS *addr, int value)
{
    *addr += static_cast<HIM_BUS_ADDRESS>(value);
}

HIM_UINT32 get_nv_size(void *context)
{
    osm_of(context)->count();
    return osm_of(context)->nv_size;
}
HIM_UINT8 put_nv(void *context, HIM_UINT32 offset, void *source, HIM_UINT32 length)
{
    TestOsm *o = osm_of(context);
    o->count();
    o->nv_puts++;
    // A refused put stores nothing. An accepted one past the end fills the gap with 0xff: 2 bytes
    // at offset 4 of an empty image leave 6 bytes, the first four 0xff.
    if (o->nv_put_result == 0) {
        if (o->nv_image.size() < std::size_t(offset) + length)
            o->nv_image.resize(std::size_t(offset) + length, 0xff);
        std::memcpy(o->nv_image.data() + offset, source, length);
    }
    return o->nv_put_result;
}
HIM_UINT8 get_nv(void *context, void *destination, HIM_UINT32 offset, HIM_UINT32 length)
{
    TestOsm *o = osm_of(context);
    o->count();
    o->nv_gets++;
    // Bytes beyond the image read as 0xff and the get still succeeds; a refused get leaves the
    // destination alone.
    if (o->nv_get_result == 0)
        for (HIM_UINT32 i = 0; i < length; ++i)
            static_cast<std::uint8_t *>(destination)[i] =
                std::size_t(offset) + i < o->nv_image.size() ? o->nv_image[std::size_t(offset) + i]
                                                             : 0xff;
    return o->nv_get_result;
}

HIM_UEXACT8 read8(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    TestOsm *o = osm_of(h);
    o->count();
    // The offset is cut to 8 bits, so 0x105 reaches register 5.
    return o->chip->read(static_cast<std::uint8_t>(off));
}
HIM_UEXACT16 read16(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    // Little-endian: 0x34 at off and 0x12 at off + 1 give 0x1234. The chip sees two separate
    // reads, and both are counted.
    return static_cast<HIM_UEXACT16>(read8(h, off) | (read8(h, off + 1) << 8));
}
HIM_UEXACT32 read32(HIM_IO_HANDLE h, HIM_UINT32 off)
{
    return HIM_UEXACT32{read16(h, off)} | (HIM_UEXACT32{read16(h, off + 2)} << 16);
}
void write8(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT8 v)
{
    TestOsm *o = osm_of(h);
    o->count();
    o->chip->write(static_cast<std::uint8_t>(off), v);
}
void write16(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT16 v)
{
    // The low byte goes out first. As write32 also sends its low half first, the chip sees four
    // byte writes in ascending order from off to off + 3.
    write8(h, off, static_cast<HIM_UEXACT8>(v));
    write8(h, off + 1, static_cast<HIM_UEXACT8>(v >> 8));
}
void write32(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT32 v)
{
    write16(h, off, static_cast<HIM_UEXACT16>(v));
    write16(h, off + 2, static_cast<HIM_UEXACT16>(v >> 16));
}
void read_string8(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT8 *dst, HIM_UINT32 count,
                  HIM_UINT8 stride)
{
    // The stride is the distance in register offsets between elements, whatever their width. A
    // stride of 0 reads the same register again for every element.
    for (HIM_UINT32 i = 0; i < count; i++)
        dst[i] = read8(h, off + i * stride);
}
void read_string16(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT16 *dst, HIM_UINT32 count,
                   HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; i++)
        dst[i] = read16(h, off + i * stride);
}
void read_string32(HIM_IO_HANDLE h, HIM_UINT32 off, HIM_UEXACT32 *dst, HIM_UINT32 count,
                   HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; i++)
        dst[i] = read32(h, off + i * stride);
}
void write_string8(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT8 *src, HIM_UINT32 count,
                   HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; i++)
        write8(h, off + i * stride, src[i]);
}
void write_string16(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT16 *src, HIM_UINT32 count,
                    HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; i++)
        write16(h, off + i * stride, src[i]);
}
void write_string32(HIM_IO_HANDLE h, HIM_UINT32 off, const HIM_UEXACT32 *src, HIM_UINT32 count,
                    HIM_UINT8 stride)
{
    for (HIM_UINT32 i = 0; i < count; i++)
        write32(h, off + i * stride, src[i]);
}
void synchronize(HIM_IO_HANDLE h, HIM_UINT32, HIM_UINT32)
{
    osm_of(h)->count();
    osm_of(h)->sync_calls++;
}
void watchdog(void *context, HIM_WATCHDOG_FUNC, HIM_UINT32)
{
    osm_of(context)->count();
}

// The interrupt state is process-wide in a real kernel; one test OS layer at a
// time is enough here.
HIM_UINT32 saved_interrupt_state = 0;
HIM_UINT32 save_interrupt_state()
{
    // Only a stored value: nothing here masks the model's interrupt line, and without a context
    // the call cannot be counted.
    return saved_interrupt_state;
}
void set_interrupt_state(HIM_UINT32 s)
{
    saved_interrupt_state = s;
}

HIM_UEXACT32 pci_read32(void *context, HIM_UINT8 reg)
{
    osm_of(context)->count();
    return osm_of(context)->chip->pci_read32(reg);
}
HIM_UEXACT16 pci_read16(void *context, HIM_UINT8 reg)
{
    // The enclosing dword is read and shifted: register 6 reads dword 4 and shifts right by 16.
    // Bit 0 of the register number is ignored.
    return static_cast<HIM_UEXACT16>(pci_read32(context, reg & 0xfc) >> (8 * (reg & 2)));
}
HIM_UEXACT8 pci_read8(void *context, HIM_UINT8 reg)
{
    return static_cast<HIM_UEXACT8>(pci_read32(context, reg & 0xfc) >> (8 * (reg & 3)));
}
void pci_write32(void *context, HIM_UINT8 reg, HIM_UEXACT32 v)
{
    osm_of(context)->count();
    osm_of(context)->chip->pci_write32(reg, v);
}
void pci_write16(void *context, HIM_UINT8 reg, HIM_UEXACT16 v)
{
    // Reads the dword, replaces one half and writes all of it back: 0x1234 at register 6 over
    // 0xaabbccdd gives 0x1234ccdd. The other half is rewritten with what was just read, and two
    // callbacks are counted.
    HIM_UEXACT32 d = pci_read32(context, reg & 0xfc);
    int shift = 8 * (reg & 2);
    d = (d & ~(0xffffu << shift)) | (HIM_UEXACT32{v} << shift);
    pci_write32(context, reg & 0xfc, d);
}
void pci_write8(void *context, HIM_UINT8 reg, HIM_UEXACT8 v)
{
    HIM_UEXACT32 d = pci_read32(context, reg & 0xfc);
    // Register 5 gives a shift of 8, so only bits 8-15 of the dword change.
    int shift = 8 * (reg & 3);
    d = (d & ~(0xffu << shift)) | (HIM_UEXACT32{v} << shift);
    pci_write32(context, reg & 0xfc, d);
}
void delay(void *context, HIM_UINT32 us)
{
    TestOsm *o = osm_of(context);
    o->count();
    o->delay_calls++;
    o->delay_us += us;
    o->chip->advance_us(us);
}
} // namespace

TestOsm::TestOsm(adsim::Chip *c, adsim::BusMemory *b) : chip(c), bus(b) {}

TestOsm::~TestOsm()
{
    // Each block is unmapped before its memory is freed, so the registry must outlive this object.
    // The delete has to be given the same alignment as the new, which is why it is kept with the
    // pointer.
    for (Block &blk : blocks_) {
        bus->unmap(blk.ptr);
        ::operator delete(blk.ptr, std::align_val_t(blk.align));
    }
}

HIM_OSM_FUNC_PTRS TestOsm::table() const
{
    // The entries are positional and must follow the field order of HIM_OSM_FUNC_PTRS. The table
    // holds no context; HwAdapter::attach stores that separately in the adapter block.
    return HIM_OSM_FUNC_PTRS{
        HIM_VERSION_OSM,
        map_io,
        release_io,
        event,
        get_bus_address,
        adjust_bus_address,
        get_nv_size,
        put_nv,
        get_nv,
        read8,
        read16,
        read32,
        read_string8,
        read_string16,
        read_string32,
        write8,
        write16,
        write32,
        write_string8,
        write_string16,
        write_string32,
        synchronize,
        watchdog,
        save_interrupt_state,
        set_interrupt_state,
        pci_read32,
        pci_read16,
        pci_read8,
        pci_write32,
        pci_write16,
        pci_write8,
        delay,
    };
}

void *TestOsm::allocate(std::size_t size, std::size_t alignmentMask, bool locked,
                        const std::string &what)
{
    // The mask has to be a power of two less one: 63 gives 64. Small masks such as 7 are raised to
    // the platform's maximum fundamental alignment.
    std::size_t align = alignmentMask + 1;
    if (align < alignof(std::max_align_t))
        align = alignof(std::max_align_t);
    // A size of 0 still allocates one byte, so the pointer is valid and distinct.
    void *p = ::operator new(size == 0 ? 1 : size, std::align_val_t(align));
    std::memset(p, 0, size);
    blocks_.push_back({p, align});
    if (locked)
        bus->map(p, size, true, what);
    return p;
}

std::uint64_t TestOsm::register_buffer(void *virt, std::size_t size, const std::string &what)
{
    // Mapped as not locked, so get_bus_address does not answer for it unless the caller also adds
    // the address to sense_buses. The destructor does not unmap it.
    return bus->map(virt, size, false, what);
}

} // namespace testosm
