// A test tool that records every access the code under test makes to a
// memory region, in order, with offset, width, direction and value.
//
// The region is mapped without access rights. Each access faults; the
// SIGSEGV handler grants access, lets an optional read hook set the value a
// read will see, and single-steps the faulting instruction with the trap
// flag; the SIGTRAP handler logs the access (for a write, the value it left)
// and takes the rights away again. The code under test runs unchanged: its
// accesses are plain loads and stores. x86-64 Linux only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cardtest {

struct Access {
    int region;        // index given to Watch
    uint32_t offset;   // byte offset in the region
    unsigned width;    // bytes; 0 when the instruction was not understood
    bool write;
    uint64_t value;    // value written, or value read
};

std::string Describe(const Access& access);

// Called inside the SIGSEGV handler, with access granted, before a read
// executes: may store the value the read will see at `address`.
using ReadHook = void (*)(int region, uint32_t offset, void* address, void* context);

// A page-aligned region of `bytes` bytes without access rights.
class WatchedRegion {
public:
    explicit WatchedRegion(size_t bytes);
    ~WatchedRegion();
    WatchedRegion(const WatchedRegion&) = delete;
    WatchedRegion& operator=(const WatchedRegion&) = delete;

    void* base() const { return base_; }
    size_t size() const { return size_; }
    // Access from the test itself, not recorded.
    void Store32(size_t offset, uint32_t value);
    uint32_t Load32(size_t offset);

private:
    void* base_;
    size_t size_;
};

// Installs the two handlers for its lifetime and records the accesses to the
// watched regions. One recorder at a time.
class AccessRecorder {
public:
    AccessRecorder();
    ~AccessRecorder();
    AccessRecorder(const AccessRecorder&) = delete;
    AccessRecorder& operator=(const AccessRecorder&) = delete;

    // Watches `region` under index `id` (0 to 3).
    void Watch(int id, WatchedRegion& region);
    void SetReadHook(ReadHook hook, void* context);
    // The accesses since the last Take, oldest first; clears the log.
    std::vector<Access> Take();
    // True when an access could not be followed (log full, nested fault).
    bool overflowed() const;
};

}  // namespace cardtest
