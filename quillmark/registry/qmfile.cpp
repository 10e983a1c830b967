// Registry file handling: validation, creation and the locked
// read-edit-replace cycle behind qm_add, qm_update and qm_delete.
#include "qmfile.h"

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm
{

namespace
{

constexpr const char *kRootDtd = "/usr/share/lib/xml/dtd/quillmark.dtd";
constexpr const char *kDtdName = "quillmark.dtd";

void report(void *ctx, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    vfprintf(static_cast<FILE *>(ctx), msg, ap);
    va_end(ap);
}

// Copies at most size-1 bytes and always terminates; tells whether src was cut.
bool copy_bounded(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size);
    bool cut = n >= size;
    if (cut)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return cut;
}

struct XmlFree {
    xmlChar *p;
    ~XmlFree() { xmlFree(p); }
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool write_all(int fd, const xmlChar *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool pwrite_all(int fd, const xmlChar *p, size_t n)
{
    off_t off = 0;
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        off += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Makes a rename or link in the registry directory durable.
void sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Marks the temporary files, which writers remove when stale: a bare six
// letters after the registry's name would also match copies someone keeps
// beside it ("quillmark.xml.backup").
constexpr std::string_view temp_infix = ".tmp.";

// A temporary file beside the registry, mode 0600, created exclusively.
int make_temp(const qm_env_t *env, std::string &name)
{
    name = std::string(env->registry) + std::string(temp_infix) + "XXXXXX";
    return mkostemp(name.data(), O_CLOEXEC);
}

// Whether name is one that make_temp gives beside the registry `base`.
bool is_temp_name(std::string_view name, std::string_view base)
{
    const size_t fixed = base.size() + temp_infix.size();
    if (name.size() != fixed + 6 || name.substr(0, base.size()) != base ||
        name.substr(base.size(), temp_infix.size()) != temp_infix)
        return false;
    for (char c : name.substr(fixed))
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Removes the temporary files that writers killed mid-save left. Called with
// the registry locked: every writer makes its temporary file only while it
// holds that lock, so none of them is in use. Symbolic links and anything
// but regular files are left alone.
void remove_stale_temps(const qm_env_t *env)
{
    std::string_view registry = env->registry;
    std::string base(registry.substr(registry.rfind('/') + 1));
    DIR *dir = opendir(env->registry_path);
    if (!dir)
        return;
    int dfd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        struct stat st {
        };
        if (is_temp_name(e->d_name, base) &&
            fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dfd, e->d_name, 0);
    }
    closedir(dir);
}

// Used where the file system has no hard links: create the registry in place.
int create_direct(const qm_env_t *env, const xmlChar *mem, int len)
{
    Fd f;
    f.fd = open(env->registry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0)
        return errno == EEXIST ? 1 : QM_ERR_XML_SAVE;
    fchmod(f.fd, 0600);
    if (!write_all(f.fd, mem, static_cast<size_t>(len)) || fsync(f.fd) != 0) {
        // Ours since O_EXCL made it; a torn new registry would block every later start.
        unlink(env->registry);
        return QM_ERR_XML_SAVE;
    }
    return 0;
}

// Writes the new registry completely under a temporary name and links it into
// place, so that a concurrent opener sees either no file or a whole one.
int write_new_registry(const qm_env_t *env, const xmlChar *mem, int len)
{
    std::string tmp;
    Fd f;
    f.fd = make_temp(env, tmp);
    if (f.fd < 0)
        return create_direct(env, mem, len);
    bool ok = fchmod(f.fd, 0600) == 0 && write_all(f.fd, mem, static_cast<size_t>(len)) &&
              fsync(f.fd) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return QM_ERR_XML_SAVE;
    }
    int rc = link(tmp.c_str(), env->registry);
    int err = errno;
    unlink(tmp.c_str());
    if (rc == 0) {
        sync_dir(env->registry_path);
        return 0;
    }
    if (err == EEXIST)
        return 1;
    return create_direct(env, mem, len);
}

// Replaces the registry with the new content. The temporary file takes the
// old file's owner and mode; when it cannot (a caller who may write the file
// but not the directory, or not give the file away) the locked file is
// rewritten in place instead.
int replace_registry(const qm_env_t *env, int fd, const struct stat &old, xmlDocPtr doc)
{
    xmlChar *raw = nullptr;
    int len = 0;
    if (!dump_doc(doc, &raw, &len, false))
        return QM_ERR_XML_SAVE;
    XmlFree mem{raw};

    std::string tmp;
    Fd t;
    t.fd = make_temp(env, tmp);
    if (t.fd >= 0) {
        bool same_owner = (old.st_uid == geteuid() && old.st_gid == getegid()) ||
                          fchown(t.fd, old.st_uid, old.st_gid) == 0;
        if (same_owner && fchmod(t.fd, old.st_mode & 07777) == 0) {
            bool ok = write_all(t.fd, raw, static_cast<size_t>(len)) && fsync(t.fd) == 0;
            ok = close(t.fd) == 0 && ok;
            t.fd = -1;
            if (!ok || rename(tmp.c_str(), env->registry) != 0) {
                unlink(tmp.c_str());
                return QM_ERR_XML_SAVE;
            }
            sync_dir(env->registry_path);
            return 0;
        }
        unlink(tmp.c_str());
    }

    // Reserving the space first keeps a full disk from leaving a torn file.
    int fa = posix_fallocate(fd, 0, len);
    if (fa != 0 && fa != EOPNOTSUPP && fa != EINVAL)
        return QM_ERR_XML_SAVE;
    if (!pwrite_all(fd, raw, static_cast<size_t>(len)) || ftruncate(fd, len) != 0 || fsync(fd) != 0)
        return QM_ERR_XML_SAVE;
    return 0;
}

} // namespace

bool dump_doc(xmlDocPtr doc, xmlChar **mem, int *len, bool indent)
{
    *mem = nullptr;
    *len = 0;
    xmlDocDumpFormatMemoryEnc(doc, mem, len, "UTF-8", indent ? 1 : 0);
    if (!*mem)
        return false;
    // libxml2 drops the rest of the text when its buffer cannot grow, and
    // still returns what it has; a registry cut short must not be used.
    // The text ends with the document's last top-level node: the root, or a
    // comment or processing instruction after it.
    xmlNodePtr last = doc->last;
    std::string_view end = !last                            ? "\n"
                           : last->type == XML_COMMENT_NODE ? "-->\n"
                           : last->type == XML_PI_NODE      ? "?>\n"
                           : last->children                 ? "</registry>\n"
                                                            : "/>\n";
    std::string_view text(reinterpret_cast<const char *>(*mem), static_cast<size_t>(*len));
    if (text.size() < end.size() || text.substr(text.size() - end.size()) != end) {
        xmlFree(*mem);
        *mem = nullptr;
        *len = 0;
        return false;
    }
    return true;
}

namespace
{

// A registry is a regular file; a FIFO or device at the path would block
// the read for good, so it is opened without waiting and refused.
int open_regular(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {
    };
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

ssize_t pread_retry(int fd, char *buf, size_t n, size_t off)
{
    ssize_t r;
    do
        r = pread(fd, buf, n, static_cast<off_t>(off));
    while (r < 0 && errno == EINTR);
    return r;
}

// All of the regular file fd, from offset 0.
bool read_bytes(int fd, std::string &out)
{
    out.clear();
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == out.size())
            out.resize(out.size() * 2);
        ssize_t n = pread_retry(fd, out.data() + have, out.size() - have, have);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return have <= INT_MAX;
}

bool read_file(const char *path, std::string &out)
{
    Fd f;
    f.fd = open_regular(path);
    return read_bytes(f.fd, out);
}

// Whether the file fd holds exactly `expected`, read piece by piece.
bool same_bytes(int fd, const std::string &expected)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != expected.size())
        return false;
    char buf[65536];
    size_t off = 0;
    for (;;) {
        ssize_t n = pread_retry(fd, buf, sizeof buf, off);
        if (n < 0 || off + static_cast<size_t>(n) > expected.size() ||
            memcmp(buf, expected.data() + off, static_cast<size_t>(n)) != 0)
            return false;
        if (n == 0)
            return off == expected.size();
        off += static_cast<size_t>(n);
    }
}

xmlDocPtr parse_bytes(const std::string &bytes, const char *path, bool *no_memory)
{
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        if (no_memory)
            *no_memory = true;
        return nullptr;
    }
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), path, nullptr, 0);
    // Out of memory, the parser stops but may hand back the part it built as
    // if it were the whole file.
    if (ctxt->errNo == XML_ERR_NO_MEMORY || (doc && !ctxt->wellFormed)) {
        if (no_memory)
            *no_memory = ctxt->errNo == XML_ERR_NO_MEMORY;
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// The DTD file that validation of doc reads, as validation finds it.
std::string dtd_path(xmlDocPtr doc)
{
    if (!doc->intSubset || !doc->intSubset->SystemID)
        return "";
    XmlFree uri{xmlBuildURI(doc->intSubset->SystemID, doc->URL)};
    return uri.p ? reinterpret_cast<const char *>(uri.p) : "";
}

// The last validated registry: its bytes, the DTD's bytes and the document
// parsed from them and found valid. A read whose registry and DTD bytes are
// still the same uses that document instead of parsing and validating the
// same text again; any difference drops it and the read starts afresh. An
// edit takes the document for itself (under the lock, after the same
// comparison), so the next read parses the file the edit wrote. Kept only
// when the process asked for it (qm_keep_validated_document).
std::shared_ptr<KeptDoc> kept;
std::mutex kept_lock;
bool keep_validated;

std::shared_ptr<KeptDoc> drop_kept(const qm_env_t *env)
{
    std::lock_guard<std::mutex> g(kept_lock);
    std::shared_ptr<KeptDoc> k;
    if (kept && (!env || kept->env == env))
        std::swap(k, kept);
    return k;
}

// Whether `k` still describes the registry file fd of env and its DTD.
bool still_same(const KeptDoc &k, const qm_env_t *env, int fd)
{
    std::string dtd_now;
    return k.env == env && k.path == env->registry && same_bytes(fd, k.bytes) &&
           read_file(k.dtd.c_str(), dtd_now) && dtd_now == k.dtd_bytes;
}

// The kept document when the registry file fd and the DTD still hold what it
// was made from; otherwise it is dropped and null returned.
std::shared_ptr<KeptDoc> kept_if_same(const qm_env_t *env, int fd)
{
    std::shared_ptr<KeptDoc> k;
    {
        std::lock_guard<std::mutex> g(kept_lock);
        k = kept;
    }
    if (!k || still_same(*k, env, fd))
        return k;
    std::lock_guard<std::mutex> g(kept_lock);
    if (kept == k)
        kept.reset();
    return nullptr;
}

// The DTD that validating doc will read, when the result may be kept: a DTD
// that refers to other files (parameter entities), or an internal subset of
// its own, could change the verdict without a change to these two files.
bool keepable_dtd(xmlDocPtr doc, std::string *path, std::string *bytes)
{
    if (!keep_validated || (doc->intSubset && doc->intSubset->children))
        return false;
    *path = dtd_path(doc);
    return !path->empty() && read_file(path->c_str(), *bytes) &&
           bytes->find('%') == std::string::npos;
}

// Takes the registry URN and version of a valid document into env.
bool adopt_root(qm_env_t *env, xmlDocPtr doc, bool *urn_too_long)
{
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root)
        return false;
    XmlFree urn{xmlGetProp(root, BAD_CAST "urn")};
    XmlFree version{xmlGetProp(root, BAD_CAST "version")};
    bool cut = copy_bounded(env->registry_urn, sizeof env->registry_urn,
                            urn.p ? reinterpret_cast<const char *>(urn.p) : "");
    copy_bounded(env->registry_version, sizeof env->registry_version,
                 version.p ? reinterpret_cast<const char *>(version.p) : "");
    if (urn_too_long)
        *urn_too_long = cut;
    return true;
}

} // namespace

KeptDoc::~KeptDoc()
{
    if (doc)
        xmlFreeDoc(doc);
}

void forget_kept_document(const qm_env_t *env)
{
    drop_kept(env);
}

xmlDocPtr parse_registry(const char *path, int fd, bool *no_memory)
{
    if (no_memory)
        *no_memory = false;
    std::string bytes;
    if (!(fd < 0 ? read_file(path, bytes) : read_bytes(fd, bytes)))
        return nullptr;
    return parse_bytes(bytes, path, no_memory);
}

bool validate_doc(qm_env_t *env, xmlDocPtr doc, bool *urn_too_long)
{
    xmlValidCtxtPtr v = xmlNewValidCtxt();
    if (!v)
        return false;
    v->userData = stderr;
    v->error = report;
    v->warning = report;
    int ok = xmlValidateDocument(v, doc);
    xmlFreeValidCtxt(v);
    return ok && adopt_root(env, doc, urn_too_long);
}

std::shared_ptr<KeptDoc> read_valid_registry(qm_env_t *env, bool *urn_too_long)
{
    Fd f;
    f.fd = open_regular(env->registry);
    if (f.fd < 0) {
        drop_kept(env);
        return nullptr;
    }
    if (std::shared_ptr<KeptDoc> k = kept_if_same(env, f.fd)) {
        adopt_root(env, k->doc, urn_too_long);
        return k;
    }
    auto k = std::make_shared<KeptDoc>();
    if (!read_bytes(f.fd, k->bytes))
        return nullptr;
    k->doc = parse_bytes(k->bytes, env->registry, nullptr);
    if (!k->doc)
        return nullptr;
    // The DTD is read before validation reads it: should it change in
    // between, the next read sees bytes other than those kept.
    bool keep = keepable_dtd(k->doc, &k->dtd, &k->dtd_bytes);
    if (!validate_doc(env, k->doc, urn_too_long))
        return nullptr;
    if (keep) {
        k->env = env;
        k->path = env->registry;
        std::lock_guard<std::mutex> g(kept_lock);
        kept = k;
    } else {
        std::string().swap(k->bytes);
    }
    return k;
}

int is_reg_valid(qm_env_t *env, bool *urn_too_long)
{
    return read_valid_registry(env, urn_too_long) ? 1 : 0;
}

xmlDocPtr new_registry_doc(const char *urn, const char *version, int *rc)
{
    DocGuard d(xmlNewDoc(BAD_CAST "1.0"));
    if (!d.doc) {
        *rc = QM_ERR_XML_NEWDOC;
        return nullptr;
    }
    *rc = QM_ERR_XML_NEWNODE;
    xmlNodePtr root = xmlNewDocNode(d.doc, nullptr, BAD_CAST "registry", nullptr);
    if (!root)
        return nullptr;
    xmlDocSetRootElement(d.doc, root);
    if (!xmlSetProp(root, BAD_CAST "urn", BAD_CAST urn) ||
        !xmlSetProp(root, BAD_CAST "version", BAD_CAST version))
        return nullptr;
    *rc = 0;
    return d.release();
}

int create_registry(qm_env_t *env)
{
    generate_urn(env->registry_urn, "qm");
    snprintf(env->registry_version, sizeof env->registry_version, "%s", QM_REGISTRY_VERSION);
    int rc;
    DocGuard d(new_registry_doc(env->registry_urn, env->registry_version, &rc));
    if (!d.doc)
        return rc;

    std::string dtd = strcmp(env->root_dir, "/") == 0
                          ? std::string(kRootDtd)
                          : std::string(env->registry_path) + "/" + kDtdName;
    if (!xmlCreateIntSubset(d.doc, BAD_CAST "registry", nullptr, BAD_CAST dtd.c_str()))
        return QM_ERR_XML_INTSUBSET;

    xmlChar *raw = nullptr;
    int len = 0;
    if (!dump_doc(d.doc, &raw, &len, false))
        return QM_ERR_XML_SAVE;
    XmlFree mem{raw};
    return write_new_registry(env, raw, len);
}

int edit_registry(qm_env_t *env, const std::function<int(xmlDocPtr)> &edit, int unreadable)
{
    Fd f;
    struct stat st {
    };
    // Another writer may replace the file between our open and our lock;
    // the lock only counts on the file that is at the path now.
    for (int tries = 0;; ++tries) {
        f.fd = open(env->registry, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (f.fd < 0)
            return QM_ERR_FILE;
        if (lockf(f.fd, F_LOCK, 0) != 0)
            return QM_ERR_FILE_LOCK;
        struct stat at {
        };
        if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return QM_ERR_FILE;
        if (lstat(env->registry, &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino)
            break;
        close(f.fd);
        f.fd = -1;
        if (tries >= 1000)
            return QM_ERR_FILE_LOCK;
    }

    remove_stale_temps(env);
    int rc;
    {
        bool no_memory = false;
        std::string bytes;
        DocGuard d;
        // The kept document, unless a reader still holds it.
        if (std::shared_ptr<KeptDoc> k = drop_kept(env);
            k && k.use_count() == 1 && still_same(*k, env, f.fd))
            std::swap(d.doc, k->doc);
        bool validated = d.doc != nullptr;
        if (!d.doc && read_bytes(f.fd, bytes))
            d.reset(parse_bytes(bytes, env->registry, &no_memory));
        if (unreadable != 0 && (!d.doc || !(validated ? adopt_root(env, d.doc, nullptr)
                                                      : validate_doc(env, d.doc, nullptr))))
            rc = unreadable;
        else if (!d.doc)
            rc = no_memory ? QM_ERR_NOMEM : QM_ERR_XML_PARSE;
        else if (!xmlDocGetRootElement(d.doc))
            rc = QM_ERR_XML_EMPTY;
        else
            rc = edit(d.doc);
        if (rc == 0)
            rc = replace_registry(env, f.fd, st, d.doc);
    }
    // lockf works from the current offset, which the read moved to the end.
    lseek(f.fd, 0, SEEK_SET);
    if (lockf(f.fd, F_ULOCK, 0) != 0)
        perror("lockf");
    return rc;
}

} // namespace qm

void qm_keep_validated_document(int on)
{
    qm::keep_validated = on != 0;
    if (!on)
        qm::drop_kept(nullptr);
}
