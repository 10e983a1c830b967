/*
 * Defines three of the shared globals; the header's extern declaration gives the const string
 * external linkage.
 */
#include "qmresponder.h"

int qmresponder_verbose;
char registry_version[512];
const char qmresponder_version[] = "1.1.4";
