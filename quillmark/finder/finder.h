// Discovery server: answers every datagram with the registry URN and the
// TCP port of the responder, once per distinct payload.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#define QM_UDP_CONTENT_SIZE 131072
#define QM_LOG_PAYLOAD_MAX 511

typedef struct udp_msg {
    struct sockaddr_storage addr;
    socklen_t addrlen;
    char content[QM_UDP_CONTENT_SIZE];
    size_t length; // bytes received; content may hold NULs before it
} udp_msg;

extern int qmfinder_verbose;
// Seconds without a datagram after which an inetd-started process ends.
extern int qmfinder_idle_seconds;
// Where the daemon's trace of each datagram goes (null: standard error);
// a harness may silence it without losing its own standard error.
extern FILE *qmfinder_trace;
// The delay function; replaceable so that tests run without sleeping.
extern int (*qmfinder_usleep)(useconds_t usec);

[[noreturn]] void receive_discovery_messages(int udp_port, int tcp_port, int inetd, int inetd_fd);
void handle_discovery_message(int sock, udp_msg *msg, int tcp_port);
void random_sleep(void);
// The payload as a bounded, printable text for the log.
void payload_for_log(const char *data, size_t length, char *out, size_t size);
