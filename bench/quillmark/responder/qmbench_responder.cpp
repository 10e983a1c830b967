// Requests per second and latency of qmresponder on loopback, per document,
// plain and encrypted, over registries of 0, 100 and 1,000 records, each next
// to a trivial accept-read-reply-close server in a process of its own that
// sends the very bytes the responder sent. Rounds of the two alternate with
// the same client, so drift of the machine hits both; the ratio is the median
// of the per-round ratios (responder / trivial).
//   qmbench_responder [requests-per-round [rounds [document [responder]]]]
// `responder` names another build's qmresponder (a before/after comparison).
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
#include <vector>

#include "../qmbench_util.h"

namespace
{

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
    return {lat.size() / secs, lat[lat.size() / 2],
            lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], bytes};
}

// Accept, one read, one write of the whole reply, close: the floor of a
// serial server. Runs in a child process until killed.
pid_t start_trivial(const std::string &reply, int *port)
{
    int s = listen_on(port);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(s, nullptr, nullptr);
            if (c < 0)
                _exit(0);
            char buf[4096];
            (void)!read(c, buf, sizeof buf);
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = write(c, reply.data() + off, reply.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(c);
        }
    }
    close(s);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The whole reply to one request, as a client sees it.
std::string fetch(int port, const std::string &line)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string out;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        (void)!write(s, line.data(), line.size());
        char buf[65536];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct paired {
    double resp_rps, triv_rps, ratio, p50, p99;
    long bytes;
};

// Interleaved rounds of the trivial server and the responder.
paired compare(int rport, const std::string &line, int count, int rounds)
{
    std::string reply = fetch(rport, line);
    int tport;
    pid_t triv = start_trivial(reply, &tport);
    std::vector<double> rr, tr, ratio, p50, p99;
    long bytes = 0;
    for (int i = 0; i < rounds; i++) {
        result t = measure(tport, line, count);
        result r = measure(rport, line, count);
        tr.push_back(t.rps);
        rr.push_back(r.rps);
        ratio.push_back(r.rps / t.rps);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        bytes = r.bytes;
    }
    stop(triv);
    return {median(rr), median(tr), median(ratio), median(p50), median(p99), bytes};
}

// Writes the registry file itself: the library's per-user quota (500) would
// stop a single writer short of the larger sizes.
std::string make_root(int records, std::string *some_urn)
{
    std::string root = qmbench::empty_root("qmbench");
    std::string reg = root + "/var/sadm/quillmark/registry";
    FILE *f = fopen((reg + "/quillmark.xml").c_str(), "w");
    fprintf(f,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE registry SYSTEM "
            "\"%s/quillmark.dtd\">\n"
            "<registry urn=\"urn:qm:00000000-0000-4000-8000-000000000000\" version=\"1.1.4\">\n",
            reg.c_str());
    *some_urn = "urn:qm:none";
    for (int i = 0; i < records; i++) {
        char urn[64];
        snprintf(urn, sizeof urn, "urn:qm:00000000-0000-4000-8000-%012d", i + 1);
        if (i == records / 2)
            *some_urn = urn;
        fprintf(
            f,
            "  <quillmark><instance_urn>%s</instance_urn><product_name>Product %d</product_name>"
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

const char *responder_path;

pid_t start_responder(const std::string &root, int port, const char *passfile)
{
    std::vector<std::string> args{"-f", "-L", "x", "-r", root, "-t", std::to_string(port)};
    if (passfile) {
        args.push_back("-p");
        args.push_back(passfile);
    }
    pid_t pid = qmbench::start_daemon("qmresponder", args, responder_path);
    for (int i = 0; i < 200 && request(port, "\n") < 0; i++)
        usleep(10000);
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 300;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    const char *only = argc > 3 && strcmp(argv[3], "all") ? argv[3] : nullptr;
    responder_path = argc > 4 ? argv[4] : nullptr;
    signal(SIGPIPE, SIG_IGN);
    printf("%-30s %9s %9s %7s %9s %9s %7s\n", "case", "req/s", "trivial", "ratio", "p50 us",
           "p99 us", "bytes");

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
            struct {
                const char *name;
                std::string line;
            } docs[] = {
                {"version", "GET /qmv1/agent/version/ HTTP/1.0\n"},
                {"agent", "GET /qmv1/agent/ HTTP/1.0\n"},
                {"record", "GET /qmv1/quillmark/" + urn + " HTTP/1.0\n"},
                {"list", "GET /qmv1/quillmark/ HTTP/1.0\n"},
                {"xsl", "GET /qmv1/qm_list.xsl HTTP/1.0\n"},
            };
            for (auto &d : docs) {
                // Documents that do not read the registry are the same at every size.
                bool reads = !strcmp(d.name, "list") || !strcmp(d.name, "record");
                if ((records != 0 && !reads) || (only && strcmp(only, d.name)))
                    continue;
                int n = (records == 1000 && reads) ? count / 3 : count;
                paired r = compare(port, d.line, n, rounds);
                char name[64];
                snprintf(name, sizeof name, "%s %s %d records", d.name, enc ? "enc" : "plain",
                         records);
                printf("%-30s %9.0f %9.0f %7.3f %9.1f %9.1f %7ld\n", name, r.resp_rps, r.triv_rps,
                       r.ratio, r.p50, r.p99, r.bytes);
                fflush(stdout);
            }
            stop(pid);
        }
        std::system(("rm -rf " + root).c_str());
    }
    unlink(passfile);
    return 0;
}
