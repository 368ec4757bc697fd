// Narrowing of a 16-bit-character string to 8-bit characters in place.
#include <cstring>

#include "app/process.h"

// The low byte of each 16-bit unit goes to the next byte position of the same
// buffer, and copying stops right after a zero byte has been copied. Byte k is
// written only after unit k was read, and it lies in unit k/2, which was read
// before, so no unit is read after it changed.
char* NarrowInPlace(WCHAR* text) {
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    for (size_t k = 0;; ++k) {
        char16_t unit;
        std::memcpy(&unit, bytes + 2 * k, sizeof unit);
        const auto low = static_cast<unsigned char>(unit & 0xFF);
        bytes[k] = low;
        if (low == 0) break;
    }
    return reinterpret_cast<char*>(text);
}
