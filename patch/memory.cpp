/*
 * Puts the C allocators behind one null check, so a caller never sees a null result. Each wrapper
 * asks memory_fault_now first, so a forced failure takes the same path out as a real one.
 */
#include "memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

[[noreturn]] static void out_of_memory()
{
    errno = ENOMEM;
    perror(nullptr);
    exit(2);
}

void *xcalloc(size_t n)
{
    // A size of 0 becomes 1, because calloc may answer a zero size with null, which would end the
    // process here.
    void *p = memory_fault_now() ? nullptr : calloc(1, n ? n : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *xmalloc(size_t n)
{
    void *p = memory_fault_now() ? nullptr : malloc(n ? n : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *xrealloc(void *old, size_t n)
{
    void *p = memory_fault_now() ? nullptr : realloc(old, n ? n : 1);
    if (!p)
        out_of_memory();
    return p;
}

char *xstrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(xmalloc(n));
    memcpy(p, s, n);
    return p;
}

void memory_install_new_handler()
{
    std::set_new_handler([] { out_of_memory(); });
}
