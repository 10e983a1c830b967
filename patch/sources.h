// Patch sources (directories, archives, list files, operands), the local
// copy of remote patches, and the one way fixorder runs another program.
#pragma once

// 0 when every patch of the directory (or archive) was loaded; 1 when the
// directory cannot be read at all; 9 when an archive or an entry could not
// be read, after its message (the walk goes on with the others). Names
// beginning with "." are passed over with skip_hidden.
int patchdir_2_mem(const char *path, char letter, bool skip_hidden = false);
// 0, or 9 when an archive the list names could not be unpacked (after its
// message; the others are loaded).
int patchlist_2_mem(const char *dir, const char *list_file, char letter);
void patcharg_2_mem(const char *dir, char *const *ids, int count, char letter);
int is_patchlist(const char *path);
char *ExtractJarFile(const char *archive, const char *target);
char *CreateTempDir();
int is_remote_mount(const char *path);
int cp_patches_to_local_dir(const char *source, char **local_dir);
int execCmdArray(char *const *argv);

// Removes a directory tree, however deep, without following symbolic links
// or entering other file systems; 0 on success.
int remove_tree(const char *path);
// Registers a temporary directory for removal at exit; forget_temp drops it
// again once the owner removed it itself.
void remember_temp(const char *path);
void forget_temp(const char *path);
