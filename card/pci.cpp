// PCI discovery of a card and its configuration: window mappings and the
// command register.
#include "card/BissCard.h"

LONG BissCard::FindDevice(DWORD index, DWORD* slotNumber, PciConfigHeader* config) {
    *slotNumber &= PCI_SLOT_WORD_MASK;
    DWORD matches = 0;
    bool moreBuses = true;
    // No bus limit of our own: the scan ends at the first read that reports
    // a missing bus, or at the wanted match.
    for (ULONG bus = 0; moreBuses; ++bus) {
        for (DWORD device = 0; device < PCI_DEVICES_PER_BUS && moreBuses; ++device) {
            *slotNumber = (*slotNumber & ~PCI_SLOT_DEVICE_MASK) | device;
            // Every function is probed, whatever the header says about
            // multi-function devices, until one reads as an empty slot.
            for (DWORD function = 0; function < PCI_FUNCTIONS_PER_DEVICE; ++function) {
                *slotNumber = (*slotNumber & ~PCI_SLOT_FUNCTION_MASK) |
                              (function << PCI_SLOT_FUNCTION_SHIFT);
                const ULONG bytes =
                    RtGetBusDataByOffset(PCIConfiguration, bus, *slotNumber, config,
                                         PCI_CONFIG_HEADER_OFFSET, PCI_CONFIG_HEADER_LENGTH);
                if (bytes == 0) {
                    moreBuses = false;  // no such bus: the scan is over
                    break;
                }
                if (bytes == PCI_EMPTY_SLOT_READ_LENGTH && config->VendorID == PCI_VENDOR_NONE) {
                    break;  // empty slot: the rest of this device is not probed
                }
                if (config->VendorID == BISS_VENDOR_ID && config->DeviceID == BISS_DEVICE_ID) {
                    if (matches == index) {
                        return static_cast<LONG>(bus);
                    }
                    ++matches;
                }
            }
        }
    }
    return -1;
}

int BissCard::ConfigureDevice(PciConfigHeader* config, DWORD slotNumber) {
    // One address-space word for all three translations, each time as the
    // previous one left it.
    ULONG addressSpace = 0;  // memory space
    for (int i = 0; i < 3; ++i) {
        LARGE_INTEGER busAddress;
        busAddress.LowPart = config->BaseAddresses[i];  // flag bits as read
        busAddress.HighPart = 0;
        LARGE_INTEGER translated;
        translated.QuadPart = 0;
        if (RtTranslateBusAddress(PCIBus, m_dwBusNumber, busAddress, &addressSpace,
                                  &translated)) {
            m_pdwBar[i] = static_cast<volatile DWORD*>(
                RtMapMemory(translated, BAR_WINDOW_SIZE, /*non-cached*/ 0));
        } else {
            m_pdwBar[i] = nullptr;
        }
    }
    // Window 1 holds the DMA registers and window 2 is required; window 0 is
    // not needed.
    if (m_pdwBar[1] == nullptr || m_pdwBar[2] == nullptr) {
        return 0;
    }
    config->Command = BISS_PCI_COMMAND;
    // Any nonzero byte count counts as written.
    const ULONG written =
        RtSetBusDataByOffset(PCIConfiguration, m_dwBusNumber, slotNumber, config,
                             PCI_CONFIG_HEADER_OFFSET, PCI_CONFIG_HEADER_LENGTH);
    return written != 0 ? 1 : 0;
}
