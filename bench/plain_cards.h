// Both cards and the shared data block on plain memory, for measurements
// that run the acquisition process's own tick code without a machine.
//
// Each card's window 1 is a plain 4 KiB page and its DMA buffer a plain
// 8 KiB buffer filled with three sample groups. StartDma writes 2 into the
// status register, which clears bit 0 ("complete") on plain memory, so a
// "complete" card needs bit 0 set again before each tick: MarkComplete().
#pragma once

#include <cstdint>

#include "card/BissCard.h"
#include "shared/SharedDataBlock.h"

namespace bench {

enum class Samples { Valid, Invalid };

// Points g_Card0, g_Card1 and g_pSharedData at plain memory and fills both
// buffers with three groups of valid or invalid samples.
void AttachPlainCards(Samples samples);
// Sets bit 0 of both cards' status byte (offset 4 of window 1).
void MarkComplete();

// The raw buffers, for the floor: chunk k of card c at Buffer(c) + 40 k.
const uint8_t* Buffer(int card);
SharedDataBlock* Block();

}  // namespace bench
