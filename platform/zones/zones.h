// Zone administration and package services: our own Linux stand-in for the
// platform's zone and package libraries. Zones are kept in a registry under
// the zone root ("" is the running system):
//   <root>/etc/orvane/zones/index   name:id:state:path:scratch:dir,dir,...
//   <root><path>/root               the zone's own root
//   <root><path>/scratch            the root of a mounted (state 7) zone
//   <root>/var/run/orvane/zones/<name>.lock, .../svc/filesystem-local
//   <root>/var/log/orvane-zones.log one line per operation
//   <root>/etc/orvane/zones/faults  operations made to fail (for tests)
// A process knows its own zone from /etc/orvane/zone-root ("name:id") in
// the root it runs in; the global root has no such file.
#pragma once
#include <cstddef>

struct zone_list;
struct zone_mount;
struct scratch_map;

int zone_spec_add(const char *name);
int zone_spec_verify();
int zone_spec_includes(const char *name);
int zone_spec_global_only();
// Forgets the zones named with zone_spec_add.
void zone_spec_clear();

int in_global_zone();
int non_global_zones_exist();
const char *current_zone_name();
int current_zone_id();

void set_zone_root(const char *root);

zone_list *zone_list_get();
void zone_list_free(zone_list *list);
const char *zone_list_name(zone_list *list, int pos);
int zone_list_state(zone_list *list, int pos);
const char *zone_list_scratch_name(zone_list *list, int pos);
char **zone_list_inherited_dirs(zone_list *list, int pos);
int zone_list_change_state(zone_list *list, int pos, int state);
int zone_list_restore_state(zone_list *list, int pos);

enum { ZONE_LOCK_ALL = 4 };
int zones_lock(zone_list *list, int set);
int zones_unlock(zone_list *list, int set);

// Runs prog inside the zone (a zone name in state 4, or the scratch name
// of a mounted zone) with a clean environment. With capture, standard
// output goes into that file. Returns the exit status; 125 when the target
// cannot be used, 126 when the zone cannot be entered, -1 after a signal.
int zone_exec(const char *target, const char *prog, char *const argv[], const char *capture);

// Makes dir visible inside the zone under a fresh directory; path receives
// the name the zone sees.
int zone_mount_dir(const char *zone, const char *dir, const char *label, zone_mount **handle,
                   char *path, size_t path_size);
int zone_unmount_dir(zone_mount *handle);

int local_fs_enable();
int local_fs_restore();

int scratch_map_is_scratch(const char *name);
scratch_map *scratch_map_open(const char *root);
int scratch_map_reverse(scratch_map *map, const char *scratch, char *buf, size_t size);
void scratch_map_close(scratch_map *map);

void pkg_error(const char *msg);
