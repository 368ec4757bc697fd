// Named shared memory: POSIX shared-memory objects opened by name.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/claim_lock.h"
#include "platform/handles.h"
#include "platform/machine_segment.h"
#include "platform/rtapi.h"
#include "platform/shared_objects.h"
#include "platform/timing.h"
#include "shared/SharedDataBlock.h"

namespace {
struct SharedMemoryHandle {
    rtplatform::HandleKind kind = rtplatform::HandleKind::SharedMemory;
    void* address = nullptr;
    size_t size = 0;
    int slot = -1;
};

// Mappings the SIGBUS handler may repair: a fixed table of lock-free slots,
// since the handler can neither allocate nor lock.
constexpr int kMaxMappings = 16;
struct MappingSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
MappingSlot g_mappings[kMaxMappings];
std::atomic<bool> g_handlerInstalled{false};

// Where the system keeps its POSIX shared-memory objects.
constexpr const char* kShmDirectory = "/dev/shm";

size_t PageRounded(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// A store or load into a mapped block whose object was truncated raises
// SIGBUS. The whole mapping is replaced by private zero pages (mmap is a
// plain system call, safe in a handler), the slot is marked lost, and the
// access is retried. Any other SIGBUS keeps its default action.
void OnSigbus(int sig, siginfo_t* info, void*) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappingSlot& m : g_mappings) {
        const uintptr_t b = m.begin.load(std::memory_order_acquire);
        const uintptr_t e = m.end.load(std::memory_order_acquire);
        if (b != 0 && addr >= b && addr < e) {
            void* r = mmap(reinterpret_cast<void*>(b), e - b, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (r != MAP_FAILED) {
                m.lost.store(true, std::memory_order_release);
                return;
            }
            break;
        }
    }
    signal(sig, SIG_DFL);  // not ours: the access faults again and ends the process
}

}  // namespace

int rtplatform::RegisterRepairableMapping(void* address, size_t size) {
    if (!g_handlerInstalled.exchange(true)) {
        struct sigaction sa {};
        sa.sa_sigaction = OnSigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
    }
    for (int i = 0; i < kMaxMappings; ++i) {
        uintptr_t expected = 0;
        const auto b = reinterpret_cast<uintptr_t>(address);
        if (g_mappings[i].begin.compare_exchange_strong(expected, b)) {
            g_mappings[i].lost.store(false);
            g_mappings[i].end.store(b + PageRounded(size), std::memory_order_release);
            return i;
        }
    }
    return -1;  // table full: this mapping is not repaired
}

void rtplatform::UnregisterRepairableMapping(int slot) {
    if (slot < 0) return;
    g_mappings[slot].end.store(0);
    g_mappings[slot].begin.store(0, std::memory_order_release);
}

namespace {

DWORD ErrorFromErrno(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
        case EINVAL: return ERROR_INVALID_NAME;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ELOOP: return ERROR_STOPPED_ON_SYMLINK;   // the name is a symbolic link
        case EISDIR: return ERROR_DIRECTORY_NOT_SUPPORTED;
        case ENXIO:                                    // a socket, or a device without its driver
        case ENODEV: return ERROR_BAD_FILE_TYPE;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// The last-error code for an object that is not a regular one, 0 for a
// regular object.
DWORD CheckType(mode_t mode) {
    if (S_ISLNK(mode)) return ERROR_STOPPED_ON_SYMLINK;
    if (S_ISDIR(mode)) return ERROR_DIRECTORY_NOT_SUPPORTED;
    // A FIFO, a device or a socket is no memory to map.
    if (!S_ISREG(mode)) return ERROR_BAD_FILE_TYPE;
    return 0;
}

// A simulated machine's segment begins with the machine's magic number; a
// block has no header. Writing angles over a machine would wreck it.
bool IsMachineSegment(int fd, const struct stat& st) {
    if (st.st_size < static_cast<off_t>(sizeof(rtmachine::Segment))) return false;
    uint8_t first[4] = {};
    if (pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return false;
    const uint32_t word = uint32_t{first[0]} | uint32_t{first[1]} << 8 | uint32_t{first[2]} << 16 |
                          uint32_t{first[3]} << 24;
    return word == rtmachine::kMagic;
}

// 0 when the opened regular object may serve as the block, else the
// last-error code that says why not.
DWORD CheckObject(int fd, const struct stat& st) {
    if (IsMachineSegment(fd, st)) return ERROR_INVALID_DATA;
    // Whoever else may write the block could stop the acquisition or fake its
    // values: group and others must not be able to write it. Its owner may be
    // any user: the host usually runs as an ordinary user and makes the block,
    // the process runs as a service with the rights real-time scheduling needs.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ERROR_ACCESS_DENIED;
    // A shorter object would fault on the first store into the block.
    if (st.st_size < static_cast<off_t>(kSharedDataBlockExtent)) return ERROR_BAD_LENGTH;
    return 0;
}
// The block's claim. A process that runs on a block holds an open file
// description lock on the whole object (a write lock from byte 0 to the end),
// so that a second process is refused at the open and a host tool can tell
// with F_OFD_GETLK whether a process runs on the block. The descriptor stays
// open for the rest of the process's life, also after RtCloseHandle: the
// claim goes only with the process (SIGKILL included), so no second process
// takes the block while the first is still ending. A later open of the same
// object by this process uses the claim it already holds.
struct BlockClaim {
    dev_t device;
    ino_t inode;
    int fd;
};
constexpr int kMaxClaims = 16;
std::mutex g_claimMutex;
BlockClaim g_claims[kMaxClaims];
int g_claimCount = 0;

// Claims the object open at `fd` (described by `st`) and takes `fd` over:
// kept while it holds the claim, else closed. 0 when this process holds the
// claim; ERROR_SHARING_VIOLATION when another process does.
DWORD ClaimBlock(int fd, const struct stat& st) {
    std::lock_guard<std::mutex> lock(g_claimMutex);
    for (int i = 0; i < g_claimCount; ++i) {
        if (g_claims[i].device == st.st_dev && g_claims[i].inode == st.st_ino) {
            close(fd);
            return 0;
        }
    }
    if (!rtplatform::TakeClaimLock(fd)) {  // the whole object, however it grows
        const int err = errno;
        close(fd);
        return err == EAGAIN || err == EACCES ? ERROR_SHARING_VIOLATION : ErrorFromErrno(err);
    }
    if (g_claimCount < kMaxClaims) g_claims[g_claimCount++] = BlockClaim{st.st_dev, st.st_ino, fd};
    return 0;
}

}  // namespace

DWORD rtplatform::OpenSharedObject(const char* name, int flags, int* fd, struct stat* st) {
    const std::string path = std::string("/") + name;
    if (lstat((std::string(kShmDirectory) + path).c_str(), st) == 0) {
        if (DWORD type = CheckType(st->st_mode)) return type;
    }
    // Never O_CREAT.
    *fd = shm_open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (*fd < 0) return ErrorFromErrno(errno);
    const DWORD refused = fstat(*fd, st) != 0 ? ErrorFromErrno(errno) : CheckType(st->st_mode);
    if (refused != 0) {
        close(*fd);
        *fd = -1;
    }
    return refused;
}

HANDLE RtOpenSharedMemoryA(DWORD desiredAccess, BOOL /*inheritHandle*/, const char* name,
                           void** location) {
    if (location == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strlen(name) > NAME_MAX - 1) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Names of simulated machines' segments are never names of blocks.
    if (std::strncmp(name, rtmachine::kSegmentPrefix, std::strlen(rtmachine::kSegmentPrefix)) == 0) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const bool writable = (desiredAccess & SHM_MAP_WRITE) != 0;
    // The host owns the object and must have made it.
    int fd = -1;
    struct stat st{};
    if (DWORD refused = rtplatform::OpenSharedObject(name, writable ? O_RDWR : O_RDONLY, &fd, &st)) {
        SetLastError(refused);
        return nullptr;
    }
    if (DWORD refused = CheckObject(fd, st)) {
        close(fd);
        SetLastError(refused);
        return nullptr;
    }
    // Only the block's extent is mapped (a page): the process reads and
    // writes nothing beyond it, and memory locking would otherwise make a
    // huge object resident as a whole.
    const size_t size = PageRounded(kSharedDataBlockExtent);
    void* address = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                         fd, 0);
    if (address == MAP_FAILED) {
        SetLastError(ErrorFromErrno(errno));
        close(fd);
        return nullptr;
    }
    // A process that writes the block claims it; one that only reads does not.
    if (!writable) {
        close(fd);
    } else if (DWORD error = ClaimBlock(fd, st)) {
        munmap(address, size);
        SetLastError(error);
        return nullptr;
    }
    auto* handle = new SharedMemoryHandle;
    handle->address = address;
    handle->size = size;
    handle->slot = rtplatform::RegisterRepairableMapping(address, size);
    *location = address;
    if (writable) rtplatform::NoteBlockName(name);
    return handle;
}

BOOL RtCloseHandle(HANDLE handle) {
    if (rtplatform::KindOf(handle) != rtplatform::HandleKind::SharedMemory) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto* shm = static_cast<SharedMemoryHandle*>(handle);
    rtplatform::UnregisterRepairableMapping(shm->slot);
    munmap(shm->address, shm->size);
    shm->kind = rtplatform::HandleKind::Closed;
    delete shm;
    return 1;
}

BOOL RtSharedMemoryLost(HANDLE handle) {
    if (rtplatform::KindOf(handle) != rtplatform::HandleKind::SharedMemory) return 0;
    const int slot = static_cast<SharedMemoryHandle*>(handle)->slot;
    return slot >= 0 && g_mappings[slot].lost.load(std::memory_order_acquire) ? 1 : 0;
}
