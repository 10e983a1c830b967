/*
 * Gives the answer with which the allocation wrappers always call the real allocator.
 */
#include "memory.h"

bool memory_fault_now()
{
    return false;
}
