// Parsing and checking of the machine's JSON config. Every error names the
// key it is about, as a path such as functions[2].card.transfer_us.
#include "sim/config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <functional>
#include <tuple>
#include <vector>

#include "platform/machine_segment.h"
#include "sim/machine.h"

namespace rtsim {
namespace {

using nlohmann::json;

// Throws ConfigError and does not return, so callers go on after a failed check without a return
// or an else. The key should be the full path, since it is all that tells the user which entry to
// mend.
[[noreturn]] void Fail(const std::string& key, const std::string& what) {
    throw ConfigError("config: " + key + ": " + what);
}

// Rejects keys that the object may not have (a misspelt key is an error,
// not silently a default).
void CheckKeys(const json& object, const std::string& path, std::initializer_list<const char*> allowed) {
    // The type is tested before items() is walked. An empty path stands for the root object, which
    // has no key of its own to name.
    if (!object.is_object()) Fail(path.empty() ? "(top level)" : path, "must be an object");
    // Only the first unknown key is reported, because Fail throws. The names are checked here,
    // while whether a required key is present is left to the callers.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* a : allowed) known = known || key == a;
        if (!known) Fail(path.empty() ? key : path + "." + key, "unknown key");
    }
}

// Builds the path used in error messages. Join("faults", "arm_timer") gives faults.arm_timer, and
// with an empty path the key stands alone, without a leading dot.
std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// An unsigned integer written as a JSON number or as a "0x.." / decimal string.
uint64_t Unsigned(const json& v, const std::string& key, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    // The order of these tests matters: is_number_integer is also true for unsigned values, so it
    // may come only second. The parser stores integers without a minus sign as unsigned, which
    // leaves the negative ones for the next branch.
    if (v.is_number_unsigned()) {
        value = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        Fail(key, "must not be negative");
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The size test keeps a bare "0x" out of the hex branch. It is then read as decimal and
        // refused because of its x.
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::string digits = hex ? s.substr(2) : s;
        // Twenty digits are enough for the largest 64-bit value in decimal, 18446744073709551615.
        // Longer strings are refused even if they only have leading zeros.
        if (digits.empty() || digits.size() > 20) Fail(key, "\"" + s + "\" is not a number");
        // strtoull would skip leading spaces, accept a sign and stop quietly at the first bad
        // character, so "-1" or "12ab" would yield a number. Checking every character first rules
        // that out.
        for (char c : digits) {
            // isxdigit is undefined for negative arguments, and a plain char may be negative for
            // bytes above 0x7F, hence the cast.
            bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : (c >= '0' && c <= '9');
            if (!ok) Fail(key, "\"" + s + "\" is not a number");
        }
        // strtoull sets errno only on failure, so a leftover ERANGE from an earlier call would
        // look like an overflow here unless it is cleared.
        errno = 0;
        value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        // On overflow strtoull returns the largest 64-bit value. The range check below would let
        // that through where max is the same value, as it is for a card's seed.
        if (errno == ERANGE) Fail(key, "\"" + s + "\" is out of range");
    } else {
        // Floating-point numbers end up here too, so 10.0 is refused where 10 is accepted.
        Fail(key, "must be a number or a \"0x..\" string");
    }
    // Both bounds are inclusive. Callers rely on this check when they cast the result to a
    // narrower type or use it as an index or a shift count.
    if (value < min || value > max) {
        char range[96];
        std::snprintf(range, sizeof range, "must be from %llu to %llu (0x%llX)",
                      static_cast<unsigned long long>(min), static_cast<unsigned long long>(max),
                      static_cast<unsigned long long>(max));
        Fail(key, range);
    }
    return value;
}

// Accepts integers as well as fractions, but no strings, unlike Unsigned. Both bounds are
// inclusive.
double Real(const json& v, const std::string& key, double min, double max) {
    if (!v.is_number()) Fail(key, "must be a number");
    double d = v.get<double>();
    // Every ordered comparison with NaN is false, so the two range tests alone would not stop one;
    // isfinite does.
    if (!std::isfinite(d) || d < min || d > max) {
        char range[96];
        std::snprintf(range, sizeof range, "must be from %g to %g", min, max);
        Fail(key, range);
    }
    return d;
}

// Takes the JSON literals only: 0, 1 and "true" are errors and are not converted.
bool Bool(const json& v, const std::string& key) {
    if (!v.is_boolean()) Fail(key, "must be true or false");
    return v.get<bool>();
}

// Settles the motion first, because the checks on the later keys depend on it. Keys that are
// absent keep the defaults of ChannelConfig, except that a constant motion starts from 60 rpm.
ChannelConfig ParseChannel(const json& c, const std::string& path) {
    CheckKeys(c, path,
              {"motion", "angle", "rpm", "center", "amplitude", "frequency_hz", "invalid_rate",
               "dead", "multiturn", "zero"});
    ChannelConfig ch;
    if (!c.contains("motion")) Fail(Join(path, "motion"), "missing (\"static\", \"constant\" or \"sine\")");
    const json& m = c["motion"];
    // A value of another type is turned into a string that matches none of the names, so it gets
    // the same message as a misspelt name.
    const std::string motion = m.is_string() ? m.get<std::string>() : "";
    if (motion == "static") {
        ch.motion = ChannelConfig::Motion::Static;
    } else if (motion == "constant") {
        ch.motion = ChannelConfig::Motion::Constant;
        // The struct's own default is 0 rpm, which would leave a constant motion standing still.
        // This value holds until an "rpm" key replaces it.
        ch.rpm = 60.0;
    } else if (motion == "sine") {
        ch.motion = ChannelConfig::Motion::Sine;
    } else {
        Fail(Join(path, "motion"), "must be \"static\", \"constant\" or \"sine\"");
    }
    if (c.contains("angle")) ch.angleDeg = Real(c["angle"], Join(path, "angle"), -1e6, 1e6);
    if (c.contains("rpm")) {
        // A key that the chosen motion does not use is an error, so that a setting without effect
        // does not go unnoticed. The loop below does the same for the sine keys.
        if (ch.motion != ChannelConfig::Motion::Constant) Fail(Join(path, "rpm"), "only for motion \"constant\"");
        // A negative speed is allowed; DefaultChannels uses one itself.
        ch.rpm = Real(c["rpm"], Join(path, "rpm"), -100000.0, 100000.0);
    }
    for (const char* k : {"center", "amplitude", "frequency_hz"}) {
        if (c.contains(k) && ch.motion != ChannelConfig::Motion::Sine) {
            Fail(Join(path, k), "only for motion \"sine\"");
        }
    }
    if (c.contains("center")) ch.centerDeg = Real(c["center"], Join(path, "center"), -1e6, 1e6);
    if (c.contains("amplitude")) ch.amplitudeDeg = Real(c["amplitude"], Join(path, "amplitude"), 0.0, 1e6);
    if (c.contains("frequency_hz")) {
        ch.frequencyHz = Real(c["frequency_hz"], Join(path, "frequency_hz"), 0.0, 10000.0);
    }
    if (c.contains("invalid_rate")) ch.invalidRate = Real(c["invalid_rate"], Join(path, "invalid_rate"), 0.0, 1.0);
    if (c.contains("dead")) ch.dead = Bool(c["dead"], Join(path, "dead"));
    if (c.contains("multiturn")) ch.multiturn = Bool(c["multiturn"], Join(path, "multiturn"));
    if (c.contains("zero")) {
        const std::string zp = Join(path, "zero");
        const json& z = c["zero"];
        CheckKeys(z, zp, {"every_ms", "for_ms"});
        if (!z.contains("every_ms")) Fail(Join(zp, "every_ms"), "missing");
        if (!z.contains("for_ms")) Fail(Join(zp, "for_ms"), "missing");
        // The upper bound is one day in milliseconds. With a lower bound of 1, a configured
        // stretch cannot take the value 0, which means none.
        ch.zero.everyMs = static_cast<uint32_t>(Unsigned(z["every_ms"], Join(zp, "every_ms"), 1, 86400000));
        // everyMs must be read first, as it is the upper limit here: a stretch cannot outlast its
        // period. With every_ms 1000, for_ms may be 0 to 1000.
        ch.zero.forMs = static_cast<uint32_t>(Unsigned(z["for_ms"], Join(zp, "for_ms"), 0, ch.zero.everyMs));
    }
    return ch;
}

// The channels of a card without a "channels" key. Two of them depend on the card's index so that
// cards can be told apart: card 0 gets 60 rpm on channel 0 and 90 degrees on channel 2, card 1
// gets 90 rpm and 180 degrees.
std::array<ChannelConfig, 5> DefaultChannels(size_t cardIndex) {
    std::array<ChannelConfig, 5> chs;
    chs[0].motion = ChannelConfig::Motion::Constant;
    chs[0].rpm = 60.0 + 30.0 * static_cast<double>(cardIndex);
    chs[1].motion = ChannelConfig::Motion::Sine;
    chs[1].centerDeg = 180.0;
    chs[1].amplitudeDeg = 90.0;
    chs[1].frequencyHz = 0.5;
    chs[2].motion = ChannelConfig::Motion::Static;
    chs[2].angleDeg = 90.0 * static_cast<double>(cardIndex + 1);
    chs[3].motion = ChannelConfig::Motion::Constant;
    chs[3].rpm = -10.0;
    chs[3].multiturn = true;
    chs[4].motion = ChannelConfig::Motion::Static;
    chs[4].angleDeg = 45.0;
    chs[4].invalidRate = 0.001;
    return chs;
}

// Fills in defaults first and then overwrites them key by key, so an empty object gives a complete
// card. cardIndex counts cards, not functions, and affects only the default channels and the
// default seed.
CardConfig ParseCard(const json& c, const std::string& path, size_t cardIndex) {
    CheckKeys(c, path,
              {"vendor_id", "device_id", "unmappable_bars", "config_write_fails", "completion",
               "transfer_us", "channels", "chunks", "seed"});
    CardConfig card;
    card.channels = DefaultChannels(cardIndex);
    // Adding the index gives each card its own default seed.
    card.seed = 0x5DEECE66DULL + cardIndex;
    // 0xFFFF is left out because on PCI a vendor ID of all ones means that no function is present.
    if (c.contains("vendor_id")) card.vendorId = static_cast<uint16_t>(Unsigned(c["vendor_id"], Join(path, "vendor_id"), 0, 0xFFFE));
    if (c.contains("device_id")) card.deviceId = static_cast<uint16_t>(Unsigned(c["device_id"], Join(path, "device_id"), 0, 0xFFFF));
    if (c.contains("unmappable_bars")) {
        const std::string key = Join(path, "unmappable_bars");
        const json& u = c["unmappable_bars"];
        if (!u.is_array()) Fail(key, "must be a list of BAR numbers 0-2");
        for (size_t i = 0; i < u.size(); ++i) {
            // Unsigned limits the shift to 0-2. The list [0, 2] gives the mask 5, and naming a BAR
            // twice changes nothing.
            card.unmappableBars |= 1u << Unsigned(u[i], key + "[" + std::to_string(i) + "]", 0, 2);
        }
    }
    if (c.contains("config_write_fails")) card.configWriteFails = Bool(c["config_write_fails"], Join(path, "config_write_fails"));
    if (c.contains("completion")) {
        const json& v = c["completion"];
        const std::string s = v.is_string() ? v.get<std::string>() : "";
        if (s == "normal") {
            card.completionNever = false;
        } else if (s == "never") {
            card.completionNever = true;
        } else {
            Fail(Join(path, "completion"), "must be \"normal\" or \"never\"");
        }
    }
    if (c.contains("transfer_us")) card.transferUs = static_cast<uint32_t>(Unsigned(c["transfer_us"], Join(path, "transfer_us"), 0, 1000000));
    if (c.contains("channels")) {
        const std::string key = Join(path, "channels");
        const json& chs = c["channels"];
        if (!chs.is_array() || chs.size() > 5) Fail(key, "must be a list of at most 5 channels");
        // A given list replaces all five default channels rather than overlaying them. With two
        // entries, channels 2 to 4 become plain static ones at 0 degrees, not those of
        // DefaultChannels.
        for (size_t i = 0; i < 5; ++i) card.channels[i] = ChannelConfig{};
        for (size_t i = 0; i < chs.size(); ++i) {
            card.channels[i] = ParseChannel(chs[i], key + "[" + std::to_string(i) + "]");
        }
    }
    if (c.contains("chunks")) {
        const std::string key = Join(path, "chunks");
        const json& chunks = c["chunks"];
        // An empty list is refused because empty chunks mean that the encoders are in use; leaving
        // out the key is the way to ask for that.
        if (!chunks.is_array() || chunks.empty() || chunks.size() > rtmachine::kMaxChunks) {
            Fail(key, "must be a list of 1 to " + std::to_string(rtmachine::kMaxChunks) + " chunks");
        }
        for (size_t k = 0; k < chunks.size(); ++k) {
            const std::string ck = key + "[" + std::to_string(k) + "]";
            const json& chunk = chunks[k];
            if (!chunk.is_array() || chunk.size() != 5) Fail(ck, "must be a list of five [position, status] pairs");
            Chunk words{};
            for (size_t j = 0; j < 5; ++j) {
                const std::string pk = ck + "[" + std::to_string(j) + "]";
                if (!chunk[j].is_array() || chunk[j].size() != 2) Fail(pk, "must be a [position, status] pair");
                // The pairs are laid out flat, position before status: pair 3 fills words 6 and 7.
                // Both are taken as raw 32-bit words, with no check of their bits.
                words[2 * j] = static_cast<uint32_t>(Unsigned(chunk[j][0], pk + "[0]", 0, 0xFFFFFFFF));
                words[2 * j + 1] = static_cast<uint32_t>(Unsigned(chunk[j][1], pk + "[1]", 0, 0xFFFFFFFF));
            }
            card.chunks.push_back(words);
        }
    }
    // The whole 64-bit range is allowed, so Unsigned's overflow test is the one that limits a
    // string here.
    if (c.contains("seed")) card.seed = Unsigned(c["seed"], Join(path, "seed"), 0, std::numeric_limits<uint64_t>::max());
    return card;
}

}  // namespace

const std::string& DefaultConfigJson() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. ParseConfig puts this text through the same checks as a user's, so an edit must
    // satisfy them. The two empty card objects take their values from ParseCard.
    static const std::string text = R"({
  "buses": 2,
  "functions": [
    { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237", "class_code": "0x060000", "revision": 2 },
    { "bus": 0, "device": 1, "function": 0, "vendor_id": "0x8086", "device_id": "0x7000", "class_code": "0x060100" },
    { "bus": 0, "device": 1, "function": 1, "vendor_id": "0x8086", "device_id": "0x7010", "class_code": "0x010180" },
    { "bus": 0, "device": 2, "function": 0, "vendor_id": "0x1234", "device_id": "0x1111", "class_code": "0x030000", "revision": 2 },
    { "bus": 0, "device": 4, "function": 0, "card": {} },
    { "bus": 0, "device": 5, "function": 0, "card": {} },
    { "bus": 1, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x100e", "class_code": "0x020000", "revision": 3 }
  ],
  "memory": { "physical_base": "0x10000000", "size": "0x1000000" },
  "faults": { "create_timer": 0, "arm_timer": 0, "allocate_contiguous": [] }
})";
    return text;
}

// The path of every key that appears a second time in its object, found
// while parsing (the parsed value keeps only the last of them, silently).
class DuplicateKeys {
public:
    // Called by the JSON parser for each event, in document order. It keeps one Frame per open
    // object or array, and so knows the path of the key being read at that moment.
    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: frames_.push_back(Frame{true, {}, 0, {}}); break;
            case json::parse_event_t::array_start: frames_.push_back(Frame{false, {}, 0, {}}); break;
            case json::parse_event_t::key: {
                Frame& top = frames_.back();
                top.key = parsed.get<std::string>();
                // insert reports false for a key already in this object's set. The key was stored
                // in the frame just before, so Path() ends in the repeated one. Later duplicates
                // do not replace the first.
                if (!top.keys.insert(top.key).second && first_.empty()) first_ = Path();
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The frame must go before Element() runs: the container that just closed is
                // itself an element of its parent, and it is the parent's index that has to
                // advance.
                frames_.pop_back();
                Element();
                break;
            case json::parse_event_t::value: Element(); break;
        }
        // Returning false would make the parser drop the value; this class only watches.
        return true;
    }
    // Empty as long as no repeated key was found.
    const std::string& first() const { return first_; }

private:
    // One open container. An object uses key and keys, an array uses index.
    struct Frame {
        bool object;
        std::string key;
        size_t index = 0;
        std::set<std::string> keys;
    };
    // Counts a finished value in the enclosing array, so index is that of the element now being
    // read. Inside an object the key gives the place, and after the root value no frame is left.
    void Element() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    // Joins the frames from the outermost inwards: key "functions", index 2, key "card", key
    // "seed" become functions[2].card.seed.
    std::string Path() const {
        std::string path;
        for (const Frame& f : frames_) {
            if (f.object) {
                path += (path.empty() ? "" : ".") + f.key;
            } else {
                path += "[" + std::to_string(f.index) + "]";
            }
        }
        return path;
    }
    std::vector<Frame> frames_;
    std::string first_;
};

// Checks the sections in order of dependence: buses before functions, which must lie on a listed
// bus, and the address ranges last, since they need the number of cards. The first error ends the
// parse, so a caller never gets a partly filled config.
MachineConfig ParseConfig(const std::string& text) {
    const std::string& source = text.empty() ? DefaultConfigJson() : text;
    // The parser takes a NUL byte for the end of the text and would ignore
    // whatever follows it.
    if (const size_t nul = source.find('\0'); nul != std::string::npos) {
        Fail("(top level)", "a NUL byte at offset " + std::to_string(nul) + " (the config is text)");
    }
    json root;
    DuplicateKeys duplicates;
    try {
        // The parser takes its callback by value. Without std::ref it would fill a copy, and the
        // local object would report no duplicates.
        root = json::parse(source, std::ref(duplicates), true, /*ignore_comments=*/true);
    } catch (const json::exception& e) {
        // Syntax errors (also text after the value), and numbers too large for a double.
        throw ConfigError(std::string("config: not valid JSON: ") + e.what());
    }
    // Must come before the values are used, because root no longer shows that an earlier value was
    // overwritten.
    if (!duplicates.first().empty()) Fail(duplicates.first(), "the key appears twice in its object");
    CheckKeys(root, "", {"buses", "functions", "memory", "faults", "bar_base"});
    MachineConfig cfg;

    // Presence is tested before the lookup here and below, because operator[] on a const json
    // object has no defined result for a missing key.
    if (!root.contains("buses")) Fail("buses", "missing");
    const json& buses = root["buses"];
    // Two forms are accepted: a count, where 2 means buses 0 and 1, or a list of bus numbers,
    // where [0, 5] leaves a gap.
    if (buses.is_array()) {
        if (buses.empty()) Fail("buses", "must name at least one bus");
        for (size_t i = 0; i < buses.size(); ++i) {
            uint64_t b = Unsigned(buses[i], "buses[" + std::to_string(i) + "]", 0, 255);
            // The flag set by an earlier entry reveals the repeat. Unsigned has already kept b
            // within the 256 entries.
            if (cfg.buses[b]) Fail("buses[" + std::to_string(i) + "]", "bus " + std::to_string(b) + " is listed twice");
            cfg.buses[b] = true;
        }
    } else {
        // The limit of 256 equals the size of cfg.buses, so the loop below cannot run past its
        // end.
        uint64_t n = Unsigned(buses, "buses", 1, 256);
        for (uint64_t b = 0; b < n; ++b) cfg.buses[b] = true;
    }

    if (root.contains("memory")) {
        const json& m = root["memory"];
        CheckKeys(m, "memory", {"physical_base", "size"});
        if (m.contains("physical_base")) {
            cfg.physicalBase = Unsigned(m["physical_base"], "memory.physical_base", 0, 0xFFFFFFFFFFFFull);
        }
        // Allows 64 KiB to 256 MiB.
        if (m.contains("size")) cfg.physicalSize = Unsigned(m["size"], "memory.size", 0x10000, 0x10000000);
        // Tested after both keys are read. If one is absent, its default is tested, which is
        // itself a multiple of 0x1000.
        if (cfg.physicalBase % rtmachine::kPageSize != 0) Fail("memory.physical_base", "must be a multiple of 0x1000");
        if (cfg.physicalSize % rtmachine::kPageSize != 0) Fail("memory.size", "must be a multiple of 0x1000");
    }
    if (root.contains("bar_base")) {
        cfg.barBase = Unsigned(root["bar_base"], "bar_base", 0x1000, 0xFFFFFFFF);
        if (cfg.barBase % rtmachine::kBarSize != 0) Fail("bar_base", "must be a multiple of 0x1000");
    }

    if (root.contains("faults")) {
        const json& f = root["faults"];
        CheckKeys(f, "faults", {"create_timer", "arm_timer", "allocate_contiguous"});
        if (f.contains("create_timer")) cfg.faultCreateTimer = static_cast<uint32_t>(Unsigned(f["create_timer"], "faults.create_timer", 0, 0xFFFFFFFF));
        if (f.contains("arm_timer")) cfg.faultArmTimer = static_cast<uint32_t>(Unsigned(f["arm_timer"], "faults.arm_timer", 0, 0xFFFFFFFF));
        if (f.contains("allocate_contiguous")) {
            const json& a = f["allocate_contiguous"];
            if (!a.is_array() || a.size() > rtmachine::kMaxAllocationFaults) {
                Fail("faults.allocate_contiguous", "must be a list of at most " +
                                                       std::to_string(rtmachine::kMaxAllocationFaults) +
                                                       " request numbers");
            }
            // Request numbers start at 1, so 0 is refused. The list keeps the order of the config,
            // and a number given twice stays in it twice.
            for (size_t i = 0; i < a.size(); ++i) {
                cfg.allocationFaults.push_back(static_cast<uint32_t>(
                    Unsigned(a[i], "faults.allocate_contiguous[" + std::to_string(i) + "]", 1, 0xFFFFFFFF)));
            }
        }
    }

    if (!root.contains("functions")) Fail("functions", "missing");
    const json& fns = root["functions"];
    if (!fns.is_array()) Fail("functions", "must be a list");
    if (fns.size() > rtmachine::kMaxFunctions) {
        Fail("functions", "at most " + std::to_string(rtmachine::kMaxFunctions) + " functions");
    }
    // Maps each position in use to the index of its entry, so that the error for a second one can
    // name the first.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, size_t> seen;
    // Serves both as the limit check and as the index passed to ParseCard. In the default config
    // functions[4] is card 0 and functions[5] is card 1.
    size_t cards = 0;
    for (size_t i = 0; i < fns.size(); ++i) {
        const std::string path = "functions[" + std::to_string(i) + "]";
        const json& f = fns[i];
        CheckKeys(f, path, {"bus", "device", "function", "vendor_id", "device_id", "class_code", "revision", "card"});
        FunctionConfig fc;
        for (const char* k : {"bus", "device", "function"}) {
            if (!f.contains(k)) Fail(Join(path, k), "missing");
        }
        fc.bus = static_cast<uint32_t>(Unsigned(f["bus"], Join(path, "bus"), 0, 255));
        // fc.bus is at most 255 at this point, so the lookup stays inside the array.
        if (!cfg.buses[fc.bus]) Fail(Join(path, "bus"), "bus " + std::to_string(fc.bus) + " is not among \"buses\"");
        fc.device = static_cast<uint32_t>(Unsigned(f["device"], Join(path, "device"), 0, 31));
        fc.function = static_cast<uint32_t>(Unsigned(f["function"], Join(path, "function"), 0, 7));
        auto where = std::make_tuple(fc.bus, fc.device, fc.function);
        if (auto it = seen.find(where); it != seen.end()) {
            Fail(path, "the same bus, device and function as functions[" + std::to_string(it->second) + "]");
        }
        seen[where] = i;
        if (f.contains("card")) {
            // Tested before the card is parsed and counted, so cards cannot exceed kMaxCards.
            if (cards == rtmachine::kMaxCards) Fail(Join(path, "card"), "at most " + std::to_string(rtmachine::kMaxCards) + " cards");
            // The identity may stand in one place only; otherwise the outer and inner values could
            // disagree.
            for (const char* k : {"vendor_id", "device_id"}) {
                if (f.contains(k)) Fail(Join(path, k), "a card's identity goes inside \"card\"");
            }
            fc.card = ParseCard(f["card"], Join(path, "card"), cards);
            // The identity is copied outwards so that vendorId and deviceId of a FunctionConfig
            // are filled in for cards and other functions alike.
            fc.vendorId = fc.card->vendorId;
            fc.deviceId = fc.card->deviceId;
            fc.classCode = 0x118000;  // data acquisition / signal processing controller
            fc.revision = 1;
            ++cards;
        } else {
            for (const char* k : {"vendor_id", "device_id"}) {
                if (!f.contains(k)) Fail(Join(path, k), "missing (a function that is not a card needs its identity)");
            }
            fc.vendorId = static_cast<uint16_t>(Unsigned(f["vendor_id"], Join(path, "vendor_id"), 0, 0xFFFE));
            fc.deviceId = static_cast<uint16_t>(Unsigned(f["device_id"], Join(path, "device_id"), 0, 0xFFFF));
        }
        // Placed after both branches so that these keys also override the values just set for a
        // card. For other functions, leaving them out means 0.
        if (f.contains("class_code")) fc.classCode = static_cast<uint32_t>(Unsigned(f["class_code"], Join(path, "class_code"), 0, 0xFFFFFF));
        if (f.contains("revision")) fc.revision = static_cast<uint8_t>(Unsigned(f["revision"], Join(path, "revision"), 0, 255));
        cfg.functions.push_back(fc);
    }

    // The cards' windows and the memory range must not overlap, and windows
    // are 32-bit memory BARs.
    const uint64_t windowsEnd = cfg.barBase + uint64_t{rtmachine::kBarsPerCard} * rtmachine::kBarSize * cards;
    // windowsEnd is the first address after the last window, so exactly 4 GiB is still allowed:
    // the last byte is then at 0xFFFFFFFF. The sum is done in 64 bits and cannot wrap.
    if (windowsEnd > 0x100000000ull) Fail("bar_base", "the cards' windows must end at or below 4 GiB");
    // Two ranges overlap when each starts before the other ends. Touching is fine: memory at
    // 0xFD000000 with size 0x1000000 ends at 0xFE000000, the default bar_base, and passes. Without
    // cards there are no windows to collide with.
    if (cards > 0 && cfg.physicalBase < windowsEnd && cfg.barBase < cfg.physicalBase + cfg.physicalSize) {
        Fail("memory.physical_base", "the memory range overlaps the cards' windows (bar_base)");
    }
    return cfg;
}

}  // namespace rtsim
