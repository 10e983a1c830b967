// One datagram through the discovery handler: cache, reply and tracing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "finder.h"
#include "scache.h"

static int no_sleep(useconds_t)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    static int sock = -1;
    static struct sockaddr_in self;
    if (sock < 0) {
        qmfinder_usleep = no_sleep;
        // The handler traces every datagram at every level: that trace goes
        // nowhere, while libFuzzer and the sanitizers keep standard error.
        qmfinder_trace = fopen("/dev/null", "w");
        if (!qmfinder_trace)
            abort();
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        memset(&self, 0, sizeof self);
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr *>(&self), sizeof self);
        socklen_t len = sizeof self;
        getsockname(sock, reinterpret_cast<sockaddr *>(&self), &len);
    }
    if (size > QM_UDP_CONTENT_SIZE - 1)
        size = QM_UDP_CONTENT_SIZE - 1;
    auto *msg = static_cast<udp_msg *>(malloc(sizeof(udp_msg)));
    memcpy(&msg->addr, &self, sizeof self);
    msg->addrlen = sizeof self;
    memcpy(msg->content, data, size);
    msg->content[size] = '\0';
    msg->length = size;
    handle_discovery_message(sock, msg, 6481);
    char buf[256];
    while (recv(sock, buf, sizeof buf, 0) > 0) {
    }
    return 0;
}
