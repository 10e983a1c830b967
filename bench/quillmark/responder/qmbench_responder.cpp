// Requests per second and latency of qmresponder on loopback, per document,
// plain and encrypted, over registries of 0, 100 and 1,000 records, next to a
// trivial accept-reply-close server measured the same way.
//   qmbench_responder [requests-per-case]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../qmbench_util.h"

namespace {

using clk = std::chrono::steady_clock;

int listen_on(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    listen(s, 64);
    return s;
}

int free_port()
{
    int port;
    close(listen_on(&port));
    return port;
}

// One request: connect, send the line, read to the end. Bytes read, or -1.
long request(int port, const std::string &line)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(s);
        return -1;
    }
    (void)!write(s, line.data(), line.size());
    char buf[65536];
    long total = 0;
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0)
        total += n;
    close(s);
    return total;
}

struct result {
    double rps, p50, p99;
    long bytes;
};

result measure(int port, const std::string &line, int count)
{
    std::vector<double> lat;
    long bytes = 0;
    auto start = clk::now();
    for (int i = 0; i < count; i++) {
        auto t0 = clk::now();
        bytes = request(port, line);
        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        if (std::chrono::duration<double>(clk::now() - start).count() > 10)
            break;
    }
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    std::sort(lat.begin(), lat.end());
    return {lat.size() / secs, lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], bytes};
}

void trivial_server(int s)
{
    const char reply[] = "HTTP/1.0 200 OK\r\n\r\nok\n";
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[256];
        (void)!read(c, buf, sizeof buf);
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
    }
}

// Writes the registry file itself: the library's per-user quota (500) would
// stop a single writer short of the larger sizes.
std::string make_root(int records, std::string *some_urn)
{
    std::string root = qmbench::empty_root("qmbench");
    std::string reg = root + "/var/sadm/quillmark/registry";
    FILE *f = fopen((reg + "/quillmark.xml").c_str(), "w");
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE registry SYSTEM \"%s/quillmark.dtd\">\n"
               "<registry urn=\"urn:qm:00000000-0000-4000-8000-000000000000\" version=\"1.1.4\">\n", reg.c_str());
    *some_urn = "urn:qm:none";
    for (int i = 0; i < records; i++) {
        char urn[64];
        snprintf(urn, sizeof urn, "urn:qm:00000000-0000-4000-8000-%012d", i + 1);
        if (i == records / 2)
            *some_urn = urn;
        fprintf(f, "  <quillmark><instance_urn>%s</instance_urn><product_name>Product %d</product_name>"
                   "<product_version>1.0</product_version><product_urn>urn:prod:bench</product_urn>"
                   "<product_parent_urn/><product_parent>bench</product_parent><product_defined_inst_id/>"
                   "<product_vendor>Bench &amp; Co</product_vendor><platform_arch>i386</platform_arch>"
                   "<timestamp>2026-01-01 00:00:00 GMT</timestamp><container>global</container>"
                   "<source>bench</source><installer_uid>%d</installer_uid></quillmark>\n",
                urn, i, i % 7);
    }
    fprintf(f, "</registry>\n");
    fclose(f);
    return root;
}

pid_t start_responder(const std::string &root, int port, const char *passfile)
{
    std::vector<std::string> args{"-f", "-L", "x", "-r", root, "-t", std::to_string(port)};
    if (passfile) {
        args.push_back("-p");
        args.push_back(passfile);
    }
    pid_t pid = qmbench::start_daemon("qmresponder", args);
    for (int i = 0; i < 200 && request(port, "\n") < 0; i++)
        usleep(10000);
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 300;
    signal(SIGPIPE, SIG_IGN);
    int tport;
    int ts = listen_on(&tport);
    std::thread(trivial_server, ts).detach();
    result base = measure(tport, "GET / HTTP/1.0\n", count * 3);
    printf("%-30s %8s %9s %9s %7s\n", "case", "req/s", "p50 us", "p99 us", "bytes");
    printf("%-30s %8.0f %9.1f %9.1f %7ld\n", "trivial accept-reply-close", base.rps, base.p50, base.p99, base.bytes);

    char passfile[] = "/tmp/qmbench-pass.XXXXXX";
    int pf = mkstemp(passfile);
    (void)!write(pf, "benchpass\n", 10);
    close(pf);
    for (int records : {0, 100, 1000}) {
        std::string urn;
        std::string root = make_root(records, &urn);
        for (int enc = 0; enc < 2; enc++) {
            int port = free_port();
            pid_t pid = start_responder(root, port, enc ? passfile : nullptr);
            struct { const char *name; std::string line; } docs[] = {
                {"version", "GET /qmv1/agent/version/ HTTP/1.0\n"},
                {"agent", "GET /qmv1/agent/ HTTP/1.0\n"},
                {"record", "GET /qmv1/quillmark/" + urn + " HTTP/1.0\n"},
                {"list", "GET /qmv1/quillmark/ HTTP/1.0\n"},
                {"xsl", "GET /qmv1/qm_list.xsl HTTP/1.0\n"},
            };
            for (auto &d : docs) {
                int n = (records == 1000 && (!strcmp(d.name, "list") || !strcmp(d.name, "record"))) ? count / 3 : count;
                result r = measure(port, d.line, n);
                char name[64];
                snprintf(name, sizeof name, "%s %s %d records", d.name, enc ? "enc" : "plain", records);
                printf("%-30s %8.0f %9.1f %9.1f %7ld\n", name, r.rps, r.p50, r.p99, r.bytes);
                fflush(stdout);
            }
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf " + root).c_str());
    }
    unlink(passfile);
    return 0;
}
