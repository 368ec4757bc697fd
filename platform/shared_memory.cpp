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
#include <string>

#include "platform/handles.h"
#include "platform/mapping_repair.h"
#include "platform/timing.h"
#include "platform/rtapi.h"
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

int RegisterMapping(void* address, size_t size) {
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

void UnregisterMapping(int slot) {
    if (slot < 0) return;
    g_mappings[slot].end.store(0);
    g_mappings[slot].begin.store(0, std::memory_order_release);
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
        case EINVAL: return ERROR_INVALID_NAME;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}
}  // namespace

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
    const bool writable = (desiredAccess & SHM_MAP_WRITE) != 0;
    std::string path = std::string("/") + name;
    // Never O_CREAT: the host owns the object and must have made it.
    int fd = shm_open(path.c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        close(fd);
        return nullptr;
    }
    // Whoever else may write the block could stop the acquisition or fake its
    // values: the object must be ours and not writable by group or others.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A shorter object would fault on the first store into the block.
    if (st.st_size < static_cast<off_t>(kSharedDataBlockExtent)) {
        close(fd);
        SetLastError(ERROR_BAD_LENGTH);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* address = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                         fd, 0);
    int mapErr = errno;
    close(fd);
    if (address == MAP_FAILED) {
        SetLastError(ErrorFromErrno(mapErr));
        return nullptr;
    }
    auto* handle = new SharedMemoryHandle;
    handle->address = address;
    handle->size = size;
    handle->slot = RegisterMapping(address, size);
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
    UnregisterMapping(shm->slot);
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

namespace rtplatform {
int RegisterRepairableMapping(void* address, size_t size) { return RegisterMapping(address, size); }
void UnregisterRepairableMapping(int slot) { UnregisterMapping(slot); }
}  // namespace rtplatform
