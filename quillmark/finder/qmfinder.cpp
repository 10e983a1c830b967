// qmfinder: answers Quillmark discovery datagrams on UDP.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "finder.h"
#include "qmhelper.h"
#include "qsc.h"

static qm_env_t qm_env;

enum qsc_qm_probe_id {
    QSC_QM_PROBE_NULL = 0,
    QSC_QM_PROBE_REGISTRY = 1,
    QSC_QM_PROBE_TCPPORT = 2,
};

static qsc_param_t qsmprops[] = {
    {QSC_QM_PROBE_REGISTRY, "registry_location", nullptr},
    {QSC_QM_PROBE_TCPPORT, "discovery_tcp_port", nullptr},
    {QSC_QM_PROBE_NULL, nullptr, nullptr},
};

static const char *const usage_lines[] = {
    "  -f                     do not fork() from the calling shell\n",
    "  -l logfile             redirect stderr to specified file\n",
    "  -i                     run under control of inetd(1M)\n",
    "  -v                     provide verbose output\n",
    "  -r alt_root_dir        look for Quillmark Registry under specified dir\n",
    "  -u udp_port            use the specified udp port for qmfinder discovery\n",
    "  -t tcp_port            advertise this TCP port for qmfinder discovery\n",
    "  -U user                setuid to specified user\n",
    "  -G group               setgid to specified group\n",
    nullptr,
};

int main(int argc, char **argv)
{
    int udp_port = 6481, tcp_port = 6481, fork_it = 1, inetd = 0, errors = 0;
    char *root = nullptr, *user = nullptr, *group = nullptr;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "+:fvir:u:t:N:U:G:l:")) != -1) {
        switch (c) {
        case 'f': fork_it = 0; break;
        case 'v': qmfinder_verbose++; break;
        case 'i': inetd = 1; break;
        case 'r': root = copy_operand(optarg, "malloc(registry_location)"); break;
        case 'u': udp_port = static_cast<uint16_t>(atoi(optarg)); break;
        case 't': tcp_port = atoi(optarg); break;
        case 'U': user = copy_operand(optarg, "malloc(uid)"); break;
        case 'G': group = copy_operand(optarg, "malloc(gid)"); break;
        case 'l': redirect_stderr(optarg, true); break;
        case 'N': break;
        case ':':
            fprintf(stderr, "Option -%c requires an operand\n", optopt);
            errors++;
            break;
        default:
            fprintf(stderr, "Unrecognized option: -%c\n", optopt);
            errors++;
            break;
        }
    }
    if (errors) {
        print_usage(argv[0], usage_lines);
        exit(errors);
    }

    int inetd_fd = -1;
    if (inetd) {
        inetd_fd = detach_inetd_socket();
        process_qsm_properties(qsmprops, "svc:/network/qmfinder");
        for (qsc_param_t *p = qsmprops; p->id != QSC_QM_PROBE_NULL; p++) {
            if (!p->value || !p->value[0])
                continue;
            if (p->id == QSC_QM_PROBE_REGISTRY) {
                root = p->value;
            } else if (p->id == QSC_QM_PROBE_TCPPORT) {
                int port = atoi(p->value);
                if (port >= 1025 && port <= 65535)
                    tcp_port = port;
            }
        }
    } else if (fork_it) {
        make_daemon_process();
    }

    qm_daemon_warnings = 1;
    if (group)
        set_gid(group);
    if (user)
        set_uid(user);

    memset(&qm_env, 0, sizeof qm_env);
    qm_initialize(root, &qm_env);

    receive_discovery_messages(udp_port, tcp_port, inetd, inetd_fd);
}
