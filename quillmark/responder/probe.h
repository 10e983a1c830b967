// Per-request machine identity: the nine system_info values of the agent document.
#pragma once

#include <cstddef>

#define QM_PROBE_ENTRIES 9
#define QM_PROBE_SIZE 257

typedef struct probeStruct {
    char sysconf[QM_PROBE_ENTRIES][QM_PROBE_SIZE];
} probeStruct;

enum {
    QM_P_SYSTEM,
    QM_P_HOST,
    QM_P_RELEASE,
    QM_P_ARCH,
    QM_P_PLATFORM,
    QM_P_MANUFACTURER,
    QM_P_CPU_MANUFACTURER,
    QM_P_SERIAL,
    QM_P_HOSTID
};

extern const char *const sysconfField[QM_PROBE_ENTRIES];
extern const int sysconfCode[QM_PROBE_ENTRIES];

void get_probe_data(probeStruct *probe);
int is_sparc(void);
int get_chassis_sn(char *out, size_t size);
int get_smbios_information(int type, char *out, size_t size);
// The manufacturer text of one line of the SMBIOS tool's output; 1 when found.
int parse_manufacturer_line(const char *line, char *out, size_t size);
