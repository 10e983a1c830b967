#include "comm.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "base64.h"
#include "encrypt.h"
#include "probe.h"
#include "qmresponder.h"

// Milliseconds a standalone client has to send its request line, and then
// to take the reply.
static const int request_timeout_ms = 5000;

namespace
{

const char log_ident[] = "Quillmark network responder";

// Opened once for the process and never closed: the C library forgets the
// ident at closelog, and reconnecting per connection costs system calls.
void open_log()
{
    static bool open;
    if (!open)
        openlog(log_ident, LOG_PID | LOG_NDELAY, LOG_LOCAL1);
    open = true;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Sends what is left of the reply, then reads and drops whatever the client
// still sends for a short time: closing with unread input would reset the
// connection and could cost the client the reply.
void finish_connection(int sock)
{
    shutdown(sock, SHUT_WR);
    char junk[4096];
    long end = now_ms() + 200;
    size_t total = 0;
    while (total < (1u << 20)) {
        long left = end - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = read(sock, junk, sizeof junk);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(sock);
}

// The reply of the connection being served: units are formatted (and
// encrypted) one by one as before, but collected here and sent in large
// pieces. `budget_ms` (< 0: none) is how long the reply may still wait for
// the client to take it, so that a client that stops reading cannot hold the
// serial server; once a piece failed or went out only in part, nothing more
// is sent, since the rest would follow a cut unit.
const size_t reply_flush_size = 64 * 1024;
struct reply_state {
    bool open;
    int sock;
    long budget_ms;
    bool cut;
    size_t len;
    char buf[reply_flush_size];
} reply;
static_assert(QM_UNIT_SIZE <= reply_flush_size, "a unit always fits the reply buffer");

// After a non-blocking call found nothing to do: waits until `events` or the
// deadline; true when the call should be made again.
bool wait_ready(int sock, short events, long deadline)
{
    long left = deadline - now_ms();
    struct pollfd p = {sock, events, 0};
    int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    return r > 0 || (r < 0 && errno == EINTR);
}

// Sends all of data; with a budget (>= 0) waiting for the client to take it
// spends the budget, and running out fails the send.
bool send_all(int sock, const char *data, size_t len, long *budget_ms)
{
    bool bounded = budget_ms && *budget_ms >= 0;
    while (len > 0) {
        ssize_t n = send(sock, data, len, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long start = now_ms();
            bool again = wait_ready(sock, POLLOUT, start + *budget_ms);
            *budget_ms = std::max(0L, *budget_ms - (now_ms() - start));
            if (again)
                continue;
            errno = ETIMEDOUT;
        }
        return false;
    }
    return true;
}

bool flush_reply()
{
    bool ok = !reply.cut && send_all(reply.sock, reply.buf, reply.len, &reply.budget_ms);
    if (!ok && !reply.cut && qmresponder_verbose >= 1)
        perror("send");
    reply.cut = reply.cut || !ok;
    reply.len = 0;
    return ok;
}

void begin_reply(int sock, int deadline_ms)
{
    reply.open = true;
    reply.sock = sock;
    reply.budget_ms = deadline_ms;
    reply.cut = false;
    reply.len = 0;
}

void end_reply()
{
    if (reply.open && reply.len > 0)
        flush_reply();
    reply.open = false;
}

// One unit of the reply; false when it cannot reach the client.
bool send_unit(int sock, const char *data, size_t len)
{
    if (!reply.open || reply.sock != sock) {
        // Outside a served connection a unit goes out on its own.
        if (send_all(sock, data, len, nullptr))
            return true;
        if (qmresponder_verbose >= 1)
            perror("send");
        return false;
    }
    if (reply.cut)
        return false;
    if (reply.len + len > sizeof reply.buf && !flush_reply())
        return false;
    memcpy(reply.buf + reply.len, data, len);
    reply.len += len;
    if (reply.len >= reply_flush_size)
        return flush_reply();
    return true;
}

void set_ttl_one(int sock)
{
    // A time-to-live of 0 is refused here; 1 keeps replies on the link.
    int ttl = 1;
    setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

void send_header(int sock)
{
    sock_printf(sock, 0, "HTTP/1.0 200 OK\r\n");
    sock_printf(sock, 0, "Content-type: text/xml;charset=UTF-8\r\n");
    sock_printf(sock, 0, "Connection: Close\r\n");
    sock_printf(sock, 0, "\r\n");
}

void send_xml_start(int sock)
{
    sock_printf(sock, 1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    sock_printf(sock, 1, "<qm1:response xmlns:qm1=\"%s\">\n", QM_AGENT_NS);
}

void send_xml_end(int sock)
{
    sock_printf(sock, 1, "</qm1:response>\n");
}

// Length of a valid UTF-8 sequence at s (up to n bytes), 0 when invalid.
size_t utf8_length(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        cp = c & 0x1f;
        min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0f;
        min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else
        return 0;
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)
        return 0;
    return len;
}

} // namespace

// The one escaping loop: encode_chars' rules, and with `xml_safe` also
// bytes that no XML document may hold (controls, broken UTF-8) as '?' and,
// in an attribute, '"'.
static void encode(const char *in, char *out, size_t size, bool xml_safe, bool attribute)
{
    if (size == 0)
        return;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
    size_t len = strlen(in), o = 0;
    // Bytes copied as they are, which most text is entirely; a run of them
    // is copied at once.
    auto plain = [xml_safe](unsigned char c) {
        return c != '<' && c != '>' && c != '&' && c != '"' &&
               (!xml_safe || (c >= 0x20 && c < 0x80));
    };
    for (size_t i = 0; i < len;) {
        size_t run = 0;
        while (i + run < len && plain(s[i + run]))
            run++;
        if (run > 0) {
            size_t n = std::min(run, size - 1 - o);
            memcpy(out + o, in + i, n);
            o += n;
            i += n;
            if (n < run)
                break;
            continue;
        }
        unsigned char c = s[i];
        const char *rep = nullptr;
        size_t take = 1;
        if (c == '<')
            rep = "&lt;";
        else if (c == '>')
            rep = "&gt;";
        else if (c == '&' && strncmp(in + i, "&lt;", 4) && strncmp(in + i, "&gt;", 4) &&
                 strncmp(in + i, "&amp;", 5))
            rep = "&amp;";
        else if (xml_safe && c == '"' && attribute)
            rep = "&quot;";
        else if (xml_safe && c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            rep = "?";
        else if (xml_safe && (take = utf8_length(s + i, len - i)) == 0) {
            rep = "?";
            take = 1;
        }
        size_t n = rep ? strlen(rep) : take;
        if (o + n >= size)
            break;
        memcpy(out + o, rep ? rep : in + i, n);
        o += n;
        i += take;
    }
    out[o] = '\0';
}

void encode_chars(const char *in, char *out, size_t size)
{
    encode(in, out, size, false, false);
}

void encode_xml_value(const char *in, char *out, size_t size, bool attribute)
{
    encode(in, out, size, true, attribute);
}

const char *sock_ntop(const struct sockaddr *sa, socklen_t salen)
{
    static char text[128];
    char addr[INET6_ADDRSTRLEN];
    int port;
    if (sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        if (!inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr))
            return nullptr;
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6)) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr))
            return nullptr;
        port = ntohs(in6->sin6_port);
    } else {
        return nullptr;
    }
    if (port != 0)
        snprintf(text, sizeof text, "%s.%d", addr, port);
    else
        snprintf(text, sizeof text, "%s", addr);
    return text;
}

bool peer_on_local_subnet(const struct sockaddr *sa)
{
    // An IPv4 peer on a dual-stack socket is judged by its IPv4 address.
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        struct sockaddr_in in4;
        memset(&in4, 0, sizeof in4);
        in4.sin_family = AF_INET;
        memcpy(&in4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
        return peer_on_local_subnet(reinterpret_cast<sockaddr *>(&in4));
    }
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return false;
    bool local = false;
    for (struct ifaddrs *i = list; i && !local; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) ||
            i->ifa_addr->sa_family != sa->sa_family)
            continue;
        if (sa->sa_family == AF_INET) {
            uint32_t a = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
            uint32_t b = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            uint32_t m = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
            local = (a & m) == (b & m);
        } else if (sa->sa_family == AF_INET6) {
            auto *a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
            auto *b = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr.s6_addr;
            auto *m = reinterpret_cast<sockaddr_in6 *>(i->ifa_netmask)->sin6_addr.s6_addr;
            local = true;
            for (int k = 0; k < 16; k++)
                if ((a[k] & m[k]) != (b[k] & m[k]))
                    local = false;
        }
    }
    freeifaddrs(list);
    return local;
}

namespace
{

// Ends the line held in buf: at its newline, at the end of input, or cut
// when the buffer filled without one.
void end_line(char *buf, size_t size, size_t n, bool cut)
{
    if (cut) {
        buf[size - 1] = '\0';
        if (qmresponder_verbose >= 2)
            fprintf(stderr, "warning: sock_gets reached end of buffer, truncation likely\n");
    } else {
        buf[n] = '\0';
    }
    if (qmresponder_verbose >= 2)
        fprintf(stderr, "sock_gets: %s\n", buf);
}

} // namespace

line_state read_line_part(int sock, char *buf, size_t size, size_t *n, bool wait)
{
    // Read in blocks; whatever follows the newline in a block is dropped, as
    // the rest of the input is after the reply.
    ssize_t r =
        wait ? read(sock, buf + *n, size - *n) : recv(sock, buf + *n, size - *n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || (!wait && (errno == EAGAIN || errno == EWOULDBLOCK))))
        return line_state::more;
    if (r < 0) {
        if (qmresponder_verbose >= 1)
            perror("read");
        return line_state::none;
    }
    if (r == 0) {
        if (*n == 0) {
            buf[0] = '\0';
            return line_state::none;
        }
        end_line(buf, size, *n, false);
        return line_state::done;
    }
    char *nl = static_cast<char *>(memchr(buf + *n, '\n', static_cast<size_t>(r)));
    if (nl) {
        *n = static_cast<size_t>(nl - buf);
        end_line(buf, size, *n, false);
        return line_state::done;
    }
    *n += static_cast<size_t>(r);
    if (*n < size)
        return line_state::more;
    end_line(buf, size, *n, true);
    return line_state::done;
}

char *sock_gets(int sock, char *buf, size_t size, int deadline_ms)
{
    size_t n = 0;
    long end = deadline_ms >= 0 ? now_ms() + deadline_ms : 0;
    buf[0] = '\0';
    for (;;) {
        switch (read_line_part(sock, buf, size, &n, deadline_ms < 0)) {
        case line_state::done:
            return buf;
        case line_state::none:
            return nullptr;
        case line_state::more:
            break;
        }
        // A client too slow to send its line is dropped.
        if (deadline_ms >= 0 && !wait_ready(sock, POLLIN, end))
            return nullptr;
    }
}

// Sends one formatted unit, encrypted when asked; 0, or -1 when it failed.
static int sock_put(int sock, int encrypt, const char *unit);

int sock_printf(int sock, int encrypt, const char *fmt, ...)
{
    char unit[QM_UNIT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(unit, sizeof unit, fmt, ap);
    va_end(ap);
    if (n < 0) {
        if (qmresponder_verbose >= 1)
            perror("vsprintf");
        return -1;
    }
    return sock_put(sock, encrypt, unit);
}

static int sock_put(int sock, int encrypt, const char *unit)
{
    if (qmresponder_verbose >= 2)
        fprintf(stderr, "%s\n", unit);
    const char *data = unit;
    size_t len = strlen(unit);
    char line[QM_UNIT_SIZE];
    if (encrypt && do_encrypt) {
        unsigned char cipher[QM_UNIT_SIZE];
        int clen = aes_kcr_encrypt(encryption_key, unit, static_cast<int>(len), cipher);
        // One byte is kept back for the line end.
        int blen =
            clen < 0 ? -1 : b64_ntop(cipher, static_cast<size_t>(clen), line, sizeof line - 1);
        if (blen < 0)
            return -1;
        line[blen] = '\n';
        data = line;
        len = static_cast<size_t>(blen) + 1;
    }
    return send_unit(sock, data, len) ? 0 : -1;
}

void handle_http_get_agent_version(int sock)
{
    send_header(sock);
    send_xml_start(sock);
    sock_printf(sock, 1, " <agent_version>%s</agent_version>\n", qmresponder_version);
    send_xml_end(sock);
}

// Bound on one escaped agent value, so that the nine lines and the header
// lines always fit the description whole.
static const size_t agent_value_size = 301;

void get_agent_xml(char *out)
{
    probeStruct probe;
    memset(&probe, 0, sizeof probe);
    get_probe_data(&probe);
    char value[agent_value_size];
    char line[QM_AGENT_LINE_SIZE];
    size_t used = 0;
    auto add = [&](const char *text) {
        size_t n = strlen(text);
        if (used + n > QM_AGENT_SIZE - 1)
            n = QM_AGENT_SIZE - 1 - used;
        memcpy(out + used, text, n);
        used += n;
        out[used] = '\0';
    };
    out[0] = '\0';
    add("<agent>\n");
    encode_xml_value(qm_get_registry_urn(), value, sizeof value, false);
    snprintf(line, sizeof line, "  <agent_urn>%s</agent_urn>\n", value);
    add(line);
    snprintf(line, sizeof line, "  <agent_version>%s</agent_version>\n", qmresponder_version);
    add(line);
    encode_xml_value(registry_version, value, sizeof value, false);
    snprintf(line, sizeof line, "  <registry_version>%s</registry_version>\n", value);
    add(line);
    add("  <system_info>\n");
    for (int i = 0; i < QM_PROBE_ENTRIES; i++) {
        encode_xml_value(probe.sysconf[i], value, sizeof value, false);
        snprintf(line, sizeof line, "    <%s>%s</%s>\n", sysconfField[i], value, sysconfField[i]);
        add(line);
    }
    add("  </system_info>\n");
    add("</agent>");
}

void handle_http_get_agent(int sock)
{
    char agent[QM_AGENT_SIZE];
    get_agent_xml(agent);
    send_header(sock);
    send_xml_start(sock);
    sock_printf(sock, 1, "%s\n", agent);
    send_xml_end(sock);
}

void handle_http_get_quillmark(int sock, qm_env_t *env, const char *line)
{
    qm_t rec;
    memset(&rec, 0, sizeof rec);
    if (sscanf(line, "GET /qmv1/quillmark/%255s", rec.instance_urn) == 1)
        qm_get(&rec, env);
    struct {
        const char *name;
        const char *value;
    } fields[] = {
        {"instance_urn", rec.instance_urn},
        {"product_name", rec.product_name},
        {"product_version", rec.product_version},
        {"product_urn", rec.product_urn},
        {"product_parent_urn", rec.product_parent_urn},
        {"product_parent", rec.product_parent},
        {"product_defined_inst_id", rec.product_defined_inst_id},
        {"timestamp", rec.timestamp},
        {"container", rec.container},
        {"source", rec.source},
    };
    send_header(sock);
    send_xml_start(sock);
    sock_printf(sock, 1, " <quillmark>\n");
    char value[QM_ESCAPE_SIZE];
    for (const auto &f : fields) {
        // Every field is escaped: the URN comes from the request line.
        encode_xml_value(f.value, value, sizeof value, false);
        sock_printf(sock, 1, "  <%s>%s</%s>\n", f.name, value, f.name);
    }
    sock_printf(sock, 1, " </quillmark>\n");
    send_xml_end(sock);
}

// An element's text as it reads in a copy of the records without the DTD:
// its text and CDATA pieces; an entity reference has nothing behind it there.
static std::string copied_text(xmlNodePtr n)
{
    std::string text;
    for (xmlNodePtr c = n->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            text += reinterpret_cast<const char *>(c->content);
    return text;
}

// The list is read from the validated registry in place: a copy of every
// record per request would cost more than all the rest of the reply.
static void send_quillmark_list(xmlNodePtr root, void *arg)
{
    int sock = *static_cast<int *>(arg);
    send_header(sock);
    sock_printf(sock, 1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    sock_printf(sock, 1, "<?xml-stylesheet type=\"text/xsl\"");
    sock_printf(sock, 1, " href=\"/qmv1/qm_list.xsl\"");
    sock_printf(sock, 1, " media=\"screen\"?>\n");
    sock_printf(sock, 1, "<quillmarks>\n");
    for (xmlNodePtr rec = root->children; rec; rec = rec->next) {
        if (rec->type != XML_ELEMENT_NODE || xmlStrcmp(rec->name, BAD_CAST "quillmark"))
            continue;
        for (xmlNodePtr f = rec->children; f; f = f->next) {
            if (f->type != XML_ELEMENT_NODE || f->name[0] != 'i' ||
                xmlStrcmp(f->name, BAD_CAST "instance_urn"))
                continue;
            std::string text = copied_text(f);
            if (!text.empty()) {
                // The unit "  <link type=\"quillmark\" href=\"/qmv1/quillmark/%s\" />\n", put
                // together without the cost of formatting it, a thousand times per list.
                static const char head[] = "  <link type=\"quillmark\" href=\"/qmv1/quillmark/";
                static const char tail[] = "\" />\n";
                char unit[sizeof head - 1 + QM_ESCAPE_SIZE - 1 + sizeof tail];
                memcpy(unit, head, sizeof head - 1);
                char *value = unit + sizeof head - 1;
                encode_xml_value(text.c_str(), value, QM_ESCAPE_SIZE, true);
                memcpy(value + strlen(value), tail, sizeof tail);
                sock_put(sock, 1, unit);
            }
        }
    }
    sock_printf(sock, 1, "</quillmarks>\n");
}

void handle_http_get_quillmark_list(int sock, qm_env_t *env)
{
    int rc = qm_visit_registry(env, send_quillmark_list, &sock);
    if (rc != 0 && qmresponder_verbose >= 1)
        fprintf(stderr, "qm_get_registry_doc error: %d\n", rc);
}

void handle_http_get_quillmark_list_xsl(int sock)
{
    static const char *const units[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
        "<html xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xsl:version=\"1.0\">\n",
        "  <body>\n",
        "    <table border=\"2\" bgcolor=\"yellow\">\n",
        "      <tr>\n",
        "        <th>Quillmarks Exposed By This Agent</th>\n",
        "      </tr>\n",
        "      <xsl:for-each select=\"quillmarks/link\">\n",
        "      <tr>\n",
        "        <td>\n",
        "          <a>\n",
        "            <xsl:attribute name=\"href\">\n",
        "              <xsl:value-of select=\"@href\" />\n",
        "            </xsl:attribute>\n",
        "            <xsl:value-of select=\"@href\" />\n",
        "          </a>\n",
        "        </td>\n",
        "      </tr>\n",
        "      </xsl:for-each>\n",
        "    </table>\n",
        "  </body>\n",
        "</html>\n",
    };
    static_assert(sizeof units / sizeof units[0] == 22);
    send_header(sock);
    for (const char *u : units)
        sock_printf(sock, 1, "%s", u);
}

void handle_request(int sock, qm_env_t *env, const char *line)
{
    if (qmresponder_verbose >= 2)
        fprintf(stderr, "got TCP msg: %s\n", line);
    static const struct {
        const char *prefix;
        const char *trace;
        int which;
    } table[] = {
        {"GET /qmv1/agent/version/ HTTP/", "GET agent version\n", 0},
        {"GET /qmv1/agent/ HTTP/", "GET agent\n", 1},
        {"GET /qmv1/quillmark/urn:qm:", "GET quillmark\n", 2},
        {"GET /qmv1/quillmark/ HTTP/", "GET quillmark list\n", 3},
        {"GET /qmv1/qm_list.xsl HTTP/", "GET qm_list.xsl\n", 4},
    };
    for (const auto &t : table) {
        if (strncmp(line, t.prefix, strlen(t.prefix)) != 0)
            continue;
        if (qmresponder_verbose >= 1)
            fputs(t.trace, stderr);
        switch (t.which) {
        case 0:
            handle_http_get_agent_version(sock);
            break;
        case 1:
            handle_http_get_agent(sock);
            break;
        case 2:
            handle_http_get_quillmark(sock, env, line);
            break;
        case 3:
            handle_http_get_quillmark_list(sock, env);
            break;
        case 4:
            handle_http_get_quillmark_list_xsl(sock);
            break;
        }
        return;
    }
}

void serve_connection(int sock, qm_env_t *env, int deadline_ms)
{
    char line[QM_LINE_SIZE];
    if (sock_gets(sock, line, sizeof line, deadline_ms)) {
        begin_reply(sock, deadline_ms);
        handle_request(sock, env, line);
        end_reply();
    }
    finish_connection(sock);
}

static void serve_inetd(int local_subnet_only, int local_loopback_only, qm_env_t *env, int fd)
{
    open_log();
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    const char *text = nullptr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        text = sock_ntop(reinterpret_cast<sockaddr *>(&peer), len);
    if (local_subnet_only)
        set_ttl_one(fd);
    syslog(LOG_DAEMON | LOG_NOTICE, "Connection from IP address: %s", text ? text : "(unknown)");
    bool refuse = false;
    if (local_loopback_only && (!text || strncmp(text, "127.0.0.1", 9) != 0)) {
        syslog(LOG_DAEMON | LOG_NOTICE, "Rejecting connection (not loopback) from IP address: %s",
               text ? text : "(unknown)");
        refuse = true;
    } else if (local_subnet_only &&
               (!text || !peer_on_local_subnet(reinterpret_cast<sockaddr *>(&peer)))) {
        syslog(LOG_DAEMON | LOG_NOTICE,
               "Rejecting connection (not local subnet) from IP address: %s",
               text ? text : "(unknown)");
        refuse = true;
    }
    if (refuse) {
        close(fd);
        exit(0);
    }
    // The same bounds as standalone: a process of its own per connection is
    // no reason to let a silent or stalled client keep it.
    serve_connection(fd, env, request_timeout_ms);
    exit(0);
}

namespace
{

// Connections the standalone server holds at once (waiting for their line,
// waiting to be served, or draining after the reply), at most; fewer when
// the descriptor limit is low.
const size_t max_connections = 512;
// A burst of clients waits in the kernel's queue rather than being refused.
const int listen_backlog = SOMAXCONN;

struct connection {
    int fd;
    enum { reading, ready, draining } state;
    unsigned long seq;      // order of acceptance
    unsigned long ready_at; // order in which the line became complete
    long deadline;          // for the line, then for the drain
    size_t n;               // bytes of the line so far, or drained
    std::unique_ptr<char[]> line;
};

size_t connection_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return max_connections;
    // Room for the listener, the log, the registry and its DTD, the provider
    // and the pipes of the identity commands, however low the limit: a reply
    // short of a descriptor loses its content.
    const rlim_t reserve = 32;
    rlim_t room = rl.rlim_cur > reserve ? rl.rlim_cur - reserve : 1;
    return std::max<size_t>(1, std::min<size_t>(max_connections, room));
}

// After the reply (or without one): the write side is shut and the input
// drained for a short time, as finish_connection does, but without holding
// up the others.
void start_drain(connection &c, long now)
{
    shutdown(c.fd, SHUT_WR);
    c.state = connection::draining;
    c.deadline = now + 200;
    c.n = 0;
    c.line.reset();
}

void drop(connection &c)
{
    close(c.fd);
    c.fd = -1;
}

void drain_some(connection &c)
{
    char junk[4096];
    for (;;) {
        ssize_t r = recv(c.fd, junk, sizeof junk, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c.n += r > 0 ? static_cast<size_t>(r) : 0;
        if (r <= 0 || c.n >= (1u << 20)) {
            drop(c);
            return;
        }
    }
}

// Makes room for one more connection: the oldest that is still waiting for
// its line goes first, then the oldest draining one. Connections accepted
// after `seq_before` have not been read yet, and one whose line has come
// since it was last read is kept for serving (a draining one gives way
// instead): a burst larger than the bound would otherwise close clients
// whose lines were already there. False when none gives way.
bool make_room(std::vector<connection> &conns, unsigned long seq_before, unsigned long *completed)
{
    for (auto state : {connection::reading, connection::draining}) {
        connection *oldest = nullptr;
        for (connection &c : conns)
            if (c.fd >= 0 && c.state == state && (!oldest || c.seq < oldest->seq))
                oldest = &c;
        if (!oldest)
            continue;
        if (state == connection::reading) {
            if (oldest->seq > seq_before)
                continue;
            if (!oldest->line)
                oldest->line.reset(new char[QM_LINE_SIZE]);
            if (read_line_part(oldest->fd, oldest->line.get(), QM_LINE_SIZE, &oldest->n, false) ==
                line_state::done) {
                oldest->state = connection::ready;
                oldest->ready_at = ++*completed;
                continue;
            }
        }
        drop(*oldest);
        return true;
    }
    return false;
}

size_t open_connections(const std::vector<connection> &conns)
{
    size_t n = 0;
    for (const connection &c : conns)
        n += c.fd >= 0;
    return n;
}

} // namespace

static void serve_standalone(int s, int local_subnet_only, qm_env_t *env)
{
    const size_t limit = connection_limit();
    std::vector<connection> conns;
    std::vector<struct pollfd> fds;
    std::vector<connection *> ready;
    unsigned long accepted = 0, completed = 0;
    long listen_paused_until = 0;
    for (;;) {
        long now = now_ms();
        // Watch the listener, and every connection that waits for input.
        fds.clear();
        bool listening = now >= listen_paused_until;
        fds.push_back({s, static_cast<short>(listening ? POLLIN : 0), 0});
        long wake = listening ? -1 : listen_paused_until;
        for (const connection &c : conns) {
            fds.push_back({c.fd, POLLIN, 0});
            if (wake < 0 || c.deadline < wake)
                wake = c.deadline;
        }
        int timeout = wake < 0 ? -1 : static_cast<int>(std::max(0L, wake - now));
        int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            if (qmresponder_verbose >= 1)
                perror("poll");
            usleep(100000);
            continue;
        }
        now = now_ms();

        // Lines and drains first: input that came in time counts even when
        // the server was busy past its deadline.
        for (size_t i = 0; r > 0 && i < conns.size(); i++) {
            connection &c = conns[i];
            if (c.state == connection::ready ||
                !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (c.state == connection::draining) {
                drain_some(c);
                continue;
            }
            if (!c.line)
                c.line.reset(new char[QM_LINE_SIZE]);
            switch (read_line_part(c.fd, c.line.get(), QM_LINE_SIZE, &c.n, false)) {
            case line_state::done:
                c.state = connection::ready;
                c.ready_at = ++completed;
                break;
            case line_state::none:
                start_drain(c, now);
                break;
            case line_state::more:
                break;
            }
        }
        for (connection &c : conns) {
            if (c.fd < 0 || c.state == connection::ready || now < c.deadline)
                continue;
            // A client too slow to send its line is dropped; a drain ends.
            if (c.state == connection::reading)
                start_drain(c, now);
            else
                drop(c);
        }

        if (listening && (fds[0].revents & POLLIN)) {
            // A bounded batch, so that waiting requests are not starved.
            const unsigned long seq_before = accepted;
            for (int k = 0; k < 64; k++) {
                // Only the first accept is known to have a newcomer behind it;
                // at the bound the others wait for the next round.
                if (open_connections(conns) >= limit &&
                    (k > 0 || !make_room(conns, seq_before, &completed)))
                    break;
                struct sockaddr_storage peer;
                socklen_t len = sizeof peer;
                int c = accept4(s, reinterpret_cast<sockaddr *>(&peer), &len,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        break;
                    if (qmresponder_verbose >= 1)
                        perror("accept");
                    // Out of descriptors: an idle connection gives way, or
                    // the listener rests a little instead of spinning.
                    if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                         errno == ENOMEM) &&
                        !make_room(conns, seq_before, &completed))
                        listen_paused_until = now + 100;
                    break;
                }
                if (qmresponder_verbose >= 1)
                    fprintf(stderr, "got TCP connection: (fd=%d)\n", c);
                const char *text = sock_ntop(reinterpret_cast<sockaddr *>(&peer), len);
                syslog(LOG_DAEMON | LOG_NOTICE, "Connection from IP address: %s",
                       text ? text : "(unknown)");
                if (local_subnet_only &&
                    !peer_on_local_subnet(reinterpret_cast<sockaddr *>(&peer))) {
                    syslog(LOG_DAEMON | LOG_NOTICE,
                           "Rejecting connection (not local subnet) from IP address: %s",
                           text ? text : "(unknown)");
                    close(c);
                    continue;
                }
                conns.push_back(
                    {c, connection::reading, ++accepted, 0, now + request_timeout_ms, 0, nullptr});
            }
        }

        // The complete requests, in the order their lines arrived; the reply
        // work stays serial.
        ready.clear();
        for (connection &c : conns)
            if (c.fd >= 0 && c.state == connection::ready)
                ready.push_back(&c);
        std::sort(ready.begin(), ready.end(), [](const connection *a, const connection *b) {
            return a->ready_at < b->ready_at;
        });
        for (connection *c : ready) {
            begin_reply(c->fd, request_timeout_ms);
            handle_request(c->fd, env, c->line.get());
            end_reply();
            start_drain(*c, now_ms());
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](const connection &c) { return c.fd < 0; }),
                    conns.end());
    }
}

void receive_tcp_connections(int inetd, int local_subnet_only, int local_loopback_only, int port,
                             qm_env_t *env, int inetd_fd)
{
    if (inetd)
        serve_inetd(local_subnet_only, local_loopback_only, env, inetd_fd);

    open_log();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        if (qmresponder_verbose >= 1)
            perror("socket");
        exit(1);
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        if (qmresponder_verbose >= 1)
            perror("setsockopt");
        exit(1);
    }
    if (local_subnet_only)
        set_ttl_one(s);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(local_loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (qmresponder_verbose >= 1)
            perror("bind (tcp)");
        exit(1);
    }
    listen(s, listen_backlog);
    serve_standalone(s, local_subnet_only, env);
}
