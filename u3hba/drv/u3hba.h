// The u3hba OS layer: records shared by its sources. The kernel is reached
// through kh.h and sf.h only; the interface module through him.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "him.h"
#include "kh.h"
#include "sf.h"

// ---- module-wide data ----
extern kh_modlinkage modlinkage;
extern void *u3hba_state;
extern kh_mutex_t u3hba_global_mutex;
extern HIM_FUNC_PTRS *u3hba_ThisHimFuncPtr;
extern kh_clock_t u3hba_tick;
extern int u3hba_watchdog_tick;
extern int u3hba_max_active_cmds;
extern int u3hba_mem_map;
extern kh_dma_attr u3hba_dmalim;
extern kh_dma_attr u3hba_contig_dmalim;
extern kh_device_acc_attr u3hba_attr;

constexpr int U3HBA_KEYS = 1024; // lun * 16 + target
constexpr int U3HBA_PRODUCTS = 100;

// ab_flag bits.
constexpr std::uint8_t U3HBA_POLLING = 0x01, U3HBA_SOFT_PENDING = 0x02, U3HBA_FROZEN = 0x04,
                       U3HBA_SCANNING = 0x08;
// Quiesce holds starts with a flag of its own, so that the release after a
// bus-reset event does not undo it.
constexpr std::uint8_t U3HBA_QUIESCED = 0x10,
                       U3HBA_HELD = U3HBA_FROZEN | U3HBA_SCANNING | U3HBA_QUIESCED;
// cmd_cflags bits.
constexpr std::uint32_t CFLAG_DONE = 0x01, CFLAG_DMA_BOUND = 0x02, CFLAG_DMASEND = 0x04,
                        CFLAG_WAITER = 0x08, CFLAG_FAILED = 0x10, CFLAG_RESERVED = 0x20,
                        CFLAG_RESCAN_AFTER = 0x40, CFLAG_ORPHAN = 0x80;

struct u3hba_config_t;
struct u3hba_scsi_cmd;

struct u3hba_sg {
    std::uint64_t data_addr;
    std::uint64_t data_len; // bits 0-23 count, bit 31 last
};
static_assert(sizeof(u3hba_sg) == 16);

struct sp_t {
    sp_t *next;
    u3hba_scsi_cmd *Sp_cmdp;
    u3hba_config_t *SP_ConfigPtr;
    std::uint64_t Sp_paddr;
    sf_arq_status Sp_sense;
    u3hba_sg Sp_sg_list[HIM_SG_MAX_ELEMENTS];
    std::uint8_t SP_SegCnt;
    std::uint64_t SP_SegPtr;
    std::uint64_t Sp_SensePtr;
    std::uint8_t Sp_CDB[12];
};
static_assert(offsetof(sp_t, Sp_sg_list) == 64, "the chip finds the list at Sp_paddr + 64");

struct u3hba_entry_t {
    u3hba_entry_t *next;
};
struct u3hba_queue_t {
    u3hba_entry_t *queue_head;
    u3hba_entry_t *queue_tail;
};

struct element_t {
    void *virt_addr;
    HIM_BUS_ADDRESS phys_addr;
    std::uint16_t dog_bite;
    sf_pkt *pktp;
    element_t *next_element;
    std::uint8_t flag; // bit 0: abort tried
};
struct element_list_t {
    element_t *first_element; // a dummy that stays first
    element_t *last_element;
};

struct u3hba_unit {
    kh_dma_attr au_lim;
    std::uint8_t au_arq : 1;
    std::uint8_t au_tagque : 1;
    std::uint8_t au_gt1gig : 1;
    std::uint8_t au_resv : 5;
    std::uint64_t au_total_sectors;
};

struct u3hba_soft_state_t {
    sf_tran *a_tran;
    u3hba_config_t *cfp;
    u3hba_unit *a_unitp;
    int instance;
};

struct u3hba_scsi_cmd {
    sf_pkt *cmd_pkt;
    std::uint64_t cmd_flags;
    std::uint32_t cmd_cflags;
    void *cmd_linkp;
    std::uint8_t lun, target;
    int watch;
    kh_dma_handle_t sp_dmahandle;
    kh_acc_handle_t sp_acchandle;
    kh_acc_handle_t rsv_handle;
    kh_dma_handle_t rsv_dmahandle;
    kh_dma_cookie rsv_dmacookie;
    u3hba_config_t *cmd_cfp;
    kh_dma_handle_t cmd_dmahandle;
    std::uint32_t cmd_cookie, cmd_ncookies;
    kh_dma_cookie cmd_dmacookie;
    std::uint32_t cmd_cookiecnt;
    std::uint32_t cmd_nwin, cmd_curwin;
    long cmd_dma_offset;
    std::size_t cmd_dma_len;
    sp_t *cmd_private;
    std::uint8_t cmd_cdblen, cmd_scblen, cmd_rqslen;
    std::uint64_t cmd_privlen;
    std::uint64_t cmd_totxfer;
    HIM_IOB *cmd_IOBp;
    // The outstanding element lives in the record, so the watchdog may still
    // touch it after the completion took it off the list.
    element_t cmd_element;
};

struct u3hba_dma_info_t {
    u3hba_dma_info_t *next;
    void *virt_addr;
    HIM_BUS_ADDRESS phys_addr;
    kh_dma_handle_t ab_dmahandle;
    kh_acc_handle_t ab_handle;
    int type; // 0 locked DMA memory, 1 kernel memory
    int size;
};

struct u3hba_regs_t {
    kh_acc_handle_t regs_handle;
    kh_caddr_t baseAddress;
    u3hba_regs_t *next; // kept on the adapter record until detach
};

struct u3hba_productInfo {
    HIM_UINT32 id;
    HIM_UINT32 mask;
    HIM_UINT16 index;
    HIM_UINT8 himtype;
};

struct u3hba_config_t {
    HIM_UINT8 ha_ScsiId;
    HIM_UINT8 ha_BusNumber;
    HIM_UINT8 ha_DeviceNumber;
    kh_timeout_id_t u3hba_timeout_id;
    HIM_UINT8 ha_MaxTargets;
    element_list_t *Ptr_List;
    union {
        HIM_HOST_ID ha_productID;
        struct {
            HIM_UINT16 VendorId;
            HIM_UINT16 AdapterId;
        } s;
    } Cf_id;
    HIM_TASK_SET_HANDLE ha_adapterTSH;
    HIM_FUNC_PTRS *ha_himFuncPtr;
    HIM_ADAPTER_PROFILE *ha_profile;
    HIM_TASK_SET_HANDLE ha_targetTSH[U3HBA_KEYS];
    HIM_TARGET_PROFILE *ha_targetProfile[U3HBA_KEYS];
    HIM_CONFIGURATION *ha_himConfig;
    kh_dev_t *ab_dip;
    u3hba_queue_t ab_scb_start_queue;
    u3hba_queue_t ab_scb_completed_queue;
    HIM_IOB *ab_last_IOBp;
    kh_mutex_t ab_mutex;
    HIM_UINT32 ab_intr_idx;
    kh_iblock_cookie_t ab_iblock;
    HIM_UINT16 ab_child;
    HIM_UINT8 ab_flag;
    kh_softintr_t ab_softid;
    u3hba_dma_info_t *ab_dmainfo;
    HIM_UINT16 ab_pkts_out;
    int ab_ha_profilesize;
    kh_cv_t ab_quiesce_cv;

    // What release must find: blocks kept for detach and the bring-up-only ones.
    void *ab_adapter_block;
    HIM_UINT32 ab_adapter_size;
    void *ab_target_block[U3HBA_KEYS];
    HIM_UINT32 ab_target_size;
    void *ab_orphans; // dropped target blocks, linked through their first word
    u3hba_regs_t *ab_regs;
    void *ab_init_buffer;
    HIM_HOST_ADDRESS *ab_host_address;
    HIM_OSM_FUNC_PTRS *ab_osm_table;
    u3hba_scsi_cmd *ab_rescan; // reserved record for event rescans
    bool ab_rescan_busy;
    bool ab_intr_added;
    bool ab_sync_ready; // ab_mutex and ab_quiesce_cv exist
    bool ab_stopping;   // the watchdog no longer re-arms
    bool ab_watch_armed;
    u3hba_scsi_cmd *ab_abandoned;   // specials whose waiter gave up, linked by cmd_linkp
    u3hba_scsi_cmd *ab_orphan_cmds; // I/O blocks of given-up polled packets, linked by cmd_linkp
    // The one bus scan the module may hold at a time: a second request while
    // it runs would replace the first one's requester inside the module.
    u3hba_scsi_cmd *ab_scan_out;
    kh_clock_t ab_scan_deadline; // lbolt when the watchdog gives the scan up
    bool ab_scan_reset_tried;    // the watchdog already reset the bus for it
    bool ab_rescan_pending;      // an event asked for a scan while one ran
    bool ab_cfg_failed;          // a PCI configuration access failed
    bool ab_scan_retried;        // a given-up scan was followed by a new one
    int ab_held_ticks;           // watchdog ticks held with no scan out
};

// ---- life cycle ----
extern "C" const kh_module_record kh_module;
namespace u3hba
{
int _init();
int _fini();
int _info(kh_modinfo *info);
} // namespace u3hba
int u3hba_getinfo(kh_dev_t *dip, int cmd, void *arg, void **result);
int u3hba_probe(kh_dev_t *dip);
int u3hba_attach(kh_dev_t *dip, int cmd);
int u3hba_detach(kh_dev_t *dip, int cmd);
int u3hba_get_pci_id(kh_dev_t *dip, HIM_UINT16 *vendor, HIM_UINT16 *device);
u3hba_soft_state_t *u3hba_alloc_u3hba(kh_dev_t *dip);
int u3hba_setup_tran(kh_dev_t *dip, u3hba_soft_state_t *sp);
int u3hba_cfpinit(kh_dev_t *dip, u3hba_soft_state_t *sp);
int u3hba_cfginit(u3hba_soft_state_t *sp);
int u3hba_alloc_him_memory(u3hba_config_t *cfp, HIM_TASK_SET_HANDLE initTSH);
int u3hba_alloc_him_pointer(u3hba_config_t *cfp, HIM_UINT16 index, HIM_UINT32 size,
                            HIM_UINT32 minimum, HIM_UINT32 granularity, HIM_UINT8 category,
                            HIM_UEXACT32 alignmentMask);
u3hba_dma_info_t *u3hba_alloc_dmainfo(u3hba_config_t *cfp, HIM_UINT32 size, HIM_UEXACT32 alignment);
u3hba_dma_info_t *u3hba_alloc_contig_dmainfo(u3hba_config_t *cfp, HIM_UINT32 size,
                                             HIM_UEXACT32 alignmentMask);
void u3hba_destroy_him_memory(u3hba_config_t *cfp);
void u3hba_mem_release(u3hba_config_t *cfp, int flags);
void u3hba_release(u3hba_config_t *cfp);
int u3hba_attach_PAC(u3hba_config_t *cfp);
void u3hba_poll_request(u3hba_config_t *cfp);
int u3hba_validate(u3hba_config_t *cfp);
int u3hba_validate_target(int slot, u3hba_config_t *cfp);
int u3hba_create_target(u3hba_config_t *cfp, int index);

// ---- OS callbacks ----
void u3hba_FillOutOSMPointers(HIM_OSM_FUNC_PTRS *table);
int u3hba_get_reg_prop_index(u3hba_config_t *cfp, int rangeIndex, unsigned *rnumber);
HIM_UINT32 OSMIobCompleted(HIM_IOB *iob);
int OSMmemcmp(const void *p1, const void *p2, int len);

// ---- transport ----
int u3hba_tran_tgt_init(kh_dev_t *hba, kh_dev_t *tgt, sf_tran *tran, sf_device *sd);
int u3hba_tran_tgt_probe(sf_device *sd, sf_callback_t wait);
void u3hba_tran_tgt_free(kh_dev_t *hba, kh_dev_t *tgt, sf_tran *tran, sf_device *sd);
HIM_IOB *u3hba_allocIOB(u3hba_config_t *cfp, u3hba_scsi_cmd *cmd, int kmflag);
void u3hba_queue_IOB(HIM_IOB *iob);
sf_pkt *u3hba_pktalloc(sf_address *ap, int cmdlen, int statuslen, int tgtlen,
                       sf_callback_t callback, void *arg);
void u3hba_pktfree(sf_address *ap, sf_pkt *pkt);
sf_pkt *u3hba_tran_init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen,
                            int tgtlen, int flags, sf_callback_t callback, void *arg);
void u3hba_tran_destroy_pkt(sf_address *ap, sf_pkt *pkt);
void u3hba_tran_dmafree(sf_address *ap, sf_pkt *pkt);
void u3hba_tran_sync_pkt(sf_address *ap, sf_pkt *pkt);
int u3hba_scsi_impl_dmaget(sf_pkt *pkt, kh_buf *bp, sf_callback_t callback, void *arg);
sf_pkt *u3hba_dmaget(sf_pkt *pkt, kh_buf *bp, sf_callback_t callback, void *arg);
int u3hba_dma_move(sf_pkt *pkt, kh_buf *bp);
void u3hba_orphan(u3hba_config_t *cfp, u3hba_scsi_cmd *cmd);
void u3hba_free_orphan(u3hba_config_t *cfp, u3hba_scsi_cmd *orphan);
int u3hba_tran_start(sf_address *ap, sf_pkt *pkt);
int u3hba_tran_abort(sf_address *ap, sf_pkt *pkt);
int u3hba_tran_reset(sf_address *ap, int level);
int u3hba_capchk(const char *cap, int whom, int *index);
int u3hba_tran_getcap(sf_address *ap, char *cap, int whom);
int u3hba_tran_setcap(sf_address *ap, char *cap, int value, int whom);
int u3hba_tran_quiesce(kh_dev_t *dip);
int u3hba_tran_unquiesce(kh_dev_t *dip);
void u3hba_pollret(u3hba_config_t *cfp, sf_pkt *pkt);

// ---- completion, special requests, watchdog ----
unsigned u3hba_intr(void *arg);
unsigned u3hba_run_callbacks(void *arg);
void u3hba_restart_queues(u3hba_config_t *cfp);
int u3hba_drain_start_queue(u3hba_config_t *cfp);
void u3hba_drain_completed_queue(u3hba_config_t *cfp);
int u3hba_chkstatus(sf_pkt *pkt, HIM_IOB *iob);
u3hba_scsi_cmd *u3hba_IobSpecial(u3hba_config_t *cfp, HIM_IOB *old, int function, int key,
                                 std::uint32_t flag);
int u3hba_wait_special_iob_complete(u3hba_scsi_cmd *cmd);
kh_clock_t u3hba_deadline(long microseconds);
bool u3hba_passed(kh_clock_t deadline);
long u3hba_scan_budget_us(u3hba_config_t *cfp);
void u3hba_scan_given_up(u3hba_config_t *cfp);
void u3hba_check_held(u3hba_config_t *cfp);
HIM_UINT32 u3hba_IobSpecialCompleted(HIM_IOB *iob);
void u3hba_free_cmd(u3hba_scsi_cmd *cmd, HIM_IOB *iob);
void u3hba_i_watch(void *arg);
void u3hba_set_timeout(u3hba_config_t *cfp);
void u3hba_stop_watchdog(u3hba_config_t *cfp);
void u3hba_append_element(element_list_t *list, element_t *e);
HIM_BUS_ADDRESS u3hba_search_element(element_list_t *list, void *virt);
int u3hba_delete_element(element_list_t *list, void *virt);
void u3hba_add_queue(u3hba_queue_t *q, u3hba_entry_t *e);
u3hba_entry_t *u3hba_remove_queue(u3hba_queue_t *q);
void u3hba_empty_queue(u3hba_queue_t *q);
u3hba_scsi_cmd *u3hba_alloc_reserved(u3hba_config_t *cfp);
