// Base64, passphrase files and per-unit encryption against real providers
// (the NSS softoken, SoftHSM2) and openssl as the oracle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "encrypt.h"
#include "p11session.h"
#include "qmresponder.h"
#include "tmpdir.h"

namespace
{

// Encodes into a buffer of exactly `size` bytes and turns a negative result into "<refused>", so
// refusals and encodings compare as plain strings. The text is built from the returned length, not
// from a NUL, so a wrong count fails the test too.
std::string b64(const std::string &in, size_t size = 256)
{
    std::vector<char> out(size);
    int n =
        b64_ntop(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data(), size);
    return n < 0 ? "<refused>" : std::string(out.data(), static_cast<size_t>(n));
}

TEST(QuillmarkResponderBase64, Rfc4648VectorsAndBounds)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (auto &c : cases)
        EXPECT_EQ(b64(c.in), c.out) << c.in;
    // Four characters need five bytes with the NUL.
    EXPECT_EQ(b64("foo", 5), "Zm9v");
    // The boundary is the NUL: "foob" encodes to eight characters and so does not fit in eight
    // bytes, and even empty input needs one byte.
    EXPECT_EQ(b64("foo", 4), "<refused>");
    EXPECT_EQ(b64("", 0), "<refused>");
    EXPECT_EQ(b64("foob", 8), "<refused>");
}

TEST(QuillmarkResponderPassphrase, FileTable)
{
    TempDir d;
    // The last byte is dropped whatever it is, so "abcdefg" without a newline gives "abcdef". What
    // remains must be 5 to 16 characters long: "abcd\n" leaves four and is refused. The row with a
    // NUL inside has enough bytes but is refused as well.
    struct {
        std::string content;
        int rc;
        const char *key;
    } cases[] = {
        {"abcd\n", -1, ""},
        {"abcde\n", 0, "abcde"},
        {"abcdefg", 0, "abcdef"},
        {"0123456789abcdef\n", 0, "0123456789abcdef"},
        {"0123456789abcdefg\n", -1, ""},
        {std::string(40, 'x'), -1, ""},
        {std::string("abc\0defghij\n", 12), -1, ""},
        {"", -1, ""},
    };
    int i = 0;
    for (auto &c : cases) {
        std::string path = d.file(std::string("p").append(std::to_string(i++)), c.content);
        char key[18] = "unchanged";
        EXPECT_EQ(process_passphrase(path.c_str(), key), c.rc) << c.content;
        if (c.rc == 0) {
            EXPECT_STREQ(key, c.key);
        }
    }
    char key[18];
    EXPECT_EQ(process_passphrase((d.path + "/missing").c_str(), key), -2);
    EXPECT_EQ(process_passphrase(d.path.c_str(), key), -2); // a directory cannot be read
    // A FIFO nobody writes to reads as empty instead of holding the caller.
    std::string fifo = d.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(process_passphrase(fifo.c_str(), key), -1);
    EXPECT_EQ(process_passphrase(d.file("ok", "abcde\n").c_str(), nullptr), -3);
}

// Builds the key openssl needs: the passphrase bytes, filled up with zero bytes to 16. "hello"
// becomes 68656c6c6f followed by 22 zeros. The cast keeps bytes above 0x7f from being
// sign-extended, which would print more than two digits.
std::string hexkey(const std::string &pass)
{
    std::string k;
    char b[3];
    for (size_t i = 0; i < 16; i++) {
        snprintf(b, sizeof b, "%02x", i < pass.size() ? static_cast<unsigned char>(pass[i]) : 0);
        k += b;
    }
    return k;
}

// What openssl makes of the unit, padded with blanks, as one base64 line.
std::string openssl_line(const std::string &pass, std::string unit)
{
    TempDir d;
    // With -nopad openssl takes whole blocks only, so 17 characters gain 15 blanks, while a
    // multiple of 16 gains nothing.
    while (unit.size() % 16)
        unit += ' ';
    std::string in = d.file("in", unit);
    return run("openssl enc -aes-128-cbc -nopad -a -A -K " + hexkey(pass) +
               " -iv 7e2b94c1d05a8f36b1c4e9027d5a3f68 -in " + in);
}

// Encrypts one unit and returns it as base64, or an empty string on failure. `rc` receives the raw
// result, either the ciphertext length or the negative code of the step that failed.
std::string our_line(const std::string &pass, const std::string &unit, int *rc = nullptr)
{
    unsigned char out[QM_UNIT_SIZE];
    int n = aes_kcr_encrypt(pass.c_str(), unit.data(), static_cast<int>(unit.size()), out);
    if (rc)
        *rc = n;
    if (n < 0)
        return "";
    std::vector<char> text(2 * QM_UNIT_SIZE);
    b64_ntop(out, static_cast<size_t>(n), text.data(), text.size());
    return text.data();
}

class QuillmarkResponderEncrypt : public ::testing::Test
{
  protected:
    TempDir dir;
    void use_config(const std::string &text)
    {
        // The reset comes before each change of path, so one test can go through several providers
        // in the same process.
        qm_p11_reset();
        qm_p11_set_config_path(dir.file("pkcs11.conf", text).c_str());
    }
    // Runs before `dir` is destroyed, so the path is cleared while its file still exists.
    void TearDown() override
    {
        qm_p11_reset();
        qm_p11_set_config_path(nullptr);
    }
};

TEST_F(QuillmarkResponderEncrypt, SoftokenMatchesOpensslForEachUnitLength)
{
    use_config("# built-in provider choice\n");
    // This unit is exactly one block of 16 characters. The fixed result does not depend on the
    // openssl program, and SoftHSM must reproduce it too.
    EXPECT_EQ(our_line("hello", "</qm1:response>\n"), "M43K72q+bjgwqaGu0AnuZQ==");
    const std::string units[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
        "x",
        std::string(17, 'a'),
        std::string(4095, 'q') + "\n",
        std::string(16383, 'z'),
    };
    for (const std::string pass : {"hello", "abcdef", "0123456789abcdef"}) {
        for (const auto &u : units) {
            int rc;
            std::string line = our_line(pass, u, &rc);
            // The length rounds up to whole blocks: the 39-character XML line gives 54 / 16 * 16 =
            // 48. The 4096-character unit stays at 4096, with no extra padding block.
            EXPECT_EQ(rc, static_cast<int>((u.size() + 15) / 16 * 16));
            EXPECT_EQ(line, openssl_line(pass, u)) << pass << " " << u.size();
        }
    }
    // 17 characters take two blocks: 32 bytes, 44 base64 characters.
    EXPECT_EQ(our_line("hello", std::string(17, 'a')).size(), 44u);
}

TEST_F(QuillmarkResponderEncrypt, SoftHsmRefusesKeyWithoutLoginAndWorksWithPinFile)
{
    if (access("/usr/lib/softhsm/libsofthsm2.so", R_OK) != 0 ||
        system("command -v softhsm2-util >/dev/null") != 0)
        GTEST_SKIP() << "SoftHSM2 is not installed (package softhsm2)";
    std::string tokens = dir.path + "/tokens";
    mkdir(tokens.c_str(), 0700);
    std::string conf = dir.file("softhsm2.conf", "directories.tokendir = " + tokens +
                                                     "\nobjectstore.backend = file\n");
    // Must be set before softhsm2-util runs: the child process inherits it, and the token then
    // lands in the temporary directory.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    ASSERT_EQ(
        system(
            "softhsm2-util --init-token --free --label qmtest --pin 1234 --so-pin 5678 >/dev/null"),
        0);

    std::string module = "module=/usr/lib/softhsm/libsofthsm2.so\ninit_args=\ntoken_label=qmtest\n";
    use_config(module);
    int rc;
    our_line("hello", "</qm1:response>\n", &rc);
    EXPECT_EQ(rc, -5); // the template's key is private by default there

    std::string pin = dir.file("pin", "1234\n");
    chmod(pin.c_str(), 0600);
    use_config(module + "pin_file=" + pin + "\n");
    EXPECT_EQ(our_line("hello", "</qm1:response>\n"), "M43K72q+bjgwqaGu0AnuZQ==");

    // A PIN file that others can read is refused, and so is the session.
    chmod(pin.c_str(), 0644);
    use_config(module + "pin_file=" + pin + "\n");
    CK_SESSION_HANDLE s;
    // The session is requested directly because aes_kcr_encrypt ends the process when it gets
    // none.
    EXPECT_EQ(VLTR_C_GetMechSession(CKM_AES_CBC, &s), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(QuillmarkResponderEncrypt, EachRefusedStepLosesOnlyTheUnit)
{
    std::string module = "module=" FAKE_P11_MODULE "\n";
    // Each row makes the fake provider fail one call with the given hexadecimal value, so 101 is
    // reported as 0x00000101. The result code tells which step failed; the empty row is the
    // control that succeeds with 16 bytes.
    struct {
        const char *fail;
        int rc;
        const char *message;
    } cases[] = {
        {"", 16, ""},
        {"C_CreateObject:101", -5, "C_CreateObject: rv = 0x00000101\n"},
        {"C_EncryptInit:68", -4, "C_EncryptInit: rv = 0x00000068\n"},
        {"C_EncryptUpdate:70", -3, "C_EncryptUpdate: rv = 0x00000070\n"},
        {"C_EncryptFinal:5", -2, "C_EncryptFinal: rv = 0x00000005\n"},
    };
    qmresponder_verbose = 1;
    for (auto &c : cases) {
        use_config(module + "init_args=" + (c.fail[0] ? std::string("fail=") + c.fail : "") + "\n");
        // Capture starts after the configuration is set, so only output from the encryption itself
        // is compared.
        testing::internal::CaptureStderr();
        int rc;
        our_line("hello", "</qm1:response>\n", &rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(rc, c.rc) << c.fail;
    }
    qmresponder_verbose = 0;
}

TEST_F(QuillmarkResponderEncrypt, NoSessionEndsTheProcess)
{
    use_config("module=/nonexistent/provider.so\n");
    qmresponder_verbose = 1;
    unsigned char out[QM_UNIT_SIZE];
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // two cases differ in the reported value: 5 for a module that cannot be loaded, 3 passed on
    // from C_OpenSession.
    EXPECT_EXIT(aes_kcr_encrypt("hello", "abc", 3, out), testing::ExitedWithCode(1),
                "VLTR_C_GetMechSession: rv = 0x00000005");
    use_config("module=" FAKE_P11_MODULE "\ninit_args=fail=C_OpenSession:3\n");
    EXPECT_EXIT(aes_kcr_encrypt("hello", "abc", 3, out), testing::ExitedWithCode(1),
                "VLTR_C_GetMechSession: rv = 0x00000003");
    qmresponder_verbose = 0;
}

} // namespace
