// Config checking: every bad config is refused with a message naming its key,
// and leaves no machine behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/machine_segment.h"
#include "sim/config.h"
#include "sim/machine.h"
#include "tests/support/block.h"

namespace {

// Feeds config texts to the parser and to Machine::Start and checks both sides: a bad text must
// throw ConfigError with the key in its message, and a good one must give the expected values. The
// bad texts form a table in which a row is a key and a JSON text, and one parameterized test runs
// once for every row. That test also looks for a shared memory segment under the name it used,
// since a refused start must not leave one. The tests after it cover NUL bytes, the number formats
// accepted, and the default machine.
struct BadConfig {
    const char* key;   // must appear in the message
    const char* json;
};

// Many rows sit just past a limit: device 32 and function 8, where the good config below uses 31
// and 7; bar 3, where bars count from 0 to 2; and 0x100000000, one more than 32 bits can hold.
// Indices in a key count from 0, so chunks[0][4][1] is the second number of the fifth pair in the
// first chunk. The key is searched as a substring, so give the longest path that applies: "buses"
// would also match a message about buses[1].
const BadConfig kBad[] = {
    {"not valid JSON", R"({ "buses": 1, )"},
    {"not valid JSON", R"({ "buses": 1e999999, "functions": [] })"},
    {"buses", R"({ "functions": [] })"},
    {"buses", R"({ "buses": 0, "functions": [] })"},
    {"buses", R"({ "buses": 257, "functions": [] })"},
    {"buses[1]", R"({ "buses": [0, 0], "functions": [] })"},
    {"buses[0]", R"({ "buses": ["0xZZ"], "functions": [] })"},
    {"functions", R"({ "buses": 1 })"},
    {"colour", R"({ "buses": 1, "functions": [], "colour": "red" })"},
    {"functions[0].device", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 32, "function": 0, "card": {} } ] })"},
    {"functions[0].function", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 8, "card": {} } ] })"},
    {"functions[0].bus", R"({ "buses": 1, "functions": [ { "bus": 1, "device": 1, "function": 0, "card": {} } ] })"},
    {"functions[0].bus", R"({ "buses": 1, "functions": [ { "bus": -1, "device": 1, "function": 0, "card": {} } ] })"},
    {"functions[0].vendor_id", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "device_id": 1 } ] })"},
    {"functions[0].vendor_id", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "vendor_id": "0xFFFF", "device_id": 1 } ] })"},
    {"functions[1]", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": {} },
                                                    { "bus": 0, "device": 1, "function": 0, "card": {} } ] })"},
    {"functions[0].card.transfer_us", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "transfer_us": "fast" } } ] })"},
    {"functions[0].card.completion", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "completion": "sometimes" } } ] })"},
    {"functions[0].card.unmappable_bars[0]", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "unmappable_bars": [3] } } ] })"},
    {"functions[0].card.config_write_fails", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "config_write_fails": 1 } } ] })"},
    {"functions[0].card.chunks[0]", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "chunks": [ [ [1, 2] ] ] } } ] })"},
    {"functions[0].card.chunks[0][4][1]", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "chunks": [ [ [1,2],[1,2],[1,2],[1,2],[1,"0x100000000"] ] ] } } ] })"},
    {"functions[0].card.channels", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [{},{},{},{},{},{}] } } ] })"},
    {"functions[0].card.channels[1].motion", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [ { "motion": "static" }, { "motion": "wobble" } ] } } ] })"},
    {"functions[0].card.channels[0].invalid_rate", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [ { "motion": "static", "invalid_rate": 2 } ] } } ] })"},
    {"functions[0].card.channels[0].rpm", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [ { "motion": "sine", "rpm": 5 } ] } } ] })"},
    {"functions[0].card.channels[0].zero.for_ms", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [ { "motion": "static", "zero": { "every_ms": 10, "for_ms": 20 } } ] } } ] })"},
    {"functions[0].card.speed", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "speed": 1 } } ] })"},
    {"functions[0].vendor_id", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "vendor_id": 4466, "card": {} } ] })"},
    {"memory.size", R"({ "buses": 1, "functions": [], "memory": { "size": "0x1234" } })"},
    {"memory.size", R"({ "buses": 1, "functions": [], "memory": { "size": "0x40000000" } })"},
    {"memory.physical_base", R"({ "buses": 1, "functions": [], "memory": { "physical_base": "0x10000800" } })"},
    {"memory.physical_base", R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": {} } ],
                                  "memory": { "physical_base": "0xFE000000", "size": "0x100000" } })"},
    {"faults.create_timer", R"({ "buses": 1, "functions": [], "faults": { "create_timer": -5 } })"},
    {"faults.allocate_contiguous[0]", R"({ "buses": 1, "functions": [], "faults": { "allocate_contiguous": [0] } })"},
    {"faults.allocate_contiguous", R"({ "buses": 1, "functions": [], "faults": { "allocate_contiguous": 3 } })"},
    // A key given twice used to be taken silently, the last one winning.
    {"buses: the key appears twice", R"({ "buses": 1, "buses": 2, "functions": [] })"},
    {"memory: the key appears twice", R"({ "buses": 1, "functions": [], "memory": {}, "memory": {} })"},
    {"functions[1].card.seed: the key appears twice",
     R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": {} },
                                    { "bus": 0, "device": 2, "function": 0, "card": { "seed": 1, "seed": 2 } } ] })"},
    {"functions[0].card.channels[1].zero.for_ms: the key appears twice",
     R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0, "card": { "channels": [
          { "motion": "static" }, { "motion": "static", "zero": { "every_ms": 9, "for_ms": 1, "for_ms": 2 } } ] } } ] })"},
    {"not valid JSON", R"({ "buses": 1, "functions": [] } { "buses": 2 })"},
    {"not valid JSON", R"({ "buses": 1, "functions": [] } x)"},
};

// The key and the text, spaces squeezed: several cases share a key.
void PrintTo(const BadConfig& c, std::ostream* os) {
    *os << c.key << " in ";
    // Remembers whether the previous character was blank. It starts as false, so a blank at the
    // very beginning would be printed.
    bool space = false;
    for (const char* p = c.json; *p != '\0'; ++p) {
        const bool blank = *p == ' ' || *p == '\n';
        // A blank is written only as the first of its run, and always as a space, so a line break
        // followed by an indent prints as one space and the case stays on one line.
        if (!blank || !space) *os << (blank ? ' ' : *p);
        space = blank;
    }
}

// Carries nothing but the parameter, so a row cannot affect the next one.
class BadConfigs : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigs, AreRefusedNamingTheKeyAndLeaveNoMachine) {
    // A new name for every row, so that a segment found below can only come from this start.
    const std::string name = testsupport::UniqueName("simtest-bad");
    try {
        // Start takes the config text itself, not a path.
        auto m = rtsim::Machine::Start(name, GetParam().json);
        // FAIL returns from the test, so the segment check below is reached only after a refusal.
        // An accepted config leaves the machine to its own destructor.
        FAIL() << "accepted: " << GetParam().json;
    } catch (const rtsim::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().key), std::string::npos)
            << "message \"" << e.what() << "\" does not name " << GetParam().key;
    }
    // Opened without O_CREAT, so the check cannot make the object it is looking for.
    int fd = shm_open(rtmachine::SegmentPath(name).c_str(), O_RDONLY, 0);
    // Not fatal, so that the cleanup below still runs when a segment was found.
    EXPECT_LT(fd, 0) << "a machine segment was left behind";
    if (fd >= 0) {
        close(fd);
        // A shared memory object outlives the process that made it, so a leftover would stay on
        // the system after the test run.
        shm_unlink(rtmachine::SegmentPath(name).c_str());
    }
}

// Makes one test per row, numbered by its place in the table; PrintTo above supplies the readable
// part of the listing.
INSTANTIATE_TEST_SUITE_P(Table, BadConfigs, ::testing::ValuesIn(kBad));

// The JSON parser takes a NUL byte for the end of the text: whatever
// followed it used to be ignored.
TEST(ConfigText, ANulByteIsRefusedWhereverItIs) {
    const std::string good = R"({ "buses": 1, "functions": [] })";
    // Shows that the text is accepted as it stands, so that the refusals of the same text with
    // bytes added are due to the NUL.
    EXPECT_NO_THROW(rtsim::ParseConfig(good));
    // The lengths are given because a string built from a bare literal would stop at the first
    // NUL: "\0garbage" is 1 + 7 = 8 bytes. The good text is 31 bytes long, so the first two texts
    // have their NUL at offset 31, just behind complete JSON, and the third has it at offset 13,
    // between two keys.
    for (const std::string& text : {good + std::string(3, '\0'), good + std::string("\0garbage", 8),
                                    std::string("{ \"buses\": 1,\0 \"functions\": [] }", 31)}) {
        try {
            rtsim::ParseConfig(text);
            // ADD_FAILURE does not return, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted a text of " << text.size() << " bytes with a NUL byte";
        } catch (const rtsim::ConfigError& e) {
            // find gives the first NUL, so with three in a row the message must name the offset of
            // the first one.
            EXPECT_NE(std::string(e.what()).find("a NUL byte at offset " + std::to_string(text.find('\0'))),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(GoodConfigs, NumbersAsHexStringsAndBusListsAreRead) {
    // Mixes plain numbers and hex strings on purpose, even within one list, because both forms
    // must be read alike in any of these places.
    const rtsim::MachineConfig c = rtsim::ParseConfig(R"({
      // comments are allowed
      "buses": [0, 1, 3],
      "functions": [ { "bus": 3, "device": "0x1f", "function": 7, "card": {
          "vendor_id": "0x1172", "device_id": "0x4259", "transfer_us": "0x64", "completion": "never",
          "unmappable_bars": [0, 2], "config_write_fails": true } } ],
      "memory": { "physical_base": "0x20000000", "size": 65536 },
      "faults": { "create_timer": "0x10", "arm_timer": 17, "allocate_contiguous": [1, "0x3"] } })");
    // A list names the buses that exist and may leave gaps: bus 2 is absent although bus 3 is
    // there. A plain number, as in the rows above, is a count instead.
    EXPECT_TRUE(c.buses[0] && c.buses[1] && !c.buses[2] && c.buses[3] && !c.buses[4]);
    // Fatal, because the lines below index the first function.
    ASSERT_EQ(c.functions.size(), 1u);
    EXPECT_EQ(c.functions[0].device, 31u);
    ASSERT_TRUE(c.functions[0].card.has_value());
    // The id was given inside the card object and must show up on the function that holds the
    // card.
    EXPECT_EQ(c.functions[0].deviceId, 0x4259);
    // "0x64" is 6 * 16 + 4 = 100.
    EXPECT_EQ(c.functions[0].card->transferUs, 100u);
    EXPECT_TRUE(c.functions[0].card->completionNever);
    // The list becomes a mask with one bit per bar: bars 0 and 2 give 1 + 4 = 5.
    EXPECT_EQ(c.functions[0].card->unmappableBars, 5u);
    EXPECT_TRUE(c.functions[0].card->configWriteFails);
    EXPECT_EQ(c.physicalBase, 0x20000000u);
    EXPECT_EQ(c.physicalSize, 0x10000u);
    EXPECT_EQ(c.faultCreateTimer, 16u);
    EXPECT_EQ(c.faultArmTimer, 17u);
    // Kept as a list in the given order and not turned into a mask like the bars.
    EXPECT_EQ(c.allocationFaults, (std::vector<uint32_t>{1, 3}));
}

TEST(GoodConfigs, TheDefaultMachineHasTwoCardsOnBusZero) {
    auto m = rtsim::Machine::Start(testsupport::UniqueName("simtest-default"), "");
    const rtsim::MachineStatus st = m->Status();
    // Fatal, since cards[0] and cards[1] are compared after the loop.
    ASSERT_EQ(st.cards.size(), 2u);
    for (const rtsim::CardStatus& c : st.cards) {
        EXPECT_EQ(c.bus, 0u);
        const auto space = m->ConfigSpace(c.bus, c.device, c.function);
        // Configuration space holds the low byte first, so 0x72 | 0x11 << 8 is 0x1172. The shift
        // binds tighter than the or.
        EXPECT_EQ(space[0] | space[1] << 8, 0x1172);
        EXPECT_EQ(space[2] | space[3] << 8, 0x4258);
    }
    // Both cards are on bus 0, so the device number is what has to tell them apart.
    EXPECT_NE(st.cards[0].device, st.cards[1].device);
    const auto bridge = m->ConfigSpace(0, 0, 0);
    // Offset 0x0B is the base class, the top byte of the class code, and 0x06 stands for a bridge.
    // It is the same byte that leads the class code 0x060000 in the two-card config of the CLI
    // tests.
    EXPECT_EQ(bridge[0x0B], 0x06) << "a host bridge at 00:00.0";
}

}  // namespace
