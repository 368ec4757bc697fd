// The 1 ms path allocates nothing: every allocation on the ticking thread is
// counted while TimerHandler runs many ticks against a machine in this process.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/cards.h"
#include "app/process.h"
#include "platform/machine_link.h"
#include "tests/app/machine_fixture.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
inline void Note() {
    if (t_counting) ++t_allocations;
}
}  // namespace

// Every allocator entry of the C library and of C++ passes through these.
extern "C" void* malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    Note();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
extern "C" void* memalign(size_t a, size_t n) {
    Note();
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** out, size_t a, size_t n) {
    Note();
    *out = __libc_memalign(a, n);
    return *out != nullptr ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
    Note();
    return __libc_memalign(a, n);
}

namespace e2e {
namespace {

class TickPath : public MachineTest {};

TEST_F(TickPath, AllocatesNothingOverManyTicks) {
    json channels = json::array();
    for (int i = 0; i < 5; ++i) channels.push_back({{"motion", "constant"}, {"rpm", 120}});
    StartMachine(TwoCardMachine({{"channels", channels}}, {{"channels", channels}}));
    setenv("RTSIM_MACHINE", machine_->name().c_str(), 1);
    rtplatform::DetachMachine();
    MakeBlock();
    g_pSharedData = block_->data();
    BringUpCards();

    // The counter itself works.
    t_counting = true;
    int* volatile probe = new int(1);  // volatile: the pair cannot be elided
    delete probe;
    t_counting = false;
    ASSERT_EQ(t_allocations, 1);
    t_allocations = 0;

    const double before = block_->data()->dTime[0][0];
    for (int tick = 0; tick < 2000; ++tick) {
        t_counting = true;
        TimerHandler(nullptr);
        t_counting = false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(t_allocations, 0);
    EXPECT_NE(block_->data()->dTime[0][0], before) << "the ticks published nothing";
    ReleaseCards();
    ExpectNoViolation();
    g_pSharedData = nullptr;
}

}  // namespace
}  // namespace e2e
