// Reader of the firmware's SMBIOS tables as the kernel exports them: a
// directory with the entry point ("smbios_entry_point") and the table ("DMI").
#pragma once

#include <cstddef>
#include <cstdint>

#define QM_SMBIOS_DIR "/sys/firmware/dmi/tables"
#define QM_SMB_VERSION 0x204
#define QM_SMB_TYPE_SYSTEM 1
#define QM_SMB_TYPE_BASEBOARD 2
#define QM_SMB_TYPE_CHASSIS 3
#define QM_SMB_TYPE_PROCESSOR 4

struct smb_tables;

struct smb_struct {
    uint8_t type;
    uint16_t handle;
    const uint8_t *formatted; // the formatted area, `length` bytes
    uint8_t length;
    const char *strings; // the string set that follows it
    const char *strings_end;
};

// Common strings of a structure; empty texts when the structure lacks them.
struct smb_common {
    const char *manufacturer;
    const char *product;
    const char *version;
    const char *serial;
};

// Opens the tables in `dir` (null: the fixture root's smbios/ or the system
// directory). Null when they are missing or malformed.
smb_tables *smb_open(const char *dir, int version, int flags);
void smb_close(smb_tables *t);
// First structure of a type, or of a handle; the handle or -1.
int smb_lookup_type(smb_tables *t, int type, smb_struct *out);
int smb_lookup_handle(smb_tables *t, int handle, smb_struct *out);
// The system-information structure's handle, or -1.
int smb_find_system(smb_tables *t, smb_struct *out);
int smb_common_strings(smb_tables *t, int handle, smb_common *out);
// Calls fn for every structure in table order.
void smb_each(smb_tables *t, void (*fn)(const smb_struct &s, void *arg), void *arg);
