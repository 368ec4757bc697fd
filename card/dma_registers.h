// The card's DMA register block at the start of memory window 1 (BAR 1):
// byte offsets of the registers and the values the driver writes. This is
// the only place in card/ that names a register offset.
#pragma once

#include "platform/rtapi.h"

// Byte offsets within window 1. All registers are 32-bit little-endian.
constexpr DWORD DMA_STATUS = 0x04;   // bit 0 = transfer complete; read as one byte
constexpr DWORD DMA_ADDRESS = 0x08;  // physical address of the transfer (low 32 bits)
constexpr DWORD DMA_LENGTH = 0x0C;   // transfer length in bytes
constexpr DWORD DMA_CONTROL = 0x10;
constexpr DWORD DMA_ENABLE = 0x48;   // 1 lets the engine run, 0 stops it

// Values written.
constexpr DWORD DMA_ENABLE_STOP = 0;
constexpr DWORD DMA_ENABLE_RUN = 1;
constexpr DWORD DMA_CONTROL_PULSE = 0x80000000;  // raised and cleared before programming
constexpr DWORD DMA_CONTROL_CLEAR = 0;
constexpr DWORD DMA_CONTROL_START = 0x100;       // bit 8 alone, after address and length
constexpr DWORD DMA_STATUS_ARM = 2;              // bit 1 alone
constexpr BYTE DMA_STATUS_COMPLETE = 0x01;       // bit 0 of the status register's low byte

