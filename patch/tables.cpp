/*
 * Keeps patches, packages, zones and load report records in parallel arrays, where one entry
 * number selects the same entry in every array of its table. Init has to run first, because it
 * allocates the arrays and the hash buckets that every lookup reads. Lists of ids then flow
 * through the parse functions, which find or create each named patch and record the relation on
 * both patches. Creating a patch also creates its missing lower revisions and links the chain.
 * Entry numbers stay valid until the next Init, but growth can move the arrays, so callers should
 * hold numbers, not pointers into them.
 */
#include "tables.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "loaders.h"
#include "memory.h"
#include "msg.h"

// patch_num counts the entries in use and patch_realloc_limit those allocated; appending grows the
// arrays when the two meet.
int patch_num, patch_realloc_limit;
char **patch_id_a;
char **patch_name_a;
char *patch_type_a;
char *patch_singleton_flag_a;
char *patch_zone_type_a;
char *patch_type_z;
int *prev_rev_a;
int *next_rev_a;
char **os_release_a;
char **arch_a;
text_list *patch_comments_a;
int_list *obsolete_a;
int_list *require_a;
int_list *actual_require_a;
int_list *incompatible_a;
int_list *obsolete_by_a;
int_list *require_by_a;
int_list *incompatible_by_a;
int_list *patch_package_a;
name_index patch_index;

int *dep_a;
int *act_a;
const char **act_com_a;
int max_dep;
char zone_buf[ZONE_BUF_SIZE];

int package_num, package_realloc_limit;
char **package_name_a;
char **package_arch_a;
char **package_version_a;
char *package_type_a;
int_list *package_patch_a;
name_index package_index;

int zone_num, zone_realloc_limit;
char **zone_name_a;
char *zone_type_a;
int *zone_id_a;
int_list *zone_bad_patches_a;
int_list *zone_good_patches_a;
name_index zone_index;

int patch_report_num, patch_report_realloc_limit;
char **patch_report;
char *patch_report_type;

// Init resets neither mode flag, so both carry over into a second run in the same process.
static int single_zone = 1;
static int global_zone_only = 0;

void (*init_hook)();

// Packages may carry thousands of patches, and the analysis asks whether a
// package carries a patch for every package of every patch it walks: a side
// set answers that without scanning the list, whose order stays as built.
static std::unordered_set<uint64_t> carried;

// Resizes one parallel array from old to lim elements, zero-filling the tail.
template <class T> static void grow(T *&a, int old, int lim)
{
    // The block may move here, which invalidates any element pointer or reference taken earlier.
    a = static_cast<T *>(xrealloc(a, sizeof(T) * static_cast<size_t>(lim)));
    // Clearing starts at the used count, not at the old capacity. Zero bytes make a list empty and
    // a text pointer null, so new entries need only their other defaults set.
    memset(static_cast<void *>(a + old), 0, sizeof(T) * static_cast<size_t>(lim - old));
}

static int next_limit(int lim)
{
    // Doubling a limit above INT_MAX / 2 would overflow int, so the program ends instead. Limits
    // must start at 1 or more, as 0 would stay 0.
    if (lim > INT_MAX / 2) {
        fputs("table too large\n", stderr);
        exit(2);
    }
    return lim * 2;
}

// Every array indexed by a patch number must be resized here, the per-entry index arrays included;
// one left out would be overrun as soon as the table grows.
static void resize_patches(int lim)
{
    int old = patch_num;
    grow(patch_id_a, old, lim);
    grow(patch_name_a, old, lim);
    grow(patch_type_a, old, lim);
    grow(patch_singleton_flag_a, old, lim);
    grow(patch_zone_type_a, old, lim);
    grow(patch_type_z, old, lim);
    grow(prev_rev_a, old, lim);
    grow(next_rev_a, old, lim);
    grow(os_release_a, old, lim);
    grow(arch_a, old, lim);
    grow(patch_comments_a, old, lim);
    grow(obsolete_a, old, lim);
    grow(require_a, old, lim);
    grow(actual_require_a, old, lim);
    grow(incompatible_a, old, lim);
    grow(obsolete_by_a, old, lim);
    grow(require_by_a, old, lim);
    grow(incompatible_by_a, old, lim);
    grow(patch_package_a, old, lim);
    grow(patch_index.next, old, lim);
    grow(patch_index.lens, old, lim);
    grow(patch_index.hash, old, lim);
    patch_realloc_limit = lim;
}

// Same rule as for patches: an array indexed by package number belongs in this list.
static void resize_packages(int lim)
{
    int old = package_num;
    grow(package_name_a, old, lim);
    grow(package_arch_a, old, lim);
    grow(package_version_a, old, lim);
    grow(package_type_a, old, lim);
    grow(package_patch_a, old, lim);
    grow(package_index.next, old, lim);
    grow(package_index.lens, old, lim);
    grow(package_index.hash, old, lim);
    package_realloc_limit = lim;
}

static void resize_zones(int lim)
{
    int old = zone_num;
    grow(zone_name_a, old, lim);
    grow(zone_type_a, old, lim);
    grow(zone_id_a, old, lim);
    grow(zone_bad_patches_a, old, lim);
    grow(zone_good_patches_a, old, lim);
    grow(zone_index.next, old, lim);
    grow(zone_index.lens, old, lim);
    grow(zone_index.hash, old, lim);
    zone_realloc_limit = lim;
}

// Reports are found by scanning for their letter, so there is no name index to resize.
static void resize_reports(int lim)
{
    grow(patch_report, patch_report_num, lim);
    grow(patch_report_type, patch_report_num, lim);
    patch_report_realloc_limit = lim;
}

// Has to be a power of two, because mask is this count minus one and selects a bucket with a
// bitwise and.
enum { INDEX_MIN_BUCKETS = 2048 };

// Only the buckets are reset. The per-entry next, lens and hash values may stay, since
// index_insert writes them before an entry becomes reachable.
static void index_clear(name_index &ix)
{
    free(ix.head);
    ix.mask = INDEX_MIN_BUCKETS - 1;
    ix.head = static_cast<int *>(xmalloc(sizeof(int) * INDEX_MIN_BUCKETS));
    for (unsigned b = 0; b <= ix.mask; b++)
        ix.head[b] = -1;
}

static void free_list(int_list &l)
{
    free(l.v);
}

// Releases what an earlier Init left, so a second run in one process (the
// hand-over between front-ends) starts from empty tables.
static void release_tables()
{
    // On the first Init all counts are 0, so these loops do nothing. The outer arrays are not
    // freed, because the resize calls in Init reuse them.
    for (int p = 0; p < patch_num; p++) {
        free(patch_id_a[p]);
        free(patch_name_a[p]);
        free(os_release_a[p]);
        free(arch_a[p]);
        for (int c = 0; c < patch_comments_a[p].num; c++)
            free(patch_comments_a[p].v[c]);
        free(patch_comments_a[p].v);
        // The braces hold copies of the eight array pointers; l[p] then picks this patch's list
        // from each.
        for (int_list *l : {obsolete_a, require_a, actual_require_a, incompatible_a, obsolete_by_a,
                            require_by_a, incompatible_by_a, patch_package_a})
            free_list(l[p]);
    }
    for (int k = 0; k < package_num; k++) {
        free(package_name_a[k]);
        free(package_arch_a[k]);
        free(package_version_a[k]);
        free_list(package_patch_a[k]);
    }
    for (int z = 0; z < zone_num; z++) {
        free(zone_name_a[z]);
        free_list(zone_bad_patches_a[z]);
        free_list(zone_good_patches_a[z]);
    }
    for (int r = 0; r < patch_report_num; r++)
        free(patch_report[r]);
    free(dep_a);
    free(act_a);
    free(act_com_a);
    // Without the nulls, a second Init with no analysis run in between would free the same blocks
    // twice.
    dep_a = nullptr;
    act_a = nullptr;
    act_com_a = nullptr;
}

void Init()
{
    // Must come before the counts are zeroed, as it uses them to find what to free.
    release_tables();
    carried.clear();
    loaders_reset();
    // Zeroed before the resizes: grow clears from the used count up to the limit, and with an old
    // count above 1 that length would wrap to a huge size.
    patch_num = package_num = zone_num = patch_report_num = 0;
    resize_patches(1);
    resize_packages(1);
    resize_zones(1);
    resize_reports(1);
    index_clear(patch_index);
    index_clear(package_index);
    index_clear(zone_index);
    // Runs last, so the hook sees tables that are already empty and usable.
    if (init_hook)
        init_hook();
}

// Returns a value from 1 to 2048 and stores the counted length through len unless it is null. For
// "A1" the sum is 65, then 49 + 2 * 65 = 179, so the result is 180. The indexes here use only the
// length.
int hash_key(const char *key, int *len)
{
    // Unsigned arithmetic: only the low 11 bits survive, and a signed sum
    // would overflow after about 31 bytes.
    uint32_t h = 0;
    int n = 0;
    // Counting stops at 1024 bytes, so two longer names that agree in their first 1024 bytes are
    // one key to the indexes.
    while (n < 1024 && key[n] != '\0') {
        // The signed char cast makes bytes from 0x80 up count as negative whatever the platform's
        // plain char is, which keeps the result the same everywhere.
        h = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(key[n]))) + 2u * h;
        n++;
    }
    if (len)
        *len = n;
    return static_cast<int>(h & 0x7FF) + 1;
}

// Returns 1 for equal, the reverse of strncmp. It compares only n bytes, so "ab" matches "abc"
// when n is 2; index_find therefore checks the lengths as well.
int namecmp(const char *a, const char *b, int n)
{
    // strncmp stops at a text's end, so a shorter text is never read past.
    return strncmp(a, b, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

// The bucket hash. hash_key keeps only 11 bits, which ids of one shape
// share in few patterns; this one mixes every byte that hash_key reads
// (FNV-1a, then a final avalanche), so keys equal in those bytes still
// meet.
static unsigned spread_hash(const char *key, int len)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(key[i]);
        h *= 16777619u;
    }
    // Buckets are chosen by the low bits, so the high bits are folded down into them.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

static int index_find(const name_index &ix, char **names, const char *key)
{
    int len;
    hash_key(key, &len);
    unsigned h = spread_hash(key, len);
    // The stored hash and length are compared first, so names are read only for likely matches.
    // Buckets run newest first: if an id was added twice, the later entry is found.
    for (int e = ix.head[h & ix.mask]; e != -1; e = ix.next[e]) {
        // Equal counted lengths mean the stored name holds len bytes too.
        if (ix.hash[e] == h && ix.lens[e] == len && namecmp(names[e], key, len))
            return e;
    }
    return -1;
}

// Doubles the buckets once there are more entries than buckets. Entries
// are relinked oldest first, so each bucket keeps the newest first.
static void index_grow(name_index &ix, int count)
{
    // With 2048 buckets the 2049th entry triggers the step to 4096. The bound on mask stops the
    // doubling before the bucket count would wrap to 0.
    if (static_cast<unsigned>(count) <= ix.mask + 1 || ix.mask >= (1u << 30))
        return;
    unsigned buckets = (ix.mask + 1) * 2;
    // The old buckets need no copying, because the loop below rebuilds them from the stored hashes
    // without reading the names again.
    free(ix.head);
    ix.head = static_cast<int *>(xmalloc(sizeof(int) * buckets));
    ix.mask = buckets - 1;
    for (unsigned b = 0; b < buckets; b++)
        ix.head[b] = -1;
    for (int e = 0; e < count; e++) {
        ix.next[e] = ix.head[ix.hash[e] & ix.mask];
        ix.head[ix.hash[e] & ix.mask] = e;
    }
}

// Entry e is the newest of count entries.
static void index_insert(name_index &ix, int e, const char *key, int count)
{
    int len;
    hash_key(key, &len);
    // The caller must already have grown the per-entry arrays to hold e.
    ix.lens[e] = len;
    ix.hash[e] = spread_hash(key, len);
    ix.next[e] = ix.head[ix.hash[e] & ix.mask];
    ix.head[ix.hash[e] & ix.mask] = e;
    // Called after e is linked and counted, so a rebuild relinks e along with the others.
    index_grow(ix, count);
}

// Searches by id, not by the name in patch_name_a; -1 when there is no such patch.
int get_patch(const char *name)
{
    return index_find(patch_index, patch_id_a, name);
}
const char *patch_word(int p)
{
    return patch_name_a[p] && *patch_name_a[p] ? patch_name_a[p] : patch_id_a[p];
}
int get_package(const char *name)
{
    return index_find(package_index, package_name_a, name);
}
int get_zone(const char *name)
{
    return index_find(zone_index, zone_name_a, name);
}

// Parses the revision after the last "-": digits only, bounded. Returns -1
// when there is no "-", -2 when the number is absurd.
static long revision_of(const char *id, size_t *base_len)
{
    // For "123456-07" the base length is 7, dash included, and the result is 7. Without a dash
    // *base_len is left unset, so callers test the result before using it.
    const char *dash = strrchr(id, '-');
    if (!dash)
        return -1;
    *base_len = static_cast<size_t>(dash - id) + 1;
    long r = 0;
    // Reading stops at the first character that is not a digit, so nothing after the dash gives
    // revision 0.
    for (const char *s = dash + 1; *s >= '0' && *s <= '9'; s++) {
        r = r * 10 + (*s - '0');
        // Checked after each digit, so a long run of digits cannot overflow r.
        if (r > MAX_REVISION)
            return -2;
    }
    return r;
}

static char *revision_id(const char *id, size_t base_len, long r)
{
    char num[24];
    // Pads to at least two digits: base "123456-" gives "123456-07" for 7 and "123456-100" for
    // 100. The caller frees the result.
    int k = snprintf(num, sizeof num, "%02ld", r);
    char *s = static_cast<char *>(xmalloc(base_len + static_cast<size_t>(k) + 1));
    memcpy(s, id, base_len);
    memcpy(s + base_len, num, static_cast<size_t>(k) + 1);
    return s;
}

// Appends and indexes an entry without revision links.
static int append_patch(const char *name)
{
    // The resize comes before patch_num is raised, since grow treats everything from patch_num on
    // as new and clears it.
    if (patch_num == patch_realloc_limit)
        resize_patches(next_limit(patch_realloc_limit));
    int e = patch_num++;
    patch_id_a[e] = xstrdup(name);
    patch_name_a[e] = xstrdup(name);
    // 'V' marks an entry that print_real_patches leaves out.
    patch_type_a[e] = 'V';
    patch_singleton_flag_a[e] = 'N';
    patch_zone_type_a[e] = '?';
    // The zeros left by grow would name entry 0 as a neighbour, so "none" is set explicitly.
    prev_rev_a[e] = next_rev_a[e] = -1;
    index_insert(patch_index, e, name, patch_num);
    return e;
}

// The next revision's entry, looked up by its id; -1 when absent.
static int lookup_next(int e)
{
    size_t base;
    long r = revision_of(patch_id_a[e], &base);
    // Covers both an id without a revision and one out of range.
    if (r < 0)
        return -1;
    char *next = revision_id(patch_id_a[e], base, r + 1);
    int n = get_patch(next);
    free(next);
    return n;
}

// Does not check whether the id exists; get_or_create_patch does. Creating "123456-03" in an empty
// table makes entry 0 for -03, 1 for -02 and 2 for -01, with links in both directions, and returns
// 0.
int new_patch(const char *name)
{
    int e = append_patch(name);
    size_t base;
    long r = revision_of(name, &base);
    if (r == -1)
        return e;
    if (r == -2) {
        fprintf(stderr,
                _("Revision number of patch %s is out of range; its revisions are not linked.\n"),
                name);
        return e;
    }
    // Walk down the missing lower revisions iteratively. Each created entry
    // takes the next entry number, in falling revision order, as a
    // recursive creation would.
    int first_created = patch_num;
    int cur = e;
    // Ends after revision 01, so revision 00 is never created here and revisions 0 and 1 create
    // nothing below them.
    for (long k = r; k >= 2; k--) {
        char *prev_id = revision_id(name, base, k - 1);
        int prev = get_patch(prev_id);
        if (prev != -1) {
            free(prev_id);
            // A lower revision that already exists had its own chain built when it was added, so
            // linking the two ends the walk.
            next_rev_a[prev] = cur;
            prev_rev_a[cur] = prev;
            break;
        }
        prev = append_patch(prev_id);
        free(prev_id);
        prev_rev_a[cur] = prev;
        cur = prev;
    }
    // Goes from the lowest created revision up to the highest and finds each successor by id.
    for (int c = patch_num - 1; c >= first_created; c--)
        next_rev_a[c] = lookup_next(c);
    next_rev_a[e] = lookup_next(e);
    return e;
}

int new_package(const char *name)
{
    if (package_num == package_realloc_limit)
        resize_packages(next_limit(package_realloc_limit));
    int e = package_num++;
    package_name_a[e] = xstrdup(name);
    // Heap copies even when empty, because release_tables frees these fields.
    package_arch_a[e] = xstrdup("");
    package_version_a[e] = xstrdup("");
    package_type_a[e] = 'V';
    index_insert(package_index, e, name, package_num);
    return e;
}

int new_zone(const char *name)
{
    if (zone_num == zone_realloc_limit)
        resize_zones(next_limit(zone_realloc_limit));
    int e = zone_num++;
    zone_name_a[e] = xstrdup(name);
    zone_type_a[e] = '?';
    // -1 stands for no id yet, as grow's 0 could be taken for a real one.
    zone_id_a[e] = -1;
    index_insert(zone_index, e, name, zone_num);
    return e;
}

int get_or_create_patch(const char *name)
{
    int e = get_patch(name);
    // One call may add several entries, because new_patch also fills in lower revisions.
    return e != -1 ? e : new_patch(name);
}

int get_or_create_package(const char *name)
{
    int e = get_package(name);
    return e != -1 ? e : new_package(name);
}

int get_or_create_zone(const char *name)
{
    int e = get_zone(name);
    return e != -1 ? e : new_zone(name);
}

bool list_has(const int_list &l, int e)
{
    for (int i = 0; i < l.num; i++)
        if (l.v[i] == e)
            return true;
    return false;
}

// Appends without looking for duplicates, so callers check first. The reallocation may move l.v.
static void list_push(int_list &l, int e)
{
    if (l.num == l.lim) {
        // The first push takes capacity 1, as doubling 0 would never grow.
        l.lim = l.lim ? next_limit(l.lim) : 1;
        l.v = static_cast<int *>(xrealloc(l.v, sizeof(int) * static_cast<size_t>(l.lim)));
    }
    l.v[l.num++] = e;
}

bool list_add(int_list &l, int e)
{
    if (list_has(l, e))
        return false;
    list_push(l, e);
    return true;
}

bool list_merge(int_list &to, const int_list &from)
{
    // A few entries are looked up one by one. Otherwise what to holds is
    // marked, so a merge costs the two lengths, not their product: the
    // spreading passes merge long lists into long lists.
    if (from.num <= 4) {
        bool gained = false;
        for (int i = 0; i < from.num; i++)
            gained |= list_add(to, from.v[i]);
        return gained;
    }
    // Both persist between calls. An entry counts as marked only when its stamp equals gen, so
    // raising gen drops all old marks without clearing the vector.
    static std::vector<unsigned> stamp;
    static unsigned gen;
    // When gen wraps to 0 it would equal the unmarked value, so the stamps are wiped and counting
    // restarts at 1.
    if (++gen == 0) {
        std::fill(stamp.begin(), stamp.end(), 0u);
        gen = 1;
    }
    // Returns true the first time e is met in this merge. Entries must not be negative, as they
    // index stamp directly; slots added by the resize hold 0 and so count as unmarked.
    auto mark = [](int e) {
        size_t i = static_cast<size_t>(e);
        if (i >= stamp.size())
            stamp.resize(std::max(i + 1, stamp.size() * 2), 0u);
        bool fresh = stamp[i] != gen;
        stamp[i] = gen;
        return fresh;
    };
    for (int i = 0; i < to.num; i++)
        mark(to.v[i]);
    bool gained = false;
    // Marking while appending also drops repeats within from itself.
    for (int i = 0; i < from.num; i++)
        if (mark(from.v[i])) {
            list_push(to, from.v[i]);
            gained = true;
        }
    return gained;
}

void add_require(int p, int o)
{
    // Only require_a is checked. If o is already there, by a merge for instance, actual_require_a
    // is not changed either.
    if (list_has(require_a[p], o))
        return;
    list_push(require_a[p], o);
    list_push(actual_require_a[p], o);
}

// Records one direction only; the parse functions call both halves so the two patches agree.
void add_require_by(int p, int o)
{
    list_add(require_by_a[p], o);
}
void add_incompatible(int p, int o)
{
    list_add(incompatible_a[p], o);
}
void add_incompatible_by(int p, int o)
{
    list_add(incompatible_by_a[p], o);
}
void add_obsolete(int p, int o)
{
    list_add(obsolete_a[p], o);
}
void add_obsolete_by(int p, int o)
{
    list_add(obsolete_by_a[p], o);
}
// Fills the patch side alone; link_package_and_patch updates both sides.
void add_package_2_patch(int p, int pkg)
{
    list_add(patch_package_a[p], pkg);
}

static uint64_t carried_key(int pkg, int p)
{
    // Package in the high half, patch in the low: package 3 and patch 5 give 0x300000005. The
    // 32-bit casts keep a sign from spreading into the other half.
    return static_cast<uint64_t>(static_cast<uint32_t>(pkg)) << 32 | static_cast<uint32_t>(p);
}

void add_patch_2_package(int pkg, int p)
{
    // insert reports true only for a new pair, which keeps the list free of duplicates without
    // scanning it. A patch pushed onto the list by another route would be unknown to
    // check_patch_in_package.
    if (carried.insert(carried_key(pkg, p)).second)
        list_push(package_patch_a[pkg], p);
}

int check_patch_in_package(int pkg, int p)
{
    return carried.count(carried_key(pkg, p)) ? 1 : 0;
}
void add_zone_bad_patch(int z, int p)
{
    list_add(zone_bad_patches_a[z], p);
}
void add_zone_good_patch(int z, int p)
{
    list_add(zone_good_patches_a[z], p);
}

// Stores its own copy of text, and repeated comments are all kept.
void add_comment(int p, const char *text)
{
    text_list &l = patch_comments_a[p];
    if (l.num == l.lim) {
        l.lim = l.lim ? next_limit(l.lim) : 1;
        l.v = static_cast<char **>(xrealloc(l.v, sizeof(char *) * static_cast<size_t>(l.lim)));
    }
    l.v[l.num++] = xstrdup(text);
}

void link_package_and_patch(int p, const char *package, char letter)
{
    int pkg = get_or_create_package(package);
    // The first letter given for a package wins; later calls change it only while it is still 'V'.
    if (package_type_a[pkg] == 'V')
        package_type_a[pkg] = letter;
    if (list_has(patch_package_a[p], pkg))
        return;
    list_push(patch_package_a[p], pkg);
    add_patch_2_package(pkg, p);
}

// Calls fn on every id of the list text: the first token also ends at "=".
template <class F> static void for_each_id(const char *text, F fn)
{
    if (!text)
        return;
    const char *s = text;
    bool first = true;
    for (;;) {
        // "=" is a separator only around the first id: "=a b=c" gives "a" and "b=c", while "a=b"
        // gives "a" and "b".
        while (*s == ' ' || *s == '\t' || (first && *s == '='))
            s++;
        if (*s == '\0')
            return;
        const char *t = s;
        while (*t && *t != ' ' && *t != '\t' && !(first && *t == '='))
            t++;
        size_t n = static_cast<size_t>(t - s);
        char *id = static_cast<char *>(xmalloc(n + 1));
        memcpy(id, s, n);
        id[n] = '\0';
        // The table keeps its own copy of a new id, so the temporary one can be freed right after.
        fn(get_or_create_patch(id));
        free(id);
        first = false;
        // The delimiter that ended the token goes with it, as with strtok.
        s = *t ? t + 1 : t;
    }
}

void parse_require(int p, const char *text)
{
    // The lambda holds p as a number, which stays right even when creating a patch moves the
    // arrays.
    for_each_id(text, [p](int o) {
        add_require(p, o);
        add_require_by(o, p);
    });
}

void parse_obsolete(int p, const char *text)
{
    // When p obsoletes o, p's obsolete list gains o and o's obsolete-by list gains p.
    for_each_id(text, [p](int o) {
        add_obsolete(p, o);
        add_obsolete_by(o, p);
    });
}

void parse_incompatible(int p, const char *text)
{
    for_each_id(text, [p](int o) {
        add_incompatible(p, o);
        add_incompatible_by(o, p);
    });
}

void new_patch_report(char letter, const char *text)
{
    if (patch_report_num == patch_report_realloc_limit)
        resize_reports(next_limit(patch_report_realloc_limit));
    // A null text is kept as a record without output: print_patch_report skips it, but
    // patch_report_exist still counts it.
    patch_report[patch_report_num] = text ? xstrdup(text) : nullptr;
    patch_report_type[patch_report_num] = letter;
    patch_report_num++;
}

void print_patch_report(char letter)
{
    // Prints in the order of recording and adds no newlines, so the texts must bring their own.
    // Records are kept, and a second call prints them again.
    for (int i = 0; i < patch_report_num; i++)
        if (patch_report_type[i] == letter && patch_report[i])
            fputs(patch_report[i], stdout);
}

int patch_report_exist(char letter)
{
    for (int i = 0; i < patch_report_num; i++)
        if (patch_report_type[i] == letter)
            return 1;
    return 0;
}

int single_zone_mode()
{
    return single_zone;
}
void single_zone_mode_on()
{
    single_zone = 1;
}
void single_zone_mode_off()
{
    single_zone = 0;
}
int global_zone_only_option()
{
    return global_zone_only;
}
// There is no matching call to turn this off, so once set it holds for the rest of the process.
void global_zone_only_option_on()
{
    global_zone_only = 1;
}

static void print_ids(const int_list &l)
{
    for (int i = 0; i < l.num; i++)
        printf("\t\t%s\n", patch_id_a[l.v[i]]);
}

void print_patch(int p)
{
    printf("%ld %s %c\n", static_cast<long>(p), patch_id_a[p], patch_type_a[p]);
    fputs("\tObsolete\n", stdout);
    print_ids(obsolete_a[p]);
    fputs("\tRequire\n", stdout);
    print_ids(require_a[p]);
    fputs("\tIncompatible\n", stdout);
    print_ids(incompatible_a[p]);
    fputs("\tObsolete BY\n", stdout);
    print_ids(obsolete_by_a[p]);
    fputs("\tRequire BY\n", stdout);
    print_ids(require_by_a[p]);
    print_ids(incompatible_by_a[p]);
    fputs("\tPackages\n", stdout);
    for (int i = 0; i < patch_package_a[p].num; i++)
        printf("\t\t%s\n", package_name_a[patch_package_a[p].v[i]]);
    if (prev_rev_a[p] != -1)
        printf("\tPrevious Rev %s\n", patch_id_a[prev_rev_a[p]]);
    else
        fputs("\tPrevious Rev - none\n", stdout);
    if (next_rev_a[p] != -1)
        printf("\tNext Rev %s\n", patch_id_a[next_rev_a[p]]);
    else
        fputs("\tNext Rev - none\n", stdout);
    // Null until something sets it, as grow clears new entries; the line is then left out.
    if (os_release_a[p])
        printf("\tOS: %s\n", os_release_a[p]);
    if (arch_a[p])
        printf("\tArch: %s\n", arch_a[p]);
}

void print_real_patches()
{
    // Patches known only because another patch or a higher revision named them still have type 'V'
    // and are passed over.
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] != 'V')
            print_patch(p);
}
