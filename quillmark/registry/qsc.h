// Reader of a daemon's settings from the service repository.
#pragma once

#include <string>
#include <vector>

#include "qsc_client.h"

typedef struct qsc_param {
    int id;           // 0 ends a table
    const char *name; // property name
    char *value;      // first value found, null when none; kept for the process's life
} qsc_param_t;

int qsc_open(const char *fmri, const char *pgname, qsc_handle_t **handle, qsc_service_t **svc,
             qsc_propertygroup_t **pg);
int get_qsm_qm_property(qsc_handle_t *handle, qsc_propertygroup_t *pg, const char *name,
                        std::vector<std::string> &values);
// Fills each entry's value from the group "quillmark" of the service `fmri`.
void process_qsm_properties(qsc_param_t *table, const char *fmri);
