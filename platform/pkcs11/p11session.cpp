/*
 * Opens PKCS #11 sessions on a provider module chosen by a settings file. The first request reads
 * the settings, loads the module and initialises it; the function table and the settings then stay
 * in globals for later requests. Each request walks the slots that hold a token, checks mechanism
 * and label, opens a session and logs in if a PIN file is configured. The settings are read only
 * while loading, so a new path has no effect on a loaded provider until qm_p11_reset.
 */
#include "p11session.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string config_path = QM_P11_CONFIG_PATH;

struct p11_settings {
    std::string module = "/usr/lib/x86_64-linux-gnu/libsoftokn3.so";
    // The softoken refuses to start without a parameter string; this one
    // asks for a crypto-only token with no databases on disk.
    std::string init_args = "configdir='' certPrefix='' keyPrefix='' secmod='' "
                            "flags=readOnly,noCertDB,noModDB,forceOpen,optimizeSpace";
    std::string token_label;
    std::string pin_file;
};

CK_FUNCTION_LIST *functions;
bool load_failed;

std::string trim(std::string s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A missing settings file keeps the built-in provider choice.
p11_settings read_settings()
{
    p11_settings s;
    FILE *f = fopen(config_path.c_str(), "re");
    if (!f)
        return s;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string l = trim(line);
        if (l.empty() || l[0] == '#')
            continue;
        // Only the first equals sign splits the line, so a value may contain more of them, as
        // init_args does. Lines without one and unknown keys are ignored, and a repeated key keeps
        // its last value.
        size_t eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(l.substr(0, eq)), val = trim(l.substr(eq + 1));
        if (key == "module")
            s.module = val;
        else if (key == "init_args")
            s.init_args = val;
        else if (key == "token_label")
            s.token_label = val;
        else if (key == "pin_file")
            s.pin_file = val;
    }
    fclose(f);
    return s;
}

// The PIN file must belong to root (or to us) and be unreadable by others,
// so a PIN never sits in a file that other users can read.
bool read_pin(const std::string &path, std::string &pin)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, so the result holds for the very file that is read, even if
    // the path is replaced meanwhile. Mode 0600 passes because 0600 & 077 is 0; 0640 leaves 040
    // and is refused.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 077) == 0;
    char buf[256];
    ssize_t n = ok ? read(fd, buf, sizeof buf - 1) : -1;
    close(fd);
    if (n <= 0)
        return false;
    pin.assign(buf, static_cast<size_t>(n));
    // A plain memset of a buffer that is not used again could be optimised away.
    explicit_bzero(buf, sizeof buf);
    // A line end after the PIN would otherwise be sent as part of it. Spaces are kept.
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    return true;
}

p11_settings settings;

CK_RV load_provider()
{
    if (functions)
        return CKR_OK;
    if (load_failed)
        return CKR_GENERAL_ERROR;
    // Failure is assumed up front, so each early return below leaves the mark set and later
    // requests fail at once with CKR_GENERAL_ERROR. Only a complete load clears it.
    load_failed = true;
    settings = read_settings();
    void *lib = dlopen(settings.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return CKR_GENERAL_ERROR;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST *list = nullptr;
    if (!get_list || get_list(&list) != CKR_OK || !list)
        return CKR_GENERAL_ERROR;
    CK_C_INITIALIZE_ARGS args{};
    // No mutex callbacks are supplied, so this flag tells the provider to use the system's own
    // locks when several threads call it.
    args.flags = CKF_OS_LOCKING_OK;
    // Some providers refuse any reserved pointer, so pass one only when set.
    args.pReserved =
        settings.init_args.empty() ? nullptr : const_cast<char *>(settings.init_args.c_str());
    CK_RV rv = list->C_Initialize(&args);
    // Other code in the process may have initialised the same module already, and it is just as
    // usable then.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return rv;
    functions = list;
    load_failed = false;
    return CKR_OK;
}

bool label_matches(CK_FUNCTION_LIST *f, CK_SLOT_ID slot)
{
    if (settings.token_label.empty())
        return true;
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK)
        return false;
    // The token's label is a fixed-width field padded with blanks and without a terminating null,
    // so it is taken by size and trimmed before the comparison.
    std::string label(reinterpret_cast<char *>(info.label), sizeof info.label);
    return trim(label) == settings.token_label;
}

} // namespace

void qm_p11_set_config_path(const char *path)
{
    config_path = path ? path : QM_P11_CONFIG_PATH;
}

void qm_p11_reset(void)
{
    // Clearing the failure mark as well lets a load that failed earlier be tried again.
    if (functions)
        functions->C_Finalize(nullptr);
    functions = nullptr;
    load_failed = false;
}

CK_FUNCTION_LIST *qm_p11_functions(void)
{
    return functions;
}

CK_RV VLTR_C_GetMechSession(CK_MECHANISM_TYPE mech, CK_SESSION_HANDLE *session)
{
    CK_RV rv = load_provider();
    if (rv != CKR_OK)
        return rv;
    CK_FUNCTION_LIST *f = functions;
    CK_ULONG count = 0;
    // The first call only asks for the count, the second fills the array. A token may vanish in
    // between, hence the resize to the count reported last.
    if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &count)) != CKR_OK)
        return rv;
    std::vector<CK_SLOT_ID> slots(count);
    if (count && (rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count)) != CKR_OK)
        return rv;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_MECHANISM_INFO info;
        if (f->C_GetMechanismInfo(slot, mech, &info) != CKR_OK || !(info.flags & CKF_ENCRYPT))
            continue;
        if (!label_matches(f, slot))
            continue;
        // The first matching slot decides: an error from here on is returned and no further slot
        // is tried. On success the caller owns the session; the login failures below close it
        // first.
        if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, session)) != CKR_OK)
            return rv;
        if (!settings.pin_file.empty()) {
            std::string pin;
            if (!read_pin(settings.pin_file, pin)) {
                f->C_CloseSession(*session);
                return CKR_PIN_INCORRECT;
            }
            rv = f->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                            pin.size());
            explicit_bzero(pin.data(), pin.size());
            // Login state belongs to the token and is shared by the process's sessions on it, so a
            // later session is told that the user is already logged in. That counts as success.
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                f->C_CloseSession(*session);
                return rv;
            }
        }
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}
