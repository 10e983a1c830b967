#include "comm.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/tree.h>

#include "base64.h"
#include "encrypt.h"
#include "probe.h"
#include "qmresponder.h"

// Milliseconds a standalone client has to send its request line, and then
// to take the reply.
static const int request_timeout_ms = 5000;

namespace {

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
        ssize_t n = send(sock, data, len, bounded ? MSG_DONTWAIT : 0);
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
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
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

// The one escaping loop: encode_chars as written, and with `xml_safe` also
// bytes that no XML document may hold (controls, broken UTF-8) as '?' and,
// in an attribute, '"'.
static void encode(const char *in, char *out, size_t size, bool xml_safe, bool attribute)
{
    if (size == 0)
        return;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
    size_t len = strlen(in), o = 0;
    for (size_t i = 0; i < len;) {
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

char *sock_gets(int sock, char *buf, size_t size, int deadline_ms)
{
    // Read in blocks; whatever follows the newline in a block is dropped, as
    // the rest of the input is after the reply.
    size_t n = 0;
    bool ended = false;
    long end = deadline_ms >= 0 ? now_ms() + deadline_ms : 0;
    buf[0] = '\0';
    while (n < size) {
        ssize_t r = deadline_ms >= 0 ? recv(sock, buf + n, size - n, MSG_DONTWAIT) : read(sock, buf + n, size - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && deadline_ms >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(sock, POLLIN, end))
                continue;
            // A client too slow to send its line is dropped.
            return nullptr;
        }
        if (r < 0) {
            if (qmresponder_verbose >= 1)
                perror("read");
            return nullptr;
        }
        if (r == 0) {
            if (n == 0) {
                buf[0] = '\0';
                return nullptr;
            }
            break;
        }
        char *nl = static_cast<char *>(memchr(buf + n, '\n', static_cast<size_t>(r)));
        if (nl) {
            n = static_cast<size_t>(nl - buf);
            ended = true;
            break;
        }
        n += static_cast<size_t>(r);
    }
    if (!ended && n == size) {
        buf[size - 1] = '\0';
        if (qmresponder_verbose >= 2)
            fprintf(stderr, "warning: sock_gets reached end of buffer, truncation likely\n");
    } else {
        buf[n] = '\0';
    }
    if (qmresponder_verbose >= 2)
        fprintf(stderr, "sock_gets: %s\n", buf);
    return buf;
}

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
    if (qmresponder_verbose >= 2)
        fprintf(stderr, "%s\n", unit);
    const char *data = unit;
    size_t len = strlen(unit);
    char line[QM_UNIT_SIZE];
    if (encrypt && do_encrypt) {
        unsigned char cipher[QM_UNIT_SIZE];
        int clen = aes_kcr_encrypt(encryption_key, unit, static_cast<int>(len), cipher);
        // One byte is kept back for the line end.
        int blen = clen < 0 ? -1 : b64_ntop(cipher, static_cast<size_t>(clen), line, sizeof line - 1);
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

void handle_http_get_quillmark_list(int sock, qm_env_t *env)
{
    xmlDocPtr doc = nullptr;
    int rc = qm_get_registry_doc(&doc, env);
    if (rc != 0) {
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "qm_get_registry_doc error: %d\n", rc);
        return;
    }
    send_header(sock);
    sock_printf(sock, 1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    sock_printf(sock, 1, "<?xml-stylesheet type=\"text/xsl\"");
    sock_printf(sock, 1, " href=\"/qmv1/qm_list.xsl\"");
    sock_printf(sock, 1, " media=\"screen\"?>\n");
    sock_printf(sock, 1, "<quillmarks>\n");
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr rec = root ? root->children : nullptr; rec; rec = rec->next) {
        if (rec->type != XML_ELEMENT_NODE || xmlStrcmp(rec->name, BAD_CAST "quillmark"))
            continue;
        for (xmlNodePtr f = rec->children; f; f = f->next) {
            if (f->type != XML_ELEMENT_NODE || xmlStrcmp(f->name, BAD_CAST "instance_urn"))
                continue;
            xmlChar *text = xmlNodeListGetString(doc, f->children, 1);
            if (text && text[0]) {
                char value[QM_ESCAPE_SIZE];
                encode_xml_value(reinterpret_cast<char *>(text), value, sizeof value, true);
                sock_printf(sock, 1, "  <link type=\"quillmark\" href=\"/qmv1/quillmark/%s\" />\n", value);
            }
            xmlFree(text);
        }
    }
    sock_printf(sock, 1, "</quillmarks>\n");
    xmlFreeDoc(doc);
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
        case 0: handle_http_get_agent_version(sock); break;
        case 1: handle_http_get_agent(sock); break;
        case 2: handle_http_get_quillmark(sock, env, line); break;
        case 3: handle_http_get_quillmark_list(sock, env); break;
        case 4: handle_http_get_quillmark_list_xsl(sock); break;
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
    } else if (local_subnet_only && (!text || !peer_on_local_subnet(reinterpret_cast<sockaddr *>(&peer)))) {
        syslog(LOG_DAEMON | LOG_NOTICE, "Rejecting connection (not local subnet) from IP address: %s",
               text ? text : "(unknown)");
        refuse = true;
    }
    if (refuse) {
        close(fd);
        exit(0);
    }
    serve_connection(fd, env, -1);
    exit(0);
}

void receive_tcp_connections(int inetd, int local_subnet_only, int local_loopback_only, int port,
                             qm_env_t *env, int inetd_fd)
{
    if (inetd)
        serve_inetd(local_subnet_only, local_loopback_only, env, inetd_fd);

    open_log();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    listen(s, 5);
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        int c = accept4(s, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (qmresponder_verbose >= 1)
                perror("accept");
            // Out of descriptors: wait a little instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(100000);
            continue;
        }
        if (qmresponder_verbose >= 1)
            fprintf(stderr, "got TCP connection: (fd=%d)\n", c);
        const char *text = sock_ntop(reinterpret_cast<sockaddr *>(&peer), len);
        syslog(LOG_DAEMON | LOG_NOTICE, "Connection from IP address: %s", text ? text : "(unknown)");
        if (local_subnet_only && !peer_on_local_subnet(reinterpret_cast<sockaddr *>(&peer))) {
            syslog(LOG_DAEMON | LOG_NOTICE, "Rejecting connection (not local subnet) from IP address: %s",
                   text ? text : "(unknown)");
            close(c);
            continue;
        }
        serve_connection(c, env, request_timeout_ms);
    }
}
