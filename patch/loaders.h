// Metadata loaders: the package database, patch directories, patchinfo,
// service areas and the zone-attribute check.
#pragma once

struct stat;

int pkgdir_2_mem(const char *dir, const char *release);
int pkginfo_2_mem(const char *path, const char *release);
int svcdir_2_mem(const char *export_dir);
int patch_2_mem(const char *path, char letter);
int patchpkginfo_2_mem(const char *file, char letter, const char *patch_name, int quiet,
                       const char *pkg_dir);
void patchinfo_2_mem(const char *file, char letter);
int check_zone_params(const char *package, const char *patch_file, const char *patch_id);
int pdb(const char *root);
void print_entry(int p);

// Forgets what the loaders remember between calls (run by Init).
void loaders_reset();
// Directory checks shared with the patch sources: 0 for a usable
// directory, else 1 after the message. check_no_link makes the first two
// (the path can be examined, and is no link) and leaves its status in st.
int check_directory(const char *path);
int check_no_link(const char *path, struct stat &st);
// True when name is usable as one path component: not empty, ".", "..",
// and holding no "/".
bool safe_component(const char *name);
