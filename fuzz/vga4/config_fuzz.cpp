// Display configuration files from outside.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/display/dix.h"
#include "platform/display/tessaconfig.h"

// Writes each input to a per-process temporary file, loads it as configuration and, when the load
// returns 0, asks for the "res" attribute of the XSCREENCONFIG instances by rising index until the
// lookup returns null. It then clears the configuration and removes the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = "/tmp/vga4-config-fuzz." + std::to_string(getpid());
    static bool quiet = (ErrorFEcho(false), true);
    (void)quiet;
    ErrorFClearLog();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (TessaconfigLoad(path.c_str()) == 0) {
        for (int i = 0; const char *inst = TessaconfigInstance("XSCREENCONFIG", i); i++)
            TessaconfigGetAttribute("XSCREENCONFIG", inst, "res");
    }
    TessaconfigClear();
    std::remove(path.c_str());
    return 0;
}
