// The claims of the process (its block, its cards' PCI functions): an open
// file description write lock, held while the descriptor that took it stays
// open, so that a claim goes with the process, SIGKILL included, and another
// process sees it (F_OFD_GETLK) or is refused it.
#pragma once

#include <fcntl.h>

namespace rtplatform {

// Locks [start, start + length) of `fd` (length 0: to the end, however the
// file grows). False, with errno (EAGAIN or EACCES: another process holds
// it), when the lock cannot be had.
inline bool TakeClaimLock(int fd, off_t start = 0, off_t length = 0) {
    struct flock claim{};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = start;
    claim.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &claim) == 0;
}

}  // namespace rtplatform
