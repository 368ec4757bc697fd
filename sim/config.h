// The machine's configuration: what `rtsim start --config` and
// rtsim::Machine::Start read (format: docs/simulated-machine.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtsim {

struct ZeroStretch {
    uint32_t everyMs = 0;  // 0: none
    uint32_t forMs = 0;
};

struct ChannelConfig {
    enum class Motion { Static, Constant, Sine };
    Motion motion = Motion::Static;
    double angleDeg = 0.0;       // static: the angle; constant: the angle at time 0
    double rpm = 0.0;            // constant
    double centerDeg = 180.0;    // sine
    double amplitudeDeg = 45.0;  // sine
    double frequencyHz = 1.0;    // sine
    double invalidRate = 0.0;    // fraction of samples that arrive invalid
    bool dead = false;           // the encoder does not answer
    bool multiturn = false;      // bits 26-31 of the position word carry the turn count
    ZeroStretch zero;
};

using Chunk = std::array<uint32_t, 10>;  // five (position, status) pairs

struct CardConfig {
    uint16_t vendorId = 0x1172;
    uint16_t deviceId = 0x4258;
    uint32_t unmappableBars = 0;  // bit b: BAR b
    bool configWriteFails = false;
    bool completionNever = false;
    uint32_t transferUs = 200;
    std::array<ChannelConfig, 5> channels;
    std::vector<Chunk> chunks;    // non-empty: exact words replace the encoders
    uint64_t seed = 0;
};

struct FunctionConfig {
    uint32_t bus = 0, device = 0, function = 0;
    uint16_t vendorId = 0, deviceId = 0;
    uint32_t classCode = 0;  // class, subclass, programming interface
    uint8_t revision = 0;
    std::optional<CardConfig> card;
};

struct MachineConfig {
    std::array<bool, 256> buses{};
    std::vector<FunctionConfig> functions;
    uint64_t physicalBase = 0x10000000;
    uint64_t physicalSize = 0x1000000;
    uint64_t barBase = 0xFE000000;  // the cards' windows: 4 KiB each, in config order
    uint32_t faultCreateTimer = 0;
    uint32_t faultArmTimer = 0;
    std::vector<uint32_t> allocationFaults;
};

// Parses and checks a JSON config; empty text gives the default machine.
// Throws ConfigError (see machine.h) whose message names the offending key.
MachineConfig ParseConfig(const std::string& json);

// The default machine's config text.
const std::string& DefaultConfigJson();

}  // namespace rtsim
