// Arbitrary bytes as the registry file, then every operation over it: reads
// must refuse or read within bounds, edits must leave a file that parses.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmark/registry/qmhelper.h"

namespace
{

qm_env_t env;
std::string registry, root;

void cleanup()
{
    nftw(
        root.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void quiet(void *, xmlErrorPtr) {}

void fill(qm_t &r, const char *urn)
{
    memset(&r, 0, sizeof r);
    snprintf(r.instance_urn, sizeof r.instance_urn, "%s", urn);
    for (char *f : {r.product_name, r.product_version, r.product_urn, r.product_parent,
                    r.product_vendor, r.platform_arch, r.container, r.source})
        snprintf(f, 8, "x");
    snprintf(r.product_urn, sizeof r.product_urn, "urn:p");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Registry files may name any DTD; never let one reach the network.
    xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
    xmlSetStructuredErrorFunc(nullptr, quiet);
    char tmpl[] = "/tmp/qmreg-fuzz.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    root = dir;
    atexit(cleanup);
    for (const char *part : {"/var", "/sadm", "/quillmark", "/registry"})
        mkdir((dir += part).c_str(), 0755);
    std::ifstream in(QM_FUZZ_DTD);
    std::stringstream ss;
    ss << in.rdbuf();
    std::ofstream(dir + "/quillmark.dtd") << ss.str();
    if (qm_initialize(root.c_str(), &env) != 0)
        abort();
    registry = env.registry;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        // An odd first byte puts the input behind a valid prolog, so that
        // record content reaches validation and the record readers.
        std::ofstream out(registry, std::ios::binary | std::ios::trunc);
        if (size > 0 && (data[0] & 1)) {
            out << "<?xml version=\"1.0\"?>\n<!DOCTYPE registry SYSTEM \"" << env.registry_path
                << "/quillmark.dtd\">\n<registry urn=\"urn:qm:f\" version=\"1\">";
            ++data;
            --size;
        }
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    qm_t r;
    fill(r, "urn:qm:a");
    if (qm_get(&r, &env) == 0 &&
        (strnlen(r.product_name, 256) == 256 || strnlen(r.timestamp, 25) == 25))
        abort();

    char **urns = nullptr;
    int n = qm_get_instance_urns("urn:p", &urns, &env);
    if (n > QM_MAX_INSTANCE_URNS || (n >= 0) != (urns != nullptr))
        abort();
    qm_free_instance_urns(urns);

    char *xml = nullptr;
    if (qm_get_registry_xml(&xml, &env) == 0)
        qm_free_xml(xml);

    qm_t u{};
    snprintf(u.instance_urn, sizeof u.instance_urn, "urn:qm:a");
    snprintf(u.product_defined_inst_id, sizeof u.product_defined_inst_id, "a & <b>");
    int ur = qm_update(&u, &env);
    fill(r, "urn:qm:b");
    int ar = qm_add(&r, &env);
    int dr = qm_delete("urn:qm:a", &env);
    if (ur == 0 || ar == 0 || dr == 0) {
        // Whatever was read, what was written must parse again.
        xmlDocPtr d = xmlReadFile(registry.c_str(), nullptr, XML_PARSE_NONET);
        if (!d)
            abort();
        xmlFreeDoc(d);
    }
    return 0;
}
