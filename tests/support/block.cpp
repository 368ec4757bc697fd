/*
 * Makes shared memory objects for tests, maps them and unlinks them at the end, and asks the
 * kernel whether an object's lock is held.
 */
#include "tests/support/block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {

std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool BlockClaimed(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // The braces also zero l_pid, which the F_OFD_ commands require.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;  // the whole object
    // The kernel sets l_type to F_UNLCK when the write lock could be placed; otherwise it
    // describes the conflicting lock, so a read lock counts as held too.
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

TestBlock::TestBlock(size_t size, mode_t mode, const std::string& prefix)
    : name_(UniqueName(prefix)), size_(size) {
    const std::string path = "/" + name_;
    // With a umask of 022, mode 0666 would become 0644.
    const mode_t old = umask(0);
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    umask(old);
    if (fd < 0) throw std::runtime_error("shm_open " + path);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        throw std::runtime_error("ftruncate " + path);
    }
    // mmap refuses length 0, so an empty block maps one byte.
    map_ = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap " + path);
}

TestBlock::~TestBlock() {
    munmap(map_, size_ == 0 ? 1 : size_);
    shm_unlink(("/" + name_).c_str());
}

}  // namespace testsupport
