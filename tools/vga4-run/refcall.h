// The runner's hook for a reference renderer: test builds link one in
// (tests/vga4/runref.cpp); without it `expect ref` fails with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/gc.h"

namespace vga4run
{

// One drawing request as the script gave it, coordinates relative to dst.
struct RefCall {
    std::string cmd;
    std::vector<long> args;
    std::string text;
    GCPtr gc; // validated for dst
    DrawablePtr src, dst;
};

// Fills want with the frame (width x height pixels, row by row) that the
// request should leave, given the frame before it; "" on success, else why
// the request cannot be judged. Weak on purpose, as a test seam: only the
// test builds link a model in (tests/vga4/runref.cpp); without one its
// address is null and the runner judges nothing.
std::string refModel(const RefCall &call, int width, int height, const std::vector<uint8_t> &before,
                     std::vector<uint8_t> &want) __attribute__((weak));

} // namespace vga4run
