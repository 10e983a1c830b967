// Allocation helpers: every allocation of fixorder goes through these, and
// none of them returns on failure (the process ends with status 2).
#pragma once
#include <cstddef>

void *xcalloc(size_t n);
void *xmalloc(size_t n);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);
// Routes operator new failures to the same exit.
void memory_install_new_handler();

// Link-time seam: the product links a version that always answers false;
// the tests link one that fails a chosen allocation.
bool memory_fault_now();
