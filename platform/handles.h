// Handles of this layer are pointers to objects that begin with their kind.
#pragma once

#include <cstdint>

#include "platform/rtapi.h"

namespace rtplatform {

enum class HandleKind : uint32_t {
    Closed = 0,
    SharedMemory = 0x53484D31,  // "SHM1"
    Timer = 0x544D5231,         // "TMR1"
};

inline HandleKind KindOf(HANDLE handle) {
    if (handle == nullptr || handle == RT_CURRENT_THREAD) return HandleKind::Closed;
    return *static_cast<const HandleKind*>(handle);
}

}  // namespace rtplatform
