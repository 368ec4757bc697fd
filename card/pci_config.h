// The standard PCI type 0 configuration header: bytes 0x00-0x3F of a
// function's configuration space, little-endian.
#pragma once

#include <cstddef>

#include "platform/rtapi.h"

struct PciConfigHeader {
    USHORT VendorID;         // 0x00
    USHORT DeviceID;         // 0x02
    USHORT Command;          // 0x04
    USHORT Status;           // 0x06
    BYTE RevisionID;         // 0x08
    BYTE ProgIf;             // 0x09
    BYTE SubClass;           // 0x0A
    BYTE BaseClass;          // 0x0B
    BYTE CacheLineSize;      // 0x0C
    BYTE LatencyTimer;       // 0x0D
    BYTE HeaderType;         // 0x0E
    BYTE BIST;               // 0x0F
    ULONG BaseAddresses[6];  // 0x10
    ULONG CardBusCIS;        // 0x28
    USHORT SubVendorID;      // 0x2C
    USHORT SubSystemID;      // 0x2E
    ULONG ROMBaseAddress;    // 0x30
    BYTE CapabilitiesPtr;    // 0x34
    BYTE Reserved1[3];
    ULONG Reserved2;         // 0x38
    BYTE InterruptLine;      // 0x3C
    BYTE InterruptPin;
    BYTE MinimumGrant;
    BYTE MaximumLatency;
};
static_assert(sizeof(PciConfigHeader) == 64);
static_assert(offsetof(PciConfigHeader, Command) == 0x04);
static_assert(offsetof(PciConfigHeader, BaseAddresses) == 0x10);
static_assert(offsetof(PciConfigHeader, InterruptLine) == 0x3C);

// Configuration-space access: the whole header at offset 0.
constexpr ULONG PCI_CONFIG_HEADER_OFFSET = 0;
constexpr ULONG PCI_CONFIG_HEADER_LENGTH = sizeof(PciConfigHeader);
// A read of an empty slot reports 2 bytes with this vendor identifier.
constexpr ULONG PCI_EMPTY_SLOT_READ_LENGTH = 2;
constexpr USHORT PCI_VENDOR_NONE = 0xFFFF;

// Slot number word: bits 0-4 device, bits 5-7 function, bits 8-31 zero.
constexpr DWORD PCI_SLOT_DEVICE_MASK = 0x1F;
constexpr DWORD PCI_SLOT_FUNCTION_SHIFT = 5;
constexpr DWORD PCI_SLOT_FUNCTION_MASK = 0x7u << PCI_SLOT_FUNCTION_SHIFT;
constexpr DWORD PCI_SLOT_WORD_MASK = 0xFF;
constexpr DWORD PCI_DEVICES_PER_BUS = 32;
constexpr DWORD PCI_FUNCTIONS_PER_DEVICE = 8;
