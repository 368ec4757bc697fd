// Named shared memory: POSIX shared-memory objects opened by name.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/handles.h"
#include "platform/rtapi.h"
#include "shared/SharedDataBlock.h"

namespace {
struct SharedMemoryHandle {
    rtplatform::HandleKind kind = rtplatform::HandleKind::SharedMemory;
    void* address = nullptr;
    size_t size = 0;
};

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
    *location = address;
    return handle;
}

BOOL RtCloseHandle(HANDLE handle) {
    if (rtplatform::KindOf(handle) != rtplatform::HandleKind::SharedMemory) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto* shm = static_cast<SharedMemoryHandle*>(handle);
    munmap(shm->address, shm->size);
    shm->kind = rtplatform::HandleKind::Closed;
    delete shm;
    return 1;
}
