// Builds fake system roots: installed packages, patch directories, patch
// archives and zone registries, in a temporary directory removed at the end.
#pragma once
#include <map>
#include <string>
#include <vector>

struct installed_patch {
    std::string id, obsoletes, requires_, incompatibles;
};

struct patch_pkg {
    std::string dir, pkg;
    std::string version, arch;
    std::string requires_, obsoletes, incompat;
    std::vector<std::string> extra; // further pkginfo lines
    patch_pkg(std::string d, std::string p, std::string v = "11.0,REV=2026.01.05",
              std::string a = "i386", std::string req = "", std::string obs = "",
              std::string inc = "")
        : dir(std::move(d)), pkg(std::move(p)), version(std::move(v)), arch(std::move(a)),
          requires_(std::move(req)), obsoletes(std::move(obs)), incompat(std::move(inc))
    {
    }
};

// One simulated zone: an index line, its zone root (and for state 7 its
// scratch root) with the zone marker, and the directories the zone layer
// and the programs run in it expect.
struct zone_def {
    std::string name;
    int id = 1;
    int state = 4;
    std::string inherited = "/usr";
    std::string scratch; // scratch name of a mounted zone
};

class fake_root
{
  public:
    fake_root();
    ~fake_root();
    fake_root(const fake_root &) = delete;
    fake_root &operator=(const fake_root &) = delete;

    const std::string &path() const { return root_; }
    std::string at(const std::string &rel) const { return root_ + rel; }

    void write(const std::string &rel, const std::string &text) const;
    // Removes a file or a tree in the root.
    void remove(const std::string &rel) const;
    // Starts over with an empty root (at a new path).
    void reset();
    void mkdir(const std::string &rel) const;

    // An installed package in <db>/var/sadm/pkg/<dir>/pkginfo.
    void package(const std::string &name, const std::vector<installed_patch> &patches,
                 const std::vector<std::string> &extra = {}, const std::string &db = "",
                 const std::string &version = "11.0,REV=2026.01.05",
                 const std::string &arch = "i386", const std::string &dir = "") const;
    // A patch directory <dir>/<id> with its package directories and patchinfo.
    void patch(const std::string &dir, const std::string &id, const std::vector<patch_pkg> &pkgs,
               const std::string &patchinfo = "") const;
    // Adds the zone to the registry (in call order) of the system at under
    // ("" the root itself, else an alternate root in it) and builds its roots.
    void zone(const zone_def &z, const std::string &under = "");
    // The zone root of a zone built by zone().
    static std::string zone_root(const std::string &name) { return "/zones/" + name + "/root"; }
    // Packs <dir>/<id> into <dir>/<id>.jar with zip and removes the directory.
    void jar(const std::string &dir, const std::string &id) const;

  private:
    std::string root_;
    std::map<std::string, std::string> index_;
    void make();
    void system_dirs(const std::string &rel, const std::string &marker) const;
};

// Runs argv, captures stdout and stderr; returns the exit status.
struct run_result {
    int status = -1;
    std::string out, err;
};
run_result run_program(const std::vector<std::string> &argv);
// The same with argv[0] independent of the program run.
run_result run_program_as(const std::string &prog, const std::vector<std::string> &argv);
// Runs a program chrooted in root inside a private mount namespace, with
// the host's /usr, /lib, /lib64, /bin, /proc and /dev bound in and the
// build's bin directory at /opt/fixorder. Returns status -2 when namespaces
// are not permitted here.
// env entries are added to the environment; binds are (host path, path in
// root) pairs bound on top.
run_result run_in_root(const std::string &root, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {},
                       const std::vector<std::pair<std::string, std::string>> &binds = {});
bool sandbox_available();
// Compiles .po entries (after the header) into the catalogue of the domain
// for the language "de", and returns the bind that puts it where a sandboxed
// fixorder looks; run with LC_ALL=C.UTF-8 and LANGUAGE=de.
std::vector<std::pair<std::string, std::string>> test_catalogue(const fake_root &root,
                                                                const std::string &entries);
// True when /usr of a sandbox can be an overlay of the host's /usr with
// lib/patch/fixorder (the product), lib/patch/fixinstall and fixremove (fake
// back-ends) and bin/pkgstate (fake) on top; without it, /usr is the host's,
// read-only, and nothing fixorder runs by path exists.
bool overlay_available();
std::string fixorder_binary();
// Replaces every "%10.8f"-formatted number (d.dddddddd) by <T>.
std::string normalise_times(const std::string &s);
std::string read_file(const std::string &path);
// The names in a directory, "." and ".." left out; none when it is missing.
std::vector<std::string> dir_entries(const std::string &path);
// True when nobody holds the simulated zone's lock in the fake root.
bool zone_lock_free(const fake_root &root, const std::string &zone);
