// The machine's huge-page pool is one for every test process: tests that
// change it (the huge-page tests) or read it and compare two readings (the
// doctor's) hold this lock while they do.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

class HugePagePoolLock {
public:
    HugePagePoolLock() : fd_(open("/tmp/bisstest-hugepages.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        locked_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
    }
    ~HugePagePoolLock() {
        if (fd_ >= 0) close(fd_);
    }
    HugePagePoolLock(const HugePagePoolLock&) = delete;
    HugePagePoolLock& operator=(const HugePagePoolLock&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

}  // namespace testsupport
