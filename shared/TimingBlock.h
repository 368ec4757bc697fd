// The timing object: the tick statistics of the acquisition process's timer,
// in a second shared-memory object beside the shared data block, so that they
// can be seen on any machine, simulated or real. Fixed to the byte, like the
// block; usable from a host program as it stands (C++20, standard library).
//
// Name: the block's name followed by ".timing" (block "lab" -> object
// "lab.timing", on Linux /dev/shm/lab.timing). The host creates it (mode
// 0600), writes the header and zeroes the rest; the process, when it finds
// one with a header it knows, fills everything after the header and never
// reads it back. Without one the process runs exactly as without it; the
// object never changes the block.
//
// All integers are little-endian. Every field after the header is written by
// the timer thread with one store of its own width, without lock or system
// call; read each with one load of its own width (TimingLoad). The counts of
// `histogram` add up to `ticks` once the process has stopped; while it runs a
// reader may see one tick in one and not yet in the other.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kTimingMagic = 0x4D495442;  // the bytes "BTIM"
constexpr uint32_t kTimingVersion = 1;
constexpr uint32_t kTimingBucketNs = 1000;  // 1 us per latency bucket
constexpr uint32_t kTimingBuckets = 5000;   // 0..4999 us; then one overflow bucket
constexpr const char* kTimingSuffix = ".timing";

struct TimingBlock {
    // Header: written by the host when it creates the object; checked by the
    // process, which ignores an object whose header differs from its own.
    uint32_t magic;        // 0x00 kTimingMagic
    uint32_t version;      // 0x04 kTimingVersion
    uint32_t size;         // 0x08 sizeof(TimingBlock)
    uint32_t bucketNs;     // 0x0C kTimingBucketNs
    uint32_t bucketCount;  // 0x10 kTimingBuckets (the overflow bucket not counted)
    uint32_t reserved;     // 0x14 0

    // Written by the process.
    int32_t writerPid;      // 0x18 the process filling it; 0 until one has taken it
    int32_t cpu;            // 0x1C the CPU the timer thread is placed on, -1 for none
    int32_t policy;         // 0x20 scheduling policy of the timer thread (1 = SCHED_FIFO)
    int32_t priority;       // 0x24 its Linux priority
    uint64_t startNs;       // 0x28 CLOCK_MONOTONIC when the process took the object
    uint64_t ticks;         // 0x30 routine calls
    uint64_t overruns;      // 0x38 expirations skipped because a tick ran past them
    int64_t lastLatencyNs;  // 0x40 start of the last tick minus its absolute deadline
    int64_t maxLatencyNs;   // 0x48
    int64_t lastExecNs;     // 0x50 wall time of the last routine call
    int64_t maxExecNs;      // 0x58
    int64_t lastCpuNs;      // 0x60 thread CPU time of the last routine call
    int64_t maxCpuNs;       // 0x68
    // 0x70: ticks by wake-up latency. Bucket i < kTimingBuckets counts the
    // latencies from i to i+1 us (whole microseconds, truncated; a negative
    // latency counts in bucket 0); the last bucket counts all from 5 ms on.
    uint64_t histogram[kTimingBuckets + 1];
};

static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(TimingBlock, writerPid) == 0x18);
static_assert(offsetof(TimingBlock, startNs) == 0x28);
static_assert(offsetof(TimingBlock, ticks) == 0x30);
static_assert(offsetof(TimingBlock, maxCpuNs) == 0x68);
static_assert(offsetof(TimingBlock, histogram) == 0x70);
static_assert(sizeof(TimingBlock) == 0x70 + 8 * (kTimingBuckets + 1));

// The bucket a wake-up latency counts in.
constexpr uint32_t TimingBucket(int64_t latencyNs) {
    if (latencyNs <= 0) return 0;
    const uint64_t us = static_cast<uint64_t>(latencyNs) / kTimingBucketNs;
    return us < kTimingBuckets ? static_cast<uint32_t>(us) : kTimingBuckets;
}

// One store / one load of the field's own width.
template <typename T>
inline void TimingStore(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(value, order);
}
template <typename T>
inline T TimingLoad(T& field, std::memory_order order = std::memory_order_relaxed) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field).load(order);
}

// Whether the header is the one this layout has; read with one load per field.
inline bool TimingHeaderFits(TimingBlock& t) {
    return TimingLoad(t.magic) == kTimingMagic && TimingLoad(t.version) == kTimingVersion &&
           TimingLoad(t.size) == sizeof(TimingBlock) && TimingLoad(t.bucketNs) == kTimingBucketNs &&
           TimingLoad(t.bucketCount) == kTimingBuckets;
}
