// The diskless-client spool: one directory per spooled patch, named by its
// id, under "<root>/export/diskless/Patches".
#pragma once

int spool(const char *root, const char *patch_dir);
int check_spool(const char *root, const char *patch_dir);
// The number of patches that could not be spooled.
int spool_patch(const char *spool_dir, const char *patch_dir, int simulate);
int count_dependency(int p);
// Copies patch p in, then takes out the spooled patch replaces (-1 for
// none); 0, or 1 after the message naming what failed.
int add_patch_to_spool(const char *spool_dir, const char *patch_dir, int p, int simulate,
                       int replaces = -1);
int remove_patch_from_spool(const char *spool_dir, int p, int simulate);

// Copies the tree below source into target without following or
// resolving any symbolic link on either side: links are copied as links,
// files replace what the target held, modification times are kept. The
// target directory itself must exist. 0 on success.
int copy_tree(const char *source, const char *target);
