// The sample decoding and the console diagnostics against arbitrary words and
// control values. The console is a memory file, read back after each input:
// every line must have its documented form, every printed number must be the
// documented value, and only nDisplayTimes may change in the block.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/decoding.h"
#include "app/diagnostics.h"
#include "app/process.h"
#include "card/BissCard.h"
#include "platform/console.h"

namespace {

// Aborting is what makes libFuzzer report the input and keep it. The text goes to standard error
// because standard output is the console under test.
[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// Shares one open file, and so one file offset, with standard output after the dup2 in
// LLVMFuzzerInitialize.
int g_console = -1;

// Returns what was printed since the last call and empties the file for the next input. The flush
// comes first, or pending output would be missed here and turn up under a later input.
std::string TakeConsole() {
    if (!rtplatform::FlushConsole()) Finding("console not flushed");
    std::string out;
    char chunk[65536];
    off_t at = 0;
    for (;;) {
        // pread keeps its own position and leaves the offset shared with standard output alone.
        ssize_t n = pread(g_console, chunk, sizeof chunk, at);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    // Truncating does not move the offset. Without the lseek the next output would start at the
    // old position, behind a gap of zero bytes.
    if (ftruncate(g_console, 0) != 0 || lseek(g_console, 0, SEEK_SET) != 0) Finding("console reset");
    return out;
}

// Each line keeps its newline, so that it can be compared whole with an expected text. Empty
// output gives no lines; an unfinished last line is a finding.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) Finding("console output does not end with a newline");
        lines.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return lines;
}

// The documented line of one sample, built from the words alone: angle value
// = truncation of count x ANGLE_SCALE x 10000, time value = time count x 100.
std::string ExpectedChannelLine(int number, const ChannelSample& s) {
    const uint32_t count = s.dwData & 0x03FFFFFF;
    const uint32_t tcount = s.dwTime & 0xFFFF;
    const bool valid = (s.dwTime & 0x18000000) == 0x18000000;
    // The cast cuts toward zero. With the top count 0x03FFFFFF at 360 degrees, a count of
    // 0x02000000 comes to about 1800000.03 and prints as 1800000.
    const int angle = static_cast<int>(static_cast<double>(count) * ANGLE_SCALE * 10000.0);
    const int time = static_cast<int>(tcount * 100);
    char line[160];
    if (valid) {
        std::snprintf(line, sizeof line, "Ch%d: \t Angle \t%7d \t Time \t%7d\n", number, angle, time);
    } else {
        // The error form adds both counts in hex, already masked, so the status bits that made the
        // sample invalid do not show in it.
        std::snprintf(line, sizeof line, "Ch%d Error Angle:%7d \t Time \t%7d \t Data:%X\tTime:%X \n",
                      number, angle, time, count, tcount);
    }
    return line;
}

void CheckDecoding(const ChannelSample& s) {
    const double angle = SampleAngle(s.dwData);
    const double time = SampleTime(s.dwTime);
    // Written as a negated range so that a NaN, which fails every comparison, is a finding too.
    if (!(angle >= 0.0 && angle <= 360.0)) Finding("angle outside 0..360");
    if ((angle == 360.0) != ((s.dwData & 0x03FFFFFF) == 0x03FFFFFF)) Finding("360 not exactly the top count");
    if (!(time >= 0.0 && time <= 655.35)) Finding("time outside 0..655.35");
    if (IsValidSample(s.dwTime) != (((s.dwTime >> 27) & 1) && ((s.dwTime >> 28) & 1))) {
        Finding("validity is not bits 27 and 28");
    }
    const double shown = static_cast<double>(static_cast<int32_t>(angle * DISPLAY_SCALE));
    if (shown < 0 || shown > 3600000) Finding("printed angle outside 0..3600000");
}

// Once the input runs out, ConsumeIntegral returns the type's minimum, here 0, so a short input
// leaves the remaining samples all zero: invalid, and at angle zero.
void Fill(BissCard& card, FuzzedDataProvider& in) {
    for (int g = 0; g < card.m_nGroupCount; ++g) {
        for (int k = 0; k < 5; ++k) {
            card.m_ppGroups[g]->Channel[k].dwData = in.ConsumeIntegral<uint32_t>();
            card.m_ppGroups[g]->Channel[k].dwTime = in.ConsumeIntegral<uint32_t>();
        }
    }
}

// Stands in for the shared memory block. The alignment is for the cast to SharedDataBlock, and the
// plain array lets every byte be compared.
alignas(8) unsigned char g_block[256];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console goes to a memory file instead of the fuzzer's output.
    g_console = memfd_create("console", 0);
    if (g_console < 0 || dup2(g_console, STDOUT_FILENO) < 0) Finding("console redirect");
    g_pSharedData = reinterpret_cast<SharedDataBlock*>(g_block);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t displayTimes = in.ConsumeIntegral<int32_t>();
    // The extra bool makes 0 common; a free 32-bit value would almost never switch the check off.
    const int32_t errorCheck = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int32_t>();
    Fill(g_Card0, in);
    Fill(g_Card1, in);

    // The pattern is nonzero, so a stray write of zeros shows up as well. It has to go in before
    // the two control values, which it would otherwise overwrite.
    std::memset(g_block, 0xC5, sizeof g_block);
    g_pSharedData->nDisplayTimes = displayTimes;
    g_pSharedData->nErrorCheck = errorCheck;
    unsigned char before[256];
    std::memcpy(before, g_block, sizeof g_block);

    for (BissCard* card : {&g_Card0, &g_Card1}) {
        for (int g = 0; g < card->m_nGroupCount; ++g) {
            for (int k = 0; k < 5; ++k) CheckDecoding(card->m_ppGroups[g]->Channel[k]);
        }
    }

    // The walk through the lines below relies on this order: snapshot first, zero-angle reports
    // after it.
    PrintSnapshot();
    CheckZeroAngles();
    const std::vector<std::string> lines = Lines(TakeConsole());

    // The block: only nDisplayTimes changes, by one, when a snapshot printed.
    const int32_t wantTimes = displayTimes > 0 ? displayTimes - 1 : displayTimes;
    if (g_pSharedData->nDisplayTimes != wantTimes) Finding("nDisplayTimes not decremented by one");
    // The one allowed change is put into the saved copy at the field's offset; after that all 256
    // bytes must match.
    std::memcpy(before + 0xBC, &wantTimes, 4);
    if (std::memcmp(before, g_block, sizeof g_block) != 0) Finding("diagnostics changed the block");

    size_t at = 0;
    if (displayTimes > 0) {
        // One banner plus 3 groups x 2 cards x (1 header + 5 channels) makes 37. Checking this
        // first keeps the indexing below within the vector.
        if (lines.size() < 37) Finding("snapshot shorter than 37 lines");
        char banner[128];
        std::snprintf(banner, sizeof banner,
                      "===============================Display %d Times Current "
                      "Data===========================\n",
                      displayTimes);
        if (lines[at++] != banner) Finding("banner: " + lines[0]);
        // Groups are the outer loop and cards the inner one, so both cards' group 1 comes before
        // group 2 of either. Printed numbers start at 1.
        for (int g = 0; g < 3; ++g) {
            for (int c = 0; c < 2; ++c) {
                char header[128];
                std::snprintf(header, sizeof header,
                              "============================Current Card %d Group%d Data and "
                              "Time=======================\n",
                              c + 1, g + 1);
                if (lines[at++] != header) Finding("group header: " + lines[at - 1]);
                const BissCard& card = c == 0 ? g_Card0 : g_Card1;
                for (int k = 0; k < 5; ++k) {
                    const std::string want = ExpectedChannelLine(k + 1, card.m_ppGroups[g]->Channel[k]);
                    if (lines[at++] != want) Finding("channel line: " + lines[at - 1] + " want " + want);
                }
            }
        }
    }
    if (errorCheck != 0) {
        // Exactly the card 0 channels whose position count is 0 to 186.
        for (int g = 0; g < 3; ++g) {
            for (int k = 0; k < 5; ++k) {
                const ChannelSample& s = g_Card0.m_ppGroups[g]->Channel[k];
                // A channel above the limit must have printed nothing; if it did, its lines break
                // the next comparison or are left over at the end.
                if ((s.dwData & 0x03FFFFFF) > 186) continue;
                char header[128];
                std::snprintf(header, sizeof header,
                              "=================================Group%d Ch%d "
                              "Error!===================================\n",
                              g + 1, k + 1);
                // Asks for two lines at once, so the data line read further down is known to exist
                // too.
                if (at + 2 > lines.size() || lines[at++] != header) Finding("zero-angle header missing");
                char prefix[128];
                // The two words are printed without padding: time 0x18000001 and data 0x5 give
                // "180000015". Only this prefix is compared, not what follows "TimeStamp:".
                std::snprintf(prefix, sizeof prefix, "Error Data: %X\tTime:%X Origin Data:%X%X TimeStamp:",
                              s.dwData & 0x03FFFFFF, s.dwTime & 0xFFFF, s.dwTime, s.dwData);
                if (lines[at].rfind(prefix, 0) != 0) Finding("zero-angle data line: " + lines[at]);
                ++at;
            }
        }
    }
    // Catches output nobody asked for, such as a zero-angle report for g_Card1 or any line when
    // both controls are off.
    if (at != lines.size()) Finding("unexpected console lines");
    return 0;
}
