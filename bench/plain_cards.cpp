/*
 * Static memory takes the place of both cards' registers and DMA buffers and of the shared block.
 * AttachPlainCards resets it all and redirects the process's globals to it, so it must run before
 * any tick code. MarkComplete then touches only the status bytes, leaving samples and results as
 * they are.
 */
#include "bench/plain_cards.h"

#include <cstring>

#include "app/process.h"

namespace bench {
namespace {

constexpr size_t kStatusOffset = 4;  // low byte of the status register

// The alignment and the full-page window put both the window and the buffer on page boundaries.
struct alignas(4096) PlainCard {
    uint8_t window[4096];
    uint8_t buffer[DMA_BUFFER_SIZE];
};

PlainCard g_plain[2];
SharedDataBlock g_block;

void Fill(uint8_t* buffer, int card, Samples samples) {
    for (int chunk = 0; chunk < DEFAULT_GROUP_COUNT; ++chunk) {
        SampleGroup group{};
        for (int j = 0; j < 5; ++j) {
            // The multiplier runs from 1 to 30 without repeats, and 30 * 0x123456 = 35791380 still
            // fits the 26-bit position field.
            const DWORD position = 0x00123456u * static_cast<DWORD>(1 + j + 5 * chunk + 15 * card);
            // At most 200 + 40 + 1 = 241, so the count never reaches the validity bits.
            const DWORD count = static_cast<DWORD>(100 * chunk + 10 * j + card);
            // Valid: bits 27 and 28 set. Invalid: bit 28 only.
            const DWORD valid = samples == Samples::Valid ? 0x18000000u : 0x10000000u;
            group.Channel[j] = ChannelSample{position, valid | count};
        }
        std::memcpy(buffer + chunk * sizeof(SampleGroup), &group, sizeof group);
    }
}

}  // namespace

void AttachPlainCards(Samples samples) {
    BissCard* cards[2] = {&g_Card0, &g_Card1};
    for (int c = 0; c < 2; ++c) {
        std::memset(g_plain[c].window, 0, sizeof g_plain[c].window);
        Fill(g_plain[c].buffer, c, samples);
        cards[c]->m_pdwBar[1] = reinterpret_cast<volatile DWORD*>(g_plain[c].window);
        cards[c]->m_pdwMemoryAddr = reinterpret_cast<DWORD*>(g_plain[c].buffer);
        cards[c]->m_llMemoryAddr.QuadPart = 0x10000000 + 0x2000 * c;  // below 4 GiB
    }
    // A zeroed block also keeps the stop flag and both diagnostics switches off, so TimerHandler
    // neither exits nor prints on their account.
    std::memset(&g_block, 0, sizeof g_block);
    g_pSharedData = &g_block;
}

void MarkComplete() {
    for (PlainCard& card : g_plain) {
        *reinterpret_cast<volatile uint8_t*>(card.window + kStatusOffset) = 1;
    }
}

const uint8_t* Buffer(int card) { return g_plain[card].buffer; }
SharedDataBlock* Block() { return &g_block; }

}  // namespace bench
