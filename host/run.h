// `bisshost run`: a block, the acquisition process on it, the live view or
// plain lines, an optional recording, and a clean stop.
#pragma once

#include <optional>
#include <string>

namespace bisshost {

struct RunOptions {
    std::string block;          // empty: a fresh unique name, removed afterwards
    std::string machine;        // empty: the process's default machine
    double seconds = 0;         // 0: until q, Ctrl-C or SIGTERM
    std::string record;         // CSV file, empty for none
    std::string console;        // file that receives every console line, empty for none
    std::optional<int> snapshots;  // written into nDisplayTimes at start
    bool check = false;         // nErrorCheck on at start
    bool plain = false;         // plain lines even on a terminal
    double interval = 1.0;      // seconds between plain lines
    double stopTimeout = 5.0;   // seconds to wait for the process after the stop flag
    std::optional<int> cpu;     // BISSACQ_CPU for the process; bisshost itself keeps off it
    std::string timingRecord;   // timing CSV file (one row per second), empty for none
};

// The folder bisshost runs from, where it finds bissacq.
std::string ProgramDir();

// What `run` returns when a write of the recording or the console file
// failed: the run was stopped through the block, the process's own code is
// printed, and the run ends with this code.
constexpr int kWriteFailed = 1;

// The meaning of each exit code of the acquisition process.
std::string ExitMeaning(int code);

// Runs it all; returns the process's exit code, 125 for a failure of
// bisshost itself before or around the process, kWriteFailed when a write
// failed during the run, 128+N if the process ended by signal N.
int RunCommand(const RunOptions& options);

}  // namespace bisshost
