// qmreg: administers a Quillmark registry from the command line.
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "qmfields.h"
#include "qmfile.h"
#include "qmhelper.h"

namespace
{

const char kUsage[] =
    "Usage: qmreg [-r root_dir] command [arguments]\n"
    "Commands:\n"
    "  info                                 open (or create) the registry and show it\n"
    "  add field=value...                   add a record; prints the stored record\n"
    "  update instance_urn field=value...   change product_parent_urn and/or\n"
    "                                       product_defined_inst_id\n"
    "  delete instance_urn                  remove a record\n"
    "  get instance_urn                     print a record\n"
    "  list                                 one line per record: instance URN, product URN, name\n"
    "  list product_urn                     the instance URNs of one product\n"
    "  xml                                  the registry records as indented XML\n"
    "Fields: instance_urn product_name product_version product_urn product_parent_urn\n"
    "        product_parent product_defined_inst_id product_vendor platform_arch\n"
    "        container source\n";

// Exit codes are 0 for success, 1 from fail() for an error the library reports, and 2 for a
// malformed command line, as here.
int usage()
{
    fputs(kUsage, stderr);
    return 2;
}

int fail(const char *cmd, int rc)
{
    fprintf(stderr, "qmreg: %s: %s (%d)\n", cmd, qm_error(rc), rc);
    return 1;
}

// Fills one field from "name=value". A value too long for its field is kept
// unterminated, so that the library's own length check reports it.
bool assign(qm_t *r, std::string_view arg)
{
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos)
        return false;
    // The split is at the first '=', so a value may itself contain '='.
    std::string_view name = arg.substr(0, eq), value = arg.substr(eq + 1);
    for (const qm::Field &f : qm::kFields) {
        // A "timestamp" assignment matches no entry, so it ends in the same false as an unknown
        // field name.
        if (name != f.name || name == "timestamp")
            continue;
        char *dst = qm::field(r, f);
        // With a field of 8 bytes, a 7-character value gets its NUL at dst[7], while one of 8 or
        // more fills all 8 bytes and gets none.
        size_t n = value.size() < f.size ? value.size() : f.size;
        memcpy(dst, value.data(), n);
        if (n < f.size)
            dst[n] = '\0';
        return true;
    }
    return false;
}

// Stops at the first bad argument with the earlier ones already stored in r; callers then return 2
// before the registry is touched.
bool assign_all(qm_t *r, int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (!assign(r, argv[i])) {
            fprintf(stderr, "qmreg: bad field assignment: %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

// Goes through assign() so that a URN from the command line gets the same length treatment as a
// field. The temporary string lives until assign() has copied it.
bool set_urn(qm_t *r, const char *urn)
{
    return assign(r, std::string("instance_urn=") + urn);
}

// Returns the text of the first child element called name, or "" if there is none or it is empty.
// The result may point into *hold, so the caller must use it before passing *hold to xmlFree.
const char *child_text(xmlNodePtr rec, const char *name, xmlChar **hold)
{
    for (xmlNodePtr c = rec->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST name)) {
            *hold = xmlNodeListGetString(c->doc, c->children, 1);
            return *hold ? reinterpret_cast<const char *>(*hold) : "";
        }
    }
    *hold = nullptr;
    return "";
}

int list_all(qm_env_t *env)
{
    xmlDocPtr doc = nullptr;
    int rc = qm_get_registry_doc(&doc, env);
    if (rc != 0)
        return fail("list", rc);
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
        // Indentation between records shows up as text nodes, which have no fields to print.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        // Each call needs its own holder: all three strings must stay alive until printf returns,
        // and the order in which the arguments are evaluated is unspecified.
        xmlChar *a, *b, *c;
        printf("%s\t%s\t%s\n", child_text(n, "instance_urn", &a), child_text(n, "product_urn", &b),
               child_text(n, "product_name", &c));
        xmlFree(a);
        xmlFree(b);
        xmlFree(c);
    }
    xmlFreeDoc(doc);
    return 0;
}

// Picks the operation by command name and argument count together, so a known command with the
// wrong count falls through to usage(). The result is the exit code of the process.
int run(const char *cmd, int argc, char **argv, qm_env_t *env)
{
    std::string_view c = cmd;
    // Zeroed so that fields not assigned below read as empty strings.
    qm_t r{};
    if (c == "info" && argc == 0) {
        qm_debug(env, nullptr);
        return 0;
    }
    if (c == "add") {
        if (!assign_all(&r, argc, argv))
            return 2;
        int rc = qm_add(&r, env);
        if (rc != 0)
            return fail(cmd, rc);
        qm_debug(nullptr, &r);
        return 0;
    }
    if (c == "update" && argc >= 1) {
        // The assignments are applied after the URN, so an instance_urn= among them replaces the
        // one given in argv[0].
        if (!set_urn(&r, argv[0]) || !assign_all(&r, argc - 1, argv + 1))
            return 2;
        int rc = qm_update(&r, env);
        if (rc != 0)
            return fail(cmd, rc);
        qm_debug(nullptr, &r);
        return 0;
    }
    if (c == "get" && argc == 1) {
        if (!set_urn(&r, argv[0]))
            return 2;
        int rc = qm_get(&r, env);
        if (rc != 0)
            return fail(cmd, rc);
        qm_debug(nullptr, &r);
        return 0;
    }
    if (c == "delete" && argc == 1) {
        int rc = qm_delete(argv[0], env);
        return rc != 0 ? fail(cmd, rc) : 0;
    }
    if (c == "list" && argc == 0)
        return list_all(env);
    if (c == "list" && argc == 1) {
        char **urns = nullptr;
        int n = qm_get_instance_urns(argv[0], &urns, env);
        // A negative result is an error code, otherwise it is the number of URNs; zero prints
        // nothing and still succeeds.
        if (n < 0)
            return fail(cmd, n);
        for (int i = 0; i < n; ++i)
            printf("%s\n", urns[i]);
        qm_free_instance_urns(urns);
        return 0;
    }
    if (c == "xml" && argc == 0) {
        char *xml = nullptr;
        int rc = qm_get_registry_xml(&xml, env);
        if (rc != 0)
            return fail(cmd, rc);
        fputs(xml, stdout);
        qm_free_xml(xml);
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char **argv)
{
    const char *root = nullptr;
    int opt;
    // The leading '+' makes getopt stop at the command name, so later words that begin with '-'
    // reach the command untouched. -h takes the same path as an unknown option and exits with 2.
    while ((opt = getopt(argc, argv, "+r:h")) != -1) {
        if (opt == 'r')
            root = optarg;
        else
            return usage();
    }
    if (optind >= argc)
        return usage();

    // One command, one operation: it reuses what opening parsed and validated.
    qm_keep_validated_document(1);
    static qm_env_t env;
    int rc = qm_initialize(root, &env);
    if (rc != 0)
        return fail("open", rc);
    // For "qmreg -r /srv/q get URN", argc is 5 and optind is 3: the command is argv[3], with one
    // argument starting at argv[4].
    rc = run(argv[optind], argc - optind - 1, argv + optind + 1, &env);
    // run() reports failure by its return value and never exits, so the registry is closed
    // whatever the outcome.
    qm_close(&env);
    return rc;
}
