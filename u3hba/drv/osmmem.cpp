// The memory routines the interface module calls by name.
#include <cstring>

#include "him.h"

void OSMmemcpy(void *to, const void *from, int len)
{
    std::memcpy(to, from, static_cast<std::size_t>(len));
}
void OSMmemset(void *buf, int value, int len)
{
    std::memset(buf, value, static_cast<std::size_t>(len));
}
int OSMmemcmp(const void *p1, const void *p2, int len)
{
    return std::memcmp(p1, p2, static_cast<std::size_t>(len));
}
