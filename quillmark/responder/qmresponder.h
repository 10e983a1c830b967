// State shared by the responder's sources; set at start-up, read while serving.
#pragma once

extern int qmresponder_verbose;
extern int do_encrypt;
extern char encryption_key[18];
extern char registry_version[512];
extern const char qmresponder_version[];
