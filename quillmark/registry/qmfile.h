// Registry file handling shared by the operations: validation, creation and
// the locked read-edit-replace cycle. Not part of the library's interface.
#ifndef QUILLMARK_REGISTRY_QMFILE_H
#define QUILLMARK_REGISTRY_QMFILE_H

#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <string>

#include "qmhelper.h"

namespace qm
{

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

// A registry document that passed validation, with what it was made from
// when it is kept for later reads. Shared: readers must not change it.
struct KeptDoc {
    const qm_env_t *env = nullptr;
    std::string path, bytes, dtd, dtd_bytes;
    xmlDocPtr doc = nullptr;
    KeptDoc() = default;
    KeptDoc(const KeptDoc &) = delete;
    KeptDoc &operator=(const KeptDoc &) = delete;
    ~KeptDoc();
};

// Reads the registry file, parses and validates it, refreshing env as
// validate_doc does; null when it cannot be read or is not valid. With
// qm_keep_validated_document on, the result is kept, and a later read or edit
// whose registry and DTD bytes are still the same uses it instead.
std::shared_ptr<KeptDoc> read_valid_registry(qm_env_t *env, bool *urn_too_long = nullptr);
// The same as a verdict: 1 valid, else 0.
int is_reg_valid(qm_env_t *env, bool *urn_too_long = nullptr);

// Drops what is kept for env (at close).
void forget_kept_document(const qm_env_t *env);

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
