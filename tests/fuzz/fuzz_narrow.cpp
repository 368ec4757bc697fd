// Argument narrowing against arbitrary 16-bit text: the low byte of each unit
// goes to the next byte of the same buffer up to and including the first zero
// low byte, and no byte after it changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whole units, then a terminator unit so that every string ends.
    const size_t units = size / 2;
    std::vector<WCHAR> text(units + 1);
    std::memcpy(text.data(), data, units * 2);
    text[units] = 0;
    std::vector<unsigned char> original(units * 2 + 2);
    std::memcpy(original.data(), text.data(), original.size());

    char* narrow = NarrowInPlace(text.data());
    if (narrow != reinterpret_cast<char*>(text.data())) std::abort();

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t k = 0;
    for (;; ++k) {
        const unsigned char low = original[2 * k];  // little-endian: the low byte comes first
        if (bytes[k] != low) {
            std::fprintf(stderr, "finding: byte %zu is not the low byte of unit %zu\n", k, k);
            std::abort();
        }
        if (low == 0) break;
    }
    for (size_t i = k + 1; i < original.size(); ++i) {
        if (bytes[i] != original[i]) {
            std::fprintf(stderr, "finding: byte %zu after the terminator changed\n", i);
            std::abort();
        }
    }
    if (std::strlen(narrow) != k) std::abort();
    return 0;
}
