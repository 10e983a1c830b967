// Test seams linked in place of the product's: a prefix in front of the
// data paths, and allocation-failure injection.
#pragma once
#include <string>

// Puts dir in front of the package database, mount table, fstypes and
// /var/tmp paths; "" restores the plain paths.
void test_set_sys_prefix(const std::string &dir);
// Makes allocation number n (counting from 1 from now) fail; 0 disables.
void memory_fail_at(long n);
// Allocations counted since the last memory_fail_at.
long memory_count();
