// The link between this layer and the machine its hardware calls reach.
// With the simulated machine, that is the machine segment named by the
// environment variable RTSIM_MACHINE (default "rtsim"), attached on first use.
#pragma once

#include "platform/rtapi.h"

namespace rtplatform {

// Real-time services whose failure the machine can inject.
enum class ServiceFault { CreateTimer, ArmTimer };

// 0 when the service works; otherwise the last-error code it fails with.
DWORD MachineServiceFault(ServiceFault which);

// Forgets the attached machine, so that the next hardware call attaches anew
// (tests that start several machines one after another in one process).
void DetachMachine();

// Tick statistics of this process's timers, kept in the machine so that
// `rtsim status` shows them. Claiming takes the machine's lock (at timer
// creation); publishing is atomic stores only, fit for the timer thread.
// Without a machine the claim gives null and nothing is kept.
struct TimerTelemetrySlot;
TimerTelemetrySlot* ClaimTimerTelemetry();
void PublishTimerTelemetry(TimerTelemetrySlot* slot, const RtTimerStatistics& statistics);

}  // namespace rtplatform
