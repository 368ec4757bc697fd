// The simulated machine of the host's end-to-end tests: card 0 sends known
// fixed words (what the block must then hold is known exactly), card 1's
// encoders move (every tick changes the block, so the reader sees each one).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// The decoding rule: both validity bits set; the position count times the
// scale whose bit pattern is fixed; the time count times 0.01.
inline double AngleScale() {
    const uint64_t bits = 0x3ED6800005A00001ULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline bool Valid(uint32_t status) { return (status & 0x18000000u) == 0x18000000u; }
inline double Angle(uint32_t position) { return static_cast<double>(position & 0x03FFFFFFu) * AngleScale(); }
inline double Time(uint32_t status) { return static_cast<double>(status & 0xFFFFu) * 0.01; }
inline bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Card 0 sends fixed words (every group the same chunk): three valid
// channels, at the edges of the ranges and with turn bits set, and two
// invalid ones (one validity bit each). Card 1's encoders move, so every
// tick changes the block and the reader sees each one.
inline constexpr uint32_t kChunk[10] = {
    0x02000000u, 0x18000000u | 12345u,  // half a turn
    0x03FFFFFFu, 0x18000000u | 0xFFFFu, // the largest count: 360.0, time 655.35
    0xFC000001u, 0x18000000u | 1u,      // turn bits above the position are ignored
    0x01234567u, 0x08000000u | 77u,     // CRC bit only: invalid
    0x00ABCDEFu, 0x10000000u | 88u,     // error bit only: invalid
};

inline std::string MachineConfig() {
    std::string chunk = "[";
    for (int j = 0; j < 5; ++j) {
        chunk += (j ? "," : "") + std::string("[") + std::to_string(kChunk[2 * j]) + "," +
                 std::to_string(kChunk[2 * j + 1]) + "]";
    }
    chunk += "]";
    return R"({"buses": 1, "functions": [
        {"bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237"},
        {"bus": 0, "device": 4, "function": 0, "card": {"chunks": [)" + chunk + R"(]}},
        {"bus": 0, "device": 5, "function": 0, "card": {"channels": [
            {"motion": "constant", "rpm": 60}, {"motion": "constant", "rpm": -30},
            {"motion": "sine", "center": 180, "amplitude": 90, "frequency_hz": 2},
            {"motion": "constant", "rpm": 7}, {"motion": "static", "angle": 12.5}]}}]})";
}

