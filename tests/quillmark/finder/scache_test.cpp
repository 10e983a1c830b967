// The payload cache and the handler of one datagram over a loopback socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "finder.h"
#include "scache.h"

namespace
{

TEST(QuillmarkFinderCache, WindowOfThirtyTwoDistinctPayloads)
{
    // The cache state is global, so the test empties it first to be independent of what ran
    // before.
    scache_reset();
    EXPECT_EQ(scache_contains(""), 1); // never-used slots hold ""
    scache_add("hello");
    EXPECT_EQ(scache_contains("hello"), 1);
    // "hello" and p0 to p30 make 32 entries, which fills the ring exactly and overwrites nothing
    // yet.
    for (int i = 0; i < 31; i++)
        scache_add(std::string("p").append(std::to_string(i)).c_str());
    EXPECT_EQ(scache_contains("hello"), 1);
    EXPECT_EQ(scache_contains(""), 0); // every slot used now
    // The 33rd add wraps round to slot 0, where "hello" sits, so the oldest entry goes and the
    // next index becomes 1.
    scache_add("last");
    EXPECT_EQ(scache_contains("hello"), 0);
    EXPECT_EQ(next_scache_entry, 1);
    std::string longer(600, 'L');
    scache_add(longer.c_str());
    // Stored payloads are cut to 511 characters while the lookup compares the full text, so the
    // 600-character original misses and its 511-character prefix hits.
    EXPECT_EQ(scache_contains(longer.c_str()), 0);
    EXPECT_EQ(scache_contains(std::string(511, 'L').c_str()), 1);
}

TEST(QuillmarkFinderLog, PayloadBoundedAndEscaped)
{
    // In the worst case each byte becomes four characters such as \x01; the 8 extra leave room for
    // "..." and the terminator.
    char out[QM_LOG_PAYLOAD_MAX * 4 + 8];
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"hello", "hello"},
        {"a\nb", "a\\x0ab"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("\x00\xff", 2), "\\x00\\xff"},
        {std::string(600, 'x'), std::string(511, 'x') + "..."},
        {std::string(600, '\x01'),
         [] {
             std::string s;
             for (int i = 0; i < 511; i++)
                 s += "\\x01";
             return s + "...";
         }()},
    };
    for (auto &c : cases) {
        payload_for_log(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.out);
    }
}

// Takes the place of usleep so that a delay in the handler does not slow the test.
int no_sleep(useconds_t)
{
    return 0;
}

// A datagram with `payload` as if it came from `from`.
udp_msg *datagram(const sockaddr_in &from, const char *payload)
{
    // The tests pass this block to handle_discovery_message and do not touch or free it
    // afterwards.
    auto *m = static_cast<udp_msg *>(malloc(sizeof(udp_msg)));
    memcpy(&m->addr, &from, sizeof from);
    m->addrlen = sizeof from;
    strcpy(m->content, payload);
    m->length = strlen(payload);
    return m;
}

TEST(QuillmarkFinderHandle, RepliesOnceToTheSender)
{
    scache_reset();
    qmfinder_usleep = no_sleep;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Used as the
    // sender's address, it brings the reply back to this same socket.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    socklen_t len = sizeof self;
    getsockname(s, reinterpret_cast<sockaddr *>(&self), &len);
    // A receive gives up after 200 ms, which is how the second round shows that no reply was sent.
    struct timeval tv = {0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Both rounds send the same payload: the first is answered and remembered, the second hits the
    // cache.
    for (int round = 0; round < 2; round++) {
        testing::internal::CaptureStderr();
        handle_discovery_message(s, datagram(self, "probe"), 4321);
        std::string err = testing::internal::GetCapturedStderr();
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (round == 0) {
            ASSERT_EQ(n, 6);
            EXPECT_EQ(std::string(buf, 6), " 4321\n"); // no registry opened: empty URN
            EXPECT_NE(err.find("got msg: probe\n"), std::string::npos);
            EXPECT_NE(err.find("udp response:  4321\n"), std::string::npos);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(err, "Registry: \nNOTICE: ignoring due to scache hit: probe\n");
        }
    }
    // The trace can go elsewhere (a fuzzing harness silences it) while
    // standard error stays for everything else.
    qmfinder_trace = tmpfile();
    ASSERT_NE(qmfinder_trace, nullptr);
    testing::internal::CaptureStderr();
    handle_discovery_message(s, datagram(self, "other"), 4321);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    char buf[256];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 6);
    rewind(qmfinder_trace);
    std::string trace;
    for (int c; (c = fgetc(qmfinder_trace)) != EOF;)
        trace += static_cast<char>(c);
    fclose(qmfinder_trace);
    // The trace pointer and the sleep function are globals, so both are put back for later tests.
    qmfinder_trace = nullptr;
    EXPECT_NE(trace.find("got msg: other\n"), std::string::npos) << trace;
    close(s);
    qmfinder_usleep = usleep;
}

} // namespace
