/*
 * Reads service settings from .conf files below a repository directory through a chain of small
 * objects. A caller creates a handle, binds it to the directory and decodes an identifier into a
 * service, then narrows that to a property group, a property and, through an iterator, single
 * values. Group and property lookups copy their result into an object created beforehand, and
 * reading from an object that was never filled gives QSC_ERROR_NOT_SET. The handle owns the
 * objects made from it. Functions that return -1 leave the reason in a per-thread code for
 * qsc_error.
 */
#include "qsc_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string repository_dir = QSC_REPOSITORY_DIR;
// Successful calls do not reset it, so it tells something only right after a failure on the same
// thread.
thread_local uint32_t last_error;

int fail(uint32_t code)
{
    last_error = code;
    return -1;
}

// Lines longer than this are refused, so a damaged file cannot grow a value
// without bound.
constexpr size_t max_line = 4096;

std::string trim(const std::string &s)
{
    // Newline is not in the set because parse_service already splits there; the carriage return
    // is, so files with CRLF line ends parse alike.
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool valid_component(const std::string &c)
{
    // An empty component comes from a doubled or trailing slash. The two dot names would pass the
    // character test below, so they need this check of their own.
    if (c.empty() || c == "." || c == "..")
        return false;
    // The cast is needed because isalnum is undefined for negative values, which a signed char
    // yields for bytes above 0x7F.
    for (char ch : c)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '-'))
            return false;
    return true;
}

} // namespace

struct qsc_property {
    qsc_handle_t *h;
    bool set = false;
    std::vector<std::string> values;
};

struct qsc_propertygroup {
    qsc_handle_t *h;
    bool set = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> props;
};

struct qsc_service {
    qsc_handle_t *h;
    bool set = false;
    // section name -> properties, in file order
    std::vector<qsc_propertygroup> groups;
    // names[i] belongs to groups[i], so both vectors must grow and be cleared together.
    std::vector<std::string> names;
};

struct qsc_value {
    qsc_handle_t *h;
    bool set = false;
    std::string text;
};

struct qsc_iter {
    qsc_handle_t *h;
    // Borrowed, not copied: the property must outlive its use here, and refilling it changes what
    // the iterator walks over.
    const qsc_property_t *prop = nullptr;
    size_t next = 0;
};

struct qsc_handle {
    // Negative until qsc_handle_bind succeeds.
    int fd = -1;
    // Every object made from the handle is freed with it.
    std::vector<std::unique_ptr<qsc_service>> services;
    std::vector<std::unique_ptr<qsc_propertygroup>> pgs;
    std::vector<std::unique_ptr<qsc_property>> props;
    std::vector<std::unique_ptr<qsc_value>> values;
    std::vector<std::unique_ptr<qsc_iter>> iters;
};

void qsc_set_repository_dir(const char *dir)
{
    repository_dir = dir ? dir : QSC_REPOSITORY_DIR;
}

qsc_handle_t *qsc_handle_create(int version)
{
    if (version != QSC_VERSION) {
        last_error = QSC_ERROR_VERSION_MISMATCH;
        return nullptr;
    }
    return new (std::nothrow) qsc_handle;
}

int qsc_handle_bind(qsc_handle_t *h)
{
    if (!h)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (h->fd >= 0)
        return fail(QSC_ERROR_IN_USE);
    // Service files are opened relative to this descriptor, so a later qsc_set_repository_dir
    // affects only handles bound after it. A failed open leaves fd negative, and binding can be
    // tried again.
    h->fd = open(repository_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return h->fd < 0 ? fail(QSC_ERROR_NO_SERVER) : 0;
}

void qsc_handle_destroy(qsc_handle_t *h)
{
    if (!h)
        return;
    if (h->fd >= 0)
        close(h->fd);
    // Also ends the life of the services, groups, properties, values and iterators made from this
    // handle, so no pointer to them may be used afterwards.
    delete h;
}

// The member pointer selects the handle's vector and thereby the type to create. Objects sit
// behind unique_ptr, so pointers already handed out stay valid when the vector grows.
template <class T>
static T *make(qsc_handle_t *h, std::vector<std::unique_ptr<T>> qsc_handle::*list)
{
    if (!h) {
        last_error = QSC_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }
    auto &l = h->*list;
    l.push_back(std::make_unique<T>());
    l.back()->h = h;
    return l.back().get();
}

qsc_service_t *qsc_service_create(qsc_handle_t *h)
{
    return make(h, &qsc_handle::services);
}
qsc_propertygroup_t *qsc_pg_create(qsc_handle_t *h)
{
    return make(h, &qsc_handle::pgs);
}
qsc_property_t *qsc_property_create(qsc_handle_t *h)
{
    return make(h, &qsc_handle::props);
}
qsc_value_t *qsc_value_create(qsc_handle_t *h)
{
    return make(h, &qsc_handle::values);
}
qsc_iter_t *qsc_iter_create(qsc_handle_t *h)
{
    return make(h, &qsc_handle::iters);
}

// Parses one service file into its groups; false on a malformed file.
static bool parse_service(FILE *f, qsc_service_t *svc)
{
    std::string line;
    qsc_propertygroup *group = nullptr;
    int c;
    bool done = false;
    while (!done) {
        line.clear();
        while ((c = fgetc(f)) != EOF && c != '\n') {
            // Tested before the append, so a line of exactly 4096 characters passes and one more
            // character fails the file.
            if (c == '\0' || line.size() >= max_line)
                return false;
            line.push_back(static_cast<char>(c));
        }
        if (c == EOF) {
            if (ferror(f))
                return false;
            // Only ends the loop after this round, so a last line without a newline is still
            // parsed.
            done = true;
        }
        std::string l = trim(line);
        if (l.empty() || l[0] == '#')
            continue;
        if (l[0] == '[') {
            if (l.back() != ']')
                return false;
            svc->names.push_back(trim(l.substr(1, l.size() - 2)));
            svc->groups.emplace_back();
            // Taken anew after each emplace_back, because growth may move the groups and leave an
            // older pointer dangling.
            group = &svc->groups.back();
            continue;
        }
        // A property line ahead of the first section has no group to go to and makes the file
        // malformed.
        if (!group)
            return false;
        size_t eq = l.find('=');
        std::string key = trim(eq == std::string::npos ? l : l.substr(0, eq));
        // A repeated key adds to the same property: "url = a" followed by "url = b" gives url the
        // values a and b, in that order. A key without an equals sign gives a property with no
        // values.
        auto it = group->props.begin();
        while (it != group->props.end() && it->first != key)
            ++it;
        if (it == group->props.end()) {
            group->props.emplace_back(key, std::vector<std::string>());
            it = group->props.end() - 1;
        }
        if (eq != std::string::npos)
            it->second.push_back(trim(l.substr(eq + 1)));
    }
    return true;
}

int qsc_handle_decode_fmri(qsc_handle_t *h, const char *fmri, qsc_service_t *svc, int flags)
{
    (void)flags;
    if (!h || !svc || !fmri || svc->h != h)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (h->fd < 0)
        return fail(QSC_ERROR_NOT_BOUND);
    std::string id(fmri);
    // For example, "svc:/network/web" becomes network/web.conf. A bare "svc:/" leaves an empty
    // component and is refused, and so is a suffix such as ":default", since a colon is not
    // allowed in a component.
    if (id.compare(0, 5, "svc:/") != 0)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    // Each component must be a plain name, so an identifier never leaves
    // the repository directory.
    std::string rest = id.substr(5), path;
    size_t start = 0;
    while (true) {
        size_t slash = rest.find('/', start);
        std::string comp =
            rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!valid_component(comp))
            return fail(QSC_ERROR_INVALID_ARGUMENT);
        path += (path.empty() ? "" : "/") + comp;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    path += ".conf";
    // Non-blocking, so that a FIFO in place of the file cannot hold the
    // daemon; only a regular file is read.
    int fd = openat(h->fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A missing directory on the way also counts as not found. Other errors, such as a symbolic
    // link refused by O_NOFOLLOW, are reported as an access failure.
    if (fd < 0)
        return fail(errno == ENOENT ? QSC_ERROR_NOT_FOUND : QSC_ERROR_BACKEND_ACCESS);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(QSC_ERROR_BACKEND_ACCESS);
    }
    // From here the stream owns the descriptor and fclose closes it; until then each failure path
    // must close it by hand.
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return fail(QSC_ERROR_NO_MEMORY);
    }
    // A service object may be decoded again, and parse_service only appends, so old sections have
    // to go first.
    svc->groups.clear();
    svc->names.clear();
    bool ok = parse_service(f, svc);
    fclose(f);
    if (!ok)
        return fail(QSC_ERROR_BACKEND_ACCESS);
    svc->set = true;
    return 0;
}

int qsc_service_get_pg(const qsc_service_t *svc, const char *name, qsc_propertygroup_t *pg)
{
    if (!svc || !pg || !name)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (!svc->set)
        return fail(QSC_ERROR_NOT_SET);
    for (size_t i = 0; i < svc->names.size(); i++) {
        if (svc->names[i] == name) {
            // Only the properties are copied, so pg keeps its own handle and stays usable when svc
            // is decoded again. If a section name occurs twice, the first one is found.
            pg->props = svc->groups[i].props;
            pg->set = true;
            return 0;
        }
    }
    return fail(QSC_ERROR_NOT_FOUND);
}

int qsc_pg_get_property(const qsc_propertygroup_t *pg, const char *name, qsc_property_t *prop)
{
    if (!pg || !prop || !name)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (!pg->set)
        return fail(QSC_ERROR_NOT_SET);
    for (const auto &p : pg->props) {
        if (p.first == name) {
            // Replaces the old values, so an iterator already running over prop has to be started
            // again.
            prop->values = p.second;
            prop->set = true;
            return 0;
        }
    }
    return fail(QSC_ERROR_NOT_FOUND);
}

int qsc_iter_property_values(qsc_iter_t *it, const qsc_property_t *prop)
{
    if (!it || !prop)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (!prop->set)
        return fail(QSC_ERROR_NOT_SET);
    // Starting again on the same property rewinds to its first value.
    it->prop = prop;
    it->next = 0;
    return 0;
}

int qsc_iter_next_value(qsc_iter_t *it, qsc_value_t *v)
{
    if (!it || !v)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (!it->prop)
        return fail(QSC_ERROR_NOT_SET);
    // The end of the values is 0, not an error, and leaves v unchanged. A delivered value returns
    // 1, so callers loop while the result is 1.
    if (it->next >= it->prop->values.size())
        return 0;
    v->text = it->prop->values[it->next++];
    v->set = true;
    return 1;
}

ssize_t qsc_value_get_as_string(const qsc_value_t *v, char *buf, size_t size)
{
    if (!v)
        return fail(QSC_ERROR_INVALID_ARGUMENT);
    if (!v->set)
        return fail(QSC_ERROR_NOT_SET);
    // Truncates to fit but returns the full length, so a result of size or more means that text
    // was cut: "sha256" into 4 bytes stores "sha" and returns 6. A null buffer or zero size only
    // asks for the length, and the size test also keeps size - 1 from wrapping.
    if (buf && size > 0) {
        size_t n = v->text.size() < size - 1 ? v->text.size() : size - 1;
        memcpy(buf, v->text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<ssize_t>(v->text.size());
}

uint32_t qsc_error(void)
{
    return last_error;
}

const char *qsc_strerror(uint32_t code)
{
    // The texts are string literals, so callers must not free them. A code without a case falls
    // through to the text at the end.
    switch (code) {
    case QSC_ERROR_NONE:
        return "no error";
    case QSC_ERROR_NOT_BOUND:
        return "handle not bound";
    case QSC_ERROR_NOT_SET:
        return "object not set";
    case QSC_ERROR_NOT_FOUND:
        return "entity not found";
    case QSC_ERROR_TYPE_MISMATCH:
        return "type mismatch";
    case QSC_ERROR_IN_USE:
        return "handle already bound";
    case QSC_ERROR_CONNECTION_BROKEN:
        return "repository connection broken";
    case QSC_ERROR_INVALID_ARGUMENT:
        return "invalid argument";
    case QSC_ERROR_NO_MEMORY:
        return "out of memory";
    case QSC_ERROR_CONSTRAINT_VIOLATED:
        return "constraint violated";
    case QSC_ERROR_HANDLE_MISMATCH:
        return "object belongs to another handle";
    case QSC_ERROR_NO_SERVER:
        return "repository not available";
    case QSC_ERROR_VERSION_MISMATCH:
        return "unsupported handle version";
    case QSC_ERROR_BACKEND_ACCESS:
        return "repository file unreadable or malformed";
    }
    return "unknown error";
}
