// The record's text fields in file order, for code that walks qm_t by name.
#ifndef QUILLMARK_REGISTRY_QMFIELDS_H
#define QUILLMARK_REGISTRY_QMFIELDS_H

#include <cstddef>

#include "qmhelper.h"

namespace qm
{

// Describes one member of qm_t by its name, its byte offset in the record and the bytes it
// occupies.
struct Field {
    const char *name;
    size_t offset;
    size_t size;
};

// Builds all three values from one token, so name, offset and size cannot disagree:
// QM_FIELD(source) starts with "source".
#define QM_FIELD(n)                                                                                \
    Field                                                                                          \
    {                                                                                              \
#n, offsetof(qm_t, n), sizeof(qm_t::n)                                                     \
    }
// installer_uid, an int, follows these in the file.
inline constexpr Field kFields[] = {
    QM_FIELD(instance_urn),
    QM_FIELD(product_name),
    QM_FIELD(product_version),
    QM_FIELD(product_urn),
    QM_FIELD(product_parent_urn),
    QM_FIELD(product_parent),
    QM_FIELD(product_defined_inst_id),
    QM_FIELD(product_vendor),
    QM_FIELD(platform_arch),
    QM_FIELD(timestamp),
    QM_FIELD(container),
    QM_FIELD(source),
};
#undef QM_FIELD

// Points into the record itself, without a copy, so the result lives only as long as r, and writes
// must stay within f.size bytes.
inline char *field(qm_t *r, const Field &f)
{
    return reinterpret_cast<char *>(r) + f.offset;
}
inline const char *field(const qm_t *r, const Field &f)
{
    return reinterpret_cast<const char *>(r) + f.offset;
}

} // namespace qm

#endif
