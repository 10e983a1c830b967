/*
 * Remembers payloads in a fixed ring of slots searched one by one; once all 32 are used, each
 * addition overwrites the oldest, whose payload then counts as new again.
 */
#include "scache.h"

#include <cstring>

char scache[SCACHE_ENTRIES][SCACHE_ENTRY_SIZE];
int next_scache_entry;

int scache_contains(const char *payload)
{
    // Unused slots hold the empty text and match an empty payload.
    for (int i = 0; i < SCACHE_ENTRIES; i++)
        if (strcmp(scache[i], payload) == 0)
            return 1;
    return 0;
}

void scache_add(const char *payload)
{
    strncpy(scache[next_scache_entry], payload, SCACHE_ENTRY_SIZE - 1);
    scache[next_scache_entry][SCACHE_ENTRY_SIZE - 1] = '\0';
    // After slot 31 the index returns to 0.
    next_scache_entry = (next_scache_entry + 1) % SCACHE_ENTRIES;
}

void scache_reset(void)
{
    memset(scache, 0, sizeof scache);
    next_scache_entry = 0;
}
