// SCSI framework stand-in: the host-adapter side (registration, transport
// vectors cloned per target, attach and detach, packets, the standard probe,
// capability names) and the target side tests use (child targets, packet
// init, transport).
#pragma once

#include <cstdint>

#include "kh.h"

struct sf_tran;
struct sf_device;
struct sf_pkt;

struct sf_address {
    sf_tran *a_hba_tran;
    std::uint16_t a_target;
    std::uint8_t a_lun;
};

typedef int (*sf_callback_t)(void *);
#define SF_NULL_FUNC ((sf_callback_t)0)
#define SF_SLEEP_FUNC ((sf_callback_t)1)

struct sf_tran {
    kh_dev_t *tran_hba_dip; // first: the framework reaches the node through it
    void *tran_hba_private;
    void *tran_tgt_private;
    sf_device *tran_sd;
    int (*tran_tgt_init)(kh_dev_t *hba, kh_dev_t *tgt, sf_tran *tran, sf_device *sd);
    int (*tran_tgt_probe)(sf_device *sd, sf_callback_t wait);
    void (*tran_tgt_free)(kh_dev_t *hba, kh_dev_t *tgt, sf_tran *tran, sf_device *sd);
    int (*tran_start)(sf_address *ap, sf_pkt *pkt);
    int (*tran_abort)(sf_address *ap, sf_pkt *pkt);
    int (*tran_reset)(sf_address *ap, int level);
    int (*tran_getcap)(sf_address *ap, char *cap, int whom);
    int (*tran_setcap)(sf_address *ap, char *cap, int value, int whom);
    sf_pkt *(*tran_init_pkt)(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen,
                             int tgtlen, int flags, sf_callback_t callback, void *arg);
    void (*tran_destroy_pkt)(sf_address *ap, sf_pkt *pkt);
    void (*tran_dmafree)(sf_address *ap, sf_pkt *pkt);
    void (*tran_sync_pkt)(sf_address *ap, sf_pkt *pkt);
    int (*tran_quiesce)(kh_dev_t *hba);
    int (*tran_unquiesce)(kh_dev_t *hba);
    int tran_hba_flags;
};
constexpr int SF_TRAN_CLONE = 0x1;

struct sf_device {
    sf_address sd_address;
    kh_dev_t *sd_dev;     // the child node
    std::uint8_t *sd_inq; // INQUIRY data of a successful probe
    sf_tran *sd_tran;     // the clone (or the HBA's own vector)
};

struct sf_pkt {
    void *pkt_ha_private;
    sf_address pkt_address;
    void *pkt_private;
    void (*pkt_comp)(sf_pkt *pkt);
    unsigned pkt_flags;
    int pkt_time; // seconds
    std::uint8_t *pkt_scbp;
    std::uint8_t *pkt_cdbp;
    long pkt_resid;
    unsigned pkt_state;
    unsigned pkt_statistics;
    std::uint8_t pkt_reason;
};

// Automatic request-sense status record: 12-byte header, 20 sense bytes.
struct sf_arq_status {
    std::uint8_t sts_status;
    std::uint8_t sts_rqpkt_status;
    std::uint8_t sts_rqpkt_reason;
    std::uint8_t sts_rqpkt_resid;
    std::uint32_t sts_rqpkt_state;
    std::uint32_t sts_rqpkt_statistics;
    std::uint8_t sts_sensedata[20];
};
static_assert(sizeof(sf_arq_status) == 32);
static_assert(offsetof(sf_arq_status, sts_sensedata) == 12);

// Packet flags.
constexpr unsigned SF_FLAG_NOINTR = 0x0001, SF_FLAG_HTAG = 0x1000, SF_FLAG_OTAG = 0x2000,
                   SF_FLAG_STAG = 0x4000, SF_FLAG_TAGMASK = 0x7000;
// Packet-init flags.
constexpr int SF_PKT_CONSISTENT = 0x1, SF_PKT_DMA_PARTIAL = 0x40000;
// Reasons.
constexpr std::uint8_t SF_CMD_CMPLT = 0, SF_CMD_INCOMPLETE = 1, SF_CMD_TRAN_ERR = 3,
                       SF_CMD_RESET = 4, SF_CMD_ABORTED = 5, SF_CMD_DATA_OVR = 7,
                       SF_CMD_ABORT_FAIL = 14, SF_CMD_UNX_BUS_FREE = 20;
// State bits.
constexpr unsigned SF_STATE_GOT_BUS = 0x01, SF_STATE_GOT_TARGET = 0x02, SF_STATE_SENT_CMD = 0x04,
                   SF_STATE_XFERRED_DATA = 0x08, SF_STATE_GOT_STATUS = 0x10,
                   SF_STATE_ARQ_DONE = 0x20;
// Statistics bits.
constexpr unsigned SF_STAT_PERR = 0x04, SF_STAT_BUS_RESET = 0x08, SF_STAT_DEV_RESET = 0x10,
                   SF_STAT_ABORTED = 0x20, SF_STAT_TIMEOUT = 0x40;
// Probe results.
constexpr int SF_PROBE_EXISTS = 0, SF_PROBE_NONX = 1, SF_PROBE_NORESP = 2, SF_PROBE_FAILURE = 3;
// Reset levels.
constexpr int SF_RESET_ALL = 0, SF_RESET_TARGET = 1;

// Capability names, in index order; null-terminated.
extern const char *const sf_capability_names[];

// ---- host-adapter side ----
int sf_hba_init(kh_modlinkage *linkage, KH_SITE);
void sf_hba_fini(kh_modlinkage *linkage, KH_SITE);
sf_tran *sf_hba_tran_alloc(kh_dev_t *dip, int flags, KH_SITE);
void sf_hba_tran_free(sf_tran *tran, KH_SITE);
int sf_hba_attach_setup(kh_dev_t *dip, const kh_dma_attr *attr, sf_tran *tran, int flags, KH_SITE);
int sf_hba_detach(kh_dev_t *dip, KH_SITE);
sf_pkt *sf_hba_pkt_alloc(kh_dev_t *dip, sf_address *ap, int cmdlen, int statuslen, int tgtlen,
                         int hbalen, sf_callback_t callback, void *arg, KH_SITE);
void sf_hba_pkt_free(sf_address *ap, sf_pkt *pkt, KH_SITE);
int sf_hba_probe(sf_device *sd, sf_callback_t wait);
void sf_unprobe(sf_device *sd);

// ---- target side ----
// A child target: with a cloning HBA the vector is copied, then target init
// and target probe run. Null when target init fails; `probe` gets the result.
sf_device *sf_attach_target(kh_dev_t *hba, int target, int lun, int *probe);
void sf_detach_target(sf_device *sd);
sf_pkt *sf_init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen, int tgtlen,
                    int flags, sf_callback_t callback, void *arg);
void sf_destroy_pkt(sf_pkt *pkt);
int sf_transport(sf_pkt *pkt);
// Live transport vectors (the framework's own count).
int sf_live_trans();
