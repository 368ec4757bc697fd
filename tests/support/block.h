// A shared data block made the way a host makes it, removed at the end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "shared/SharedDataBlock.h"

namespace testsupport {

// A name no other test or run uses: prefix, process id and a counter.
std::string UniqueName(const std::string& prefix);

// Whether some process holds the claim of the shared object `name` (no
// slash), asked the way a host tool asks: F_OFD_GETLK for a write lock of
// the whole object. False when there is no such object.
bool BlockClaimed(const std::string& name);

class TestBlock {
public:
    // Creates the object exclusively, with `mode` and `size` bytes, zeroed.
    explicit TestBlock(size_t size = kSharedDataBlockExtent, mode_t mode = 0600,
                       const std::string& prefix = "bisstest");
    ~TestBlock();
    TestBlock(const TestBlock&) = delete;
    TestBlock& operator=(const TestBlock&) = delete;

    const std::string& name() const { return name_; }
    size_t size() const { return size_; }
    unsigned char* bytes() { return static_cast<unsigned char*>(map_); }
    // Valid only when the block is at least the extent long.
    SharedDataBlock* data() { return static_cast<SharedDataBlock*>(map_); }

private:
    std::string name_;
    size_t size_;
    void* map_ = nullptr;
};

}  // namespace testsupport
