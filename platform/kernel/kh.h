// Kernel host: the driver interfaces a loadable driver of this system's
// kernel uses, implemented in user space over simulated devices. Drivers see
// only this header (and sf.h); tests and tools drive the host through
// khost.h. Every call that a driver can get wrong is checked; a misuse is a
// recorded fault with the caller's source location, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

// As a default argument, current() is evaluated where the call is written, so the callee receives
// its caller's location. It has to be the last parameter and belongs in declarations only;
// definitions spell out a plain std::source_location. A wrapper that wants its own caller reported
// must take and forward a site itself.
#define KH_SITE std::source_location site = std::source_location::current()

struct kh_dev; // a device node
typedef kh_dev kh_dev_t;
typedef char *kh_caddr_t;

// ---- module linkage ----
constexpr int KH_SUCCESS = 0;
constexpr int KH_FAILURE = -1;
// Attach and detach commands share the value 0, so cmd alone cannot tell them apart; the entry
// point that was called does.
constexpr int KH_ATTACH = 0;
constexpr int KH_DETACH = 0;
constexpr int KH_PROBE_SUCCESS = 0;
// Probe failure is 6, not KH_FAILURE, so a probe result has to be compared with the probe
// constants.
constexpr int KH_PROBE_FAILURE = 6;
constexpr int KH_EBUSY = 16;
constexpr int KH_EINVAL = 22;

struct kh_dev_ops {
    int devo_rev;
    int (*devo_getinfo)(kh_dev_t *dip, int cmd, void *arg, void **result);
    int (*devo_identify)(kh_dev_t *dip);
    int (*devo_probe)(kh_dev_t *dip);
    int (*devo_attach)(kh_dev_t *dip, int cmd);
    int (*devo_detach)(kh_dev_t *dip, int cmd);
    int (*devo_reset)(kh_dev_t *dip, int cmd); // null: not supported
};
struct kh_modldrv {
    const char *drv_linkinfo;
    kh_dev_ops *drv_dev_ops;
};
// The linkage leads to the driver record and from there to the entry points, by pointer at each
// step. All three objects must stay in place as long as the linkage is in use.
struct kh_modlinkage {
    int ml_rev;
    kh_modldrv *ml_linkage;
};
struct kh_modinfo {
    // Room for 63 characters and the terminating NUL.
    char description[64];
};
int kh_mod_install(kh_modlinkage *linkage, KH_SITE);
int kh_mod_remove(kh_modlinkage *linkage, KH_SITE);
int kh_mod_info(kh_modlinkage *linkage, kh_modinfo *info);

// What a loadable module exports: one record under the symbol name below,
// through which the host finds the module's load, unload and info routines.
struct kh_module_record {
    std::uint32_t magic; // KH_MODULE_MAGIC
    const char *name;
    const char *depends_on; // "misc/scsi" or null
    int (*init)();
    int (*fini)();
    int (*info)(kh_modinfo *info);
};
// Compare this as an integer: on a little-endian machine its bytes lie in memory in the reverse of
// the order written here.
constexpr std::uint32_t KH_MODULE_MAGIC = 0x6b686d31; // "khm1"
#define KH_MODULE_SYMBOL "kh_module"

// ---- soft state ----
int kh_soft_state_init(void **anchor, std::size_t size, std::size_t prealloc, KH_SITE);
// Takes the anchor's value, while init and fini take its address because they can change the
// caller's pointer.
int kh_soft_state_zalloc(void *anchor, int instance, KH_SITE);
// Has no site parameter, so it cannot attribute a bad lookup to its caller.
void *kh_get_soft_state(void *anchor, int instance);
void kh_soft_state_free(void *anchor, int instance, KH_SITE);
void kh_soft_state_fini(void **anchor, KH_SITE);

// ---- device node and properties ----
int kh_get_instance(kh_dev_t *dip);
int kh_prop_lookup_int_array(kh_dev_t *dip, const char *name, int **data, unsigned *count, KH_SITE);
void kh_prop_free(void *data, KH_SITE);
int kh_dev_nregs(kh_dev_t *dip, int *count);
void kh_prop_remove_all(kh_dev_t *dip);
void kh_report_dev(kh_dev_t *dip);
void *kh_get_driver_private(kh_dev_t *dip);
void kh_set_driver_private(kh_dev_t *dip, void *data);

// ---- access handles: PCI configuration and register windows ----
struct kh_acc;
// A handle filled in by kh_dma_mem_alloc is really a cast pointer to a different record, so it
// must go back to kh_dma_mem_free, which undoes the cast, and not to kh_regs_map_free.
typedef kh_acc *kh_acc_handle_t;
constexpr std::uint16_t KH_DEVICE_ATTR_V0 = 1;
constexpr std::uint16_t KH_NEVERSWAP_ACC = 0, KH_STRUCTURE_BE_ACC = 1, KH_STRUCTURE_LE_ACC = 2;
// These are alternatives, not bits to combine: KH_UNORDERED_OK_ACC | KH_MERGING_OK_ACC is 3, which
// is KH_LOADCACHING_OK_ACC.
constexpr std::uint8_t KH_STRICTORDER_ACC = 0, KH_UNORDERED_OK_ACC = 1, KH_MERGING_OK_ACC = 2,
                       KH_LOADCACHING_OK_ACC = 3, KH_STORECACHING_OK_ACC = 4;
struct kh_device_acc_attr {
    std::uint16_t devacc_attr_version;
    std::uint16_t devacc_attr_endian_flags;
    std::uint8_t devacc_attr_dataorder;
};

int kh_pci_config_setup(kh_dev_t *dip, kh_acc_handle_t *handle, KH_SITE);
void kh_pci_config_teardown(kh_acc_handle_t *handle, KH_SITE);
// The configuration accessors take a numeric offset, whereas kh_get8 and its relatives take a
// typed address.
std::uint8_t kh_pci_config_get8(kh_acc_handle_t h, std::uint32_t offset, KH_SITE);
std::uint16_t kh_pci_config_get16(kh_acc_handle_t h, std::uint32_t offset, KH_SITE);
std::uint32_t kh_pci_config_get32(kh_acc_handle_t h, std::uint32_t offset, KH_SITE);
void kh_pci_config_put8(kh_acc_handle_t h, std::uint32_t offset, std::uint8_t v, KH_SITE);
void kh_pci_config_put16(kh_acc_handle_t h, std::uint32_t offset, std::uint16_t v, KH_SITE);
void kh_pci_config_put32(kh_acc_handle_t h, std::uint32_t offset, std::uint32_t v, KH_SITE);

int kh_regs_map_setup(kh_dev_t *dip, unsigned rnumber, kh_caddr_t *base, std::size_t offset,
                      std::size_t length, const kh_device_acc_attr *attr, kh_acc_handle_t *handle,
                      KH_SITE);
void kh_regs_map_free(kh_acc_handle_t *handle, KH_SITE);
std::uint8_t kh_get8(kh_acc_handle_t h, std::uint8_t *addr, KH_SITE);
std::uint16_t kh_get16(kh_acc_handle_t h, std::uint16_t *addr, KH_SITE);
// Add byte offsets to the char base before casting: base + 0x10 is byte 0x10, but adding 0x10 to a
// uint32_t pointer moves 0x40 bytes.
std::uint32_t kh_get32(kh_acc_handle_t h, std::uint32_t *addr, KH_SITE);
void kh_put8(kh_acc_handle_t h, std::uint8_t *addr, std::uint8_t v, KH_SITE);
void kh_put16(kh_acc_handle_t h, std::uint16_t *addr, std::uint16_t v, KH_SITE);
void kh_put32(kh_acc_handle_t h, std::uint32_t *addr, std::uint32_t v, KH_SITE);

// ---- interrupts ----
typedef struct kh_iblock *kh_iblock_cookie_t;
constexpr unsigned KH_INTR_UNCLAIMED = 0, KH_INTR_CLAIMED = 1;
constexpr int KH_SOFTINT_MED = 8;
// Hardware and soft interrupts share this handler type; the return value is one of the two claim
// constants.
typedef unsigned (*kh_intr_handler_t)(void *arg);
int kh_intr_hilevel(kh_dev_t *dip, unsigned inumber);
int kh_get_iblock_cookie(kh_dev_t *dip, unsigned inumber, kh_iblock_cookie_t *cookie, KH_SITE);
int kh_add_intr(kh_dev_t *dip, unsigned inumber, kh_iblock_cookie_t *cookie,
                kh_intr_handler_t handler, void *arg, KH_SITE);
void kh_remove_intr(kh_dev_t *dip, unsigned inumber, kh_iblock_cookie_t cookie, KH_SITE);

struct kh_softint;
typedef kh_softint *kh_softintr_t;
int kh_add_softintr(kh_dev_t *dip, int preference, kh_softintr_t *id, kh_iblock_cookie_t *cookie,
                    kh_intr_handler_t handler, void *arg, KH_SITE);
void kh_trigger_softintr(kh_softintr_t id, KH_SITE);
void kh_remove_softintr(kh_softintr_t id, KH_SITE);

// ---- time ----
typedef std::uint64_t kh_timeout_id_t;
typedef long kh_clock_t; // ticks of 10 ms
// The delay is relative and counted in ticks, so 100 means one second.
kh_timeout_id_t kh_timeout(void (*fn)(void *), void *arg, kh_clock_t ticks, KH_SITE);
kh_clock_t kh_untimeout(kh_timeout_id_t id, KH_SITE);
kh_clock_t kh_drv_usectohz(long microseconds);
void kh_drv_usecwait(long microseconds);
kh_clock_t kh_lbolt();

// ---- kernel memory ----
constexpr int KH_SLEEP = 0, KH_NOSLEEP = 1;
// KH_SLEEP is 0, so test the flag by equality; masking with it always gives 0.
void *kh_kmem_alloc(std::size_t size, int flag, KH_SITE);
void *kh_kmem_zalloc(std::size_t size, int flag, KH_SITE);
// The caller supplies the size again, so it has to remember what it allocated.
void kh_kmem_free(void *p, std::size_t size, KH_SITE);

// ---- mutexes and condition variables ----
constexpr int KH_MUTEX_DRIVER = 4;
constexpr int KH_CV_DRIVER = 1;
struct kh_mutex_t {
    void *impl;
};
struct kh_cv_t {
    void *impl;
};
void kh_mutex_init(kh_mutex_t *m, const char *name, int type, void *iblock, KH_SITE);
void kh_mutex_enter(kh_mutex_t *m, KH_SITE);
void kh_mutex_exit(kh_mutex_t *m, KH_SITE);
int kh_mutex_owned(kh_mutex_t *m);
void kh_mutex_destroy(kh_mutex_t *m, KH_SITE);
void kh_cv_init(kh_cv_t *cv, const char *name, int type, void *arg, KH_SITE);
void kh_cv_destroy(kh_cv_t *cv, KH_SITE);
void kh_cv_signal(kh_cv_t *cv);
void kh_cv_broadcast(kh_cv_t *cv);
// Waits until woken, a signal is posted to the thread, or lbolt reaches
// `deadline`: answers -1 on timeout, 0 on a signal, else a positive value.
kh_clock_t kh_cv_timedwait_sig(kh_cv_t *cv, kh_mutex_t *m, kh_clock_t deadline, KH_SITE);
void kh_cv_wait(kh_cv_t *cv, kh_mutex_t *m, KH_SITE);

// ---- console ----
constexpr int KH_CE_CONT = 0, KH_CE_NOTE = 1, KH_CE_WARN = 2, KH_CE_PANIC = 3;
void kh_cmn_err(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- DMA ----
struct kh_dma_attr {
    unsigned dma_attr_version;
    // Must be below dma_attr_addr_hi, or handle allocation answers KH_DMA_BADATTR.
    std::uint64_t dma_attr_addr_lo;
    std::uint64_t dma_attr_addr_hi;
    // Inclusive limit on a cookie's bytes: 0xffff allows 0x10000. Zero is rejected.
    std::uint64_t dma_attr_count_max;
    // Must be a nonzero power of two; binding tests it against the first cookie only.
    std::uint64_t dma_attr_align;
    unsigned dma_attr_burstsizes;
    std::uint32_t dma_attr_minxfer;
    // Most bytes one window may carry.
    std::uint64_t dma_attr_maxxfer;
    // Mask of a boundary no cookie may cross: 0xffff keeps each cookie inside one 64 KiB block.
    // All ones turns the check off.
    std::uint64_t dma_attr_seg;
    // Most cookies per window. Zero is rejected, and -1 becomes a huge unsigned limit, in effect
    // none.
    int dma_attr_sgllen;
    // Windows other than the last are cut to a multiple of this many bytes; zero is rejected.
    std::uint32_t dma_attr_granular;
    unsigned dma_attr_flags;
};
constexpr unsigned KH_DMA_ATTR_V0 = 0;
struct kh_dma_cookie {
    std::uint64_t dmac_laddress;
    std::size_t dmac_size;
};
struct kh_dmah;
typedef kh_dmah *kh_dma_handle_t;
struct kh_buf {
    int b_flags; // KH_B_READ: data flows to memory
    std::size_t b_bcount;
    kh_caddr_t b_addr;
    int b_error;
};
// KH_B_WRITE is 0, so direction is told by testing the KH_B_READ bit.
constexpr int KH_B_WRITE = 0, KH_B_READ = 0x40;

constexpr unsigned KH_DMA_WRITE = 0x1, KH_DMA_READ = 0x2, KH_DMA_RDWR = 0x3,
                   KH_DMA_CONSISTENT = 0x10, KH_DMA_STREAMING = 0x20, KH_DMA_PARTIAL = 0x40;
// Results of handle allocation and binding.
constexpr int KH_DMA_MAPPED = 0, KH_DMA_PARTIAL_MAP = 1, KH_DMA_INUSE = -1, KH_DMA_NORESOURCES = -2,
              KH_DMA_NOMAPPING = -3, KH_DMA_TOOBIG = -4, KH_DMA_BADATTR = -5;
constexpr int KH_DMA_SYNC_FORDEV = 0, KH_DMA_SYNC_FORCPU = 1;
// Wait callbacks: KH_DMA_SLEEP waits for resources, KH_DMA_DONTWAIT does not.
typedef int (*kh_waitfp_t)(void *);
// Both values are markers to compare against, not functions, and must never be called.
#define KH_DMA_DONTWAIT ((kh_waitfp_t)0)
#define KH_DMA_SLEEP ((kh_waitfp_t)1)

int kh_dma_alloc_handle(kh_dev_t *dip, const kh_dma_attr *attr, kh_waitfp_t wait, void *arg,
                        kh_dma_handle_t *handle, KH_SITE);
void kh_dma_free_handle(kh_dma_handle_t *handle, KH_SITE);
int kh_dma_mem_alloc(kh_dma_handle_t h, std::size_t length, const kh_device_acc_attr *attr,
                     unsigned flags, kh_waitfp_t wait, void *arg, kh_caddr_t *kaddr,
                     std::size_t *real_length, kh_acc_handle_t *handle, KH_SITE);
void kh_dma_mem_free(kh_acc_handle_t *handle, KH_SITE);
// KH_DMA_PARTIAL_MAP is a success too, so test for both it and KH_DMA_MAPPED. It can come back
// only when flags has KH_DMA_PARTIAL. The first cookie is delivered here and the rest through
// kh_dma_nextcookie.
int kh_dma_addr_bind_handle(kh_dma_handle_t h, kh_caddr_t addr, std::size_t len, unsigned flags,
                            kh_waitfp_t wait, void *arg, kh_dma_cookie *cookie, unsigned *ccount,
                            KH_SITE);
// Direction comes from flags; the buffer's b_flags is not consulted.
int kh_dma_buf_bind_handle(kh_dma_handle_t h, kh_buf *bp, unsigned flags, kh_waitfp_t wait,
                           void *arg, kh_dma_cookie *cookie, unsigned *ccount, KH_SITE);
int kh_dma_unbind_handle(kh_dma_handle_t h, KH_SITE);
void kh_dma_nextcookie(kh_dma_handle_t h, kh_dma_cookie *cookie, KH_SITE);
int kh_dma_numwin(kh_dma_handle_t h, unsigned *nwin, KH_SITE);
int kh_dma_getwin(kh_dma_handle_t h, unsigned win, long *offset, std::size_t *len,
                  kh_dma_cookie *cookie, unsigned *ccount, KH_SITE);
int kh_dma_sync(kh_dma_handle_t h, long offset, std::size_t len, int type, KH_SITE);
