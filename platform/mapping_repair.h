// Shared mappings that survive their object being truncated under them: an
// access into a registered mapping whose pages are gone gets private zero
// pages instead of ending the process with SIGBUS (shared_memory.cpp).
#pragma once

#include <cstddef>

namespace rtplatform {

// Returns the mapping's slot, or -1 when the table is full (then a fault in it
// is not repaired).
int RegisterRepairableMapping(void* address, size_t size);
void UnregisterRepairableMapping(int slot);

}  // namespace rtplatform
