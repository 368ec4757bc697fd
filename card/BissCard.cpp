// The card object: construction, sample group storage and the DMA buffer.
#include "card/BissCard.h"

namespace {

constexpr LONGLONG CARD_ADDRESS_LIMIT = 0xFFFFFFFFLL;  // the card is given 32 address bits

// One array of `count` entries and `count` groups, group 0 first. The group
// contents are left uninitialised: the next ReadDma fills them.
SampleGroup** CreateGroups(LONG count) {
    SampleGroup** groups = new SampleGroup*[static_cast<size_t>(count)];
    for (LONG i = 0; i < count; ++i) {
        groups[i] = new SampleGroup;
    }
    return groups;
}

void ReleaseGroups(SampleGroup** groups, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        delete groups[i];
    }
    delete[] groups;
}

}  // namespace

BissCard::BissCard() {
    m_pdwBar[0] = nullptr;
    m_pdwBar[1] = nullptr;
    m_pdwBar[2] = nullptr;
    m_pPciConfig = &m_PciConfig;
    m_nGroupCount = DEFAULT_GROUP_COUNT;
    m_pdwMemoryAddr = nullptr;
    m_llMemoryAddr.QuadPart = 0;
    m_ppGroups = CreateGroups(m_nGroupCount);
    // Bus, slot, the two sample words and the header are left alone: the
    // two cards have static storage, so they read zero.
}

BissCard::~BissCard() {
    if (m_ppGroups != nullptr) {
        ReleaseGroups(m_ppGroups, m_nGroupCount);
    }
    // The compiler may drop a plain store to a member at the end of a
    // destructor as dead; the store is volatile so that the storage really
    // holds null afterwards instead of a pointer to released memory.
    *static_cast<SampleGroup** volatile*>(&m_ppGroups) = nullptr;
    // The DMA buffer and the windows stay: they belong to the process.
}

void BissCard::SetGroupCount(LONG count) {
    // One transfer of count x 40 bytes must fit into the DMA buffer, and the
    // cycle reads group 0: any other count leaves the object as it was.
    if (count < 1 || count > MAX_GROUP_COUNT) {
        return;
    }
    // The new records are made before the old ones go, so that an
    // allocation failure leaves the object whole.
    SampleGroup** groups = CreateGroups(count);
    if (m_ppGroups != nullptr) {
        ReleaseGroups(m_ppGroups, m_nGroupCount);
    }
    m_ppGroups = groups;
    m_nGroupCount = count;
}

void BissCard::AllocateDmaBuffer() {
    m_llMemoryAddr.LowPart = 0xFFFFFFFF;  // no physical address known yet
    m_llMemoryAddr.HighPart = -1;

    // The card is given only the low 32 bits of the buffer's address, so the
    // request asks for memory below 4 GiB, and the result is checked.
    LARGE_INTEGER highestAcceptable;
    highestAcceptable.QuadPart = CARD_ADDRESS_LIMIT;
    m_pdwMemoryAddr =
        static_cast<DWORD*>(RtAllocateContiguousMemory(DMA_BUFFER_SIZE, highestAcceptable));
    if (m_pdwMemoryAddr != nullptr) {
        m_llMemoryAddr = RtGetPhysicalAddress(m_pdwMemoryAddr);
        // With HighPart 0 the sum cannot overflow.
        if (m_llMemoryAddr.HighPart == 0 &&
            m_llMemoryAddr.QuadPart + (DMA_BUFFER_SIZE - 1) <= CARD_ADDRESS_LIMIT) {
            return;
        }
        // A buffer the card cannot reach in full is no buffer.
        RtFreeContiguousMemory(m_pdwMemoryAddr);
        m_pdwMemoryAddr = nullptr;
        m_llMemoryAddr.LowPart = 0xFFFFFFFF;
        m_llMemoryAddr.HighPart = -1;
    }
    RtPrintf("RtAllocateContiguousMemory failed.\n");
    ExitProcess(EXIT_DMA_BUFFER_NOT_ALLOCATED);
}

void BissCard::FreeDmaBuffer() {
    if (m_pdwMemoryAddr != nullptr) {
        RtFreeContiguousMemory(m_pdwMemoryAddr);
    }
}
