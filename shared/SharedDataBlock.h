// The shared data block: the byte layout exchanged between the acquisition
// process and the host application. Fixed to the byte; usable from a host
// program as it stands (C++20, standard library only).
//
// Concurrency: the block has no lock and no sequence counter. Every field is
// written with one store of its own width and should be read with one load of
// its own width; use the accessors below on both sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kCardCount = 2;
constexpr int kChannelCount = 5;

struct SharedDataBlock {
    uint32_t dwStopFlag;                        // 0x00 host: nonzero = stop request
    uint32_t dwReserved;                        // 0x04 gap, untouched by the process
    double dAngle[kCardCount][kChannelCount];   // 0x08 degrees, card-major
    double dTime[kCardCount][kChannelCount];    // 0x58 time count x 0.01
    int32_t nChannelError[kChannelCount];       // 0xA8 card 0: 0 valid, 1 invalid
    int32_t nDisplayTimes;                      // 0xBC snapshots still wanted
    int32_t nErrorCheck;                        // 0xC0 nonzero = zero-angle check on
};

// The extent the process uses; the object must be at least this long. (The
// struct's sizeof is 200 because of its 8-byte alignment; bytes 0xC4 on are
// never touched.)
constexpr size_t kSharedDataBlockExtent = 0xC4;

static_assert(offsetof(SharedDataBlock, dwStopFlag) == 0x00);
static_assert(offsetof(SharedDataBlock, dwReserved) == 0x04);
static_assert(offsetof(SharedDataBlock, dAngle) == 0x08);
static_assert(offsetof(SharedDataBlock, dAngle[1]) == 0x30);
static_assert(offsetof(SharedDataBlock, dTime) == 0x58);
static_assert(offsetof(SharedDataBlock, dTime[1]) == 0x80);
static_assert(offsetof(SharedDataBlock, nChannelError) == 0xA8);
static_assert(offsetof(SharedDataBlock, nDisplayTimes) == 0xBC);
static_assert(offsetof(SharedDataBlock, nErrorCheck) == 0xC0);
static_assert(offsetof(SharedDataBlock, nErrorCheck) + sizeof(int32_t) == kSharedDataBlockExtent);
static_assert(sizeof(double) == 8 && sizeof(uint32_t) == 4);

// One store of the field's own width. Release order keeps the stores of one
// tick in program order for an observer.
template <typename T>
inline void BlockStore(T& field, T value) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// One load of the field's own width.
template <typename T>
inline T BlockLoad(T& field) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// One indivisible decrement: a host write that meets it is never lost.
inline void BlockDecrement(int32_t& field) {
    std::atomic_ref<int32_t>(field).fetch_sub(1, std::memory_order_acq_rel);
}
