// Machine-identity sources of this system: system-information items, the
// host id, and the firmware-property and PROM-option stores.
#pragma once

#include <cstddef>

// Item numbers of qm_sysinfo.
#define QM_SI_SYSNAME 1
#define QM_SI_HOSTNAME 2
#define QM_SI_RELEASE 3
#define QM_SI_VERSION 4
#define QM_SI_MACHINE 5
#define QM_SI_ARCHITECTURE 6
#define QM_SI_HW_PROVIDER 8
#define QM_SI_PLATFORM 513

// Copies the item's text (bounded, NUL-terminated) and returns the size the
// whole text needs with its NUL; -1 when the item is unknown or unavailable.
long qm_si_item(int item, char *buf, long count);

// The 32-bit host id.
unsigned long qm_gethostid(void);

// Root node property of the device tree, as bytes; its length or -1.
int qm_prom_root_property(const char *name, char *buf, size_t size);

// PROM device: open, step to the node after `node`, read an option's text.
int qm_prom_open(const char *device);
int qm_prom_next_node(int fd, int node);
int qm_prom_get_option(int fd, const char *name, char *buf, size_t size);
void qm_prom_close(int fd);

// Test seam: read every data source from a fixture tree instead of the
// system (null: the system). The tree holds sysinfo/<item>, hostid,
// smbios/{smbios_entry_point,DMI}, device-tree/<property>, openprom/<option>.
void qm_platform_set_root(const char *dir);
const char *qm_platform_root(void);
