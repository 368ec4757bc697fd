// Waiting on a condition another process or thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `done` every 200 us until it holds; false if it still does not
// after `limit`. The limit is generous: tests bound what must happen, not
// how fast a loaded machine gets there.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

}  // namespace testsupport
