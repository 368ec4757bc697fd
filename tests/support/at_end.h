// A clean-up that runs however its scope ends: also when a failed ASSERT
// returns from the test early.
#pragma once

#include <functional>
#include <utility>

namespace testsupport {

class AtEnd {
public:
    explicit AtEnd(std::function<void()> cleanUp) : cleanUp_(std::move(cleanUp)) {}
    ~AtEnd() {
        if (cleanUp_) cleanUp_();
    }
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

private:
    std::function<void()> cleanUp_;
};

}  // namespace testsupport
