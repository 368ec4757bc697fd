// The card's DMA engine: programming one transfer, and collecting it.
//
// Registers are reached only through volatile 32-bit words in window 1 (and
// one volatile 8-bit read of the status register's low byte), so the
// compiler emits every access once, at its width, in program order.
#include <atomic>

#include "card/BissCard.h"
#include "card/dma_registers.h"

namespace {

inline void WriteRegister(volatile DWORD* window, DWORD offset, DWORD value) {
    window[offset / sizeof(DWORD)] = value;
}

inline bool TransferComplete(volatile DWORD* window) {
    const volatile BYTE* bytes = reinterpret_cast<const volatile BYTE*>(window);
    return (bytes[DMA_STATUS] & DMA_STATUS_COMPLETE) != 0;
}

}  // namespace

void BissCard::StartDma() {
    volatile DWORD* const window = m_pdwBar[1];
    WriteRegister(window, DMA_ENABLE, DMA_ENABLE_STOP);
    WriteRegister(window, DMA_CONTROL, DMA_CONTROL_PULSE);
    WriteRegister(window, DMA_CONTROL, DMA_CONTROL_CLEAR);
    // The card is given the low 32 bits only; AllocateDmaBuffer keeps the
    // buffer below 4 GiB.
    WriteRegister(window, DMA_ADDRESS, m_llMemoryAddr.LowPart);
    WriteRegister(window, DMA_LENGTH, static_cast<DWORD>(m_nGroupCount) * sizeof(SampleGroup));
    WriteRegister(window, DMA_CONTROL, DMA_CONTROL_START);
    WriteRegister(window, DMA_STATUS, DMA_STATUS_ARM);
    WriteRegister(window, DMA_ENABLE, DMA_ENABLE_RUN);
}

void BissCard::QuiesceDma() {
    volatile DWORD* const window = m_pdwBar[1];
    // One read, then up to DMA_POLL_RETRIES re-reads without delay: a card
    // that never completes cannot stall the tick. The outcome is not kept.
    bool complete = TransferComplete(window);
    for (int retry = 0; !complete && retry < DMA_POLL_RETRIES; ++retry) {
        complete = TransferComplete(window);
    }
    WriteRegister(window, DMA_ENABLE, DMA_ENABLE_STOP);
}

void BissCard::ReadDma() {
    QuiesceDma();

    // No read of the buffer may happen before the completion wait and the
    // stop write. The buffer is read through volatile words, so the compiler
    // keeps every read after the volatile register accesses above. The
    // fence also keeps the processor from performing the buffer reads ahead
    // of the stop write (ThreadSanitizer cannot build a thread fence; there
    // the compiler-only fence stands in, the order of the volatile accesses
    // being the same).
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif

    const volatile DWORD* const buffer = m_pdwMemoryAddr;
    constexpr LONG WORDS_PER_GROUP = sizeof(SampleGroup) / sizeof(DWORD);
    const LONG count = m_nGroupCount;
    // Chunk k of the transfer goes to group count-1-k: the last 40 bytes,
    // the newest samples, into group 0.
    for (LONG chunk = 0; chunk < count; ++chunk) {
        SampleGroup* const group = m_ppGroups[count - 1 - chunk];
        const volatile DWORD* const words = buffer + chunk * WORDS_PER_GROUP;
        for (int channel = 0; channel < 5; ++channel) {
            // Each buffer word is read once; the locals spare the reloads of
            // m_dwData/m_dwTime that the group stores would otherwise force.
            const DWORD data = words[2 * channel];
            const DWORD time = words[2 * channel + 1];
            m_dwData = data;
            m_dwTime = time;
            group->Channel[channel].dwData = data;
            group->Channel[channel].dwTime = time;
        }
    }
}
