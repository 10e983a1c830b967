// A PKCS #11 provider for tests: one slot with AES-CBC whose "encryption"
// copies the input. The initialisation string "fail=NAME:RV" makes the
// call NAME return RV (hex), so each refusal branch of the caller can run.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// While this is empty it matches no call name, so every check succeeds and fail_rv is not looked
// at.
std::string fail_name;
CK_RV fail_rv;

CK_RV check(const char *name)
{
    return fail_name == name ? fail_rv : CKR_OK;
}

// Clears the failure of an earlier run before reading the new one, so a setting lasts until the
// next initialisation. For example "fail=C_EncryptInit:30" leaves the name C_EncryptInit and the
// value 0x30. Text without the prefix or the colon sets nothing.
CK_RV f_initialize(void *args)
{
    auto *a = static_cast<CK_C_INITIALIZE_ARGS *>(args);
    fail_name.clear();
    if (a && a->pReserved) {
        const char *s = static_cast<const char *>(a->pReserved);
        const char *colon = strchr(s, ':');
        if (!strncmp(s, "fail=", 5) && colon) {
            fail_name.assign(s + 5, colon);
            fail_rv = strtoul(colon + 1, nullptr, 16);
        }
    }
    return check("C_Initialize");
}
CK_RV f_finalize(void *)
{
    return CKR_OK;
}
// A null list asks for the count alone, so the caller can size its array before a second call.
CK_RV f_get_slot_list(CK_BBOOL, CK_SLOT_ID *list, CK_ULONG *count)
{
    if (list)
        list[0] = 7;
    *count = 1;
    return check("C_GetSlotList");
}
CK_RV f_get_mechanism_info(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    memset(info, 0, sizeof *info);
    // The answer does not go through check, so the failure string cannot make this call refuse.
    if (type != CKM_AES_CBC)
        return CKR_MECHANISM_INVALID;
    info->flags = CKF_ENCRYPT;
    return CKR_OK;
}
CK_RV f_open_session(CK_SLOT_ID, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *s)
{
    *s = 1;
    return check("C_OpenSession");
}
CK_RV f_close_session(CK_SESSION_HANDLE)
{
    return CKR_OK;
}
CK_RV f_create_object(CK_SESSION_HANDLE, CK_ATTRIBUTE *, CK_ULONG, CK_OBJECT_HANDLE *o)
{
    *o = 2;
    return check("C_CreateObject");
}
CK_RV f_encrypt_init(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE)
{
    return check("C_EncryptInit");
}
// The size is tested before the copy. Data and length are already set when check runs, so a forced
// failure still leaves output behind, and the caller must go by the return value.
CK_RV f_encrypt_update(CK_SESSION_HANDLE, CK_BYTE *in, CK_ULONG inlen, CK_BYTE *out,
                       CK_ULONG *outlen)
{
    if (*outlen < inlen)
        return CKR_BUFFER_TOO_SMALL;
    memcpy(out, in, inlen);
    *outlen = inlen;
    return check("C_EncryptUpdate");
}
// Update has already handed out every byte, so nothing is left to write and the length is zero.
CK_RV f_encrypt_final(CK_SESSION_HANDLE, CK_BYTE *, CK_ULONG *outlen)
{
    *outlen = 0;
    return check("C_EncryptFinal");
}

// Being static, the table starts out zeroed, so any function not filled in below stays a null
// pointer.
CK_FUNCTION_LIST table;

} // namespace

// The default visibility keeps the symbol exported even in a build that hides symbols, so it can
// be found by name at run time.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    table.version = {2, 40};
    table.C_Initialize = f_initialize;
    table.C_Finalize = f_finalize;
    table.C_GetSlotList = f_get_slot_list;
    table.C_GetMechanismInfo = f_get_mechanism_info;
    table.C_OpenSession = f_open_session;
    table.C_CloseSession = f_close_session;
    table.C_CreateObject = f_create_object;
    table.C_EncryptInit = f_encrypt_init;
    table.C_EncryptUpdate = f_encrypt_update;
    table.C_EncryptFinal = f_encrypt_final;
    *list = &table;
    return CKR_OK;
}
