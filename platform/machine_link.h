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

}  // namespace rtplatform
