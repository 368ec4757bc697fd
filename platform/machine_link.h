// The link between this layer and the simulated machine: the machine segment
// named by the environment variable RTSIM_MACHINE, attached on first use.
// Which backends the hardware calls reach: platform/hardware.h.
#pragma once

#include "platform/rtapi.h"

namespace rtplatform {

// Real-time services whose failure the machine can inject.
enum class ServiceFault { CreateTimer, ArmTimer };

// 0 when the service works; otherwise the last-error code it fails with.
DWORD MachineServiceFault(ServiceFault which);

// Forgets the attached machine and the choice of hardware backends, so that
// the next hardware call chooses them anew from the environment and attaches
// anew (tests that start several machines one after another in one process).
// The claims of PCI functions go with it; contiguous memory stays.
void DetachMachine();

// Tick statistics of this process's timers, kept in the machine so that
// `rtsim status` shows them. Claiming takes the machine's lock (at timer
// creation); publishing is atomic stores only, fit for the timer thread.
// Without a machine the claim gives null and nothing is kept.
struct TimerTelemetrySlot;
TimerTelemetrySlot* ClaimTimerTelemetry();
void PublishTimerTelemetry(TimerTelemetrySlot* slot, const RtTimerStatistics& statistics);

}  // namespace rtplatform
