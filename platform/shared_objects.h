// What the shared data block and the timing object beside it have in common
// (shared_memory.cpp): how an existing POSIX shared-memory object is opened,
// and mappings that survive their object being truncated under them.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "platform/rtapi.h"

namespace rtplatform {

// Opens the existing object `name` (without its leading '/'; never created)
// with `flags` (O_RDONLY or O_RDWR), refusing what is not a regular object
// before it is opened, so that no device is opened (an open may act on one).
// The open follows no symbolic link and does not wait for a FIFO's writer,
// and the opened object is checked again, since it may have been replaced in
// between. 0 with the descriptor (close-on-exec) in *fd and its status in
// *st; else the last-error code: ERROR_FILE_NOT_FOUND,
// ERROR_STOPPED_ON_SYMLINK, ERROR_DIRECTORY_NOT_SUPPORTED,
// ERROR_BAD_FILE_TYPE, or the code of the open's own error.
DWORD OpenSharedObject(const char* name, int flags, int* fd, struct stat* st);

// An access into a registered mapping whose pages are gone gets private zero
// pages instead of ending the process with SIGBUS. Returns the mapping's
// slot, or -1 when the table is full (then a fault in it is not repaired).
int RegisterRepairableMapping(void* address, size_t size);
void UnregisterRepairableMapping(int slot);

}  // namespace rtplatform
