// Quillmark registry library: the record and registry operations.
#include "qmhelper.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "qmfields.h"
#include "qmfile.h"

// Implements the registry's C interface: it checks a caller's record, finds or changes the
// matching element in the XML registry and returns a code. Reads go through read_root, which
// yields a validated document held by a shared pointer, and then copy text out or hand the tree
// on. Changes run as callbacks inside edit_registry, so lookup, authorisation, duplicate and quota
// checks see the same locked document that is then saved. An environment must pass qm_initialize
// before the operations accept it, and qm_close ends its use. The URN of the last registry opened
// is also held once for the whole process.
static_assert(sizeof(qm_t) == 1888, "qm_t layout");
// Callers share these structs across a C interface, so a moved field would break code built
// against the old layout. The nine arrays before timestamp take 1728 bytes; timestamp, container
// and source end at 1881, and three bytes of padding put the int at 1884.
static_assert(offsetof(qm_t, timestamp) == 1728 && offsetof(qm_t, installer_uid) == 1884,
              "qm_t layout");
static_assert(sizeof(qm_env_t) == 3652, "qm_env_t layout");

using qm::DocGuard;
using qm::Field;
using qm::field;
using qm::kFields;

namespace
{

// Shared by all environments: qm_initialize clears it and fills it again on success, while
// qm_close leaves it as it is.
char registry_urn[256];

constexpr const char *kRegistryDir = "var/sadm/quillmark/registry";
constexpr const char *kRegistryFile = "quillmark.xml";
constexpr const char *kAccount = "quillmark";

// Null means the element is not one of the text fields; read_record and qm_update then pass over
// it.
const Field *find_field(const xmlChar *name)
{
    for (const Field &f : kFields)
        if (xmlStrEqual(name, BAD_CAST f.name))
            return &f;
    return nullptr;
}

// Reads no more than size bytes, so an array without a terminator is reported instead of overrun.
// In a 256-byte field 255 characters fit, and 256 without a NUL are too long.
bool too_long(const char *s, size_t size)
{
    return strnlen(s, size) >= size;
}

// Cuts the text to size - 1 bytes and always terminates it: 70 bytes into a 64-byte field leave 63
// and a NUL. size must be at least 1, and the two buffers must not overlap.
void copy_bounded(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// An element's text. The usual single text child is used in place: besides
// being cheaper, a comparison then cannot fail for want of memory and let a
// duplicate or an over-quota record through.
struct Text {
    // Null for an element without children, which lets record_has tell no text from a match. When
    // owned is null this points into the document, so a Text must not be used after its element's
    // content changes.
    const xmlChar *p = nullptr;
    xmlChar *owned = nullptr;
    explicit Text(xmlNodePtr n)
    {
        xmlNodePtr c = n->children;
        if (c && !c->next && c->type == XML_TEXT_NODE)
            p = c->content;
        else if (c)
            p = owned = xmlNodeListGetString(n->doc, c, 1);
    }
    // A copy would free owned a second time.
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { xmlFree(owned); }
    const char *c_str() const { return p ? reinterpret_cast<const char *>(p) : ""; }
};

bool is_element(xmlNodePtr n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST name);
}

// Whether any child element `name` of a record has exactly the text `value`.
bool record_has(xmlNodePtr rec, const char *name, const char *value)
{
    for (xmlNodePtr c = rec->children; c; c = c->next) {
        if (!is_element(c, name))
            continue;
        Text t(c);
        // An element with no text matches nothing, not even an empty value.
        if (t.p && strcmp(t.c_str(), value) == 0)
            return true;
    }
    return false;
}

// Returns the first match in document order, looking only at the root's direct `quillmark`
// children.
xmlNodePtr find_instance_urn(xmlNodePtr root, const char *urn)
{
    for (xmlNodePtr n = root->children; n; n = n->next)
        if (is_element(n, "quillmark") && record_has(n, "instance_urn", urn))
            return n;
    return nullptr;
}

bool find_product_urn(xmlNodePtr rec, const char *urn)
{
    return record_has(rec, "product_urn", urn);
}

// The records of a uid; with `urn` given, -1 as soon as a record has that
// instance URN (one pass for the duplicate check and the quota of an add).
int count_records_by_uid(xmlNodePtr root, int uid, const char *urn = nullptr)
{
    char text[16];
    // Stored uids are compared as text, so this must format the number just as qm_add and
    // qm_update write it.
    snprintf(text, sizeof text, "%d", uid);
    int count = 0;
    for (xmlNodePtr n = root->children; n; n = n->next) {
        if (!is_element(n, "quillmark"))
            continue;
        if (urn && record_has(n, "instance_urn", urn))
            return -1;
        // A record counts once here, however many installer_uid elements it has.
        if (record_has(n, "installer_uid", text))
            ++count;
    }
    return count;
}

// out must be a timestamp field. The text, YYYY-MM-DD hh:mm:ss GMT, has 23 characters and so fits
// the 25 bytes with its terminator; UTC keeps records comparable across time zones.
void get_timestamp(char *out)
{
    time_t now = time(nullptr);
    struct tm tm {
    };
    gmtime_r(&now, &tm);
    char text[64];
    snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d GMT", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    copy_bounded(out, sizeof(qm_t::timestamp), text);
}

// The stored uid text as atoi reads it, without atoi's overflow behaviour.
int parse_uid(const char *s)
{
    errno = 0;
    long v = strtol(s, nullptr, 10);
    // Where long is wider than int, a larger number is held at the int limit instead of wrapping
    // round to some other uid. Text with no leading number gives 0.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

uid_t account_uid()
{
    struct passwd pw {
    }, *found = nullptr;
    char buf[4096];
    // A failed lookup and a missing account both give 0. is_authorized accepts uid 0 anyway, so
    // neither case lets in anyone more.
    if (getpwnam_r(kAccount, &pw, buf, sizeof buf, &found) != 0 || !found)
        return 0;
    return found->pw_uid;
}

// Three callers may change a record: root, the registry's own account and the uid stored as the
// record's installer.
int is_authorized(const qm_t *stored)
{
    uid_t uid = getuid();
    // The stored text is "%d" of the uid, so a uid above INT_MAX reads back
    // negative; it is the same uid once taken as a uid_t again.
    return uid == 0 || uid == account_uid() || uid == static_cast<uid_t>(stored->installer_uid);
}

// Reads a record element into r: text bounded to each field, no text
// clears it, a missing installer_uid text reads as -1.
void read_record(xmlNodePtr rec, qm_t *r)
{
    // Fields whose elements are absent keep what r held, so callers pass a zeroed record. If an
    // element occurs twice, the later one wins.
    for (xmlNodePtr c = rec->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        Text t(c);
        if (xmlStrEqual(c->name, BAD_CAST "installer_uid")) {
            r->installer_uid = t.p ? parse_uid(t.c_str()) : -1;
        } else if (const Field *f = find_field(c->name)) {
            copy_bounded(field(r, *f), f->size, t.c_str());
        }
    }
}

// Whether text can be stored in the file: well-formed UTF-8 of characters
// that XML 1.0 allows. Anything else makes libxml2 write a registry that no
// parser accepts afterwards, losing every record.
bool storable(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For E2 82 AC the lead byte gives 0x2, then the
            // steps give 0x82 and 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0
        // AF decodes to 0x2F, which is below 0x80 and belongs in one byte.
        static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n])
            return false;
        // Leaves out control characters other than tab, line feed and carriage return, the
        // surrogates D800 to DFFF, and FFFE and FFFF.
        bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!ok)
            return false;
        i += n;
    }
    return true;
}

// The timestamp is passed over because qm_add replaces whatever the caller put there. The other
// fields are measured within their arrays, so a missing terminator does not lead the check
// outside.
bool all_storable(const qm_t *r)
{
    for (const Field &f : kFields)
        if (f.offset != offsetof(qm_t, timestamp) &&
            !storable(std::string_view(field(r, f), strnlen(field(r, f), f.size))))
            return false;
    return true;
}

// Sets an element's content to the literal text (no entity parsing). The new
// text node is made first, so that a failed allocation leaves the old content.
bool set_text(xmlNodePtr n, const char *value)
{
    xmlNodePtr text = xmlNewDocText(n->doc, BAD_CAST value);
    if (!text)
        return false;
    // Passing null empties the element; the prepared node is then attached, and the tree owns it
    // from there on.
    xmlNodeSetContent(n, nullptr);
    xmlAddChild(n, text);
    return true;
}

// A stored record that the caller may change, checked again under the lock.
bool authorized_record(xmlNodePtr rec)
{
    qm_t stored{};
    read_record(rec, &stored);
    return is_authorized(&stored);
}

// Declared ahead because same_lists and same_nodes call each other while going down the tree.
bool same_nodes(xmlNodePtr a, xmlNodePtr b);

// Whether two node lists match: names, types and text. An entity
// reference's children and content are its declaration's, not part of a copy.
bool same_lists(xmlNodePtr a, xmlNodePtr b)
{
    for (; a && b; a = a->next, b = b->next)
        if (!same_nodes(a, b))
            return false;
    // Both lists must end together; a copy that lost its last nodes runs out first and so does not
    // match.
    return !a && !b;
}

bool same_nodes(xmlNodePtr a, xmlNodePtr b)
{
    if (a->type != b->type || !xmlStrEqual(a->name, b->name))
        return false;
    // An entity reference copied into another document carries no content.
    if (a->type == XML_ENTITY_REF_NODE)
        return true;
    if (!xmlStrEqual(a->content, b->content))
        return false;
    if (a->type == XML_ELEMENT_NODE && !same_lists(reinterpret_cast<xmlNodePtr>(a->properties),
                                                   reinterpret_cast<xmlNodePtr>(b->properties)))
        return false;
    return same_lists(a->children, b->children);
}

bool open_env(const qm_env_t *env)
{
    return env && qm_is_initialized(env);
}

// The validated registry and its root element, for the readers: 0 or a code.
int read_root(qm_env_t *env, std::shared_ptr<qm::KeptDoc> *file, xmlNodePtr *root)
{
    // The root belongs to *file, so a caller must hold that shared pointer for as long as it uses
    // any node of the tree.
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    *file = qm::read_valid_registry(env);
    if (!*file)
        return QM_ERR_XML_INVALID;
    *root = xmlDocGetRootElement((*file)->doc);
    return *root ? 0 : QM_ERR_XML_EMPTY;
}

// The record a change names, in the locked and validated document: it must
// exist (else, as for any failed lookup, -32031) and the caller may change it.
int changeable_record(xmlDocPtr doc, const char *urn, xmlNodePtr *rec)
{
    *rec = find_instance_urn(xmlDocGetRootElement(doc), urn);
    if (!*rec)
        return QM_ERR_NOT_FOUND;
    // Existence is tested first, so an unknown URN gives the not-found code whoever asks.
    return authorized_record(*rec) ? 0 : QM_ERR_NOT_AUTHORIZED;
}

// The lookup and authorisation come before the save; when the file cannot be
// opened or locked for the save they are made on their own, unlocked.
int lookup_refusal_or(const char *urn, qm_env_t *env, int rc)
{
    if (rc != QM_ERR_FILE && rc != QM_ERR_FILE_LOCK)
        return rc;
    // A separate record is used because qm_get zeroes the one it is given, and the caller's own
    // fields must survive.
    qm_t work{};
    copy_bounded(work.instance_urn, sizeof work.instance_urn, urn);
    // Any failure of the lookup, an invalid registry included, becomes not found. That agrees with
    // the code qm_update and qm_delete pass to edit_registry for an unreadable document.
    if (qm_get(&work, env) != 0)
        return QM_ERR_NOT_FOUND;
    if (!is_authorized(&work))
        return QM_ERR_NOT_AUTHORIZED;
    return rc;
}

} // namespace

extern "C" {

// Only the exact value 1 counts as open, which is why a new environment has to be zero-filled
// before qm_initialize looks at it.
int qm_is_initialized(const qm_env_t *env)
{
    return env && env->initialized_flag == 1 ? 1 : 0;
}

int qm_initialize(const char *root_dir, qm_env_t *env)
{
    if (!env)
        return QM_ERR_ENV_NOT_INITIALIZED;
    // Refused before anything is touched, so a second call leaves the open environment and the
    // process-wide URN as they were.
    if (qm_is_initialized(env))
        return QM_ERR_ENV_INITIALIZED;
    memset(registry_urn, 0, sizeof registry_urn);
    xmlCheckVersion(20623);

    auto fail = [env](int rc) {
        // A closed environment shows no URN or version of a registry it never opened.
        env->initialized_flag = 0;
        env->registry_urn[0] = '\0';
        env->registry_version[0] = '\0';
        return rc;
    };

    const size_t max = sizeof env->root_dir - 1;
    if (root_dir && *root_dir) {
        size_t rl = strlen(root_dir);
        if (rl > max)
            return fail(QM_ERR_FIELD_LENGTH);
        memcpy(env->root_dir, root_dir, rl + 1);
        std::string path(root_dir);
        // The root "/" already ends in a slash, giving "/var/sadm/quillmark/registry"; "/opt"
        // needs one added, giving "/opt/var/sadm/quillmark/registry".
        if (path != "/")
            path += "/";
        path += kRegistryDir;
        // The joined path needs its own check: the suffix adds 28 characters, so a root of 996
        // passes the first test and still fails here at 1024. A path that passes leaves room in
        // the 1280-byte registry field for the file name.
        if (path.size() > max)
            return fail(QM_ERR_FIELD_LENGTH);
        memcpy(env->registry_path, path.c_str(), path.size() + 1);
    } else {
        snprintf(env->root_dir, sizeof env->root_dir, "/");
        snprintf(env->registry_path, sizeof env->registry_path, "/%s", kRegistryDir);
    }

    // The directory must already exist and be readable; it is not created here.
    DIR *dir = opendir(env->registry_path);
    if (!dir)
        return fail(QM_ERR_OPEN);
    closedir(dir);
    snprintf(env->registry, sizeof env->registry, "%s/%s", env->registry_path, kRegistryFile);

    bool urn_cut = false;
    int rc;
    // This open only finds out which case applies. A file that opens is validated, a missing one
    // is created, and one that fails for another reason is still tried for reading.
    int fd = open(env->registry, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        rc = qm::is_reg_valid(env, &urn_cut) ? 0 : QM_ERR_XML_INVALID;
    } else if (errno == ENOENT) {
        rc = qm::create_registry(env);
        if (rc == 1) // another process created it first
            rc = qm::is_reg_valid(env, &urn_cut) ? 0 : QM_ERR_XML_INVALID;
    } else {
        // Present but not writable for us: read it, never replace it.
        rc = qm::is_reg_valid(env, &urn_cut) ? 0 : QM_ERR_XML_INVALID;
    }
    // A registry can be valid and still carry a URN longer than the 255 characters env can hold;
    // it is then refused rather than opened with a shortened URN.
    if (rc == 0 && urn_cut)
        rc = QM_ERR_FIELD_LENGTH;
    if (rc != 0) {
        // Validation may already have kept a document for env. It must be dropped here, because
        // qm_close ignores an environment that never became open.
        qm::forget_kept_document(env);
        return fail(rc);
    }
    memcpy(registry_urn, env->registry_urn, sizeof registry_urn);
    // Set last, so that the environment counts as open only once its paths, URN and version are
    // all in place.
    env->initialized_flag = 1;
    return 0;
}

void qm_close(qm_env_t *env)
{
    // A null or unopened environment is ignored, so a second close does nothing.
    if (!qm_is_initialized(env))
        return;
    env->initialized_flag = 0;
    qm::forget_kept_document(env);
    xmlCleanupParser();
}

// Checks the caller's fields first, then does the duplicate check, quota and insertion in one
// locked edit. The record is also output: it receives the uid, the timestamp and, if its
// instance_urn was empty, a generated one.
int qm_add(qm_t *record, qm_env_t *env)
{
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!record)
        return QM_ERR_MISSING_FIELD;

    // Must come before duplicate_or is used, since that copies the whole array and looks it up as
    // a terminated string.
    if (too_long(record->instance_urn, sizeof record->instance_urn))
        return QM_ERR_FIELD_LENGTH;
    // A stored record under the caller's URN takes precedence over every other
    // refusal. The locked pass below finds it for the common case, so the
    // separate validating lookup runs only where its answer changes the code.
    auto duplicate_or = [record, env](int rc) {
        // The lookup works on a scratch record because qm_get clears its argument. An empty URN
        // cannot be a duplicate, and a lookup that fails for any reason leaves the original code
        // standing.
        qm_t work{};
        memcpy(work.instance_urn, record->instance_urn, sizeof work.instance_urn);
        return record->instance_urn[0] && qm_get(&work, env) == 0 ? QM_ERR_DUPLICATE : rc;
    };

    // instance_urn, product_parent_urn and product_defined_inst_id are not listed, so they may be
    // empty.
    const char *required[] = {record->product_name,   record->product_version,
                              record->product_urn,    record->product_parent,
                              record->product_vendor, record->platform_arch,
                              record->container,      record->source};
    for (const char *f : required)
        if (!*f)
            return duplicate_or(QM_ERR_MISSING_FIELD);
    for (const Field &f : kFields)
        if (f.offset != offsetof(qm_t, timestamp) && too_long(field(record, f), f.size))
            return duplicate_or(QM_ERR_FIELD_LENGTH);
    if (!all_storable(record))
        return duplicate_or(QM_ERR_XML_INVALID);

    int rc = qm::edit_registry(env, [record](xmlDocPtr doc) -> int {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        int uid = static_cast<int>(getuid());
        int owned = count_records_by_uid(root, uid,
                                         record->instance_urn[0] ? record->instance_urn : nullptr);
        if (owned < 0)
            return QM_ERR_DUPLICATE;
        record->installer_uid = uid;
        // With 499 records owned the new one makes 500 and is allowed; with 500 it would make 501
        // and is refused.
        if (owned + 1 > QM_MAX_RECORDS_PER_UID)
            return QM_ERR_USER_QUOTA;

        // Generated only after the duplicate and quota checks, so a refusal by either leaves an
        // empty URN empty.
        if (!record->instance_urn[0])
            generate_urn(record->instance_urn, "qm");
        // The record is built detached from the root and attached only when complete. A failure
        // part way frees it with the children made so far, and the document stays unchanged.
        xmlNodePtr rec = xmlNewDocNode(doc, nullptr, BAD_CAST "quillmark", nullptr);
        if (!rec)
            return QM_ERR_XML_NEWNODE;
        get_timestamp(record->timestamp);
        char uid_text[16];
        snprintf(uid_text, sizeof uid_text, "%d", uid);
        for (const Field &f : kFields) {
            // The optional fields, when not given, are empty elements with no text.
            const char *text = field(record, f);
            // xmlNewTextChild takes the value literally, so an ampersand in a product name is
            // escaped on saving and not read as the start of an entity.
            if (!xmlNewTextChild(rec, nullptr, BAD_CAST f.name, *text ? BAD_CAST text : nullptr)) {
                xmlFreeNode(rec);
                return QM_ERR_XML_NEWNODE;
            }
        }
        if (!xmlNewTextChild(rec, nullptr, BAD_CAST "installer_uid", BAD_CAST uid_text)) {
            xmlFreeNode(rec);
            return QM_ERR_XML_NEWNODE;
        }
        xmlAddChild(root, rec);
        return 0;
    });
    // Every other code is final, success included. Only a file or lock failure goes on to the
    // unlocked checks below.
    if (rc != QM_ERR_FILE && rc != QM_ERR_FILE_LOCK)
        return rc;
    // The file could not be opened or locked for the save, which comes last:
    // the refusals that come before it still take precedence.
    rc = duplicate_or(rc);
    if (rc == QM_ERR_DUPLICATE)
        return rc;
    bool no_memory = false;
    // This parse only serves the quota check; nothing is changed or saved from here on.
    DocGuard d(qm::parse_registry(env->registry, -1, &no_memory));
    if (!d.doc)
        return no_memory ? QM_ERR_NOMEM : QM_ERR_XML_PARSE;
    xmlNodePtr root = xmlDocGetRootElement(d.doc);
    if (!root)
        return QM_ERR_XML_EMPTY;
    record->installer_uid = static_cast<int>(getuid());
    if (count_records_by_uid(root, record->installer_uid) + 1 > QM_MAX_RECORDS_PER_UID)
        return QM_ERR_USER_QUOTA;
    // No earlier refusal applied, so the file or lock code is returned after all.
    return rc;
}

// Changes product_parent_urn, product_defined_inst_id or both in a stored record, and fills the
// caller's other fields from the file so that the record comes back complete.
int qm_update(qm_t *record, qm_env_t *env)
{
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!record || !record->instance_urn[0] ||
        (!record->product_parent_urn[0] && !record->product_defined_inst_id[0]))
        return QM_ERR_MISSING_FIELD;
    if (too_long(record->instance_urn, 256) || too_long(record->product_parent_urn, 256) ||
        too_long(record->product_defined_inst_id, 256))
        return QM_ERR_FIELD_LENGTH;
    // These calls measure up to the terminator, so they rely on the length checks above.
    if (!storable(record->product_parent_urn) || !storable(record->product_defined_inst_id))
        return QM_ERR_XML_INVALID;

    // The lookup runs on the locked document, validated as qm_get validates.
    int rc = qm::edit_registry(
        env,
        [record](xmlDocPtr doc) -> int {
            xmlNodePtr rec;
            if (int refused = changeable_record(doc, record->instance_urn, &rec))
                return refused;
            for (xmlNodePtr c = rec->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE)
                    continue;
                if (xmlStrEqual(c->name, BAD_CAST "installer_uid")) {
                    // The record passes to whoever updates it: the caller's uid replaces the
                    // stored installer, and later authorisation and quota checks go by the new
                    // one.
                    record->installer_uid = static_cast<int>(getuid());
                    char uid_text[16];
                    snprintf(uid_text, sizeof uid_text, "%d", record->installer_uid);
                    // A non-zero return keeps edit_registry from saving, so a half-changed
                    // document does not reach the file.
                    if (!set_text(c, uid_text))
                        return QM_ERR_NOMEM;
                } else if (xmlStrEqual(c->name, BAD_CAST "timestamp")) {
                    get_timestamp(record->timestamp);
                    if (!set_text(c, record->timestamp))
                        return QM_ERR_NOMEM;
                } else if (xmlStrEqual(c->name, BAD_CAST "instance_urn")) {
                    continue;
                } else if (const Field *f = find_field(c->name)) {
                    char *mine = field(record, *f);
                    bool changeable = xmlStrEqual(c->name, BAD_CAST "product_parent_urn") ||
                                      xmlStrEqual(c->name, BAD_CAST "product_defined_inst_id");
                    // An empty field means keep the stored value. With product_parent_urn set and
                    // product_defined_inst_id empty, the first is written to the document and the
                    // second is copied from it into the record.
                    if (changeable && *mine) {
                        if (!set_text(c, mine))
                            return QM_ERR_NOMEM;
                    } else {
                        Text t(c);
                        copy_bounded(mine, f->size, t.c_str());
                    }
                }
            }
            return 0;
        },
        QM_ERR_NOT_FOUND);
    return lookup_refusal_or(record->instance_urn, env, rc);
}

// Looks the record up by its instance_urn and overwrites everything else in it.
int qm_get(qm_t *record, qm_env_t *env)
{
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!record || !record->instance_urn[0])
        return QM_ERR_MISSING_FIELD;
    if (too_long(record->instance_urn, sizeof record->instance_urn))
        return QM_ERR_FIELD_LENGTH;
    // The key is set aside because the memset wipes it. After a failed lookup the caller's record
    // therefore holds the URN and zeros.
    char urn[256];
    copy_bounded(urn, sizeof urn, record->instance_urn);
    memset(record, 0, sizeof *record);
    copy_bounded(record->instance_urn, sizeof record->instance_urn, urn);

    std::shared_ptr<qm::KeptDoc> file;
    xmlNodePtr root;
    if (int rc = read_root(env, &file, &root))
        return rc;
    xmlNodePtr rec = find_instance_urn(root, urn);
    if (!rec)
        return QM_ERR_NOT_FOUND;
    read_record(rec, record);
    return 0;
}

int qm_delete(const char *instance_urn, qm_env_t *env)
{
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!instance_urn || !*instance_urn)
        return QM_ERR_MISSING_FIELD;
    if (too_long(instance_urn, 256))
        return QM_ERR_FIELD_LENGTH;
    int rc = qm::edit_registry(
        env,
        [instance_urn](xmlDocPtr doc) -> int {
            xmlNodePtr rec;
            if (int refused = changeable_record(doc, instance_urn, &rec))
                return refused;
            // xmlFreeNode does not detach a node from its tree, so without the unlink the siblings
            // and the root would still point at freed memory.
            xmlUnlinkNode(rec);
            xmlFreeNode(rec);
            return 0;
        },
        QM_ERR_NOT_FOUND);
    return lookup_refusal_or(instance_urn, env, rc);
}

int qm_get_instance_urns(const char *product_urn, char ***urns, qm_env_t *env)
{
    // Cleared before any check, so a caller that passes a valid pointer finds null after every
    // failure.
    if (urns)
        *urns = nullptr;
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!urns || !product_urn || !*product_urn)
        return QM_ERR_MISSING_FIELD;
    if (too_long(product_urn, 256))
        return QM_ERR_FIELD_LENGTH;

    // All 256 buffers are made up front. calloc leaves the unfilled slots null, so
    // qm_free_instance_urns can release a list that was only partly built.
    char **list = static_cast<char **>(calloc(QM_MAX_INSTANCE_URNS, sizeof(char *)));
    if (!list)
        return QM_ERR_NOMEM;
    for (int i = 0; i < QM_MAX_INSTANCE_URNS; ++i) {
        list[i] = static_cast<char *>(calloc(QM_URN_SIZE, 1));
        if (!list[i]) {
            qm_free_instance_urns(list);
            return QM_ERR_NOMEM;
        }
    }
    auto fail = [list](int rc) {
        qm_free_instance_urns(list);
        return rc;
    };

    std::shared_ptr<qm::KeptDoc> file;
    xmlNodePtr root;
    if (int rc = read_root(env, &file, &root))
        return fail(rc);
    int count = 0;
    for (xmlNodePtr n = root->children; n; n = n->next) {
        if (!is_element(n, "quillmark") || !find_product_urn(n, product_urn))
            continue;
        // The last instance_urn is taken, as read_record does, so the listed URN is the one qm_get
        // would show for the record.
        xmlNodePtr last = nullptr;
        for (xmlNodePtr c = n->children; c; c = c->next)
            if (is_element(c, "instance_urn"))
                last = c;
        // Tested before storing: 256 matches are returned, and a 257th discards the whole list
        // instead of giving a partial one.
        if (count == QM_MAX_INSTANCE_URNS)
            return fail(QM_ERR_MAX_RECORDS);
        if (last) {
            Text t(last);
            copy_bounded(list[count], QM_URN_SIZE, t.c_str());
        }
        ++count;
    }
    *urns = list;
    // The count may be 0, and the list is allocated even then, so the caller still has to free it.
    return count;
}

// Walks all QM_MAX_INSTANCE_URNS slots whatever the count was, so it suits only arrays of that
// size.
void qm_free_instance_urns(char **urns)
{
    if (!urns)
        return;
    for (int i = 0; i < QM_MAX_INSTANCE_URNS; ++i)
        free(urns[i]);
    free(urns);
}

int qm_get_registry_doc(xmlDocPtr *doc, qm_env_t *env)
{
    std::shared_ptr<qm::KeptDoc> file;
    xmlNodePtr froot;
    // A null doc is reported only when the environment is open; otherwise the environment's code
    // comes first, as in the other operations.
    int rc = doc             ? read_root(env, &file, &froot)
             : open_env(env) ? QM_ERR_MISSING_FIELD
                             : QM_ERR_ENV_NOT_INITIALIZED;
    if (rc != 0)
        return rc;
    DocGuard copy(qm::new_registry_doc(env->registry_urn, env->registry_version, &rc));
    if (!copy.doc)
        return rc;
    xmlNodePtr root = xmlDocGetRootElement(copy.doc);
    for (xmlNodePtr n = froot->children; n; n = n->next) {
        if (!is_element(n, "quillmark"))
            continue;
        // A deep copy made for the new document, so the result does not depend on the shared one.
        // Anything under the root that is not a `quillmark` element is left behind.
        xmlNodePtr c = xmlDocCopyNode(n, copy.doc, 1);
        if (!c)
            return QM_ERR_NOMEM;
        // Attached before the comparison so that the guard frees it along with the new document if
        // the copy turns out incomplete.
        xmlAddChild(root, c);
        // Out of memory, libxml2 leaves out what it could not copy.
        if (!same_nodes(n, c))
            return QM_ERR_NOMEM;
    }
    *doc = copy.release();
    return 0;
}

int qm_visit_registry(qm_env_t *env, void (*visit)(xmlNodePtr root, void *arg), void *arg)
{
    // Holds the tree alive until visit has returned, which is why visit may not keep nodes for
    // later.
    std::shared_ptr<qm::KeptDoc> file;
    xmlNodePtr root;
    int rc = visit           ? read_root(env, &file, &root)
             : open_env(env) ? QM_ERR_MISSING_FIELD
                             : QM_ERR_ENV_NOT_INITIALIZED;
    if (rc == 0)
        visit(root, arg);
    return rc;
}

int qm_get_registry_xml(char **xml, qm_env_t *env)
{
    if (xml)
        *xml = nullptr;
    if (!open_env(env))
        return QM_ERR_ENV_NOT_INITIALIZED;
    if (!xml)
        return QM_ERR_MISSING_FIELD;
    // Stays null unless the copy succeeds, and otherwise frees the copy on every way out.
    DocGuard d;
    int rc = qm_get_registry_doc(&d.doc, env);
    if (rc != 0)
        return rc;
    xmlChar *mem = nullptr;
    int len = 0;
    if (!qm::dump_doc(d.doc, &mem, &len, true))
        return QM_ERR_NOMEM;
    // The text is moved into malloc memory because qm_free_xml releases it with free, while
    // libxml2's buffer has to go back through xmlFree. The extra byte is for the terminator.
    char *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (text) {
        memcpy(text, mem, static_cast<size_t>(len));
        text[len] = '\0';
    }
    xmlFree(mem);
    if (!text)
        return QM_ERR_NOMEM;
    *xml = text;
    return 0;
}

void qm_free_xml(char *xml)
{
    free(xml);
}

// urn must have room for QM_URN_SIZE bytes. The "qm" namespace gives 7 characters of prefix and 36
// of UUID, 43 in all; a null namespace leaves that part empty, and a very long one is cut at the
// buffer's end.
int generate_urn(char *urn, const char *name_space)
{
    uuid_t id;
    char text[37];
    uuid_generate(id);
    uuid_unparse(id, text);
    snprintf(urn, QM_URN_SIZE, "urn:%s:%s", name_space ? name_space : "", text);
    return 0;
}

// The pointer refers to the shared buffer, so its text changes with the next qm_initialize that
// gets past its first checks; copy it to keep it.
const char *qm_get_registry_urn(void)
{
    return registry_urn;
}

// Returns constant strings that the caller must not free, and never null: a code not listed gets
// the default text.
const char *qm_error(int code)
{
    switch (code) {
    case QM_OK:
        return "";
    case QM_ERR_ENV_INITIALIZED:
        return "Environment already initialized";
    case QM_ERR_ENV_NOT_INITIALIZED:
        return "Environment not initialized";
    case QM_ERR_UUID:
        return "Unable to generate UUID";
    case QM_ERR_NOMEM:
        return "Unable to allocate memory";
    case QM_ERR_OPEN:
        return "Unable to open directory or file";
    case QM_ERR_NOT_AUTHORIZED:
        return "Not authorized";
    case QM_ERR_XML_PARSE:
        return "Unable to parse XML";
    case QM_ERR_XML_EMPTY:
        return "XML file is empty";
    case QM_ERR_XML_NEWDOC:
        return "xmlNewDoc failed";
    case QM_ERR_XML_NEWNODE:
        return "xmlNewNode failed";
    case QM_ERR_XML_INTSUBSET:
        return "xmlCreateIntSubset failed";
    case QM_ERR_XML_SAVE:
        return "xmlSaveFileEnc failed; unable to save registry";
    case QM_ERR_XML_INVALID:
        return "Invalid XML";
    case QM_ERR_DUPLICATE:
        return "Duplicate record";
    case QM_ERR_NOT_FOUND:
        return "Record not found";
    case QM_ERR_MISSING_FIELD:
        return "Missing required field(s)";
    case QM_ERR_FIELD_LENGTH:
        return "Max. field length exceeded";
    case QM_ERR_MAX_RECORDS:
        return "Max. number of records exceeded";
    case QM_ERR_FILE:
        return "File error";
    case QM_ERR_FILE_LOCK:
        return "File lock error";
    case QM_ERR_USER_QUOTA:
        return "Max. number of records per user exceeded";
    default:
        return "Unknown error";
    }
}

// Either argument may be null, and its part is then left out.
void qm_debug(const qm_env_t *env, const qm_t *record)
{
    if (env) {
        printf("root_dir=%s\n", env->root_dir);
        printf("registry_path=%s\n", env->registry_path);
        printf("registry=%s\n", env->registry);
        printf("registry_urn=%s\n", env->registry_urn);
        printf("registry_version=%s\n", env->registry_version);
        printf("initialized_flag=%d\n", env->initialized_flag);
    }
    if (record) {
        // The precision limits each print to the field's array, so a record the caller has not
        // terminated can still be shown.
        for (const Field &f : kFields)
            printf("%s=%.*s\n", f.name, static_cast<int>(f.size), field(record, f));
        printf("installer_uid=%d\n", record->installer_uid);
    }
}

} // extern "C"
