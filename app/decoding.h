// The sample decoding rule: a position word and a status word become an
// angle in degrees, a sample time and a validity flag.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/rtapi.h"

constexpr DWORD POSITION_MASK = 0x03FFFFFF;  // bits 0-25: the position count
constexpr DWORD TIME_MASK = 0x0000FFFF;      // bits 0-15: the time count
constexpr DWORD VALID_BITS = 0x18000000;     // bits 27 and 28: both set when valid
// Degrees per count: the double nearest to 360 / (2^26 - 1), so that the
// largest count gives exactly 360.0.
constexpr double ANGLE_SCALE = std::bit_cast<double>(uint64_t{0x3ED6800005A00001});
constexpr double TIME_SCALE = 0.01;
static_assert(ANGLE_SCALE == 360.0 / 67108863.0);

constexpr bool IsValidSample(DWORD status) { return (status & VALID_BITS) == VALID_BITS; }
// One multiplication of the exact count by the stored constant.
constexpr double SampleAngle(DWORD position) {
    return static_cast<double>(position & POSITION_MASK) * ANGLE_SCALE;
}
constexpr double SampleTime(DWORD status) {
    return static_cast<double>(status & TIME_MASK) * TIME_SCALE;
}
