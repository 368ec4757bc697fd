// `bisshost doctor`: is this PC ready for bissacq's 1 ms timer? One line per
// check with its verdict and, where it is not ok, the fix; then a few seconds
// of the platform's own timer on the chosen CPU.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bisshost {

struct DoctorOptions {
    std::optional<int> cpu;  // the timer's CPU; default BISSACQ_CPU from the environment
    double seconds = 5;      // measuring time of the timer; 0: not measured
    bool json = false;
    std::string bissacq;  // the program whose privileges are checked; default beside bisshost
};

// One check: "ok", "warn" (worth fixing, does not spoil the work), "fail"
// (would spoil real-time work) or "skip" (not measured).
struct DoctorCheck {
    std::string name, verdict, detail, fix;
};

// The checks of this PC, read under `root` (empty: the real /proc and /sys;
// tests give a folder that holds fake ones). Everything but the timer.
std::vector<DoctorCheck> DoctorChecks(const std::string& root, const DoctorOptions& options);

// Runs the checks and the measurement, prints them; 0 when nothing failed, 1
// otherwise. BISSHOST_DOCTOR_ROOT in the environment reads /proc and /sys
// under that folder instead (for tests).
int DoctorCommand(const DoctorOptions& options);

}  // namespace bisshost
