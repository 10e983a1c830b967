/*
 * Gathers the serial number, manufacturers and product name into caller-supplied 256-byte buffers,
 * at start-up those of qm_sysinfo, which the accessors expose. retrieve_orvane_system_info chooses
 * by architecture: the x86 path reads SMBIOS strings, while the sparc path sets fixed maker texts
 * and tries one serial source chosen by machine name, then the nvramrc text. A source that cannot
 * be read leaves its output as it was, so the buffers must hold valid strings, normally empty
 * ones, beforehand.
 */
#include "qmpsn.h"

#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platinfo.h"
#include "smbios.h"
#include "sysinfo.h"

qm_sysinfo_t qm_sysinfo;

char *orvane_psn(void)
{
    return qm_sysinfo.psn;
}
char *orvane_sysman(void)
{
    return qm_sysinfo.sysman;
}
char *orvane_cpuman(void)
{
    return qm_sysinfo.cpuman;
}
char *orvane_prodname(void)
{
    return qm_sysinfo.prodname;
}

static void copy256(char *dst, const char *src)
{
    // strncpy pads with zeros, so all 256 bytes of dst are written even for a short text; dst must
    // be that large.
    strncpy(dst, src, 255);
    dst[255] = '\0';
}

static bool system_strings(smb_tables *t, smb_common *c)
{
    smb_struct s;
    int id = smb_find_system(t, &s);
    // c may be read only when this returns true.
    return id >= 0 && smb_common_strings(t, id, c) == 0;
}

void x86_gather(char *psn, char *sysman, char *cpuman, char *prodname)
{
    smb_tables *t = smb_open(nullptr, QM_SMB_VERSION, 0);
    if (!t)
        return;
    smb_struct s;
    smb_common c;
    if (system_strings(t, &c)) {
        // Copied out before c is filled again for the processor below.
        copy256(psn, c.serial);
        copy256(sysman, c.manufacturer);
        copy256(prodname, c.product);
    }
    // Handle numbers differ between firmwares, so the processor is found by type.
    int id = smb_lookup_type(t, QM_SMB_TYPE_PROCESSOR, &s);
    if (id >= 0 && smb_common_strings(t, id, &c) == 0 && c.manufacturer[0])
        copy256(cpuman, c.manufacturer);
    smb_close(t);
}

void x86_gather(char *psn, char *prodname)
{
    smb_tables *t = smb_open(nullptr, QM_SMB_VERSION, 0);
    if (!t)
        return;
    smb_common c;
    // On success even an empty string replaces what the buffer held; on failure both outputs keep
    // their old content.
    if (system_strings(t, &c)) {
        if (psn)
            copy256(psn, c.serial);
        if (prodname)
            copy256(prodname, c.product);
    }
    smb_close(t);
}

static int peer(int fd, int node)
{
    return qm_prom_next_node(fd, node);
}

static int get_prom_property(const char *name, char *buf, size_t size)
{
    return qm_prom_root_property(name, buf, size);
}

int extract_nvserial_psn(const char *text, char *psn)
{
    // Takes what follows the marker up to the next double quote, or to the end of the text, and
    // trims white space at both ends: ChassisSerialNumber AB123 " gives "AB123".
    const char *mark = strstr(text, "ChassisSerialNumber");
    if (!mark)
        return 0;
    const char *b = mark + strlen("ChassisSerialNumber");
    const char *e = strchr(b, '"');
    if (!e)
        e = b + strlen(b);
    // The cast matters because isspace is undefined for negative char values.
    while (b < e && isspace(static_cast<unsigned char>(*b)))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(e[-1])))
        e--;
    size_t n = static_cast<size_t>(e - b);
    // An overlong serial is refused, not cut short, and psn is written only on success.
    if (n == 0 || n >= 256)
        return 0;
    memcpy(psn, b, n);
    psn[n] = '\0';
    return 1;
}

static int get_nvserial_psn(char *psn)
{
    int fd = qm_prom_open("/dev/openprom");
    if (fd < 0)
        return 0;
    char value[8060];
    // value is uninitialised unless both calls succeed, so got guards its use below.
    int got = peer(fd, 0) >= 0 && qm_prom_get_option(fd, "nvramrc", value, sizeof value) >= 0;
    qm_prom_close(fd);
    return got ? extract_nvserial_psn(value, psn) : 0;
}

namespace
{
struct chassis_walk {
    platinfo_get_propval_by_name_fn get_prop;
    std::string serial;
};
} // namespace

extern "C" int chassis_walk_func(platinfo_node_t node, void *arg)
{
    auto *w = static_cast<chassis_walk *>(arg);
    char buf[256];
    memset(buf, 0, sizeof buf);
    // The size passed is one less than the zeroed buffer, which keeps a terminator at the end. A
    // node without the property lets the walk go on; the first one that has it ends the walk, even
    // if the value is empty.
    if (w->get_prop(node, "SerialNumber", buf, sizeof buf - 1) != 0)
        return PLATINFO_WALK_CONTINUE;
    w->serial = buf;
    return PLATINFO_WALK_TERMINATE;
}

int get_psn_from_platinfo(char *psn)
{
    // Loading at run time lets the program start on machines that lack this library; the result is
    // then simply 0.
    void *lib = dlopen("libplatinfo.so", RTLD_LAZY);
    if (!lib)
        return 0;
    auto init = reinterpret_cast<platinfo_initialize_fn>(dlsym(lib, "platinfo_initialize"));
    auto shut = reinterpret_cast<platinfo_shutdown_fn>(dlsym(lib, "platinfo_shutdown"));
    auto root = reinterpret_cast<platinfo_get_root_fn>(dlsym(lib, "platinfo_get_root"));
    auto walk =
        reinterpret_cast<platinfo_walk_tree_by_class_fn>(dlsym(lib, "platinfo_walk_tree_by_class"));
    auto prop = reinterpret_cast<platinfo_get_propval_by_name_fn>(
        dlsym(lib, "platinfo_get_propval_by_name"));
    int found = 0;
    platinfo_node_t top;
    chassis_walk w{prop, {}};
    // The short-circuit order checks each symbol before anything is called, and initialises the
    // library before asking it for the root.
    if (init && shut && root && walk && prop && init() == 0 && root(&top) == 0 &&
        walk(top, "chassis", &w, chassis_walk_func) == 0) {
        shut();
        // The serial was copied into a std::string during the walk, so it outlives the shutdown
        // and the dlclose.
        if (!w.serial.empty()) {
            copy256(psn, w.serial.c_str());
            found = 1;
        }
    }
    dlclose(lib);
    return found;
}

void sparc_gather(char *psn, char *sysman, char *cpuman)
{
    // Both makers are set before the machine query, so they hold a value even when it fails.
    copy256(sysman, QM_MAKER_MAIN);
    copy256(cpuman, QM_MAKER_MAIN);
    char machine[256];
    if (qm_si_item(QM_SI_MACHINE, machine, sizeof machine) < 0)
        return;
    if (!strncmp(machine, "vmach-b", 7))
        copy256(cpuman, QM_MAKER_B);
    // The machine name picks the serial source: "vmach-c" goes to the platinfo library, other
    // names to the firmware property.
    if (strncmp(machine, "vmach-c", 7) != 0) {
        char sn[256];
        memset(sn, 0, sizeof sn);
        if (get_prom_property("chassis-sn", sn, sizeof sn - 1) > 0)
            copy256(psn, sn);
    } else {
        char sn[256] = "";
        // A serial of a single character is ignored.
        if (get_psn_from_platinfo(sn) && strlen(sn) > 1)
            copy256(psn, sn);
    }
    // The last resort depends on psn being empty on entry if nothing above filled it.
    if (!psn[0])
        get_nvserial_psn(psn);
}

void sparc_gather(char *psn)
{
    (void)psn;
}

int retrieve_orvane_system_info(char *psn, char *cpuman, char *sysman, char *prodname)
{
    // Only prodname is cleared here; the caller must clear the other three. The platform name
    // serves as product name unless SMBIOS strings replace it on x86.
    prodname[0] = '\0';
    char buf[256];
    if (qm_si_item(QM_SI_PLATFORM, buf, sizeof buf) >= 0)
        copy256(prodname, buf);
    if (qm_si_item(QM_SI_ARCHITECTURE, buf, sizeof buf) < 0)
        return 0;
    if (!strncmp(buf, "sparc", 5))
        sparc_gather(psn, sysman, cpuman);
    else if (!strncmp(buf, "i386", 4))
        x86_gather(psn, sysman, cpuman, prodname);
    return 0;
}
