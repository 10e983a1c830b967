// Start-up machine identity: serial number, manufacturers and product name.
#pragma once

typedef struct qm_sysinfo {
    char psn[256];      // chassis serial number
    char cpuman[256];   // CPU manufacturer
    char sysman[256];   // system manufacturer
    char prodname[256]; // product name
} qm_sysinfo_t;
static_assert(sizeof(qm_sysinfo_t) == 1024);

extern qm_sysinfo_t qm_sysinfo; // gathered once at start-up

int retrieve_orvane_system_info(char *psn, char *cpuman, char *sysman, char *prodname);
char *orvane_psn(void);
char *orvane_sysman(void);
char *orvane_cpuman(void);
char *orvane_prodname(void);

// x86: the start-up gatherer and the per-request one (either output may be null).
void x86_gather(char *psn, char *sysman, char *cpuman, char *prodname);
void x86_gather(char *psn, char *prodname);
// Other machine family.
void sparc_gather(char *psn, char *sysman, char *cpuman);
void sparc_gather(char *psn);

// Serial from the firmware's "nvramrc" text; 1 when found.
int extract_nvserial_psn(const char *text, char *psn);
int get_psn_from_platinfo(char *psn);

// Fixed identity texts.
#define QM_MAKER_MAIN "Veltrane, Inc."
#define QM_MAKER_B "Kanbara Systems"
