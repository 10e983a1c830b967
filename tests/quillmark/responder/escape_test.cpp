// Escaping, line reading, peer text and dispatch of the request server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "comm.h"
#include "qmresponder.h"
#include "tests/quillmark/registry/qm_test_util.h"

namespace
{

// The result is cut at the first NUL in the buffer, so the zero fill behind the escaped text is
// dropped. A small size hands encode_chars a tight buffer, which is how truncation is tested.
std::string esc(const std::string &in, size_t size = 4096)
{
    std::string out(size, '\0');
    encode_chars(in.c_str(), out.data(), size);
    return out.c_str();
}

// Works as esc does, but through encode_xml_value. With attr set, double quotes are escaped too,
// as the two quote cases further down show.
std::string xesc(const std::string &in, bool attr = false, size_t size = 4096)
{
    std::string out(size, '\0');
    encode_xml_value(in.c_str(), out.data(), size, attr);
    return out.c_str();
}

TEST(QuillmarkResponderEscape, EncodeCharsTable)
{
    // Only the three entities &lt;, &gt; and &amp; count as already escaped and pass unchanged.
    // Any other ampersand is escaped, so "&quot;" turns into "&amp;quot;" and the unfinished "&l"
    // into "&amp;l".
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a<b&amp;c", "a&lt;b&amp;c"},
        {"x & y", "x &amp; y"},
        {"&lt;&gt;&amp;", "&lt;&gt;&amp;"},
        {"&l", "&amp;l"},
        {"&quot;", "&amp;quot;"},
        {"1 > 0", "1 &gt; 0"},
        {"urn:qm:1234-abcd", "urn:qm:1234-abcd"},
        {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(esc(c.in), c.out) << c.in;
    // No partial replacement: "&lt;" needs five bytes with the NUL.
    EXPECT_EQ(esc("a<", 5), "a");
    // One byte for 'a', four for "&lt;" and one for the NUL make exactly six.
    EXPECT_EQ(esc("a<", 6), "a&lt;");
    // A size of 1 has room for the NUL alone, so the result is empty but still terminated.
    EXPECT_EQ(esc("abc", 1), "");
}

TEST(QuillmarkResponderEscape, XmlValueKeepsDocumentsWellFormed)
{
    EXPECT_EQ(xesc("urn:qm:</instance_urn><x>"), "urn:qm:&lt;/instance_urn&gt;&lt;x&gt;");
    EXPECT_EQ(xesc("AT&T"), "AT&amp;T");
    EXPECT_EQ(xesc("a\"b"), "a\"b");
    EXPECT_EQ(xesc("a\"b", true), "a&quot;b");
    // XML 1.0 has no way to write the bell character, not even as a character reference, so it is
    // replaced. Tab is allowed and stays.
    EXPECT_EQ(xesc("bell\x07tab\t"), "bell?tab\t");
    // 0xC3 announces a two-byte sequence, but '(' is no continuation byte. Only the lead byte is
    // replaced and the '(' is kept.
    EXPECT_EQ(xesc("bad\xc3(utf8"), "bad?(utf8");
    EXPECT_EQ(xesc("caf\xc3\xa9"), "caf\xc3\xa9");
    // The three bytes would decode to U+D800. Each of them is replaced by its own question mark.
    EXPECT_EQ(xesc("\xed\xa0\x80"), "???"); // a surrogate is no character
    // "&quot;" takes six bytes and the NUL a seventh, so with size 6 nothing is written rather
    // than part of an entity.
    EXPECT_EQ(xesc("\"", true, 6), "");
}

// A connected socket pair: the code under test gets one end and the test plays the other side. The
// destructor closes both ends, so code that closes its own descriptor must be given a duplicate,
// as reply_to does.
struct Pair {
    int fd[2];
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // Collects what was written to fd[1]. The half-close comes first because the read loop ends
    // only at end of file, and with both ends open it would block for ever. The writer has
    // finished before this runs, so the text must fit in the socket's buffer.
    std::string read_all()
    {
        shutdown(fd[1], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

TEST(QuillmarkResponderLine, ReadsOneLineKeepsCarriageReturnAndCuts)
{
    // Only the newline is stripped, so a carriage return stays in the line. Text that ends without
    // a newline still counts as a line, but end of file with no bytes gives null, while a lone
    // newline gives an empty line. Lines are cut at 16383 characters: with 16384 the last 'a' is
    // lost.
    struct {
        std::string input;
        bool got;
        std::string line;
    } cases[] = {
        {"GET / HTTP/1.0\r\nrest", true, "GET / HTTP/1.0\r"},
        {"GET /a HTTP/1.0\nGET /b HTTP/1.0\n", true, "GET /a HTTP/1.0"},
        {std::string(16383, 'a') + "\nb", true, std::string(16383, 'a')},
        {std::string(16384, 'a') + "\nb", true, std::string(16383, 'a')},
        {"no end", true, "no end"},
        {"", false, ""},
        {"\n", true, ""},
        {std::string(20000, 'a'), true, std::string(16383, 'a')},
    };
    // Without a deadline (inetd) and with one (standalone).
    for (int deadline : {-1, 5000}) {
        for (auto &c : cases) {
            Pair p;
            // Writing from a second thread lets sock_gets start before all the input is there. The
            // shutdown supplies the end of file that "no end" and the empty input depend on;
            // without it the run with deadline -1 would wait for ever.
            std::thread writer([&] {
                (void)!write(p.fd[1], c.input.data(), c.input.size());
                shutdown(p.fd[1], SHUT_WR);
            });
            char buf[QM_LINE_SIZE];
            char *r = sock_gets(p.fd[0], buf, sizeof buf, deadline);
            writer.join();
            EXPECT_EQ(r != nullptr, c.got) << deadline << " " << c.input.substr(0, 40);
            // After a null result buf may never have been written, so it is compared only when a
            // line came back.
            if (r) {
                EXPECT_EQ(std::string(buf), c.line) << deadline;
            }
        }
    }
}

TEST(QuillmarkResponderLine, SilentClientIsDroppedAtTheDeadline)
{
    // Three bytes arrive and the writing end stays open, so there is neither a newline nor an end
    // of file. The 50 ms deadline must end the call, and the partial "GET" is not handed out as a
    // line.
    Pair p;
    char buf[64];
    (void)!write(p.fd[1], "GET", 3);
    EXPECT_EQ(sock_gets(p.fd[0], buf, sizeof buf, 50), nullptr);
}

TEST(QuillmarkResponderLine, DribblingClientIsDroppedAtTheDeadline)
{
    // Every byte comes in time for a per-byte timeout; the line does not.
    Pair p;
    std::thread writer([&] {
        // Forty bytes at 20 ms apart take about 800 ms, four times the deadline of 200 ms. They
        // cannot fill the 64-byte buffer either, so the deadline is the only way out of sock_gets.
        for (int i = 0; i < 40; i++) {
            if (write(p.fd[1], "x", 1) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buf[64];
    EXPECT_EQ(sock_gets(p.fd[0], buf, sizeof buf, 200), nullptr);
    // The thread uses p by reference, so it must be joined before the sockets are closed at the
    // end of the test.
    writer.join();
}

// What a client that reads everything gets for `request`.
std::string reply_to(qm_env_t *env, const std::string &request)
{
    Pair p;
    (void)!write(p.fd[1], request.data(), request.size());
    std::string out;
    // The reader drains the socket while the server is still writing. A reply larger than the
    // socket's buffer would otherwise stall the server until it gave up, and the text would be
    // cut.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p.fd[1], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    });
    // The server gets a duplicate because it closes the descriptor it serves, while Pair still
    // closes fd[0] itself.
    serve_connection(dup(p.fd[0]), env, 1000);
    // shutdown acts on the connection and not on one descriptor, so the reader sees end of file
    // although fd[0] is still open. Only after the join may out be read.
    shutdown(p.fd[0], SHUT_RDWR);
    reader.join();
    return out;
}

TEST(QuillmarkResponderServe, ClientThatStopsReadingIsGivenUp)
{
    // The list outgrows the socket's buffer; the client never reads. Each
    // unit used to wait out its own send timeout, thousands in a row.
    qmtest::TempRoot t;
    qmtest::write_registry(t, 2000, 0, "urn:prod:x");
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    const std::string request = "GET /qmv1/quillmark/ HTTP/1.0\n";
    std::string full = reply_to(&env, request);
    // Several times the size at which the collected reply is sent: every
    // unit arrives once, whole and in order.
    std::string expect =
        "HTTP/1.0 200 OK\r\nContent-type: text/xml;charset=UTF-8\r\nConnection: Close\r\n\r\n"
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\""
        " href=\"/qmv1/qm_list.xsl\" media=\"screen\"?>\n<quillmarks>\n";
    // The links must come in index order, from pre-0 to pre-1999.
    for (int i = 0; i < 2000; i++)
        expect += "  <link type=\"quillmark\" href=\"/qmv1/quillmark/urn:qm:pre-" +
                  std::to_string(i) + "\" />\n";
    expect += "</quillmarks>\n";
    // A link with a four-digit index is 67 bytes long, and all 2000 links make 132890 bytes, only
    // just above the 131072 asked for here. A slightly smaller registry would fail this check.
    ASSERT_GT(expect.size(), 2u * 65536);
    // This must hold before the second half runs, since the full reply is the yardstick for the
    // cut one.
    ASSERT_EQ(full, expect);

    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // A small send buffer fills after a few kilobytes, so the server is soon blocked by a client
    // that does not read.
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(write(fd[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto start = std::chrono::steady_clock::now();
    serve_connection(fd[0], &env, 300);
    // The bound is generous for one timeout of 300 ms but far below what 2000 links would need if
    // each waited that long, which is ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // What got through is the reply cut short, never a unit cut in the
    // middle and followed by others.
    std::string got;
    char buf[65536];
    ssize_t n;
    // Reading starts only after the server has returned. The loop ends because the server closed
    // fd[0], which is why the test closes fd[1] alone.
    while ((n = read(fd[1], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fd[1]);
    EXPECT_LT(got.size(), full.size());
    // The partial reply must be an exact prefix of the full one. A gap followed by later links
    // would break the match.
    EXPECT_EQ(got, full.substr(0, got.size()));
    qm_close(&env);
}

TEST(QuillmarkResponderPeer, NumericAddressAndPort)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &in.sin_addr);
    in.sin_port = htons(4000);
    // The port follows the address after a dot, and port 0 means that it is left out, as the next
    // case shows.
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr *>(&in), sizeof in), "127.0.0.5.4000");
    in.sin_port = 0;
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr *>(&in), sizeof in), "127.0.0.5");
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(7);
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr *>(&in6), sizeof in6), "::1.7");
    // A family other than IPv4 and IPv6 has no numeric form here, so the result is null and not an
    // empty string.
    sockaddr un{};
    un.sa_family = AF_UNIX;
    EXPECT_EQ(sock_ntop(&un, sizeof un), nullptr);
    // Loopback is a directly attached subnet; a documentation address is not.
    in.sin_port = htons(1);
    EXPECT_TRUE(peer_on_local_subnet(reinterpret_cast<sockaddr *>(&in)));
    inet_pton(AF_INET, "203.0.113.9", &in.sin_addr);
    EXPECT_FALSE(peer_on_local_subnet(reinterpret_cast<sockaddr *>(&in)));
    // An IPv4 peer seen through a dual-stack socket is judged the same way.
    inet_pton(AF_INET6, "::ffff:127.0.0.5", &in6.sin6_addr);
    // A mapped address carries the IPv4 address in its last four bytes, and those are what must be
    // compared with the IPv4 subnets.
    EXPECT_TRUE(peer_on_local_subnet(reinterpret_cast<sockaddr *>(&in6)));
    inet_pton(AF_INET6, "::ffff:203.0.113.9", &in6.sin6_addr);
    EXPECT_FALSE(peer_on_local_subnet(reinterpret_cast<sockaddr *>(&in6)));
}

TEST(QuillmarkResponderDispatch, PrefixesInOrderAndSilenceForOthers)
{
    const std::string header =
        "HTTP/1.0 200 OK\r\nContent-type: text/xml;charset=UTF-8\r\nConnection: Close\r\n\r\n";
    // A request that is not answered gets no bytes at all, not even an error status. That covers a
    // missing HTTP version, a lower-case method, a missing final slash, another method, an unknown
    // instance and an empty line.
    struct {
        const char *line;
        bool answered;
        const char *contains;
    } cases[] = {
        {"GET /qmv1/agent/version/ HTTP/1.0", true, " <agent_version>1.1.4</agent_version>\n"},
        {"GET /qmv1/qm_list.xsl HTTP/1.1", true,
         "        <th>Quillmarks Exposed By This Agent</th>\n"},
        {"GET /qmv1/agent/version/", false, ""},
        {"get /qmv1/agent/ HTTP/1.0", false, ""},
        {"GET /qmv1/agent HTTP/1.0", false, ""},
        {"POST /qmv1/agent/ HTTP/1.0", false, ""},
        {"GET /qmv1/quillmark/urn:x HTTP/1.0", false, ""},
        {"", false, ""},
    };
    for (auto &c : cases) {
        // Each case needs its own pair, because read_all shuts down the sending side for good.
        Pair p;
        // The environment is only zeroed and never passed to qm_initialize, so the answered cases
        // must work without a registry.
        qm_env_t env{};
        handle_request(p.fd[1], &env, c.line);
        std::string got = p.read_all();
        if (!c.answered) {
            EXPECT_EQ(got, "") << c.line;
            continue;
        }
        EXPECT_EQ(got.substr(0, header.size()), header) << c.line;
        EXPECT_NE(got.find(c.contains), std::string::npos) << c.line;
    }
}

TEST(QuillmarkResponderDispatch, StylesheetIsTwentyTwoLines)
{
    Pair p;
    handle_http_get_quillmark_list_xsl(p.fd[1]);
    std::string got = p.read_all();
    // The four added characters skip the blank line that ends the headers.
    size_t body = got.find("\r\n\r\n") + 4;
    std::string xsl = got.substr(body);
    EXPECT_EQ(std::count(xsl.begin(), xsl.end(), '\n'), 22);
    // The XML declaration has 38 characters, and the newline makes 39.
    EXPECT_EQ(xsl.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    EXPECT_EQ(xsl.substr(xsl.size() - 8), "</html>\n");
}

} // namespace
