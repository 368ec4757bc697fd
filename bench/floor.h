// The floor of a tick: the least work a tick must do, written as plainly as
// possible. Copy 2 x 120 bytes out of the two DMA buffers, decode the ten
// samples of both groups 0, make the stores (25 with valid samples).
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

#include "app/decoding.h"
#include "bench/plain_cards.h"

namespace bench {

inline SampleGroup g_floorGroups[2][3];
inline const uint8_t* g_floorBuffer[2];
inline SharedDataBlock* g_floorBlock;

inline void AttachFloor(Samples samples) {
    AttachPlainCards(samples);
    g_floorBuffer[0] = Buffer(0);
    g_floorBuffer[1] = Buffer(1);
    g_floorBlock = Block();
}

// One floor tick: copy, decode, store.
inline void FloorTick() {
    const uint8_t* const buffer0 = g_floorBuffer[0];
    const uint8_t* const buffer1 = g_floorBuffer[1];
    SharedDataBlock* const block = g_floorBlock;
    auto& groups = g_floorGroups;
    {
        std::memcpy(groups[0], buffer0, sizeof groups[0]);
        std::memcpy(groups[1], buffer1, sizeof groups[1]);
        benchmark::DoNotOptimize(groups);  // the copy is really made
        const SampleGroup& g0 = groups[0][2];  // the last 40 bytes: group 0
        const SampleGroup& g1 = groups[1][2];
        for (int k = 0; k < 5; ++k) {
            const ChannelSample s0 = g0.Channel[k];
            if (IsValidSample(s0.dwTime)) {
                block->dAngle[0][k] = SampleAngle(s0.dwData);
                block->dTime[0][k] = SampleTime(s0.dwTime);
                block->nChannelError[k] = 0;
            } else {
                block->nChannelError[k] = 1;
            }
            const ChannelSample s1 = g1.Channel[k];
            if (IsValidSample(s1.dwTime)) {
                block->dAngle[1][k] = SampleAngle(s1.dwData);
                block->dTime[1][k] = SampleTime(s1.dwTime);
            }
        }
        benchmark::ClobberMemory();  // the stores are really made
    }
}

}  // namespace bench
