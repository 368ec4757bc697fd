// One PCI BiSS encoder interface card: its sample groups, PCI discovery and
// configuration, DMA buffer, and the DMA transfer and harvest.
#pragma once

#include <cstdint>

#include "card/pci_config.h"
#include "platform/rtapi.h"

// One channel's raw sample exactly as the card writes it: 8 bytes.
struct ChannelSample {
    DWORD dwData;  // bits 0-25 position count; bits 26-31 not interpreted
    DWORD dwTime;  // bits 0-15 time count; bits 27 and 28 validity bits
};
static_assert(sizeof(ChannelSample) == 8);

// One sample of each of the five channels, channel 0 first: 40 bytes, the
// unit of a DMA transfer.
struct SampleGroup {
    ChannelSample Channel[5];
};
static_assert(sizeof(SampleGroup) == 40);

constexpr DWORD DMA_BUFFER_SIZE = 8192;
constexpr LONG DEFAULT_GROUP_COUNT = 3;
// One transfer of the group count x 40 bytes must fit into the buffer.
constexpr LONG MAX_GROUP_COUNT = DMA_BUFFER_SIZE / sizeof(SampleGroup);  // 204

constexpr USHORT BISS_VENDOR_ID = 0x1172;
constexpr USHORT BISS_DEVICE_ID = 0x4258;
constexpr USHORT BISS_PCI_COMMAND = 0x0017;
constexpr ULONG BAR_WINDOW_SIZE = 0x1000;

// Re-reads of DMA_STATUS after the first read: at most 201 reads per wait.
constexpr int DMA_POLL_RETRIES = 200;

// Exit code when a DMA buffer cannot be allocated.
constexpr DWORD EXIT_DMA_BUFFER_NOT_ALLOCATED = 7;

class BissCard {
public:
    BissCard();
    ~BissCard();

    // Replaces the group records with `count` new ones. A count outside 1 to
    // MAX_GROUP_COUNT leaves the object unchanged.
    void SetGroupCount(LONG count);

    // Returns the bus of the index-th function (0 first) with the card's
    // identity in bus, device, function order, or -1; leaves its slot word
    // and header in *slotNumber and *config.
    LONG FindDevice(DWORD index, DWORD* slotNumber, PciConfigHeader* config);
    // Maps windows 0-2 and writes the command register. 1 on success, else 0.
    int ConfigureDevice(PciConfigHeader* config, DWORD slotNumber);

    void AllocateDmaBuffer();
    void FreeDmaBuffer();

    // Programs and starts one transfer of all groups; returns at once.
    void StartDma();
    // Bounded completion wait, stop write, then the copy into the groups.
    void ReadDma();
    // The bounded completion wait and the stop write alone, without the copy:
    // afterwards the card no longer writes into the buffer.
    void QuiesceDma();

    DWORD m_dwBusNumber;
    DWORD m_dwSlotNumber;
    DWORD m_dwData;
    DWORD m_dwTime;
    SampleGroup** m_ppGroups;
    DWORD* m_pdwMemoryAddr;
    LARGE_INTEGER m_llMemoryAddr;
    volatile DWORD* m_pdwBar[3];
    PciConfigHeader* m_pPciConfig;
    PciConfigHeader m_PciConfig;
    LONG m_nGroupCount;
};

// The two cards, constructed card 0 first.
extern BissCard g_Card0;
extern BissCard g_Card1;
