// The encoders' BiSS-C frames and the card's receiver.
#include <gtest/gtest.h>

#include <vector>

#include "sim/encoder.h"

namespace {

using namespace rtsim;

// CRC6 by polynomial long division over GF(2): the remainder of
// data(x) * x^6 divided by x^6 + x + 1. Written independently of BissCrc6.
uint8_t CrcByDivision(uint64_t data, unsigned bits) {
    // Highest bit first, so that m[i + k] lines up with poly[k]. The six zeros are the factor x^6
    // and end up holding the remainder.
    std::vector<int> m;
    for (unsigned i = bits; i-- > 0;) m.push_back(static_cast<int>((data >> i) & 1u));
    for (int i = 0; i < 6; ++i) m.push_back(0);
    const int poly[7] = {1, 0, 0, 0, 0, 1, 1};  // x^6 + x + 1, highest first
    // Where the leading bit is set, XORing the divisor in cancels it, since poly[0] is 1, so at
    // the end only the last six elements can be nonzero. The bound keeps i + k inside the vector.
    // For data 1 in 28 bits the one set bit is at index 27; the divisor leaves ones at 32 and 33,
    // which read as 0x03.
    for (size_t i = 0; i + 6 < m.size(); ++i) {
        if (m[i] == 0) continue;
        for (int k = 0; k < 7; ++k) m[i + static_cast<size_t>(k)] ^= poly[k];
    }
    uint8_t r = 0;
    for (size_t i = m.size() - 6; i < m.size(); ++i) r = static_cast<uint8_t>(r << 1 | m[i]);
    return r;
}

TEST(BissCrc6, MatchesPolynomialDivision) {
    Random random(7);
    for (int i = 0; i < 2000; ++i) {
        const unsigned bits = (i % 2 == 0) ? 28 : 34;
        // CrcByDivision ignores bits above the width; the mask makes sure that such bits cannot
        // cause a difference between the two.
        const uint64_t data = random.Next() & ((uint64_t{1} << bits) - 1);
        ASSERT_EQ(BissCrc6(data, bits), CrcByDivision(data, bits)) << std::hex << data;
    }
    EXPECT_EQ(BissCrc6(0, 28), 0);
    EXPECT_EQ(BissCrc6(1, 28), 0x03);  // x^6 mod (x^6 + x + 1) = x + 1
}

TEST(BissFrames, GoodFramesCheckAndEveryFlippedBitIsCaught) {
    // The value fits in 26 bits, so the turn number 45 can sit above it, in bits 26-31 of the
    // received word.
    const uint32_t position = 0x2ABCDEF;
    const BissFrame f = MakeFrame(position, true, 45, false, false);
    EXPECT_EQ(f.bits, 34u);
    EXPECT_EQ(f.crc, static_cast<uint8_t>(~BissCrc6(f.data, f.bits) & 0x3F)) << "CRC sent inverted";
    uint32_t pos = 0, status = 0;
    ReceiveFrame(f, true, 0x1234, &pos, &status);
    EXPECT_EQ(pos, position | (45u << 26));
    EXPECT_EQ(status, 0x1234u | kStatusCrcOk | kStatusNoError | kStatusNoWarning);
    for (unsigned b = 0; b < f.bits; ++b) {
        // The data changes and the CRC stays as sent, so the receiver has to notice the mismatch
        // by computing the CRC again.
        BissFrame bad = f;
        bad.data ^= uint64_t{1} << b;
        ReceiveFrame(bad, true, 0, &pos, &status);
        EXPECT_EQ(status & kStatusCrcOk, 0u) << "bit " << b;
    }
    // Error and warning are active low on the line and read back as cleared bits.
    ReceiveFrame(MakeFrame(position, false, 0, true, false), false, 0, &pos, &status);
    // A raised error does not spoil the frame: the CRC still checks, and of the three flags just
    // the error one is cleared.
    EXPECT_EQ(status & (kStatusCrcOk | kStatusNoError | kStatusNoWarning), kStatusCrcOk | kStatusNoWarning);
    EXPECT_EQ(pos, position) << "single-turn: bits 26-31 zero";
    ReceiveFrame(MakeFrame(position, false, 0, false, true), false, 0, &pos, &status);
    EXPECT_EQ(status & (kStatusCrcOk | kStatusNoError | kStatusNoWarning), kStatusCrcOk | kStatusNoError);
}

TEST(Channels, MotionsFaultsAndTimeCount) {
    Random random(1);
    uint32_t pos = 0, status = 0;
    ChannelConfig sine;
    sine.motion = ChannelConfig::Motion::Sine;
    sine.centerDeg = 100;
    sine.amplitudeDeg = 20;
    sine.frequencyHz = 1;
    SampleChannel(sine, 250000000, random, &pos, &status);  // a quarter period: the peak
    EXPECT_NEAR(pos * 360.0 / kPositionMax, 120.0, 1e-5);
    EXPECT_EQ(status & 0xFFFF, 25000u) << "10 us counter at 250 ms";
    SampleChannel(sine, 700000000, random, &pos, &status);
    EXPECT_EQ(status & 0xFFFF, 70000u % 65536u) << "16-bit counter wraps";

    ChannelConfig spin;
    spin.motion = ChannelConfig::Motion::Constant;
    spin.rpm = -60;  // one turn backwards per second
    spin.angleDeg = 0;
    spin.multiturn = true;
    // 2.25 s at one turn backwards per second is -2.25 turns. The turn is rounded down to -3,
    // which leaves +0.75 turn, or 270 degrees; -3 in 6 bits is 64 - 3 = 61.
    SampleChannel(spin, 2250000000ull, random, &pos, &status);
    EXPECT_NEAR((pos & kPositionMax) * 360.0 / kPositionMax, 270.0, 1e-4);  // -810 degrees
    EXPECT_EQ(pos >> 26, 61u) << "turn -3 in 6 bits";
    EXPECT_EQ(status & (kStatusCrcOk | kStatusNoError), kStatusCrcOk | kStatusNoError);

    ChannelConfig zeroing;
    zeroing.motion = ChannelConfig::Motion::Static;
    zeroing.angleDeg = 200;
    // A stretch of zeros lasting 10 ms in every 100 ms: 305 ms is 5 ms into its period and reads
    // zero, 315 ms is 15 ms in and shows the real angle.
    zeroing.zero = {100, 10};
    SampleChannel(zeroing, 305000000, random, &pos, &status);  // 305 ms: inside a stretch
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(status & (kStatusCrcOk | kStatusNoError), kStatusCrcOk | kStatusNoError) << "a valid zero";
    SampleChannel(zeroing, 315000000, random, &pos, &status);
    EXPECT_NEAR(pos * 360.0 / kPositionMax, 200.0, 1e-5);

    ChannelConfig flaky;
    flaky.invalidRate = 0.1;
    int invalid = 0, crcBad = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        SampleChannel(flaky, static_cast<uint64_t>(i) * 100000, random, &pos, &status);
        const bool ok = (status & kStatusCrcOk) && (status & kStatusNoError);
        invalid += ok ? 0 : 1;
        crcBad += (status & kStatusCrcOk) ? 0 : 1;
    }
    // About 2000 of the 20000 samples should be invalid, with a standard deviation near 42, so the
    // limits 1600 and 2400 leave wide room for chance.
    EXPECT_GT(invalid, n * 8 / 100);
    EXPECT_LT(invalid, n * 12 / 100);
    // An invalid sample shows either a bad CRC or a good CRC with the error flag; each kind must
    // make up at least about a quarter of them.
    EXPECT_GT(crcBad, invalid / 4) << "both kinds of invalid sample occur";
    EXPECT_LT(crcBad, invalid * 3 / 4);
}

}  // namespace
