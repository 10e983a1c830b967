// Session helper over a PKCS #11 provider that is loaded by path from a
// settings file. The responder needs one call beyond the standard API: open a
// session on some slot that supports a given mechanism.
#pragma once

#include <p11-kit/pkcs11.h>

// Default settings file; absent, the NSS softoken is used without a PIN.
#define QM_P11_CONFIG_PATH "/etc/quillmark/pkcs11.conf"

// Opens a session on the first slot whose mechanism list has `mech` with
// CKF_ENCRYPT. Loads and initialises the provider on first use.
CK_RV VLTR_C_GetMechSession(CK_MECHANISM_TYPE mech, CK_SESSION_HANDLE *session);

// The provider's function table once VLTR_C_GetMechSession has loaded it.
CK_FUNCTION_LIST *qm_p11_functions(void);

// Test seam: read the settings from another file (before the first session).
void qm_p11_set_config_path(const char *path);
// Test seam: finalise the provider so that the next session loads it anew.
void qm_p11_reset(void);
