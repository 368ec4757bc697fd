// The encoders behind a card and the card's BiSS-C receiver.
//
// Each channel's encoder sends a BiSS-C frame per sample: an optional 6-bit
// turn count, the 26-bit single-turn position, the error bit nE and the
// warning bit nW (both active low), and a CRC6 over those bits with the
// polynomial x^6 + x + 1, sent inverted. The card receives the frame and
// forms the two words it writes for the channel:
//   position word: bits 0-25 position, bits 26-31 the turn count (multiturn
//                  encoders) or 0;
//   status word:   bits 0-15 the card's 10 us timestamp counter at the
//                  sample, bit 27 the CRC checked, bit 28 nE inactive (no
//                  error), bit 29 nW inactive (no warning), other bits 0.
#pragma once

#include <cstdint>

#include "sim/config.h"

namespace rtsim {

constexpr uint32_t kPositionBits = 26;
constexpr uint32_t kPositionMax = (1u << kPositionBits) - 1;
constexpr uint32_t kStatusCrcOk = 1u << 27;
constexpr uint32_t kStatusNoError = 1u << 28;
constexpr uint32_t kStatusNoWarning = 1u << 29;

// CRC6, polynomial x^6 + x + 1, initial value 0, over the `bits` low bits of
// `data`, most significant first (as they come down the line).
uint8_t BissCrc6(uint64_t data, unsigned bits);

// One frame as it arrives at the card.
struct BissFrame {
    uint64_t data = 0;   // turn count, position, nE, nW; the lowest bit is nW
    unsigned bits = 0;   // number of data bits (28, or 34 with a turn count)
    uint8_t crc = 0;     // as sent: inverted
};

// The encoder's frame for a position (and turn count) with its error and
// warning bits.
BissFrame MakeFrame(uint32_t position, bool multiturn, uint32_t turns, bool error, bool warning);

// The card's words for a received frame, with its time count.
void ReceiveFrame(const BissFrame& frame, bool multiturn, uint16_t timeCount, uint32_t* positionWord,
                  uint32_t* statusWord);

// A small, fast, seedable generator (splitmix64).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    double Uniform();  // [0, 1)

private:
    uint64_t state_;
};

// The angle (degrees, any real, whole turns included) of a channel's motion
// at `seconds` since the machine started.
double MotionAngle(const ChannelConfig& channel, double seconds);

// The card's two words for one channel sampled at `ns` since the machine
// started.
void SampleChannel(const ChannelConfig& channel, uint64_t ns, Random& random, uint32_t* positionWord,
                   uint32_t* statusWord);

}  // namespace rtsim
