/*
 * Copies settings from a property group of a QSM service into a caller's table.
 * process_qsm_properties connects once through qsc_open, looks up each table entry by name with
 * get_qsm_qm_property, and destroys the handle at the end. Errors go to stderr, and an entry that
 * could not be read keeps the value it had.
 */
#include "qsc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Connects, then finds the service, then its group, each step needing the one before. On failure
// the handle may already be set and is left for the caller to destroy, while svc and pg may not
// have been written.
int qsc_open(const char *fmri, const char *pgname, qsc_handle_t **handle, qsc_service_t **svc,
             qsc_propertygroup_t **pg)
{
    *handle = qsc_handle_create(QSC_VERSION);
    if (!*handle || qsc_handle_bind(*handle) != 0) {
        fprintf(stderr, "cannot connect to QSM repository\n");
        return -1;
    }
    *svc = qsc_service_create(*handle);
    if (!*svc || qsc_handle_decode_fmri(*handle, fmri, *svc, QSC_DECODE_FMRI_EXACT) != 0) {
        fprintf(stderr, "Unexpected QSC error: %s\n", qsc_strerror(qsc_error()));
        return -1;
    }
    *pg = qsc_pg_create(*handle);
    if (!*pg || qsc_service_get_pg(*svc, pgname, *pg) != 0) {
        fprintf(stderr, "QSC property group lookup error on %s: %s\n", pgname,
                qsc_strerror(qsc_error()));
        return -1;
    }
    return 0;
}

// Collects the property's values as strings, in iteration order. After -1 the vector may hold the
// values read before the error.
int get_qsm_qm_property(qsc_handle_t *handle, qsc_propertygroup_t *pg, const char *name,
                        std::vector<std::string> &values)
{
    values.clear();
    qsc_property_t *prop = qsc_property_create(handle);
    if (!prop)
        return 0;
    if (qsc_pg_get_property(pg, name, prop) != 0) {
        fprintf(stderr, "QSC property lookup error on /%s/: %s\n", name, qsc_strerror(qsc_error()));
        return -1;
    }
    qsc_value_t *value = qsc_value_create(handle);
    qsc_iter_t *iter = qsc_iter_create(handle);
    if (!value || !iter || qsc_iter_property_values(iter, prop) != 0) {
        fprintf(stderr, "QSC property creation error  on /%s/: %s\n", name,
                qsc_strerror(qsc_error()));
        return -1;
    }
    int more;
    while ((more = qsc_iter_next_value(iter, value)) == 1) {
        // The first call only asks for the length; a value "true" gives 4, so 5 bytes are
        // allocated to fit the NUL.
        ssize_t len = qsc_value_get_as_string(value, nullptr, 0);
        if (len < 0) {
            fprintf(stderr, "QSC value retrieval error  on /%s/: %s\n", name,
                    qsc_strerror(qsc_error()));
            return -1;
        }
        char *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
        if (!text) {
            fprintf(stderr, "Out of memory\n");
            return -1;
        }
        qsc_value_get_as_string(value, text, static_cast<size_t>(len) + 1);
        values.emplace_back(text, strlen(text));
        free(text);
    }
    if (more < 0) {
        fprintf(stderr, "QSC value retrieval error  on /%s/: %s\n", name,
                qsc_strerror(qsc_error()));
        return -1;
    }
    return 0;
}

void process_qsm_properties(qsc_param_t *table, const char *fmri)
{
    qsc_handle_t *handle = nullptr;
    qsc_service_t *svc = nullptr;
    qsc_propertygroup_t *pg = nullptr;
    if (qsc_open(fmri, "quillmark", &handle, &svc, &pg) != 0) {
        fprintf(stderr, "Unable to open QSC\n");
        qsc_handle_destroy(handle);
        return;
    }
    // An entry with id 0 ends the table and is not filled.
    for (qsc_param_t *p = table; p->id != 0; p++) {
        std::vector<std::string> values;
        if (get_qsm_qm_property(handle, pg, p->name, values) == 0 && !values.empty()) {
            // The old value is freed, so a table must start with null or malloc'ed values, not
            // literals. Only the first value is kept, duplicated because the vector dies with this
            // iteration.
            free(p->value);
            p->value = strdup(values[0].c_str());
        }
    }
    qsc_handle_destroy(handle);
}
