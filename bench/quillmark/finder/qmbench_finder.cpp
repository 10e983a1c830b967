// Replies per second and loss of qmfinder under bounded bursts of distinct
// probes on loopback, at several offered rates, and for repeated probes.
//   qmbench_finder [probes-per-case]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../qmbench_util.h"

namespace
{

using clk = std::chrono::steady_clock;

// Binds to loopback with port 0, so the kernel picks a free port, which getsockname then reads
// back.
int udp_socket(int *port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

struct outcome {
    int sent, replies;
    double secs;
};

// Sends `count` probes at `rate` per second (0: as fast as possible), then
// collects replies until 300 ms pass without one.
outcome burst(int port, int count, int rate, int round, bool repeat)
{
    int p;
    int s = udp_socket(&p);
    // Asks for 4 MiB so that replies queued while the tool is still sending are less likely to be
    // dropped here and counted as the daemon's loss.
    int big = 1 << 22;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    outcome o{0, 0, 0};
    auto start = clk::now();
    char buf[512];
    for (int i = 0; i < count; i++) {
        if (rate > 0) {
            // Due times count from the start, not from the previous send, so one late probe does
            // not delay the rest. At 500 per second, probe 10 is due after 20,000 microseconds.
            auto due = start + std::chrono::microseconds(static_cast<long>(1e6 * i / rate));
            // Waits by polling without blocking and takes in replies meanwhile. At rate 0 this is
            // skipped, and replies stay queued until the last probe is sent.
            while (clk::now() < due) {
                struct pollfd pf = {s, POLLIN, 0};
                if (poll(&pf, 1, 0) > 0 && recv(s, buf, sizeof buf, 0) > 0)
                    o.replies++;
            }
        }
        // The payload is written after the wait because buf also receives replies. The round
        // number keeps probes distinct between cases as well.
        int n = repeat ? snprintf(buf, sizeof buf, "repeat-%d", round)
                       : snprintf(buf, sizeof buf, "probe-%d-%d", round, i);
        if (sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to) > 0)
            o.sent++;
    }
    for (;;) {
        struct pollfd pf = {s, POLLIN, 0};
        if (poll(&pf, 1, 300) <= 0)
            break;
        if (recv(s, buf, sizeof buf, 0) > 0)
            o.replies++;
    }
    // Takes off the final 300 ms of silence, which belongs to the wait and not to the work.
    o.secs = std::chrono::duration<double>(clk::now() - start).count() - 0.3;
    close(s);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 2000;
    std::string root = qmbench::empty_root("qmbench-f");
    int port;
    // Opens and closes a socket just to learn a free port number for the daemon to listen on.
    close(udp_socket(&port));
    pid_t pid = qmbench::start_daemon("qmfinder", {"-f", "-r", root, "-u", std::to_string(port)});
    // Gives the daemon time to start before the first probe.
    usleep(300000);
    printf("%-26s %6s %7s %7s %9s\n", "offered", "sent", "replies", "loss %", "replies/s");
    int round = 0;
    for (int rate : {500, 1000, 2000, 5000, 0}) {
        outcome o = burst(port, count, rate, round++, false);
        char name[40];
        snprintf(name, sizeof name, rate ? "%d/s distinct" : "max rate distinct", rate);
        // With 2,000 sent and 1,900 answered, the loss is 5.0 percent.
        printf("%-26s %6d %7d %7.1f %9.0f\n", name, o.sent, o.replies,
               100.0 * (o.sent - o.replies) / o.sent, o.replies / o.secs);
        fflush(stdout);
    }
    outcome o = burst(port, count, 0, round++, true);
    printf("%-26s %6d %7d %7s %9s\n", "max rate, one payload", o.sent, o.replies, "-", "-");
    kill(pid, SIGTERM);
    // Waits for the daemon to exit before its root is deleted.
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf " + root).c_str());
    return 0;
}
