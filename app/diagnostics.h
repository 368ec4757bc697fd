// Console diagnostics that the host switches on through the block.
#pragma once

#include "card/BissCard.h"
#include "platform/rtapi.h"

constexpr double DISPLAY_SCALE = 10000.0;
constexpr double ZERO_ANGLE_LIMIT = 0.001;

// Last clock value read by the zero-angle check.
extern LARGE_INTEGER g_llTimeStamp;

// One snapshot of every group of both cards while nDisplayTimes > 0.
void PrintSnapshot();
// One channel line for one sample; channel numbers count from 1.
void PrintChannelLine(int channelNumber, const ChannelSample& sample);
// Reports card 0 channels whose angle lies within ZERO_ANGLE_LIMIT of zero,
// while nErrorCheck is nonzero.
void CheckZeroAngles();
