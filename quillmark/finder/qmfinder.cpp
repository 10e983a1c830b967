// qmfinder: answers Quillmark discovery datagrams on UDP.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "finder.h"
#include "qmhelper.h"
#include "qsc.h"

static qm_env_t qm_env;

enum qsc_qm_probe_id { QSC_QM_PROBE_NULL = 0, QSC_QM_PROBE_REGISTRY = 1, QSC_QM_PROBE_TCPPORT = 2 };

// The entry with the null id ends the table and stops the loop in main. An entry whose value is
// still null or empty there leaves the setting as it was.
static qsc_param_t qsmprops[] = {
    {QSC_QM_PROBE_REGISTRY, "registry_location", nullptr},
    {QSC_QM_PROBE_TCPPORT, "discovery_tcp_port", nullptr},
    {QSC_QM_PROBE_NULL, nullptr, nullptr},
};

// The order of steps matters: the inetd socket is detached and properties are read first,
// privileges are dropped next, and the registry is opened with what remains. The receive loop
// comes last because it never returns.
int main(int argc, char **argv)
{
    int udp_port = 6481, tcp_port = 6481;
    daemon_options o;
    daemon_usage usage;
    usage.after_r = {"  -u udp_port            use the specified udp port for qmfinder discovery\n",
                     "  -t tcp_port            advertise this TCP port for qmfinder discovery\n"};
    parse_daemon_options(argc, argv, "fvir:u:t:N:U:G:l:", usage, true, &qmfinder_verbose, &o,
                         [&](int c, const char *operand) {
                             switch (c) {
                             case 'u':
                                 udp_port = static_cast<uint16_t>(atoi(operand));
                                 break;
                             case 't':
                                 tcp_port = atoi(operand);
                                 break;
                             // Accepted without any effect; returning false is kept for letters
                             // this handler does not know.
                             case 'N':
                                 break;
                             default:
                                 return false;
                             }
                             return true;
                         });

    int inetd_fd = -1;
    if (o.inetd) {
        inetd_fd = detach_inetd_socket();
        // Runs after the command line was parsed, so a property that is set overrides the matching
        // option.
        process_qsm_properties(qsmprops, "svc:/network/qmfinder");
        for (qsc_param_t *p = qsmprops; p->id != QSC_QM_PROBE_NULL; p++) {
            if (!p->value || !p->value[0])
                continue;
            if (p->id == QSC_QM_PROBE_REGISTRY) {
                o.root = p->value;
            } else if (p->id == QSC_QM_PROBE_TCPPORT) {
                int port = atoi(p->value);
                // Text that is not a number gives 0 from atoi and fails this test, as does 1024;
                // the port chosen earlier then stays.
                if (port >= 1025 && port <= 65535)
                    tcp_port = port;
            }
        }
    } else if (o.fork_it) {
        make_daemon_process();
    }

    qm_daemon_warnings = 1;
    drop_privileges(o);

    memset(&qm_env, 0, sizeof qm_env);
    qm_initialize(o.root, &qm_env);

    receive_discovery_messages(udp_port, tcp_port, o.inetd, inetd_fd);
}
