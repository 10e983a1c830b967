// Service repository client: string properties of a service, read by service
// identifier and property group. This machine keeps them in plain files:
// "svc:/network/qmfinder" is <dir>/network/qmfinder.conf, a property group is
// a "[group]" section, and each "key = value" line is one value of a property.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define QSC_REPOSITORY_DIR "/etc/quillmark/qsc"
#define QSC_VERSION 1
#define QSC_DECODE_FMRI_EXACT 0x1

enum qsc_error_code : uint32_t {
    QSC_ERROR_NONE = 0,
    QSC_ERROR_NOT_BOUND = 1000,
    QSC_ERROR_NOT_SET,
    QSC_ERROR_NOT_FOUND,
    QSC_ERROR_TYPE_MISMATCH,
    QSC_ERROR_IN_USE,
    QSC_ERROR_CONNECTION_BROKEN,
    QSC_ERROR_INVALID_ARGUMENT,
    QSC_ERROR_NO_MEMORY,
    QSC_ERROR_CONSTRAINT_VIOLATED,
    QSC_ERROR_HANDLE_MISMATCH,
    QSC_ERROR_NO_SERVER,
    QSC_ERROR_VERSION_MISMATCH,
    QSC_ERROR_BACKEND_ACCESS,
};

struct qsc_handle;
struct qsc_service;
struct qsc_propertygroup;
struct qsc_property;
struct qsc_value;
struct qsc_iter;
typedef struct qsc_handle qsc_handle_t;
typedef struct qsc_service qsc_service_t;
typedef struct qsc_propertygroup qsc_propertygroup_t;
typedef struct qsc_property qsc_property_t;
typedef struct qsc_value qsc_value_t;
typedef struct qsc_iter qsc_iter_t;

qsc_handle_t *qsc_handle_create(int version);
int qsc_handle_bind(qsc_handle_t *h);
void qsc_handle_destroy(qsc_handle_t *h);
qsc_service_t *qsc_service_create(qsc_handle_t *h);
int qsc_handle_decode_fmri(qsc_handle_t *h, const char *fmri, qsc_service_t *svc, int flags);
qsc_propertygroup_t *qsc_pg_create(qsc_handle_t *h);
int qsc_service_get_pg(const qsc_service_t *svc, const char *name, qsc_propertygroup_t *pg);
qsc_property_t *qsc_property_create(qsc_handle_t *h);
int qsc_pg_get_property(const qsc_propertygroup_t *pg, const char *name, qsc_property_t *prop);
qsc_value_t *qsc_value_create(qsc_handle_t *h);
qsc_iter_t *qsc_iter_create(qsc_handle_t *h);
int qsc_iter_property_values(qsc_iter_t *it, const qsc_property_t *prop);
// 1 while a value was fetched, 0 at the end, -1 on error.
int qsc_iter_next_value(qsc_iter_t *it, qsc_value_t *v);
// Length of the value's text (without NUL), copied bounded into buf; -1 on error.
ssize_t qsc_value_get_as_string(const qsc_value_t *v, char *buf, size_t size);
uint32_t qsc_error(void);
const char *qsc_strerror(uint32_t code);

// Test seam: the directory that later binds open (null: the default).
void qsc_set_repository_dir(const char *dir);
