// Linked into every u3hba test binary: a test bed torn down with findings of
// its chip model fails the test that built it, so no test can leave one
// unchecked.
#include <gtest/gtest.h>

#include "testosm.h"

namespace
{
const bool installed = [] {
    testosm::violationSink = [](const std::string &v) { ADD_FAILURE() << v; };
    return true;
}();
} // namespace
