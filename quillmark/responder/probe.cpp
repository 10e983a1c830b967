/*
 * Builds the nine identity strings for one request by merging live qm_si_item values with the
 * strings gathered at start-up behind the orvane_ accessors. An empty string means unknown
 * throughout, and it is what lets the next source have a try: gathered value, then a text implied
 * by the architecture, then the output of a shell command. get_probe_data also writes through the
 * accessors into the start-up buffers, so what one call gathers is seen by the next.
 */
#include "probe.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "qmpsn.h"
#include "sysinfo.h"

const char *const sysconfField[QM_PROBE_ENTRIES] = {
    "system",           "host",          "release", "architecture", "platform", "manufacturer",
    "cpu_manufacturer", "serial_number", "hostid",
};
// Entries run parallel to sysconfField and the QM_P_ indices. The -666 entries have no item code,
// and the loop in get_probe_data stops before them.
const int sysconfCode[QM_PROBE_ENTRIES] = {
    QM_SI_SYSNAME,  QM_SI_HOSTNAME,    QM_SI_RELEASE, QM_SI_ARCHITECTURE,
    QM_SI_PLATFORM, QM_SI_HW_PROVIDER, -666,          -666,
    -666,
};

static void copy_bounded(char *dst, const char *src, size_t size)
{
    // strncpy adds no terminator when src fills the space, so the last byte is set by hand. size
    // must be at least 1, or size - 1 wraps.
    strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

int is_sparc(void)
{
    char arch[64];
    return qm_si_item(QM_SI_ARCHITECTURE, arch, sizeof arch) >= 0 && !strncmp(arch, "sparc", 5);
}

int parse_manufacturer_line(const char *line, char *out, size_t size)
{
    // Takes the text after the first colon and one space, up to another colon or the line end: "
    // Manufacturer: Foo Bar\n" gives "Foo Bar". On 0, out is left untouched.
    const char *colon = strchr(line, ':');
    if (!colon)
        return 0;
    const char *b = colon + 1;
    if (*b == ' ')
        b++;
    size_t n = strcspn(b, ":\r\n");
    if (n == 0)
        return 0;
    if (n >= size)
        n = size - 1;
    memcpy(out, b, n);
    out[n] = '\0';
    return 1;
}

int get_smbios_information(int type, char *out, size_t size)
{
    out[0] = '\0';
    struct stat st;
    // popen succeeds once the shell starts, even if the command does not exist, so the tool is
    // looked for first.
    if (stat("/usr/sbin/smbios", &st) != 0)
        return -1;
    // The command's only variable part is the structure type number.
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/usr/sbin/smbios -t %d 2> /dev/null | grep Manufacturer | head -n 1",
             type);
    FILE *p = popen(cmd, "re");
    if (!p)
        return -1;
    char line[1024];
    int found = 0;
    while (!found && fgets(line, sizeof line, p))
        found = parse_manufacturer_line(line, out, size);
    pclose(p);
    return found ? 1 : -1;
}

int get_chassis_sn(char *out, size_t size)
{
    out[0] = '\0';
    FILE *p = popen("cat /var/run/psn 2> /dev/null", "re");
    if (!p)
        return -1;
    char line[1024];
    int found = 0;
    // Only the first line counts. A missing file gives no output, and an empty line counts as not
    // found; both return -1 with out empty.
    if (fgets(line, sizeof line, p)) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0]) {
            copy_bounded(out, line, size);
            found = 1;
        }
    }
    pclose(p);
    return found ? 1 : -1;
}

void get_probe_data(probeStruct *probe)
{
    char(*v)[QM_PROBE_SIZE] = probe->sysconf;
    for (int i = 0; i < 6; i++)
        if (qm_si_item(sysconfCode[i], v[i], QM_PROBE_SIZE) < 0)
            v[i][0] = '\0';

    if (orvane_cpuman()[0]) {
        copy_bounded(v[QM_P_CPU_MANUFACTURER], orvane_cpuman(), QM_PROBE_SIZE);
    } else if (is_sparc()) {
        char machine[32];
        bool b = qm_si_item(QM_SI_MACHINE, machine, sizeof machine) >= 0 &&
                 !strncmp(machine, "vmach-b", 7);
        copy_bounded(v[QM_P_CPU_MANUFACTURER], b ? QM_MAKER_B : QM_MAKER_MAIN, QM_PROBE_SIZE);
    } else {
        v[QM_P_CPU_MANUFACTURER][0] = '\0';
    }

    if (orvane_sysman()[0])
        copy_bounded(v[QM_P_MANUFACTURER], orvane_sysman(), QM_PROBE_SIZE);
    else
        copy_bounded(v[QM_P_MANUFACTURER], is_sparc() ? QM_MAKER_MAIN : "", QM_PROBE_SIZE);

    bool sparc = is_sparc();
    if (!sparc) {
        // The null argument skips the product name here; it is refreshed further down.
        if (!orvane_psn()[0])
            x86_gather(orvane_psn(), nullptr);
    } else {
        // This overload does nothing, so the serial number stays as start-up left it.
        sparc_gather(orvane_psn());
    }
    copy_bounded(v[QM_P_SERIAL], orvane_psn(), QM_PROBE_SIZE);

    // Shell commands run only for fields that are still empty. SMBIOS type 4 is the processor
    // structure and type 1 the system structure.
    if (strcmp(v[QM_P_ARCH], "sparc") != 0) {
        if (!v[QM_P_CPU_MANUFACTURER][0])
            get_smbios_information(4, v[QM_P_CPU_MANUFACTURER], QM_PROBE_SIZE);
        if (!v[QM_P_MANUFACTURER][0])
            get_smbios_information(1, v[QM_P_MANUFACTURER], QM_PROBE_SIZE);
    }

    if (!v[QM_P_SERIAL][0])
        get_chassis_sn(v[QM_P_SERIAL], QM_PROBE_SIZE);

    if (!sparc) {
        x86_gather(nullptr, orvane_prodname());
        if (orvane_prodname()[0])
            copy_bounded(v[QM_P_PLATFORM], orvane_prodname(), QM_PROBE_SIZE);
    }
    char version[QM_PROBE_SIZE];
    if (qm_si_item(QM_SI_VERSION, version, sizeof version) >= 0) {
        // Appends within the space left in the row, cutting off any excess: platform "abc" and
        // version "1.2" become "abc::1.2".
        size_t used = strlen(v[QM_P_PLATFORM]);
        snprintf(v[QM_P_PLATFORM] + used, QM_PROBE_SIZE - used, "::%s", version);
    }

    snprintf(v[QM_P_HOSTID], QM_PROBE_SIZE, "%lx", qm_gethostid());
}
