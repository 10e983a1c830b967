// Machine identity from fixture sources: SMBIOS tables (checked against
// dmidecode), system items, host id, and the other family's firmware paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "probe.h"
#include "qmpsn.h"
#include "smbios.h"
#include "smbios_fixture.h"
#include "sysinfo.h"
#include "tmpdir.h"

namespace
{

// Points the platform code at a temporary directory, so that system items, host id and tables come
// from files a test writes. qm_sysinfo is global and outlives a test, so it is cleared before each
// one, and the root is reset afterwards.
class QuillmarkIdentity : public ::testing::Test
{
  protected:
    TempDir root;
    void SetUp() override
    {
        memset(&qm_sysinfo, 0, sizeof qm_sysinfo);
        qm_platform_set_root(root.path.c_str());
    }
    void TearDown() override { qm_platform_set_root(nullptr); }
    // The file names are item numbers. Item 4 ends up behind "::" in the platform text, item 6 is
    // the reported architecture, and item 513 is the platform name used when there is no SMBIOS
    // product. The trailing newlines must not show up in the results.
    void items(const char *arch, const char *machine = "x86_64")
    {
        root.file("sysinfo/1", "Linux\n");
        root.file("sysinfo/2", "qmhost\n");
        root.file("sysinfo/3", "6.1\n");
        root.file("sysinfo/4", "#1 SMP\n");
        root.file("sysinfo/5", machine);
        root.file("sysinfo/6", arch);
        root.file("sysinfo/8", "HWP\n");
        root.file("sysinfo/513", "PLAT\n");
        root.file("hostid", "1a2b3c\n");
    }
    // May be called twice in one test: the second mkdir fails harmlessly because the directory
    // exists, and the files are overwritten.
    void tables(const SmbiosFixture &f)
    {
        mkdir((root.path + "/smbios").c_str(), 0755);
        f.write_tables(root.path + "/smbios");
    }
    // Runs the two stages in the order they depend on: the start-up values go into qm_sysinfo
    // first, then get_probe_data builds one request's answer from them and the system items.
    probeStruct probe()
    {
        retrieve_orvane_system_info(qm_sysinfo.psn, qm_sysinfo.cpuman, qm_sysinfo.sysman,
                                    qm_sysinfo.prodname);
        probeStruct p;
        memset(&p, 0, sizeof p);
        get_probe_data(&p);
        return p;
    }
};

TEST_F(QuillmarkIdentity, X86ValuesFromSmbios)
{
    items("i386");
    SmbiosFixture f;
    f.system("Example Corp", "Model X", "SER-42");
    f.processor("GenuineExample");
    tables(f);
    probeStruct p = probe();
    // Must be in the order of the probe entries and hold QM_PROBE_ENTRIES strings, since the loop
    // below indexes both arrays together. The fifth is the product name joined to item 4 by "::".
    const char *expected[] = {"Linux",          "qmhost",          "6.1",
                              "i386",           "Model X::#1 SMP", "Example Corp",
                              "GenuineExample", "SER-42",          "1a2b3c"};
    for (int i = 0; i < QM_PROBE_ENTRIES; i++)
        EXPECT_STREQ(p.sysconf[i], expected[i]) << sysconfField[i];
    EXPECT_STREQ(orvane_prodname(), "Model X");
}

TEST_F(QuillmarkIdentity, X86WithoutSmbiosFallsBackToPlatformText)
{
    items("i386");
    probeStruct p = probe();
    EXPECT_STREQ(p.sysconf[QM_P_PLATFORM], "PLAT::#1 SMP");
    // The hardware-provider item never survives: no start-up maker, no
    // tool output (the tool's fixed path is absent or reads the real tables).
    EXPECT_STRNE(p.sysconf[QM_P_MANUFACTURER], "HWP");
    EXPECT_STREQ(p.sysconf[QM_P_HOSTID], "1a2b3c");
}

TEST_F(QuillmarkIdentity, EmptySmbiosSerialIsReadAgainPerRequest)
{
    items("i386");
    SmbiosFixture f;
    f.system("Example Corp", "Model X", "");
    tables(f);
    probeStruct p = probe();
    EXPECT_STREQ(orvane_psn(), "");
    SmbiosFixture g;
    g.system("Example Corp", "Model Y", "LATE-1");
    // The tables change without a second start-up stage, so the new serial and product can only
    // come from get_probe_data reading them again.
    tables(g);
    memset(&p, 0, sizeof p);
    get_probe_data(&p);
    EXPECT_STREQ(p.sysconf[QM_P_SERIAL], "LATE-1");
    EXPECT_STREQ(p.sysconf[QM_P_PLATFORM], "Model Y::#1 SMP");
}

TEST_F(QuillmarkIdentity, DmidecodeReadsTheSameFixture)
{
    if (system("command -v dmidecode >/dev/null") != 0)
        GTEST_SKIP() << "dmidecode is not installed";
    SmbiosFixture f;
    f.system("Example Corp", "Model X", "SER-42");
    f.processor("GenuineExample");
    std::string dump = root.path + "/dump.bin";
    f.write_dump(dump);
    EXPECT_EQ(run("dmidecode --from-dump " + dump + " -s system-serial-number"), "SER-42\n");
    EXPECT_EQ(run("dmidecode --from-dump " + dump + " -s system-manufacturer"), "Example Corp\n");
    EXPECT_EQ(run("dmidecode --from-dump " + dump + " -s processor-manufacturer"),
              "GenuineExample\n");
    // Our tool's output over the same tables gives the same maker.
    tables(f);
    std::string out = run(std::string(SMBIOS_TOOL) + " -d " + root.path +
                          "/smbios -t 4 | grep Manufacturer | head -n 1");
    char maker[257];
    // An assertion, because maker is not initialised unless a line was parsed.
    ASSERT_EQ(parse_manufacturer_line(out.c_str(), maker, sizeof maker), 1);
    EXPECT_STREQ(maker, "GenuineExample");
}

TEST(QuillmarkIdentityTool, ManufacturerLineTable)
{
    // Blanks before the word are skipped, but only one blank after the colon is, so a second one
    // stays in the text. The text stops at the next colon, so "a:b" gives "a", and an empty text
    // counts as not found.
    struct {
        const char *line;
        int found;
        const char *text;
    } cases[] = {
        {"Manufacturer: Example Corp\n", 1, "Example Corp"},
        {"\tManufacturer: Example Corp\n", 1, "Example Corp"},
        {"  Manufacturer:  Two Blanks\n", 1, " Two Blanks"},
        {"Manufacturer: a:b\n", 1, "a"},
        {"Manufacturer:\n", 0, ""},
        {"no colon\n", 0, ""},
    };
    for (auto &c : cases) {
        char out[257] = "";
        EXPECT_EQ(parse_manufacturer_line(c.line, out, sizeof out), c.found) << c.line;
        if (c.found) {
            EXPECT_STREQ(out, c.text);
        }
    }
}

TEST_F(QuillmarkIdentity, MalformedTablesAreRefused)
{
    mkdir((root.path + "/smbios").c_str(), 0755);
    // The signature is wrong, so the open itself must fail.
    root.file("smbios/smbios_entry_point", "_XX_ not an entry point at all");
    root.file("smbios/DMI", "junk");
    EXPECT_EQ(smb_open(nullptr, QM_SMB_VERSION, 0), nullptr);
    // A structure that claims more bytes than there are ends the index.
    SmbiosFixture f;
    f.system("A", "B", "C");
    f.write_tables(root.path + "/smbios");
    std::vector<uint8_t> t = f.finished();
    // Byte 1 is the length of the first structure. With its strings and the end marker the whole
    // table is 44 bytes, so a length of 200 runs past the end. The entry point is intact, so the
    // open succeeds and only the search finds nothing.
    t[1] = 200;
    SmbiosFixture::write(root.path + "/smbios/DMI", t);
    smb_tables *tab = smb_open(nullptr, QM_SMB_VERSION, 0);
    ASSERT_NE(tab, nullptr);
    smb_struct s;
    EXPECT_EQ(smb_find_system(tab, &s), -1);
    smb_close(tab);
}

TEST_F(QuillmarkIdentity, OtherFamilyPaths)
{
    // The library is found by name; under the sanitizer the loader searches
    // only the library path, so the test runs itself again with it set.
    const char *lp = getenv("LD_LIBRARY_PATH");
    if (!lp || !strstr(lp, PLATINFO_DIR)) {
        // The process id is spelled out because /proc/self would name the readlink process and not
        // this test.
        std::string self = run("readlink /proc/" + std::to_string(getpid()) + "/exe");
        self.erase(self.find_last_not_of('\n') + 1);
        // The loader reads the variable when a process starts, so setting it in this process would
        // come too late. The child finds the directory in its path and goes on to the cases
        // instead of starting itself again.
        std::string cmd = "LD_LIBRARY_PATH=" PLATINFO_DIR " " + self +
                          " --gtest_filter=QuillmarkIdentity.OtherFamilyPaths >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return;
    }
    // The serial comes from the device tree, from the quoted text in nvramrc or from the platform
    // library, according to the machine. Without a marker in nvramrc vmach-a ends with an empty
    // serial, and only vmach-c gets the library's value. Only vmach-b has a different processor
    // maker.
    struct {
        const char *machine;
        const char *devtree;
        const char *nvramrc;
        const char *serial;
        const char *cpu;
    } cases[] = {
        {"vmach-a", "DT-SN-1", nullptr, "DT-SN-1", QM_MAKER_MAIN},
        {"vmach-b", nullptr, "x ChassisSerialNumber  NV-77 \" y", "NV-77", QM_MAKER_B},
        {"vmach-c", nullptr, nullptr, "PLAT-SN-9", QM_MAKER_MAIN},
        {"vmach-a", nullptr, "no marker", "", QM_MAKER_MAIN},
    };
    for (auto &c : cases) {
        TempDir r;
        qm_platform_set_root(r.path.c_str());
        memset(&qm_sysinfo, 0, sizeof qm_sysinfo);
        r.file("sysinfo/6", "sparc\n");
        r.file("sysinfo/5", c.machine);
        r.file("hostid", "80000001\n");
        if (c.devtree)
            r.file("device-tree/chassis-sn", c.devtree);
        mkdir((r.path + "/openprom").c_str(), 0755);
        if (c.nvramrc)
            r.file("openprom/nvramrc", c.nvramrc);
        retrieve_orvane_system_info(qm_sysinfo.psn, qm_sysinfo.cpuman, qm_sysinfo.sysman,
                                    qm_sysinfo.prodname);
        EXPECT_STREQ(orvane_psn(), c.serial) << c.machine;
        EXPECT_STREQ(orvane_cpuman(), c.cpu) << c.machine;
        EXPECT_STREQ(orvane_sysman(), QM_MAKER_MAIN);
        probeStruct p;
        memset(&p, 0, sizeof p);
        get_probe_data(&p);
        EXPECT_STREQ(p.sysconf[QM_P_MANUFACTURER], QM_MAKER_MAIN);
        // The top bit of the 32-bit value is set, so widening it as a signed number would print
        // ffffffff80000001.
        EXPECT_STREQ(p.sysconf[QM_P_HOSTID], "80000001"); // no sign extension
    }
    // The last case's directory is already removed, so the root goes back to the fixture's own.
    qm_platform_set_root(root.path.c_str());
}

TEST(QuillmarkIdentityNvram, ExtractTable)
{
    // The serial runs from the marker to the next double quote, or to the end of the text if there
    // is none. Blanks, tabs and newlines are trimmed at both ends but kept inside, so "AB C"
    // survives whole.
    struct {
        const char *text;
        int found;
        const char *psn;
    } cases[] = {
        {"ChassisSerialNumber ABC\"", 1, "ABC"},
        {"ChassisSerialNumber \t AB C \n\"rest", 1, "AB C"},
        {"ChassisSerialNumber   \"", 0, ""},
        {"nothing here", 0, ""},
        {"ChassisSerialNumber NOQUOTE", 1, "NOQUOTE"},
    };
    for (auto &c : cases) {
        char psn[256] = "";
        EXPECT_EQ(extract_nvserial_psn(c.text, psn), c.found) << c.text;
        EXPECT_STREQ(psn, c.psn);
    }
    // 256 characters and the NUL do not fit in the 256-byte buffer, and the serial is refused
    // rather than cut.
    std::string longer = "ChassisSerialNumber " + std::string(256, 'x') + "\"";
    char psn[256] = "";
    EXPECT_EQ(extract_nvserial_psn(longer.c_str(), psn), 0);
}

} // namespace
