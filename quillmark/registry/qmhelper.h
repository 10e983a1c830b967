/*
 * Quillmark registry library: one XML file of product-instance records
 * beneath a root directory, validated against its DTD on every read.
 *
 * Every operation that takes an environment returns 0 or one of the
 * negative codes below (qm_get_instance_urns returns a count on success).
 */
#ifndef QUILLMARK_REGISTRY_QMHELPER_H
#define QUILLMARK_REGISTRY_QMHELPER_H

#include <libxml/tree.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One registry record. Text fields are NUL-terminated; usable length is the size less one. */
typedef struct qm_struct {
    char instance_urn[256];
    char product_name[256];
    char product_version[64];
    char product_urn[256];
    char product_parent_urn[256];
    char product_parent[256];
    char product_defined_inst_id[256];
    char product_vendor[64];
    char platform_arch[64];
    char timestamp[25];
    char container[64];
    char source[64];
    int installer_uid;
} qm_t;

/* One open registry; zero-fill before first use. */
typedef struct qm_env_struct {
    char root_dir[1024];
    char registry_path[1024];
    char registry[1280];
    char registry_urn[256];
    char registry_version[64];
    int initialized_flag;
} qm_env_t;

/* Error codes; qm_error() gives their texts. */
enum {
    QM_OK = 0,
    QM_ERR_ENV_INITIALIZED = -32000,
    QM_ERR_ENV_NOT_INITIALIZED = -32001,
    QM_ERR_UUID = -32002,
    QM_ERR_NOMEM = -32005,
    QM_ERR_OPEN = -32010,
    QM_ERR_NOT_AUTHORIZED = -32011,
    QM_ERR_XML_PARSE = -32020,
    QM_ERR_XML_EMPTY = -32021,
    QM_ERR_XML_NEWDOC = -32022,
    QM_ERR_XML_NEWNODE = -32023,
    QM_ERR_XML_INTSUBSET = -32024,
    QM_ERR_XML_SAVE = -32025,
    QM_ERR_XML_INVALID = -32026,
    QM_ERR_DUPLICATE = -32030,
    QM_ERR_NOT_FOUND = -32031,
    QM_ERR_MISSING_FIELD = -32032,
    QM_ERR_FIELD_LENGTH = -32033,
    QM_ERR_MAX_RECORDS = -32035,
    QM_ERR_FILE = -32050,
    QM_ERR_FILE_LOCK = -32051,
    QM_ERR_USER_QUOTA = -32052
};

enum {
    QM_MAX_RECORDS_PER_UID = 500, /* records one installer uid may own */
    QM_MAX_INSTANCE_URNS = 256,   /* entries of a qm_get_instance_urns array */
    QM_URN_SIZE = 256             /* buffer size of generate_urn and of each listed URN */
};

#define QM_REGISTRY_VERSION "1.1.4"

int qm_is_initialized(const qm_env_t *env);
int qm_initialize(const char *root_dir, qm_env_t *env);
void qm_close(qm_env_t *env);

int qm_add(qm_t *record, qm_env_t *env);
int qm_update(qm_t *record, qm_env_t *env);
int qm_get(qm_t *record, qm_env_t *env);
int qm_delete(const char *instance_urn, qm_env_t *env);

/* On success *urns holds QM_MAX_INSTANCE_URNS buffers, the first <count> filled. */
int qm_get_instance_urns(const char *product_urn, char ***urns, qm_env_t *env);
void qm_free_instance_urns(char **urns);

/* A validated copy holding only the records; free it with xmlFreeDoc. */
int qm_get_registry_doc(xmlDocPtr *doc, qm_env_t *env);
/* The validated registry read in place, without a copy: calls visit with its
 * root, whose `quillmark` children are the records qm_get_registry_doc would
 * copy. visit must neither change the tree nor keep it past the call.
 * Returns 0 after the call, else a code as qm_get_registry_doc. */
int qm_visit_registry(qm_env_t *env, void (*visit)(xmlNodePtr root, void *arg), void *arg);
/* That copy as indented UTF-8 text; free it with qm_free_xml. */
int qm_get_registry_xml(char **xml, qm_env_t *env);
void qm_free_xml(char *xml);

/* For processes that read one registry many times (a daemon) or open it and
 * then work on it once (a command): keeps the last validated document, and
 * uses it for a read or an edit while the registry's bytes and its DTD's are
 * unchanged (any change: a fresh parse and validation). Off by default;
 * turning it off drops what is kept. */
void qm_keep_validated_document(int on);

int generate_urn(char *urn, const char *name_space);
const char *qm_get_registry_urn(void);
const char *qm_error(int code);
void qm_debug(const qm_env_t *env, const qm_t *record);

#ifdef __cplusplus
}
#endif

#endif
