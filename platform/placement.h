// Placement of timer threads on a chosen CPU (the environment setting
// BISSACQ_CPU=N), and the rest of the process off it.
#pragma once

#include <string>

namespace rtplatform {

// Parses a CPU number: decimal digits only, below the kernel's CPU set size.
bool ParseCpuNumber(const char* text, int* cpu);
// Whether `cpu` is in a kernel CPU list such as "0-3,5,8-11".
bool CpuInList(const std::string& list, int cpu);

// The CPU that BISSACQ_CPU asks for: -1 when it is not set (or empty). False,
// after one line on standard error, when it is not a CPU number or not an
// online CPU: the timer is then not created.
bool TimerCpuSetting(int* cpu);

// Moves every thread of this process off `cpu`, onto the others it may use;
// threads made later inherit that from their maker. When `cpu` is the only
// CPU a thread may use, the thread stays (one line on standard error).
void MoveProcessOffCpu(int cpu);

// The stderr line for a CPU that the kernel refused for the timer thread.
void WarnCpuRefused(int cpu);

}  // namespace rtplatform
