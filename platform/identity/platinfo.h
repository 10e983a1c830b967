// Platform-information library interface, loaded by name at run time.
#pragma once

#include <cstddef>

typedef void *platinfo_node_t;
#define PLATINFO_WALK_CONTINUE 0
#define PLATINFO_WALK_TERMINATE 1

extern "C" {
// Pointer types instead of prototypes, so including this header creates no link-time dependency on
// the library. The extern "C" block gives them C linkage, which a callback passed as
// platinfo_walk_fn should have too.
typedef int (*platinfo_initialize_fn)(void);
typedef void (*platinfo_shutdown_fn)(void);
typedef int (*platinfo_get_root_fn)(platinfo_node_t *root);
typedef int (*platinfo_walk_fn)(platinfo_node_t node, void *arg);
typedef int (*platinfo_walk_tree_by_class_fn)(platinfo_node_t root, const char *class_name,
                                              void *arg, platinfo_walk_fn fn);
typedef int (*platinfo_get_propval_by_name_fn)(platinfo_node_t node, const char *name, void *buf,
                                               size_t size);
}
