// The timing object beside the shared data block (shared/TimingBlock.h):
// found and checked at timer creation, filled by the timer thread after every
// tick with plain stores, never read back.
#pragma once

#include "platform/rtapi.h"

namespace rtplatform {

// Remembers the name of the block the process opened for writing; its
// timing object is that name followed by ".timing". Called by the open.
void NoteBlockName(const char* name);

struct TimingWriter;

// Opens the timing object of the noted block if there is one and it is fit
// (a regular file, not writable by group or others, large enough, with the
// header this build writes), and takes it: zeroes its figures and stores this
// process's id and `cpu`. Null when there is none, when it is unfit (one line
// on standard error says why) or when another timer of this process has it.
// Start-up only: it opens, maps and allocates.
TimingWriter* OpenTimingObject(int cpu);
// After every tick, on the timer thread: counts the tick's latency in the
// histogram and stores the figures. Stores only: no lock, no system call.
void PublishTiming(TimingWriter* writer, const RtTimerStatistics& statistics);
// Unmaps it and lets a later timer take it.
void CloseTimingObject(TimingWriter* writer);

}  // namespace rtplatform
