// The acquisition cycle: harvest, restart, decode and publish group 0.
#include "app/cards.h"
#include "app/decoding.h"
#include "app/process.h"
#include "card/BissCard.h"

void RunAcquisitionCycle() {
    // ReadDma stops the engine before it copies, so each harvest needs the StartDma after it.
    g_Card0.ReadDma();
    g_Card0.StartDma();
    g_Card1.ReadDma();
    g_Card1.StartDma();

    SharedDataBlock* const block = g_pSharedData;
    // Decoding can follow the restart because ReadDma copied the samples into these groups, apart
    // from the DMA buffer.
    const SampleGroup& group0 = *g_Card0.m_ppGroups[0];
    const SampleGroup& group1 = *g_Card1.m_ppGroups[0];
    for (int k = 0; k < kChannelCount; ++k) {
        const ChannelSample s0 = group0.Channel[k];
        if (IsValidSample(s0.dwTime)) {
            BlockStore(block->dAngle[0][k], SampleAngle(s0.dwData));
            BlockStore(block->dTime[0][k], SampleTime(s0.dwTime));
            BlockStore(block->nChannelError[k], int32_t{0});
        } else {
            // The last valid angle and time stay in the block; the flag alone marks them as old.
            BlockStore(block->nChannelError[k], int32_t{1});
        }
        // nChannelError covers card 0 alone, so an invalid sample here just leaves card 1's
        // previous values.
        const ChannelSample s1 = group1.Channel[k];
        if (IsValidSample(s1.dwTime)) {
            BlockStore(block->dAngle[1][k], SampleAngle(s1.dwData));
            BlockStore(block->dTime[1][k], SampleTime(s1.dwTime));
        }
    }
}

void MarkCard0Invalid() {
    for (int k = 0; k < kChannelCount; ++k) BlockStore(g_pSharedData->nChannelError[k], int32_t{1});
}
