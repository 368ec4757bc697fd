#include "sim/encoder.h"

#include <cmath>

namespace rtsim {

namespace {

// The CRC register after shifting in the 8 bits of `byte` from register 0,
// one bit at a time, most significant first.
constexpr uint8_t BitwiseByte(uint8_t byte) {
    uint8_t crc = 0;
    for (int i = 7; i >= 0; --i) {
        const unsigned feedback = ((crc >> 5) & 1u) ^ ((byte >> i) & 1u);
        crc = static_cast<uint8_t>((crc << 1) & 0x3F);
        if (feedback != 0) crc ^= 0x03;  // x^6 + x + 1: the x^1 and x^0 taps
    }
    return crc;
}

struct Crc6Table {
    uint8_t entry[256];
    constexpr Crc6Table() : entry{} {
        for (int b = 0; b < 256; ++b) entry[b] = BitwiseByte(static_cast<uint8_t>(b));
    }
};
constexpr Crc6Table kCrc6;

}  // namespace

uint8_t BissCrc6(uint64_t data, unsigned bits) {
    // With initial value 0, leading zero bits leave the CRC unchanged, so the
    // data is taken in whole bytes from the top. A byte step: the 6-bit
    // register sits at the top of the byte and is mixed with the next byte.
    if (bits < 64) data &= (uint64_t{1} << bits) - 1;
    const unsigned bytes = (bits + 7) / 8;
    uint8_t crc = 0;
    for (unsigned i = bytes; i-- > 0;) {
        const auto byte = static_cast<uint8_t>(data >> (8 * i));
        crc = kCrc6.entry[static_cast<uint8_t>((crc << 2) ^ byte)];
    }
    return crc;
}

BissFrame MakeFrame(uint32_t position, bool multiturn, uint32_t turns, bool error, bool warning) {
    BissFrame f;
    uint64_t data = position & kPositionMax;
    unsigned bits = kPositionBits;
    if (multiturn) {
        data |= static_cast<uint64_t>(turns & 0x3F) << kPositionBits;
        bits += 6;
    }
    data = (data << 2) | (error ? 0u : 2u) | (warning ? 0u : 1u);
    bits += 2;
    f.data = data;
    f.bits = bits;
    f.crc = static_cast<uint8_t>(~BissCrc6(data, bits) & 0x3F);
    return f;
}

void ReceiveFrame(const BissFrame& frame, bool multiturn, uint16_t timeCount, uint32_t* positionWord,
                  uint32_t* statusWord) {
    const unsigned bits = multiturn ? kPositionBits + 8 : kPositionBits + 2;
    const bool crcOk = static_cast<uint8_t>(~frame.crc & 0x3F) == BissCrc6(frame.data, bits);
    const bool noError = (frame.data & 2u) != 0;
    const bool noWarning = (frame.data & 1u) != 0;
    const uint64_t payload = frame.data >> 2;
    uint32_t position = static_cast<uint32_t>(payload & kPositionMax);
    if (multiturn) position |= static_cast<uint32_t>((payload >> kPositionBits) & 0x3F) << kPositionBits;
    *positionWord = position;
    *statusWord = timeCount | (crcOk ? kStatusCrcOk : 0u) | (noError ? kStatusNoError : 0u) |
                  (noWarning ? kStatusNoWarning : 0u);
}

uint64_t Random::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double MotionAngle(const ChannelConfig& channel, double seconds) {
    switch (channel.motion) {
        case ChannelConfig::Motion::Static: return channel.angleDeg;
        case ChannelConfig::Motion::Constant: return channel.angleDeg + channel.rpm * 6.0 * seconds;
        case ChannelConfig::Motion::Sine:
            return channel.centerDeg +
                   channel.amplitudeDeg * std::sin(2.0 * M_PI * channel.frequencyHz * seconds);
    }
    return 0.0;
}

void SampleChannel(const ChannelConfig& channel, uint64_t ns, Random& random, uint32_t* positionWord,
                   uint32_t* statusWord) {
    const auto timeCount = static_cast<uint16_t>((ns / 10000) & 0xFFFF);
    if (channel.dead) {
        // No answer: the data line stays low, so the card reads all zeros.
        BissFrame none;
        none.bits = channel.multiturn ? kPositionBits + 8 : kPositionBits + 2;
        ReceiveFrame(none, channel.multiturn, timeCount, positionWord, statusWord);
        return;
    }
    double angle = 0.0;
    const uint64_t ms = ns / 1000000;
    const bool zeroStretch = channel.zero.everyMs != 0 && (ms % channel.zero.everyMs) < channel.zero.forMs;
    if (!zeroStretch) angle = MotionAngle(channel, static_cast<double>(ns) * 1e-9);
    const double turnsReal = std::floor(angle / 360.0);
    const double fraction = angle / 360.0 - turnsReal;  // [0, 1)
    auto position = static_cast<uint32_t>(std::llround(fraction * kPositionMax));
    if (position > kPositionMax) position = kPositionMax;
    const auto turns = static_cast<uint32_t>(static_cast<int64_t>(turnsReal));

    bool error = false;
    BissFrame frame;
    const bool invalid = channel.invalidRate > 0.0 && random.Uniform() < channel.invalidRate;
    const bool crcFault = invalid && (random.Next() & 1u) != 0;
    if (invalid && !crcFault) error = true;
    frame = MakeFrame(position, channel.multiturn, turns, error, false);
    if (crcFault) {
        // A disturbed line: one data bit arrives flipped.
        frame.data ^= uint64_t{1} << (random.Next() % frame.bits);
    }
    ReceiveFrame(frame, channel.multiturn, timeCount, positionWord, statusWord);
}

}  // namespace rtsim
