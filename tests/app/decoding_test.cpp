// The sample decoding rule, bit-exact at its edges.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "app/decoding.h"
#include "app/diagnostics.h"

namespace {

// Pins how a sample's two words are decoded, through tables of edge cases and sweeps over counts.
// A position word gives an angle from its low 26 bits times ANGLE_SCALE; a status word gives
// validity from bits 27 and 28 and a time from its low 16 bits, in hundredths. Results are
// compared exactly, with no tolerance, so a change of rounding in the last bit can fail a test.
TEST(Decoding, AngleScaleIsTheStoredConstant) {
    EXPECT_EQ(std::bit_cast<uint64_t>(ANGLE_SCALE), 0x3ED6800005A00001u);
}

struct AngleCase {
    DWORD position;
    double angle;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AngleCase.
void PrintTo(const AngleCase& c, std::ostream* os) { *os << "position 0x" << std::hex << c.position; }

class AngleDecoding : public ::testing::TestWithParam<AngleCase> {};

TEST_P(AngleDecoding, IsBitExact) {
    const AngleCase& c = GetParam();
    const double angle = SampleAngle(c.position);
    // Comparing bit patterns also tells 0.0 from -0.0, which == on doubles would not.
    EXPECT_EQ(std::bit_cast<uint64_t>(angle), std::bit_cast<uint64_t>(c.angle))
        << std::hex << "position 0x" << c.position << ": " << angle;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, AngleDecoding,
    ::testing::Values(AngleCase{0xFFFFFFFF, 360.0},          // largest count, high bits ignored
                      AngleCase{0x03FFFFFF, 360.0},
                      AngleCase{0xFC000000, 0.0},            // bits 26-31 only: count 0
                      AngleCase{0x00000000, 0.0},
                      AngleCase{0x02000000, 180.00000268220904},
                      AngleCase{0x01000000, 90.00000134110452},
                      AngleCase{0x00000001, 5.364418109721215e-06}));

TEST(Decoding, TheRuleIsOneMultiplicationNotADivision) {
    // A division by 67108863/360 differs in the last bit for many counts; the
    // rule must agree with the multiplication for every one of these.
    int differsFromDivision = 0;
    // These counts stay below 2^26, so the masking of high bits plays no part here.
    for (DWORD count = 0; count < 2000000; count += 7) {
        const double expected = static_cast<double>(count) * ANGLE_SCALE;
        ASSERT_EQ(SampleAngle(count), expected);
        if (static_cast<double>(count) / (67108863.0 / 360.0) != expected) ++differsFromDivision;
    }
    EXPECT_GT(differsFromDivision, 0) << "the case table does not tell the two apart";
}

// The time is expected for invalid words too: SampleTime decodes the low bits whatever
// IsValidSample says.
struct TimeCase {
    DWORD status;
    bool valid;
    double time;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << "status 0x" << std::hex << c.status; }

class StatusDecoding : public ::testing::TestWithParam<TimeCase> {};

TEST_P(StatusDecoding, ValidityAndTime) {
    const TimeCase& c = GetParam();
    EXPECT_EQ(IsValidSample(c.status), c.valid) << std::hex << c.status;
    EXPECT_EQ(SampleTime(c.status), c.time) << std::hex << c.status;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, StatusDecoding,
    ::testing::Values(TimeCase{0x18000000, true, 0.0}, TimeCase{0x1800FFFF, true, 655.35},
                      TimeCase{0x18000001, true, 0.01}, TimeCase{0x08000000, false, 0.0},
                      TimeCase{0x10000000, false, 0.0},
                      TimeCase{0xE7FFFFFF, false, 655.35},  // every bit but 27 and 28
                      TimeCase{0xFFFFFFFF, true, 655.35},   // other bits take no part
                      TimeCase{0x18FF0002, true, 0.02}));

// The cast truncates, so a product even slightly below the whole number would lose one. Count
// 65535 is 655.35, which must display as 6553500.
TEST(Decoding, DisplayedTimeIsTheCountTimesAHundredForEveryCount) {
    for (DWORD count = 0; count <= 0xFFFF; ++count) {
        ASSERT_EQ(static_cast<int32_t>(SampleTime(count) * DISPLAY_SCALE),
                  static_cast<int32_t>(count * 100))
            << count;
    }
    EXPECT_EQ(static_cast<int32_t>(SampleAngle(0x03FFFFFF) * DISPLAY_SCALE), 3600000);
}

}  // namespace
