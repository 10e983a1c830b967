// Registry file handling shared by the operations: validation, creation and
// the locked read-edit-replace cycle. Not part of the library's interface.
#ifndef QUILLMARK_REGISTRY_QMFILE_H
#define QUILLMARK_REGISTRY_QMFILE_H

#include <libxml/tree.h>

#include <functional>

#include "qmhelper.h"

namespace qm {

// Owns a libxml2 document.
struct DocGuard {
    xmlDocPtr doc = nullptr;
    DocGuard() = default;
    explicit DocGuard(xmlDocPtr d) : doc(d) {}
    DocGuard(const DocGuard &) = delete;
    DocGuard &operator=(const DocGuard &) = delete;
    ~DocGuard() { reset(); }
    void reset(xmlDocPtr d = nullptr)
    {
        if (doc)
            xmlFreeDoc(doc);
        doc = d;
    }
    xmlDocPtr release()
    {
        xmlDocPtr d = doc;
        doc = nullptr;
        return d;
    }
};

// Validates a parsed registry against its DTD. On a valid document with a
// root element refreshes env's registry_urn and registry_version and returns
// true; `urn_too_long` tells that the urn attribute did not fit registry_urn.
bool validate_doc(qm_env_t *env, xmlDocPtr doc, bool *urn_too_long);

// Parses and validates the registry file (1 valid, else 0), refreshing env as
// validate_doc does; when `keep` is given the parsed document is handed over
// instead of being freed. With `remember` (opening) and keep_opened_document
// on, a valid document is kept for the next operation on env, which uses it
// when neither the registry's bytes nor its DTD changed meanwhile.
int is_reg_valid(qm_env_t *env, xmlDocPtr *keep = nullptr, bool *urn_too_long = nullptr, bool remember = false);

// For a process that opens the registry, makes one operation and ends (the
// qmreg tool): lets that operation use the document that opening validated
// instead of parsing and validating the same file again. Off by default, since
// a daemon would hold the document until its first request.
void keep_opened_document(bool on);

// Drops what opening env kept (at close).
void forget_snapshot(const qm_env_t *env);

// A new document holding only a root `registry` with the urn and version
// attributes; on failure null and *rc the code.
xmlDocPtr new_registry_doc(const char *urn, const char *version, int *rc);

// Creates a new registry at env->registry unless something is already there.
// Returns 0 when a new file was made, 1 when one already existed (the caller
// validates it), or a negative code.
int create_registry(qm_env_t *env);

// Locks the registry, parses it, lets `edit` change the document and replaces
// the file with the result, all under one lock. `edit` returns 0 to save or a
// code that is returned unchanged without saving. With `unreadable` non-zero
// the locked document must also pass validation (refreshing env), and
// `unreadable` is returned when it does not parse or is not valid.
int edit_registry(qm_env_t *env, const std::function<int(xmlDocPtr)> &edit, int unreadable = 0);

// Parses the registry at path (or from fd when it is not -1) as xmlParseFile
// does; a document that is incomplete for want of memory counts as none, and
// so does a path that is not a regular file.
xmlDocPtr parse_registry(const char *path, int fd, bool *no_memory);

// Serialises a document as xmlSaveFileEnc does ("UTF-8", no indentation), or
// indented. Returns false when libxml2 could not, or gave a text cut short.
bool dump_doc(xmlDocPtr doc, xmlChar **mem, int *len, bool indent);

} // namespace qm

#endif
