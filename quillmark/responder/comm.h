// Request server of the responder: one GET line per connection, answered
// with a plain header and a document sent unit by unit.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "qmhelper.h"

#define QM_LINE_SIZE 16384
#define QM_AGENT_SIZE 4096
#define QM_AGENT_LINE_SIZE 512
#define QM_ESCAPE_SIZE 4096
// The namespace of the response element; its path is fixed by the protocol.
#define QM_AGENT_NS "http://quillmark.invalid/qmv1/quillmark"

// Under inetd the connection is `inetd_fd` (descriptor 0 as inetd hands it
// over, or the descriptor it was moved to).
void receive_tcp_connections(int inetd, int local_subnet_only, int local_loopback_only, int port,
                             qm_env_t *env, int inetd_fd);
// Serves one accepted connection and closes it. The request line must come
// within `deadline_ms` (< 0: no bound), and the reply may then wait as long
// again, in all, for the client to take it.
// Standalone, the request lines of many connections are awaited at once
// (each with its own bound) and complete requests are served one at a time
// in the order their lines arrived.
void serve_connection(int sock, qm_env_t *env, int deadline_ms);
void handle_request(int sock, qm_env_t *env, const char *line);
void handle_http_get_agent_version(int sock);
void handle_http_get_agent(int sock);
void handle_http_get_quillmark(int sock, qm_env_t *env, const char *line);
void handle_http_get_quillmark_list(int sock, qm_env_t *env);
void handle_http_get_quillmark_list_xsl(int sock);

int sock_printf(int sock, int encrypt, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Reads one line; `deadline_ms` < 0 waits for ever.
char *sock_gets(int sock, char *buf, size_t size, int deadline_ms = -1);
// One read towards a request line: buf holds *n bytes of it so far. `done`
// when the line is complete in buf (as sock_gets gives it), `none` when the
// connection gives no line, `more` when it is to come (with `wait` false the
// read does not wait for it).
enum class line_state { more, done, none };
line_state read_line_part(int sock, char *buf, size_t size, size_t *n, bool wait);
const char *sock_ntop(const struct sockaddr *sa, socklen_t salen);
void encode_chars(const char *in, char *out, size_t size);
// Escapes a value for element text or a quoted attribute, replacing bytes
// that XML cannot hold, bounded like encode_chars.
void encode_xml_value(const char *in, char *out, size_t size, bool attribute);
void get_agent_xml(char *out);
// True when the peer sits on a subnet of one of this machine's interfaces.
bool peer_on_local_subnet(const struct sockaddr *sa);
