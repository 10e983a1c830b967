/*
 * Reads a passphrase from a file and encrypts one unit of text at a time with AES-CBC through a
 * PKCS #11 session. The passphrase bytes serve directly as the 128-bit key, with no derivation
 * step. Each encryption call opens its own session, creates the key in it and closes it again, so
 * no cipher state carries over between units.
 */
#include "encrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p11session.h"
#include "qmresponder.h"

int do_encrypt;
char encryption_key[18];

// The wire format fixes this IV for every unit of every process.
static const unsigned char aes_cbc_iv[16] = {
    0x7e, 0x2b, 0x94, 0xc1, 0xd0, 0x5a, 0x8f, 0x36, 0xb1, 0xc4, 0xe9, 0x02, 0x7d, 0x5a, 0x3f, 0x68,
};

// Returns 0 on success, -1 for a bad length, -2 when the file cannot be opened or read, and -3
// without a destination. dest is written only on success and needs room for 17 bytes.
int process_passphrase(const char *path, char *dest)
{
    if (!dest)
        return -3;
    // Opened without waiting, so that a FIFO with no writer cannot hold
    // the start-up; reads then wait as usual.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        if (fd >= 0)
            close(fd);
        return -2;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return -2;
    }
    char buf[18];
    memset(buf, 0, sizeof buf);
    // Asking for 18 bytes, one more than the longest accepted content, makes a full buffer the
    // sign of a file that is too long.
    size_t n = fread(buf, 1, sizeof buf, f);
    int result;
    if (ferror(f)) {
        result = -2;
    } else if (n == sizeof buf) {
        result = -1;
    } else {
        // Counting stops at the first NUL. "secret" plus a newline gives 7, of which 6 characters
        // are kept; the limits thus allow passphrases of 5 to 16 characters.
        size_t len = strnlen(buf, sizeof buf);
        if (len >= 6 && len <= 17) {
            // The last character is normally the line end; it is dropped
            // whatever it is.
            memcpy(dest, buf, len - 1);
            dest[len - 1] = '\0';
            result = 0;
        } else {
            result = -1;
        }
    }
    explicit_bzero(buf, sizeof buf);
    // Also closes fd, which the stream has owned since fdopen.
    fclose(f);
    return result;
}

// Returns the number of bytes put in out, or a negative code for the step that failed; out must
// hold QM_UNIT_SIZE bytes. Failing to get a session ends the process instead.
int aes_kcr_encrypt(const char *passphrase, const char *in, int inlen, unsigned char *out)
{
    unsigned char aes_key[16];
    memset(aes_key, 0, sizeof aes_key);
    // A passphrase shorter than 16 bytes leaves the rest of the key zero.
    memcpy(aes_key, passphrase, strnlen(passphrase, sizeof aes_key));
    CK_MECHANISM mechanism = {CKM_AES_CBC, const_cast<unsigned char *>(aes_cbc_iv),
                              sizeof aes_cbc_iv};

    CK_SESSION_HANDLE session;
    CK_RV rv = VLTR_C_GetMechSession(CKM_AES_CBC, &session);
    if (rv != CKR_OK) {
        explicit_bzero(aes_key, sizeof aes_key);
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "VLTR_C_GetMechSession: rv = 0x%.8X\n", static_cast<unsigned>(rv));
        exit(1);
    }
    CK_FUNCTION_LIST *p11 = qm_p11_functions();

    CK_OBJECT_CLASS key_class = CKO_SECRET_KEY;
    CK_KEY_TYPE key_type = CKK_AES;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // With CKA_TOKEN false the key is a session object, so C_CloseSession also destroys it on
    // every path below.
    CK_ATTRIBUTE key_template[] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VALUE, aes_key, sizeof aes_key},
    };
    CK_OBJECT_HANDLE key;
    rv = p11->C_CreateObject(session, key_template, sizeof key_template / sizeof key_template[0],
                             &key);
    explicit_bzero(aes_key, sizeof aes_key);
    if (rv != CKR_OK) {
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "C_CreateObject: rv = 0x%.8X\n", static_cast<unsigned>(rv));
        p11->C_CloseSession(session);
        return -5;
    }
    if ((rv = p11->C_EncryptInit(session, &mechanism, key)) != CKR_OK) {
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "C_EncryptInit: rv = 0x%.8X\n", static_cast<unsigned>(rv));
        p11->C_CloseSession(session);
        return -4;
    }

    unsigned char text[QM_UNIT_SIZE];
    // A negative length counts as empty, and input beyond QM_UNIT_SIZE - 1 bytes is cut off.
    // Padding then turns 20 bytes into 32, while 32 stay 32.
    size_t len = inlen < 0 ? 0 : static_cast<size_t>(inlen);
    if (len > QM_UNIT_SIZE - 1)
        len = QM_UNIT_SIZE - 1;
    memcpy(text, in, len);
    // Blank padding, no PKCS #7 block: the reader strips trailing blanks.
    while (len % 16 != 0)
        text[len++] = ' ';

    CK_ULONG first = QM_UNIT_SIZE;
    if ((rv = p11->C_EncryptUpdate(session, text, len, out, &first)) != CKR_OK) {
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "C_EncryptUpdate: rv = 0x%.8X\n", static_cast<unsigned>(rv));
        p11->C_CloseSession(session);
        return -3;
    }
    // first now holds the bytes already written, so only the remaining room is offered.
    CK_ULONG last = QM_UNIT_SIZE - first;
    if ((rv = p11->C_EncryptFinal(session, out + first, &last)) != CKR_OK) {
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "C_EncryptFinal: rv = 0x%.8X\n", static_cast<unsigned>(rv));
        p11->C_CloseSession(session);
        return -2;
    }
    p11->C_CloseSession(session);
    return static_cast<int>(first + last);
}
