// Mode descriptions from outside: parse, look up, and run what was found.
#include <cstddef>
#include <cstdint>

#include "platform/display/dix.h"
#include "platform/display/svpmi.h"
#include "sim/vga/vgaemu.h"

// Parses each input in memory as a mode description, looks up three fixed modes and executes up to
// three named sections for each mode found. Afterwards it closes the description and resets the
// emulated VGA's counters before the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (ErrorFEcho(false), true);
    (void)quiet;
    ErrorFClearLog();
    if (svpmi_open_text("fuzz.pmi", reinterpret_cast<const char *>(data), size) != 0)
        return 0;
    static const int sizes[][4] = {{640, 480, 1, 16}, {800, 600, 1, 0}, {80, 25, 0, 0}};
    for (const auto &s : sizes) {
        svpmi_modeinfo m{};
        if (svpmi_find_mode(&m, s[0], s[1], s[2], s[3]) != 0)
            continue;
        for (const char *sec : {"[MODEDETECT]", "[SETMODE]", "[SETCOLOR]"}) {
            svpmi_func f{};
            if (svpmi_get_func(sec, &f) == 0)
                svpmi_exec(&f, 4, 1, 2, 3, 4);
            // Reached after a failed lookup too, which is why f starts zeroed.
            svpmi_free_func(&f);
        }
    }
    svpmi_close();
    vgaemu::vga().reset_counters();
    return 0;
}
