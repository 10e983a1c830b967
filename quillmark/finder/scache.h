// Cache of the last 32 distinct probe payloads, for duplicate suppression.
#pragma once

#define SCACHE_ENTRIES 32
#define SCACHE_ENTRY_SIZE 512

extern char scache[SCACHE_ENTRIES][SCACHE_ENTRY_SIZE];
extern int next_scache_entry;

int scache_contains(const char *payload);
void scache_add(const char *payload);
void scache_reset(void);
