// Dependency analysis: folding of virtual patches, spreading passes, the
// install and removal verdicts with their levels, and the cycle report.
#pragma once

void remove_virtual_patch(int v);
void remove_virtuals();
void raise_require_4_virtual_patch(int r, int s);
void raise_require_4_system_patches();
void propagate_incompatible_by(int x);
void raise_incompatible_by();
void propagate_incomplete_packages(int x);
void raise_incomplete_packages();
void propagate_complete_packages(int x);
void lower_complete_packages();
void check_patch(int p);
int search_up_for_approved(int p);
void check_patch_to_remove(int p);
[[noreturn]] void exit_on_circular_dependency(int x);

// Fresh zero-filled per-run values for the table as it stands, max_dep 1.
void new_run_values();
// The two fixed sequences. install_analysis returns the number checked.
long install_analysis();
// The install analysis in its two halves, for a front-end that prints in
// between: step 1 (folding and spreading), then steps 2 and 3 (fresh
// per-run values, the check of every requested patch; before_first runs
// just before the first check).
void install_fold_and_spread();
long install_check_requested(void (*before_first)());
long removal_analysis();
// The same halves of the removal analysis: step 1 (requirements of the
// installed patches, folding, incompatibilities), then steps 2 and 3.
void removal_fold_and_spread();
long removal_check_requested(void (*before_first)());
// Calls fn for every patch of the letter by level 0..max_dep, entry order.
template <class F> void for_each_by_level(char letter, F fn);

#include "tables.h"
template <class F> void for_each_by_level(char letter, F fn)
{
    for (int level = 0; level <= max_dep; level++)
        for (int p = 0; p < patch_num; p++)
            if (patch_type_a[p] == letter && dep_a[p] == level)
                fn(p);
}
