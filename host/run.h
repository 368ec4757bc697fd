// `bisshost run`: a block, the acquisition process on it, the live view or
// plain lines, an optional recording, and a clean stop.
#pragma once

#include <optional>
#include <string>

#include "host/outputs.h"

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
    LiveOptions live;           // the page, the UDP and the MQTT stream
};

// The folder bisshost runs from, where it finds bissacq (and, beside it, the
// page's files). Throws HostError when it cannot be found.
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

// `bisshost watch BLOCK`: the reader, the plain lines, a recording and the
// live outputs on a block whose process another program started. It ends
// on Ctrl-C, at the end of --seconds, or when the process lets go of the
// block; the page's stop writes the stop flag. Returns 0, or kWriteFailed
// when the recording could not be written.
struct WatchOptions {
    std::string block;
    double seconds = 0;
    std::string record;
    double interval = 1.0;
    LiveOptions live;
};
int WatchCommand(const WatchOptions& options);

}  // namespace bisshost
