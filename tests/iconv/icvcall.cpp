// icvcall [--glibc] [--raw PATH] FROM TO STEP...
// Runs one call script on a converter and prints one line per call, for
// trying out the contract by hand. Steps as in the case tables: hex input
// ("" for none), @N output room, R reset with room, RN reset with null
// pointers, RC reset with a null count.
#include "icv_test.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

int main(int argc, char **argv)
{
    bool glibc = false;
    const char *raw = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        if (strcmp(argv[i], "--glibc") == 0)
            glibc = true;
        else if (strcmp(argv[i], "--raw") == 0 && i + 1 < argc)
            raw = argv[++i];
        else
            break;
    }
    if (argc - i < 2) {
        fprintf(stderr, "usage: icvcall [--glibc] [--raw PATH] FROM TO STEP...\n");
        return 2;
    }
    icv_module_info m{"", argv[i], argv[i + 1], argv[i], argv[i + 1], 1};
    std::string steps;
    for (int k = i + 2; k < argc; k++)
        steps += std::string(k > i + 2 ? " " : "") + argv[k];
    try {
        std::unique_ptr<icv_side> side;
        if (raw != nullptr) {
            side = std::make_unique<icv_side>(m, false, raw);
        } else {
            side = std::make_unique<icv_side>(m, glibc);
        }
        std::string t = icv_run_script(*side, steps);
        for (size_t pos = 0; pos <= t.size();) {
            size_t bar = t.find(" | ", pos);
            if (bar == std::string::npos)
                bar = t.size();
            printf("%s\n", t.substr(pos, bar - pos).c_str());
            pos = bar + 3;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "icvcall: %s\n", e.what());
        return 2;
    }
    return 0;
}
