// smbios: prints the common strings of the firmware's SMBIOS structures.
//   smbios [-d dir] [-t type]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "smbios.h"

namespace
{

// Carries the table and the filter through the void pointer of smb_each to show, which needs the
// table again to look up the strings.
struct walk {
    smb_tables *t;
    int type;
};

void show(const smb_struct &s, void *arg)
{
    auto *w = static_cast<walk *>(arg);
    // A negative type, the default, lets every structure through.
    if (w->type >= 0 && s.type != w->type)
        return;
    printf("ID    SIZE TYPE\n%-5u %4u %u\n", s.handle, s.length, s.type);
    smb_common c;
    // Types for which smb_common_strings knows no offsets get only the ID line.
    if (smb_common_strings(w->t, s.handle, &c) == 0) {
        printf("  Manufacturer: %s\n", c.manufacturer);
        printf("  Product: %s\n", c.product);
        printf("  Version: %s\n", c.version);
        printf("  Serial Number: %s\n", c.serial);
    }
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    int type = -1, c;
    while ((c = getopt(argc, argv, "d:t:")) != -1) {
        switch (c) {
        case 'd':
            dir = optarg;
            break;
        case 't':
            type = atoi(optarg);
            break;
        default:
            fprintf(stderr, "Usage: smbios [-d dir] [-t type]\n");
            return 2;
        }
    }
    smb_tables *t = smb_open(dir, QM_SMB_VERSION, 0);
    if (!t) {
        fprintf(stderr, "smbios: no SMBIOS tables found\n");
        return 1;
    }
    walk w{t, type};
    smb_each(t, show, &w);
    // Comes after the walk, because the strings show prints lie in the table's memory.
    smb_close(t);
    return 0;
}
