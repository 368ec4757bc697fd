// The console: RtPrintf formats a line on the caller's stack and puts it into
// a bounded queue of whole lines, with no allocation, no lock and no system
// call; a thread of the platform that is not real-time writes the queue out
// to standard output. A console whose reader does not read then makes that
// thread wait, never the caller: when the queue is full, lines are dropped
// and counted, and the count is written as one line of its own once the
// writer has caught up.
//
// The queue is a ring of bytes. A line is a record: an 8-byte header whose
// first word holds the line's length once the line is in (0 until then),
// then the line's bytes, padded to 8. Callers reserve records by advancing
// `head` with a compare-and-swap, so several threads may print at once and
// the lines keep the order of their reservations. One consumer at a time (the
// writer thread, or a flush on the calling thread, which takes the consumer's
// role from it) takes records from `tail` in order and zeroes what it took.
#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/rtapi.h"
#include "platform/threads.h"

namespace {

constexpr size_t kRingBytes = 256 * 1024;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kMaxLine = 2047;
// One write of whole lines, no larger than the size a pipe takes in one
// piece: a line is never cut, even when the process ends during a write.
constexpr size_t kBatchBytes = 4096;
static_assert(kMaxLine + 1 <= kBatchBytes);
static_assert(kRingBytes % kHeaderBytes == 0);

constexpr int kFlushStallMs = 200;   // the console took nothing for this long: give up
constexpr int kFlushTotalMs = 2000;  // a flush never takes longer
constexpr int kIdleSleepMaxMs = 16;  // the writer's longest sleep while the queue is empty

struct Queue {
    std::atomic<uint64_t> head{0};       // end of the records reserved (bytes since the start)
    std::atomic<uint64_t> tail{0};       // end of the records taken by the consumer
    std::atomic<uint64_t> dropped{0};    // lines dropped and not reported yet
    std::atomic<bool> consuming{false};  // a consumer is at work
    alignas(kHeaderBytes) unsigned char ring[kRingBytes];
};
Queue g_queue;

// 0: no writer thread in this process; 1: being started; 2: running;
// 3: none could be started (lines are written at once by their caller).
std::atomic<int> g_writer{0};

std::atomic_ref<uint32_t> LengthAt(uint64_t position) {
    return std::atomic_ref<uint32_t>(
        *reinterpret_cast<uint32_t*>(g_queue.ring + position % kRingBytes));
}

size_t RecordBytes(size_t length) {
    return kHeaderBytes + (length + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes;
}

void CopyIn(uint64_t position, const char* from, size_t n) {
    const size_t at = position % kRingBytes;
    const size_t first = n < kRingBytes - at ? n : kRingBytes - at;
    std::memcpy(g_queue.ring + at, from, first);
    std::memcpy(g_queue.ring, from + first, n - first);
}

void CopyOut(uint64_t position, char* to, size_t n) {
    const size_t at = position % kRingBytes;
    const size_t first = n < kRingBytes - at ? n : kRingBytes - at;
    std::memcpy(to, g_queue.ring + at, first);
    std::memcpy(to + first, g_queue.ring, n - first);
}

void Zero(uint64_t position, size_t n) {
    const size_t at = position % kRingBytes;
    const size_t first = n < kRingBytes - at ? n : kRingBytes - at;
    std::memset(g_queue.ring + at, 0, first);
    std::memset(g_queue.ring, 0, n - first);
}

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Writes all of `text` to standard output. With `waitMs` < 0 it waits as
// long as the console does; otherwise it gives up (false) when the console
// takes nothing for `waitMs`. A console that is gone (closed pipe, error)
// takes everything: its lines are lost, and waiting would not bring them.
bool WriteOut(const char* text, size_t n, int waitMs) {
    size_t done = 0;
    while (done < n) {
        if (waitMs >= 0) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            const int ready = poll(&p, 1, waitMs);
            if (ready == 0) return false;
            if (ready < 0 && errno != EINTR) return true;
            if (ready < 0) continue;
        }
        const ssize_t w = write(STDOUT_FILENO, text + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A console left non-blocking by whoever shares it.
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                if (poll(&p, 1, waitMs < 0 ? -1 : waitMs) == 0) return false;
                continue;
            }
            return true;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

enum class Drained { Wrote, Empty, Pending, Stalled };

// Takes the records that fit into one write and writes them, or, with the
// queue empty, the count of dropped lines. Only the consumer calls it.
Drained DrainOnce(int waitMs) {
    static char batch[kBatchBytes];
    size_t n = 0;
    uint64_t tail = g_queue.tail.load(std::memory_order_relaxed);
    const uint64_t head = g_queue.head.load(std::memory_order_acquire);
    while (tail < head) {
        const uint32_t length = LengthAt(tail).load(std::memory_order_acquire);
        if (length == 0 || n + length > sizeof batch) break;  // not in yet / next write
        CopyOut(tail + kHeaderBytes, batch + n, length);
        n += length;
        const size_t record = RecordBytes(length);
        Zero(tail, record);
        tail += record;
        g_queue.tail.store(tail, std::memory_order_release);
    }
    if (n == 0 && tail == head) {
        const uint64_t dropped = g_queue.dropped.exchange(0, std::memory_order_acq_rel);
        if (dropped == 0) return Drained::Empty;
        n = static_cast<size_t>(std::snprintf(batch, sizeof batch,
                                              "WARNING: %llu console lines were dropped!\n",
                                              static_cast<unsigned long long>(dropped)));
    }
    if (n == 0) return Drained::Pending;  // a line is being put in
    return WriteOut(batch, n, waitMs) ? Drained::Wrote : Drained::Stalled;
}

void* WriterThread(void*) {
    int idleMs = 1;
    for (;;) {
        Drained result = Drained::Empty;
        if (!g_queue.consuming.exchange(true, std::memory_order_acquire)) {
            result = DrainOnce(-1);
            g_queue.consuming.store(false, std::memory_order_release);
        }
        if (result == Drained::Wrote) {
            idleMs = 1;
            continue;
        }
        SleepMs(idleMs);
        if (result == Drained::Empty && idleMs < kIdleSleepMaxMs) idleMs *= 2;
    }
    return nullptr;
}

// A forked child has no writer thread, and the lines queued before the fork
// are the parent's to write.
void ForgetInheritedConsole() {
    g_writer.store(0);
    g_queue.consuming.store(false);
    g_queue.dropped.store(0);
    const uint64_t head = g_queue.head.load();
    const uint64_t tail = g_queue.tail.load();
    Zero(tail, head - tail);
    g_queue.tail.store(head);
}

struct AtFork {
    AtFork() { pthread_atfork(nullptr, nullptr, ForgetInheritedConsole); }
} g_atFork;

}  // namespace

namespace rtplatform {

void StartConsole() {
    int expected = 0;
    if (!g_writer.compare_exchange_strong(expected, 1)) return;
    pthread_t thread;
    g_writer.store(StartPlainThread(WriterThread, nullptr, &thread, /*detached=*/true) ? 2 : 3);
}

bool FlushConsole() {
    const int64_t start = NowMs();
    // The consumer's role; the writer thread gives it up after each write.
    while (g_queue.consuming.exchange(true, std::memory_order_acquire)) {
        if (NowMs() - start > kFlushStallMs) return false;
        SleepMs(1);
    }
    bool complete = true;
    int64_t lastProgress = NowMs();
    for (;;) {
        const Drained result = DrainOnce(kFlushStallMs);
        const int64_t now = NowMs();
        if (result == Drained::Empty) break;
        if (result == Drained::Stalled || now - start > kFlushTotalMs ||
            (result == Drained::Pending && now - lastProgress > kFlushStallMs)) {
            complete = false;
            break;
        }
        if (result == Drained::Wrote) {
            lastProgress = now;
        } else {
            SleepMs(1);
        }
    }
    g_queue.consuming.store(false, std::memory_order_release);
    return complete;
}

}  // namespace rtplatform

int RtPrintf(const char* format, ...) {
    char line[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (formatted < 0) return -1;
    const size_t length = static_cast<size_t>(formatted) < kMaxLine ? static_cast<size_t>(formatted)
                                                                     : kMaxLine;
    if (length == 0) return 0;
    // The first line of a process starts the writer (a timer's creation
    // starts it earlier, so this is never a tick).
    int writer = g_writer.load(std::memory_order_acquire);
    if (writer == 0) {
        rtplatform::StartConsole();
        writer = g_writer.load(std::memory_order_acquire);
    }
    if (writer == 3) return WriteOut(line, length, -1) ? static_cast<int>(length) : -1;

    const uint64_t need = RecordBytes(length);
    // The tail is read before the head: the consumer read a head at least as
    // far as the tail it stored, so a head read after the tail is never
    // behind it. A head read earlier may be (the consumer took records
    // reserved since), and head - tail would wrap and look like a full ring.
    uint64_t tail = g_queue.tail.load(std::memory_order_acquire);
    uint64_t head = g_queue.head.load(std::memory_order_relaxed);
    for (;;) {
        if (head < tail) {
            head = g_queue.head.load(std::memory_order_relaxed);
            continue;
        }
        if (head + need - tail > kRingBytes) {
            g_queue.dropped.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        if (g_queue.head.compare_exchange_weak(head, head + need, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            break;
        }
        // Another line took the place: look at the ring anew.
        tail = g_queue.tail.load(std::memory_order_acquire);
    }
    CopyIn(head + kHeaderBytes, line, length);
    LengthAt(head).store(static_cast<uint32_t>(length), std::memory_order_release);
    return static_cast<int>(length);
}
