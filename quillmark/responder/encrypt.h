// Response encryption: passphrase file and per-unit AES-128-CBC through PKCS #11.
#pragma once

#define QM_UNIT_SIZE 16384

// 0 accepted (passphrase in dest), -1 wrong length, -2 unreadable, -3 no dest.
int process_passphrase(const char *path, char *dest);

// Encrypts one unit into `out` (QM_UNIT_SIZE bytes). Returns the ciphertext
// length, or -5 key refused, -4 init refused, -3 update refused, -2 final
// refused. Exits with status 1 when no session can be opened.
int aes_kcr_encrypt(const char *passphrase, const char *in, int inlen, unsigned char *out);
