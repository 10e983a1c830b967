// qmresponder: answers Quillmark GET requests on TCP.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm.h"
#include "daemon.h"
#include "encrypt.h"
#include "qmpsn.h"
#include "qmresponder.h"
#include "qsc.h"

static qm_env_t qm_env;

enum qsc_qm_discovery_id {
    QSC_QM_DISCOVERY_NULL = 0,
    QSC_QM_DISCOVERY_REGISTRY = 1,
    QSC_QM_DISCOVERY_PASSPHRASE = 2,
    QSC_QM_DISCOVERY_LOCAL_SUBNET_ONLY = 3,
    QSC_QM_DISCOVERY_LOCAL_LOOPBACK_ONLY = 4,
};

// main walks this table up to the QSC_QM_DISCOVERY_NULL entry, so that entry must stay last. A
// value still null after process_qsm_properties is treated as not set.
static qsc_param_t qsmprops[] = {
    {QSC_QM_DISCOVERY_REGISTRY, "registry_location", nullptr},
    {QSC_QM_DISCOVERY_PASSPHRASE, "passphrase", nullptr},
    {QSC_QM_DISCOVERY_LOCAL_SUBNET_ONLY, "local_subnet_only", nullptr},
    {QSC_QM_DISCOVERY_LOCAL_LOOPBACK_ONLY, "local_loopback_only", nullptr},
    {QSC_QM_DISCOVERY_NULL, nullptr, nullptr},
};

// "true…" turns a flag on, "false…" off, anything else leaves it.
static void apply_flag(const char *value, int *flag)
{
    if (!strncasecmp(value, "true", 4))
        *flag = 1;
    else if (!strncasecmp(value, "false", 5))
        *flag = 0;
}

// Start-up runs in a fixed order: options, inherited socket, privileges, machine identity, then
// service properties or the move to the background, then the registry, and last the serving loop.
// Several steps depend on an earlier one, as noted at each.
int main(int argc, char **argv)
{
    int port = 6481, subnet_only = 0, loopback_only = 0;
    daemon_options o;
    daemon_usage usage;
    usage.before_v = {
        "  -L                     only respond to requests from the local loopback address\n",
        "  -s                     only respond to requests in the local subnet\n"};
    usage.before_r = {"  -p password_file       use the password contained in the file (must be 5 "
                      "to 16 characters "
                      "long) for AES encryption\n"};
    usage.after_r = {"  -t tcp_port            use the specified udp port for communication\n"};
    // The callback returns true for letters it has dealt with and false for the rest, such as f, v
    // or r.
    parse_daemon_options(argc, argv, "fvisL:p:r:t:u:D:N:U:G:l:", usage, false, &qmresponder_verbose,
                         &o, [&](int c, const char *operand) {
                             switch (c) {
                             case 's':
                                 subnet_only = 1;
                                 break;
                             case 'L':
                                 loopback_only = 1;
                                 break;
                             case 'p':
                                 // Writing straight into encryption_key is acceptable here because
                                 // each failure code ends the process, so a partly written key is
                                 // not used. The file is read during option parsing, before
                                 // privileges are dropped.
                                 switch (process_passphrase(operand, encryption_key)) {
                                 case 0:
                                     do_encrypt = 1;
                                     break;
                                 case -1:
                                     fprintf(stderr,
                                             "-p passphrase contained in file must be between %d "
                                             "and %d characters long\n",
                                             5, 16);
                                     exit(1);
                                 case -2:
                                     fprintf(stderr,
                                             "-p passphrase file must exist or be readable\n");
                                     exit(1);
                                 default:
                                     fprintf(stderr, "-p passphrase unknown error\n");
                                     exit(1);
                                 }
                                 break;
                             case 't':
                                 port = atoi(operand);
                                 break;
                             // Accepted without effect, so command lines that carry these options
                             // still start.
                             case 'u':
                             case 'D':
                             case 'N':
                                 break;
                             default:
                                 return false;
                             }
                             return true;
                         });

    // inetd hands over the connection on the standard descriptors, so the socket is taken before
    // the verbose lines below go to stderr. In the other modes -1 stands for no inherited socket.
    int inetd_fd = o.inetd ? detach_inetd_socket() : -1;
    qm_daemon_warnings = qmresponder_verbose >= 1;
    // All that follows, including the passphrase file named by a service property and the
    // registry, is opened after this step.
    drop_privileges(o);

    // The gatherers leave a field alone when its source fails, and sparc_gather tests psn for
    // emptiness, so the buffers must start out zeroed.
    memset(&qm_sysinfo, 0, sizeof qm_sysinfo);
    retrieve_orvane_system_info(qm_sysinfo.psn, qm_sysinfo.cpuman, qm_sysinfo.sysman,
                                qm_sysinfo.prodname);
    if (qmresponder_verbose >= 1) {
        fprintf(stderr, "CSN = %s\n", orvane_psn());
        fprintf(stderr, "Man = %s\n", orvane_sysman());
        fprintf(stderr, "CPU Man = %s\n", orvane_cpuman());
        fprintf(stderr, "Product name = %s\n", orvane_prodname());
    }

    if (o.inetd) {
        // Turns verbose output off from here on; qm_daemon_warnings keeps the value it took from
        // the command line above.
        qmresponder_verbose = 0;
        // Properties are applied after the options, so a property that is set overrides its
        // command-line counterpart.
        process_qsm_properties(qsmprops, "svc:/network/qmresponder");
        for (qsc_param_t *p = qsmprops; p->id != QSC_QM_DISCOVERY_NULL; p++) {
            // Null and empty differ. Null keeps the command-line setting, while an empty
            // passphrase switches encryption off and an empty registry location is ignored.
            if (!p->value)
                continue;
            switch (p->id) {
            case QSC_QM_DISCOVERY_REGISTRY:
                if (p->value[0])
                    o.root = p->value;
                break;
            case QSC_QM_DISCOVERY_PASSPHRASE:
                if (!p->value[0]) {
                    do_encrypt = 0;
                } else {
                    // Read into a local buffer first, so that a bad file leaves the key and the
                    // do_encrypt setting from -p intact.
                    char key[sizeof encryption_key];
                    if (process_passphrase(p->value, key) == 0) {
                        memcpy(encryption_key, key, sizeof key);
                        do_encrypt = 1;
                    }
                    // A plain memset on a buffer that is about to go out of scope may be optimised
                    // away; explicit_bzero is not.
                    explicit_bzero(key, sizeof key);
                }
                break;
            case QSC_QM_DISCOVERY_LOCAL_SUBNET_ONLY:
                apply_flag(p->value, &subnet_only);
                break;
            case QSC_QM_DISCOVERY_LOCAL_LOOPBACK_ONLY:
                apply_flag(p->value, &loopback_only);
                break;
            }
        }
    } else if (o.fork_it) {
        // By now option errors and the identity lines have already been written to the caller's
        // stderr. Under inetd this step is skipped.
        make_daemon_process();
    }
    // In both modes a client that goes away mid-reply ends only its reply,
    // never the process (under inetd, before the connection's log line).
    signal(SIGPIPE, SIG_IGN);

    // Every request reads the registry; unchanged bytes need no new parse
    // and validation.
    qm_keep_validated_document(1);
    memset(&qm_env, 0, sizeof qm_env);
    // A registry that cannot be initialised is not fatal: the version is left empty and the
    // responder still starts serving.
    if (qm_initialize(o.root, &qm_env) == 0)
        snprintf(registry_version, sizeof registry_version, "%s", qm_env.registry_version);
    else
        registry_version[0] = '\0';

    receive_tcp_connections(o.inetd, subnet_only, loopback_only, port, &qm_env, inetd_fd);
    return 0;
}
