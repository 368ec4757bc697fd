// What bounds the harvest: the card's own ReadDma on both plain-memory cards,
// beside copies of its algorithm that each leave out one cost.
//
//   card        g_Card0.ReadDma(); g_Card1.ReadDma() as built
//   replica     the same algorithm written here (checks that the copy matches)
//   no_fence    without the full fence between the stop write and the copy
//   locals      each word read once into a local, then stored into the member
//               and into the group, so the compiler need not reload the
//               member after the group store (which might alias it)
//   both        no fence and locals
//   plain_copy  fence kept; each chunk copied with one memcpy into its group,
//               the member pair set once from the last pair
//
// Every variant leaves m_dwData/m_dwTime holding the last pair, as the
// card's code does; all but plain_copy read the buffer through volatile words.
// Before it is timed, each variant is run once on card 0 and its groups and
// member pair compared with what ReadDma left; a variant that differs is
// reported as an error instead of timed.
//
// The tick/ cases put a harvest into a whole acquisition path (stop check,
// harvest and restart of both cards, decode and publish) beside the floor:
//
//   tick/card              RunAcquisitionCycle as built
//   tick/replica           the same, written here with the replica harvest
//   tick/plain_copy        the same with the plain_copy harvest
//   floor/valid            the floor of bench_tick
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "app/cards.h"
#include "app/decoding.h"
#include "app/process.h"
#include "bench/floor.h"
#include "bench/plain_cards.h"

namespace {

template <bool kFence, bool kLocals>
void Harvest(BissCard& card) {
    volatile DWORD* const window = card.m_pdwBar[1];
    const volatile BYTE* const status = reinterpret_cast<const volatile BYTE*>(window) + 4;
    bool complete = (*status & 1) != 0;
    for (int retry = 0; !complete && retry < DMA_POLL_RETRIES; ++retry) {
        complete = (*status & 1) != 0;
    }
    window[0x48 / 4] = 0;
    if constexpr (kFence) std::atomic_thread_fence(std::memory_order_seq_cst);
    const volatile DWORD* const buffer = card.m_pdwMemoryAddr;
    const LONG count = card.m_nGroupCount;
    for (LONG chunk = 0; chunk < count; ++chunk) {
        SampleGroup* const group = card.m_ppGroups[count - 1 - chunk];
        const volatile DWORD* const words = buffer + chunk * 10;
        for (int channel = 0; channel < 5; ++channel) {
            if constexpr (kLocals) {
                const DWORD data = words[2 * channel];
                const DWORD time = words[2 * channel + 1];
                card.m_dwData = data;
                card.m_dwTime = time;
                group->Channel[channel].dwData = data;
                group->Channel[channel].dwTime = time;
            } else {
                card.m_dwData = words[2 * channel];
                card.m_dwTime = words[2 * channel + 1];
                group->Channel[channel].dwData = card.m_dwData;
                group->Channel[channel].dwTime = card.m_dwTime;
            }
        }
    }
}

void PlainCopy(BissCard& card) {
    volatile DWORD* const window = card.m_pdwBar[1];
    const volatile BYTE* const status = reinterpret_cast<const volatile BYTE*>(window) + 4;
    bool complete = (*status & 1) != 0;
    for (int retry = 0; !complete && retry < DMA_POLL_RETRIES; ++retry) {
        complete = (*status & 1) != 0;
    }
    window[0x48 / 4] = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const BYTE* const buffer = reinterpret_cast<const BYTE*>(card.m_pdwMemoryAddr);
    const LONG count = card.m_nGroupCount;
    for (LONG chunk = 0; chunk < count; ++chunk) {
        std::memcpy(card.m_ppGroups[count - 1 - chunk], buffer + chunk * sizeof(SampleGroup),
                    sizeof(SampleGroup));
    }
    if (count > 0) {
        card.m_dwData = card.m_ppGroups[0]->Channel[4].dwData;
        card.m_dwTime = card.m_ppGroups[0]->Channel[4].dwTime;
    }
}

// A variant is measured only if it leaves card 0 exactly as ReadDma does.
bool MatchesReadDma(void (*harvest)(BissCard&)) {
    bench::AttachPlainCards(bench::Samples::Valid);
    BissCard& card = g_Card0;
    bench::MarkComplete();
    card.ReadDma();
    SampleGroup expected[DEFAULT_GROUP_COUNT];
    for (int g = 0; g < DEFAULT_GROUP_COUNT; ++g) {
        expected[g] = *card.m_ppGroups[g];
        std::memset(card.m_ppGroups[g], 0, sizeof(SampleGroup));
    }
    const DWORD data = card.m_dwData;
    const DWORD time = card.m_dwTime;
    card.m_dwData = card.m_dwTime = 0;
    bench::MarkComplete();
    harvest(card);
    bool same = card.m_dwData == data && card.m_dwTime == time;
    for (int g = 0; g < DEFAULT_GROUP_COUNT; ++g) {
        same = same && std::memcmp(&expected[g], card.m_ppGroups[g], sizeof(SampleGroup)) == 0;
    }
    return same;
}

void PlainCopyVariant(benchmark::State& state) {
    if (!MatchesReadDma(PlainCopy)) {
        state.SkipWithError("differs from ReadDma");
        return;
    }
    bench::AttachPlainCards(bench::Samples::Valid);
    for (auto _ : state) {
        bench::MarkComplete();
        PlainCopy(g_Card0);
        PlainCopy(g_Card1);
    }
}

void Card(benchmark::State& state) {
    bench::AttachPlainCards(bench::Samples::Valid);
    for (auto _ : state) {
        bench::MarkComplete();
        g_Card0.ReadDma();
        g_Card1.ReadDma();
    }
}

bool MatchesReadDma(void (*harvest)(BissCard&));

template <bool kFence, bool kLocals>
void Variant(benchmark::State& state) {
    if (!MatchesReadDma(Harvest<kFence, kLocals>)) {
        state.SkipWithError("differs from ReadDma");
        return;
    }
    bench::AttachPlainCards(bench::Samples::Valid);
    for (auto _ : state) {
        bench::MarkComplete();
        Harvest<kFence, kLocals>(g_Card0);
        Harvest<kFence, kLocals>(g_Card1);
    }
}

// The decode and publish step of RunAcquisitionCycle, written out here.
void Publish() {
    SharedDataBlock* const block = g_pSharedData;
    const SampleGroup& group0 = *g_Card0.m_ppGroups[0];
    const SampleGroup& group1 = *g_Card1.m_ppGroups[0];
    for (int k = 0; k < kChannelCount; ++k) {
        const ChannelSample s0 = group0.Channel[k];
        if (IsValidSample(s0.dwTime)) {
            BlockStore(block->dAngle[0][k], SampleAngle(s0.dwData));
            BlockStore(block->dTime[0][k], SampleTime(s0.dwTime));
            BlockStore(block->nChannelError[k], int32_t{0});
        } else {
            BlockStore(block->nChannelError[k], int32_t{1});
        }
        const ChannelSample s1 = group1.Channel[k];
        if (IsValidSample(s1.dwTime)) {
            BlockStore(block->dAngle[1][k], SampleAngle(s1.dwData));
            BlockStore(block->dTime[1][k], SampleTime(s1.dwTime));
        }
    }
}

void TickCard(benchmark::State& state) {
    bench::AttachPlainCards(bench::Samples::Valid);
    for (auto _ : state) {
        bench::MarkComplete();
        if (BlockLoad(g_pSharedData->dwStopFlag) == 0) RunAcquisitionCycle();
    }
}

template <void (*kHarvest)(BissCard&)>
void TickWith(benchmark::State& state) {
    if (!MatchesReadDma(kHarvest)) {
        state.SkipWithError("differs from ReadDma");
        return;
    }
    bench::AttachPlainCards(bench::Samples::Valid);
    for (auto _ : state) {
        bench::MarkComplete();
        if (BlockLoad(g_pSharedData->dwStopFlag) != 0) continue;
        kHarvest(g_Card0);
        g_Card0.StartDma();
        kHarvest(g_Card1);
        g_Card1.StartDma();
        Publish();
    }
}

void FloorValid(benchmark::State& state) {
    bench::AttachFloor(bench::Samples::Valid);
    for (auto _ : state) bench::FloorTick();
}

BENCHMARK(Card)->Name("harvest/card");
BENCHMARK(Variant<true, false>)->Name("harvest/replica");
BENCHMARK(Variant<false, false>)->Name("harvest/no_fence");
BENCHMARK(Variant<true, true>)->Name("harvest/locals");
BENCHMARK(Variant<false, true>)->Name("harvest/both");
BENCHMARK(PlainCopyVariant)->Name("harvest/plain_copy");
BENCHMARK(TickCard)->Name("tick/card");
BENCHMARK(TickWith<Harvest<true, false>>)->Name("tick/replica");
BENCHMARK(TickWith<PlainCopy>)->Name("tick/plain_copy");
BENCHMARK(FloorValid)->Name("floor/valid");

}  // namespace

BENCHMARK_MAIN();
