// A platform-information library for tests: a root with two "chassis"
// nodes, of which only the second has a serial number.
#include <cstring>

#include "platinfo.h"

namespace
{
// A null serial makes the property lookup fail for that node.
struct node {
    const char *cls;
    const char *serial;
};
// The first chassis forces a caller to go on to the second, and the cpu entry shows up a walk that
// ignores the class.
node nodes[] = {{"chassis", nullptr}, {"chassis", "PLAT-SN-9"}, {"cpu", "not-this"}};
// Only its address is used, as an opaque handle for the root.
int root_marker;
} // namespace

extern "C" {
__attribute__((visibility("default"))) int platinfo_initialize(void)
{
    return 0;
}
__attribute__((visibility("default"))) void platinfo_shutdown(void) {}
__attribute__((visibility("default"))) int platinfo_get_root(platinfo_node_t *root)
{
    *root = &root_marker;
    return 0;
}
// Calls fn for the matching nodes in array order until it asks to stop. The result is 0 even when
// nothing matched.
__attribute__((visibility("default"))) int
platinfo_walk_tree_by_class(platinfo_node_t, const char *cls, void *arg, platinfo_walk_fn fn)
{
    for (auto &n : nodes)
        if (!strcmp(n.cls, cls) && fn(&n, arg) == PLATINFO_WALK_TERMINATE)
            break;
    return 0;
}
__attribute__((visibility("default"))) int
platinfo_get_propval_by_name(platinfo_node_t n, const char *name, void *buf, size_t size)
{
    auto *nd = static_cast<node *>(n);
    if (strcmp(name, "SerialNumber") || !nd->serial)
        return -1;
    // The serial takes ten bytes with its NUL, so size must be at least 10 for a terminated
    // string.
    strncpy(static_cast<char *>(buf), nd->serial, size);
    return 0;
}
}
