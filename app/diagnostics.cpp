// Console diagnostics: snapshots and the zero-angle check.
#include "app/diagnostics.h"

#include "app/decoding.h"
#include "app/process.h"

LARGE_INTEGER g_llTimeStamp{};

namespace {
// Angle and time in ten-thousandths, truncated toward zero.
int32_t DisplayValue(double value) { return static_cast<int32_t>(value * DISPLAY_SCALE); }

// The header is itself the format string and must take exactly one integer, the group number
// counted from 1.
void PrintGroup(const char* header, const BissCard& card, int g) {
    RtPrintf(header, g + 1);
    for (int k = 0; k < kChannelCount; ++k) {
        PrintChannelLine(k + 1, card.m_ppGroups[g]->Channel[k]);
    }
}
}  // namespace

// Values print as whole ten-thousandths: a time count of 250 is 2.5 and shows as 25000. The
// largest angle, 360.0, becomes 3600000, which just fills the seven columns.
void PrintChannelLine(int channelNumber, const ChannelSample& sample) {
    const int angle = DisplayValue(SampleAngle(sample.dwData));
    const int time = DisplayValue(SampleTime(sample.dwTime));
    if (IsValidSample(sample.dwTime)) {
        RtPrintf("Ch%d: \t Angle \t%7d \t Time \t%7d\n", channelNumber, angle, time);
    } else {
        RtPrintf("Ch%d Error Angle:%7d \t Time \t%7d \t Data:%X\tTime:%X \n", channelNumber, angle,
                 time, sample.dwData & POSITION_MASK, sample.dwTime & TIME_MASK);
    }
}

void PrintSnapshot() {
    // The heading shows the count before this snapshot is taken off, so a host value of 3 gives
    // snapshots headed 3, 2 and 1.
    const int32_t times = BlockLoad(g_pSharedData->nDisplayTimes);
    if (times <= 0) return;
    RtPrintf("===============================Display %d Times Current "
             "Data===========================\n",
             times);
    // Card 0's group count bounds the loop for both cards, which relies on BringUpCards giving
    // both the same count.
    for (int g = 0; g < g_Card0.m_nGroupCount; ++g) {
        PrintGroup("============================Current Card 1 Group%d Data and "
                   "Time=======================\n",
                   g_Card0, g);
        PrintGroup("============================Current Card 2 Group%d Data and "
                   "Time=======================\n",
                   g_Card1, g);
    }
    // Applies to what the field holds now, not to the value read above.
    BlockDecrement(g_pSharedData->nDisplayTimes);
}

void CheckZeroAngles() {
    if (BlockLoad(g_pSharedData->nErrorCheck) == 0) return;
    for (int g = 0; g < g_Card0.m_nGroupCount; ++g) {
        for (int k = 0; k < kChannelCount; ++k) {
            const ChannelSample& s = g_Card0.m_ppGroups[g]->Channel[k];
            const double angle = SampleAngle(s.dwData);
            // A masked count is never negative, so the upper bound decides: counts 0 to 186 are
            // reported, while 187 gives about 0.001003 and passes. The validity bits play no part
            // here, so invalid samples near zero are reported too.
            if (-ZERO_ANGLE_LIMIT < angle && angle < ZERO_ANGLE_LIMIT) {
                // The clock is read anew for each reported channel. The line prints just its low
                // 32 bits as a signed number, so the stamp wraps and can be negative.
                RtGetClockTime(CLOCK_FASTEST, &g_llTimeStamp);
                RtPrintf("=================================Group%d Ch%d "
                         "Error!===================================\n",
                         g + 1, k + 1);
                RtPrintf("Error Data: %X\tTime:%X Origin Data:%X%X TimeStamp:%ld\n",
                         s.dwData & POSITION_MASK, s.dwTime & TIME_MASK, s.dwTime, s.dwData,
                         static_cast<long>(static_cast<int32_t>(g_llTimeStamp.LowPart)));
            }
        }
    }
}
