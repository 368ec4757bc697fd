// Narrowing of 16-bit-character arguments in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/process.h"

namespace {

struct NarrowCase {
    const char* what;
    std::u16string wide;
    std::string narrow;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameter prints as
// its label.
void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.what; }

class Narrowing : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Narrowing, CopiesLowBytesInPlaceUpToTheFirstZero) {
    const NarrowCase& c = GetParam();
    std::vector<char16_t> buffer(c.wide.begin(), c.wide.end());
    buffer.push_back(0);
    buffer.push_back(u'X');  // beyond the terminator: never read
    char* out = NarrowInPlace(buffer.data());
    // The result has to be the buffer's own address, which rules out a separate allocation.
    EXPECT_EQ(static_cast<void*>(out), static_cast<void*>(buffer.data())) << c.what;
    EXPECT_EQ(std::string(out), c.narrow) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Narrowing,
    ::testing::Values(NarrowCase{"ASCII", u"block01", "block01"},
                      NarrowCase{"empty", u"", ""},
                      NarrowCase{"U+0100 ends the name", u"ab\u0100cd", "ab"},
                      NarrowCase{"U+0100 first", u"\u0100abc", ""},
                      NarrowCase{"above 0xFF becomes its low byte", u"a\u0141b", "a\x41" "b"},
                      NarrowCase{"Latin-1 kept", u"caf\u00e9", "caf\xe9"},
                      NarrowCase{"U+FF41 low byte 0x41", u"x\uFF41", "xA"},
                      NarrowCase{"one character", u"Z", "Z"}));

TEST(Narrowing, OnlyTheBytesUpToTheTerminatorChange) {
    std::vector<char16_t> buffer = {u'a', u'b', 0, u'c', u'd', 0};
    NarrowInPlace(buffer.data());
    // On a little-endian machine the units start as 61 00 62 00 00 00; afterwards the bytes are 61
    // 62 00 00 00 00, so only bytes 1 and 2 differ.
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[1], 'b');
    EXPECT_EQ(bytes[2], 0);
    // Byte 3 onwards is as before: the high byte of 'b' and the rest of the units.
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], u'c');
    EXPECT_EQ(buffer[4], u'd');
}

}  // namespace
