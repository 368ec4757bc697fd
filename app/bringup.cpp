// Card bring-up and release.
#include <cstdint>

#include "app/cards.h"
#include "app/exit_codes.h"
#include "card/BissCard.h"

namespace {

void BringUpCard(BissCard& card, DWORD index, const char* notFound, const char* notConfigured) {
    card.m_dwBusNumber =
        static_cast<DWORD>(card.FindDevice(index, &card.m_dwSlotNumber, card.m_pPciConfig));
    if (card.m_dwBusNumber == 0xFFFFFFFF) {
        RtPrintf("%s", notFound);
        ExitProcess(EXIT_CARD_NOT_FOUND);
    }
    if (card.ConfigureDevice(card.m_pPciConfig, card.m_dwSlotNumber) == 0) {
        RtPrintf("%s", notConfigured);
        ExitProcess(EXIT_CARD_NOT_CONFIGURED);
    }
}

// The buffer's virtual address in 32 bits: the platform maps DMA memory below
// 4 GiB, so these are all of its bits.
DWORD Low32(const void* address) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

void BringUpCards() {
    g_Card0.SetGroupCount(3);
    g_Card1.SetGroupCount(3);
    BringUpCard(g_Card0, 0, "WARNING: No BISS card 0 was found in this machine.\n",
                "WARNING: BISS Card 0 Configuration failed!\n");
    BringUpCard(g_Card1, 1, "WARNING: No BISS card 1 was found in this machine.\n",
                "WARNING: BISS Card 1 Configuration failed!\n");

    g_Card0.AllocateDmaBuffer();
    g_Card1.AllocateDmaBuffer();

    RtPrintf("Card 0 m_llMemoryAddr:%X\n", g_Card0.m_llMemoryAddr.LowPart);
    RtPrintf("Card 0 m_llMemoryAddr HighPart:%X\n",
             static_cast<DWORD>(g_Card0.m_llMemoryAddr.HighPart));
    RtPrintf("Card 0 m_llMemoryAddr LowPart:%X\n", g_Card0.m_llMemoryAddr.LowPart);
    RtPrintf("Card 1 m_llMemoryAddr:%X\n", g_Card1.m_llMemoryAddr.LowPart);
    RtPrintf("Card 1 m_llMemoryAddr HighPart:%X\n",
             static_cast<DWORD>(g_Card1.m_llMemoryAddr.HighPart));
    RtPrintf("Card 1 m_llMemoryAddr LowPart:%X\n", g_Card1.m_llMemoryAddr.LowPart);
    RtPrintf("Card 0 m_pdwMemoryAddr :%X\n", Low32(g_Card0.m_pdwMemoryAddr));
    RtPrintf("Card 1 m_pdwMemoryAddr :%X\n", Low32(g_Card1.m_pdwMemoryAddr));

    g_Card0.StartDma();
    g_Card1.StartDma();
}

void QuiesceCards() {
    g_Card0.QuiesceDma();
    g_Card1.QuiesceDma();
}

// Time a card may still take to finish a write it had begun when its engine
// was stopped; the stop write does not wait for it.
constexpr DWORD RELEASE_SETTLE_MS = 1;

void ReleaseCards() {
    // No buffer goes back while its card could still write into it: both
    // engines are stopped, a write already under way is given time to end,
    // then the buffers are freed, card 0 first. The process ends right after.
    QuiesceCards();
    Sleep(RELEASE_SETTLE_MS);
    g_Card0.FreeDmaBuffer();
    g_Card1.FreeDmaBuffer();
}
