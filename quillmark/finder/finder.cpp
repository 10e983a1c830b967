/*
 * Answers discovery probes over UDP from one endless loop. Each datagram is received into its own
 * heap-allocated message and passed to the handler, which takes it over and frees it. The handler
 * looks the payload up in the shared duplicate cache; only a new one is recorded, delayed by a
 * short random time and answered with the registry URN and TCP port. Trace lines go to a
 * replaceable stream, and payload text is escaped before it is printed there.
 */
#include "finder.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qmhelper.h"
#include "scache.h"

int qmfinder_verbose;
int qmfinder_idle_seconds = 120;
int (*qmfinder_usleep)(useconds_t usec) = usleep;
FILE *qmfinder_trace;

static FILE *trace()
{
    return qmfinder_trace ? qmfinder_trace : stderr;
}

// Needs a size of at least 1, because the terminator is written even for an empty payload.
void payload_for_log(const char *data, size_t length, char *out, size_t size)
{
    // Network bytes reach the log only bounded and with every byte that is
    // not printable ASCII written as \xNN, so a probe cannot forge lines.
    size_t o = 0, i = 0;
    for (; i < length && i < QM_LOG_PAYLOAD_MAX; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        char piece[5];
        // A backslash is escaped too, as \x5c, so that a payload spelling out "\x0a" in text
        // cannot be mistaken for an escaped newline.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            snprintf(piece, sizeof piece, "%c", c);
        else
            snprintf(piece, sizeof piece, "\\x%02x", c);
        size_t n = strlen(piece);
        // Keeps room for the three dots and the terminator. With a buffer of 511 * 4 + 8 = 2052
        // bytes, even 511 escaped bytes fit: before the last one, 2040 + 4 + 4 = 2048 is still
        // below the size.
        if (o + n + 4 >= size)
            break;
        memcpy(out + o, piece, n);
        o += n;
    }
    if (i < length && o + 3 < size) {
        memcpy(out + o, "...", 3);
        o += 3;
    }
    out[o] = '\0';
}

void random_sleep(void)
{
    // Seeded once per process from the system's random source: machines
    // (and datagrams) that share a clock second must not share a delay.
    static bool seeded;
    if (!seeded) {
        unsigned seed;
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<unsigned>(time(nullptr) ^ getpid());
        srandom(seed);
        seeded = true;
    }
    // Gives 0 to 999, so the delay stays under one millisecond.
    long usec = random() % 1000;
    fprintf(trace(), "(random sleep: %ld microseconds)\n", usec);
    qmfinder_usleep(static_cast<useconds_t>(usec));
}

// Takes ownership of msg, which must come from malloc and is freed on both paths. The static
// buffers make this unfit for concurrent calls.
void handle_discovery_message(int sock, udp_msg *msg, int tcp_port)
{
    static char log_text[QM_LOG_PAYLOAD_MAX * 4 + 8];
    // Stops at the first NUL, the same part of the payload that the cache compares as a string.
    payload_for_log(msg->content, strnlen(msg->content, msg->length), log_text, sizeof log_text);
    fprintf(trace(), "Registry: %s\n", qm_get_registry_urn());
    if (scache_contains(msg->content)) {
        fprintf(trace(), "NOTICE: ignoring due to scache hit: %s\n", log_text);
    } else {
        scache_add(msg->content);
        random_sleep();
        fprintf(trace(), "got msg: %s\n", log_text);
        static char reply[QM_UDP_CONTENT_SIZE];
        snprintf(reply, sizeof reply, "%s %d\n", qm_get_registry_urn(), tcp_port);
        fprintf(trace(), "udp response: %s\n", reply);
        if (sendto(sock, reply, strlen(reply), 0, reinterpret_cast<sockaddr *>(&msg->addr),
                   msg->addrlen) < 0)
            fprintf(trace(), "sendto: %s\n", strerror(errno));
    }
    free(msg);
}

void receive_discovery_messages(int udp_port, int tcp_port, int inetd, int inetd_fd)
{
    int sock;
    if (inetd) {
        sock = inetd_fd;
    } else {
        sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            perror("socket");
            exit(1);
        }
        struct sockaddr_in6 addr;
        memset(&addr, 0, sizeof addr);
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(udp_port));
        if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
            perror("bind (udp)");
            exit(1);
        }
    }
    struct sockaddr_storage self;
    socklen_t selflen = sizeof self;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&self), &selflen) < 0) {
        perror("getsockname");
        exit(1);
    }
    // An inherited socket may be IPv4 or IPv6, so the room for a sender's address follows from the
    // family of the socket itself.
    socklen_t peerlen;
    if (self.ss_family == AF_INET)
        peerlen = sizeof(sockaddr_in);
    else if (self.ss_family == AF_INET6)
        peerlen = sizeof(sockaddr_in6);
    else {
        fprintf(stderr, "Unknown address family: %d\n", self.ss_family);
        exit(1);
    }

    for (;;) {
        auto *msg = static_cast<udp_msg *>(malloc(sizeof(udp_msg)));
        if (!msg) {
            perror("malloc(msg)");
            continue;
        }
        fd_set set;
        // select overwrites the set and may change the timeout, so both are built anew on each
        // pass.
        FD_ZERO(&set);
        FD_SET(sock, &set);
        struct timeval tv = {qmfinder_idle_seconds, 0};
        int r = select(sock + 1, &set, nullptr, nullptr, &tv);
        if (r < 0) {
            free(msg);
            if (errno == EINTR)
                continue;
            perror("select");
            exit(1);
        }
        if (r == 0) {
            free(msg);
            // Only an inetd-started process ends when idle; a standalone one goes back to waiting.
            if (inetd)
                exit(0);
            continue;
        }
        // recvfrom replaces this with the actual length, so it has to be set for each message.
        msg->addrlen = peerlen;
        // One byte less than the buffer, which leaves content[n] free for the terminator even at
        // the largest read.
        ssize_t n = recvfrom(sock, msg->content, QM_UDP_CONTENT_SIZE - 1, 0,
                             reinterpret_cast<sockaddr *>(&msg->addr), &msg->addrlen);
        if (n < 0) {
            perror("recvfrom");
            exit(1);
        }
        msg->content[n] = '\0';
        msg->length = static_cast<size_t>(n);
        if (qmfinder_verbose >= 1) {
            char host[257];
            if (getnameinfo(reinterpret_cast<sockaddr *>(&msg->addr), msg->addrlen, host,
                            sizeof host, nullptr, 0, 0) != 0)
                snprintf(host, sizeof host, "unknown");
            char text[QM_LOG_PAYLOAD_MAX * 4 + 8];
            payload_for_log(msg->content, strnlen(msg->content, msg->length), text, sizeof text);
            fprintf(trace(), " got %4d bytes from %s: %s\n", static_cast<int>(n), host, text);
        }
        handle_discovery_message(sock, msg, tcp_port);
    }
}
