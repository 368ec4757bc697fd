// Exit codes of the acquisition process (the README's table).
#pragma once

#include "card/BissCard.h"
#include "platform/rtapi.h"

constexpr DWORD EXIT_STOPPED = 0;                 // stop requested through the block
constexpr DWORD EXIT_PARAM_NUMBER = 1;            // not exactly one argument
constexpr DWORD EXIT_SHARED_MEMORY = 2;           // the block could not be opened
constexpr DWORD EXIT_TIMER_NOT_CREATED = 3;
constexpr DWORD EXIT_TIMER_NOT_ARMED = 4;
constexpr DWORD EXIT_CARD_NOT_FOUND = 5;
constexpr DWORD EXIT_CARD_NOT_CONFIGURED = 6;
static_assert(EXIT_DMA_BUFFER_NOT_ALLOCATED == 7);  // ended by the card object itself
constexpr DWORD EXIT_BLOCK_LOST = 8;              // the block vanished while running
constexpr DWORD EXIT_TERMINATED = 9;              // a termination signal asked the process to end
constexpr DWORD EXIT_MACHINE_LOST = 10;           // the machine behind the cards went away while running
