// bisshost: the host tool for the acquisition process. Block commands
// (create, remove, show, get, set, stop), run with the live view and the
// recording, and plot of a recording.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/block.h"
#include "host/doctor.h"
#include "host/plot.h"
#include "host/recorder.h"
#include "host/run.h"
#include "host/timing.h"
#include "platform/machine_segment.h"

using namespace bisshost;

namespace {

// Exit codes of bisshost itself (run returns the process's own code).
constexpr int kOk = 0;
constexpr int kFailed = 1;   // a block, field, value or file problem
constexpr int kUsage = 2;    // the command line itself is wrong

// A number option in a range. CLI11's own range check lets a NaN through
// (every comparison with it is false): --seconds nan then ran forever and
// --interval nan printed nothing.
CLI::Validator NumberFrom(double low, double high) {
    // The same text serves the error message and the help. For 0 and 1e7 it reads "a number from 0
    // to 1e+07".
    char range[64];
    std::snprintf(range, sizeof range, "a number from %g to %g", low, high);
    const std::string wanted = range;
    // The lambda holds its own copies of the limits and the text, because the validator is used
    // long after this function has returned. For CLI11 an empty string means accepted; any other
    // is the error to show.
    return CLI::Validator(
        [low, high, wanted](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The whole text must be one number: "abc" leaves end at the start, "5s" leaves it at
            // the "s", and "1e999" overflows to infinity; all three are refused. Both limits
            // themselves are allowed.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < low || v > high) {
                return "'" + text + "' is not " + wanted;
            }
            return {};
        },
        wanted);
}

// A name or path option that is given must not be empty (an empty --block
// used to mean a fresh block, silently).
const CLI::Validator kNotEmpty(
    [](std::string& text) -> std::string { return text.empty() ? "must not be empty" : std::string(); },
    "NONEMPTY");

// CheckBlockName reports by throwing, a CLI11 validator by returning text, so the exception is
// translated here. That turns a bad name into a command line error with exit code 2. Only run's
// --block and watch's BLOCK use it; the other commands pass NAME on unchecked by the parser.
const CLI::Validator kBlockName(
    [](std::string& text) -> std::string {
        try {
            CheckBlockName(text);
        } catch (const HostError& e) {
            return e.what();
        }
        return {};
    },
    "BLOCK");

const CLI::Validator kMachineName(
    [](std::string& text) -> std::string {
        if (rtmachine::ValidMachineName(text)) return {};
        return "invalid machine name '" + text + "' (1-200 characters of A-Z a-z 0-9 . _ -, not starting with '.')";
    },
    "MACHINE");

// The live outputs' options, the same for run and watch.
void AddLiveOptions(CLI::App* command, LiveOptions& live) {
    // CLI11 stores references to these fields and writes to them during parsing, so `live` must
    // stay alive until app.parse has returned. Only emptiness is checked here; CheckLiveOptions
    // takes the addresses and URLs apart later.
    command->add_option("--web", live.web,
                        "serve the live page on [ADDR:]PORT (default address 127.0.0.1; any other needs the "
                        "printed token; port 0: any free one)")
        ->check(kNotEmpty);
    command->add_option("--web-root", live.webRoot, "folder with the page's files (default: web beside bisshost's folder)")
        ->check(kNotEmpty);
    command->add_option("--udp", live.udp, "send one JSON datagram per tick to [HOST:]PORT (default host 127.0.0.1)")
        ->check(kNotEmpty);
    command->add_option("--mqtt", live.mqtt.url, "publish to the MQTT broker mqtt://[USER@]HOST[:PORT] (or mqtts://)")
        ->check(kNotEmpty);
    command->add_option("--topic", live.mqtt.topic, "MQTT topic prefix (default bisshost)")->check(kNotEmpty);
    // This takes the path of a file; no option accepts the password itself, which would then be
    // visible in the process list.
    command->add_option("--mqtt-password-file", live.mqtt.passwordFile,
                        "the MQTT password: first line of this file, mode 0600 (or BISSHOST_MQTT_PASSWORD)")
        ->check(kNotEmpty);
    command->add_option("--mqtt-cafile", live.mqtt.caFile, "mqtts: CA certificates of the broker (default the system's)")
        ->check(kNotEmpty);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"bisshost: create and inspect shared data blocks, run and watch the acquisition process"};
    // Exactly one subcommand has to be given, so exactly one branch of the chain after parsing
    // runs.
    app.require_subcommand(1);

    // Several subcommands bind their arguments to the same variables. This works because one
    // invocation can use only one of them.
    std::string name, field, value, csvPath, outPath;
    bool json = false;

    bool noTiming = false;
    auto* create = app.add_subcommand("create", "create a new block (exclusive, mode 0600, zeroed) and its timing object NAME.timing");
    create->add_option("NAME", name, "block name")->required();
    // Flags and options that are not given leave their variables untouched, so the initial values
    // here and in the option structs are the defaults.
    create->add_flag("--no-timing", noTiming, "make the block alone, without NAME.timing");

    auto* remove = app.add_subcommand("remove", "remove a block (and its timing object)");
    remove->add_option("NAME", name, "block name")->required();

    auto* show = app.add_subcommand("show", "print every field of a block, and the timing figures of NAME.timing");
    show->add_option("NAME", name, "block name")->required();
    show->add_flag("--json", json, "one JSON object");

    auto* get = app.add_subcommand("get", "print one field (or one array) of a block");
    get->add_option("NAME", name, "block name")->required();
    get->add_option("FIELD", field, "dwStopFlag, nDisplayTimes, nErrorCheck, dAngle[c][k], dTime[c][k], nChannelError[k], dAngle, dTime, nChannelError")->required();

    auto* set = app.add_subcommand("set", "set a control field: dwStopFlag, nDisplayTimes or nErrorCheck");
    set->add_option("NAME", name, "block name")->required();
    set->add_option("FIELD", field, "control field")->required();
    set->add_option("VALUE", value, "integer, decimal or 0x hexadecimal")->required();

    auto* stop = app.add_subcommand("stop", "ask the process on a block to stop (dwStopFlag = 1)");
    stop->add_option("NAME", name, "block name")->required();

    RunOptions ro;
    // Not bound to ro directly: the value is handed over after parsing, and only if the option was
    // given.
    int snapshots = 0;
    auto* run = app.add_subcommand("run", "create a block, start bissacq on it, watch, stop cleanly");
    run->add_option("--block", ro.block, "block name to use (kept afterwards); default a fresh one, removed afterwards")
        ->check(kBlockName);
    run->add_option("--machine", ro.machine,
                    "simulated machine the process reaches (RTSIM_MACHINE); without it, this PC's own cards")
        ->check(kMachineName);
    // The upper limit of 1e7 seconds is about 115 days. 0 is within the range because it stands
    // for no time limit.
    run->add_option("--seconds", ro.seconds, "stop after this many seconds (0: on q, Ctrl-C or SIGTERM)")
        ->check(NumberFrom(0.0, 1e7));
    run->add_option("--record", ro.record, "record every tick seen to this CSV file")->check(kNotEmpty);
    run->add_option("--console", ro.console, "also write every console line of the process to this file")
        ->check(kNotEmpty);
    auto* snapOpt = run->add_option("--snapshots", snapshots, "console snapshots to ask for at start (nDisplayTimes)")
                        ->check(CLI::Range(0, 1000000));
    run->add_flag("--check", ro.check, "switch the zero-angle check on at start (nErrorCheck = 1)");
    run->add_flag("--plain", ro.plain, "a plain line per interval instead of the live view");
    // The lower limit of 0.05 allows at most about 20 lines per second and rules out an interval
    // of 0.
    run->add_option("--interval", ro.interval, "seconds between plain lines")
        ->check(NumberFrom(0.05, 3600.0));
    // -1 is only a filler: it lies outside the range the option accepts, and cpuOpt decides
    // whether the number is used at all.
    int cpu = -1;
    auto* cpuOpt = run->add_option("--cpu", cpu, "put the process's timer thread on this CPU (BISSACQ_CPU); bisshost keeps off it")
                       ->check(CLI::Range(0, 1023));
    run->add_option("--record-timing", ro.timingRecord, "record the timing figures once per second to this CSV file")
        ->check(kNotEmpty);

    DoctorOptions dop;
    int doctorCpu = -1;
    auto* doctor = app.add_subcommand("doctor", "is this PC ready for the 1 ms timer? one line per check, its verdict and fix");
    auto* doctorCpuOpt = doctor->add_option("--cpu", doctorCpu, "the timer's CPU (default: BISSACQ_CPU)")->check(CLI::Range(0, 1023));
    // 0 is accepted here too, but with another meaning than for run: the measurement is left out.
    doctor->add_option("--seconds", dop.seconds, "how long to measure the platform's timer (0: not at all)")
        ->check(NumberFrom(0.0, 3600.0));
    doctor->add_flag("--json", dop.json, "one JSON object");
    doctor->add_option("--bissacq", dop.bissacq, "the program whose privileges are checked (default: beside bisshost)")
        ->check(kNotEmpty);

    AddLiveOptions(run, ro.live);

    // watch starts no process, so it has none of run's options for one, such as --machine, --cpu,
    // --check or --snapshots. It gets its own LiveOptions, separate from those of run.
    WatchOptions wo;
    auto* watch = app.add_subcommand("watch", "watch a block whose process another program started: plain lines, "
                                              "recording, the live page and the streams");
    watch->add_option("BLOCK", wo.block, "block name")->required()->check(kBlockName);
    watch->add_option("--seconds", wo.seconds, "end after this many seconds (0: on Ctrl-C or when the process ends)")
        ->check(NumberFrom(0.0, 1e7));
    watch->add_option("--record", wo.record, "record every tick seen to this CSV file")->check(kNotEmpty);
    watch->add_option("--interval", wo.interval, "seconds between plain lines")->check(NumberFrom(0.05, 3600.0));
    AddLiveOptions(watch, wo.live);

    auto* plot = app.add_subcommand("plot", "plot a recording: angle and validity per channel");
    plot->add_option("FILE", csvPath, "recording (CSV) made by bisshost run --record")->required();
    plot->add_option("-o,--output", outPath, "output image, .png or .svg")->required();

    try {
        // The validators run inside this call, so a value they refuse ends the program before any
        // block is created or opened.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help. exit() prints the help or the error and returns 0 for
        // help; its various other codes are all reduced to kUsage.
        const int code = app.exit(e);
        return code == 0 ? kOk : kUsage;
    }

    try {
        // A subcommand converts to true when it was given on the command line.
        if (*create) {
            // If this throws, the outer handler ends the command with code 1 and no timing object
            // is attempted.
            Block::Create(name);
            std::printf("created block %s (%zu bytes, mode 0600)\n", name.c_str(), kNewBlockSize);
            // The timing object is optional: without it the block is complete.
            if (!noTiming) {
                // Caught here and not by the outer handler, so that a failure only prints a
                // message: the block stays and the exit code is still 0.
                try {
                    const TimingObject t = TimingObject::Create(name);
                    std::printf("created timing object %s (%zu bytes, mode 0600)\n", t.name().c_str(),
                                sizeof(TimingBlock));
                } catch (const HostError& e) {
                    std::fprintf(stderr, "bisshost: no timing object: %s\n", e.what());
                }
            }
        } else if (*remove) {
            // The block goes first. If that fails, the exception skips the rest and the timing
            // object is not touched.
            Block::Remove(name);
            std::printf("removed block %s\n", name.c_str());
            try {
                // A false result prints nothing, and a thrown error is only reported, so neither
                // changes the exit code once the block is gone.
                if (TimingObject::Remove(name)) std::printf("removed timing object %s\n", TimingName(name).c_str());
            } catch (const HostError& e) {
                std::fprintf(stderr, "bisshost: %s; left as it is\n", e.what());
            }
        } else if (*show) {
            // The second argument is false where a command only reads the block (show, get) and
            // true where it writes to it (set, stop).
            Block block = Block::Open(name, false);
            // One snapshot feeds either form of output, so all the fields printed come from the
            // same read.
            const Snapshot s = block.Read();
            std::optional<TimingFigures> figures;
            std::string timingName, problem;
            // Three outcomes are kept apart: figures filled, no object (figures and problem both
            // empty), or an error (problem set). The error goes to stderr, so that with --json
            // stdout still holds a single JSON object.
            try {
                // Set before the object is opened, because the line that reports a missing object
                // needs the name too.
                timingName = TimingName(name);
                if (auto t = TimingObject::Open(name)) figures = t->Read();
            } catch (const HostError& e) {
                problem = e.what();
                std::fprintf(stderr, "bisshost: timing not shown: %s\n", e.what());
            }
            if (json) {
                // The block's object, with one more member: its timing figures (null without).
                std::string out = SnapshotJson(s);
                // Removes the closing brace so that a member can be added: {"a":1} becomes
                // {"a":1,"timing":null}. This relies on SnapshotJson ending in exactly that brace,
                // with no newline behind it, and on at least one member standing before it.
                out.pop_back();
                out += ",\"timing\":" + (figures ? TimingJson(*figures) : std::string("null")) + "}";
                std::printf("%s\n", out.c_str());
            } else {
                std::printf("%s\n", SnapshotText(s).c_str());
                if (figures) {
                    std::printf("%s", TimingText(timingName, *figures).c_str());
                } else if (problem.empty()) {
                    // Printed only when no error occurred. After an error it is not known whether
                    // an object exists, and stderr already has the reason.
                    std::printf("timing object  none (no %s beside the block)\n", timingName.c_str());
                }
            }
        } else if (*get) {
            // Parsed before the block is opened, so a misspelt field is reported as such even if
            // the block does not exist.
            const FieldRef f = ParseField(field);
            Block block = Block::Open(name, false);
            std::printf("%s\n", FormatField(block.Read(), f).c_str());
        } else if (*set) {
            // Field and value are checked before the block is even opened:
            // bad input changes nothing.
            const FieldRef f = ParseField(field);
            const uint32_t bits = ParseControlValue(f, value);
            Block block = Block::Open(name, true);
            WriteControl(block.data(), f, bits);
            // Tested after the write, because the block can be truncated at any moment between
            // opening and storing. Without this the command would end with 0 although the value
            // reached nobody.
            if (block.lost()) throw HostError("block '" + name + "' was lost (truncated) before the write reached it");
        } else if (*stop) {
            Block block = Block::Open(name, true);
            // This only leaves the request in the block. The command does not wait for the process
            // to end, hence "stop requested" in the message.
            BlockStore(block.data()->dwStopFlag, 1u);
            if (block.lost()) throw HostError("block '" + name + "' was lost (truncated) before the write reached it");
            std::printf("stop requested on block %s\n", name.c_str());
        } else if (*run) {
            // 0 is a value that can be asked for, so the option object, not the number, tells
            // whether --snapshots was given.
            if (*snapOpt) ro.snapshots = snapshots;
            if (*cpuOpt) ro.cpu = cpu;
            // The process's own exit code is passed through unchanged; run does not reach the kOk
            // at the end.
            return RunCommand(ro);
        } else if (*watch) {
            return WatchCommand(wo);
        } else if (*doctor) {
            // Without --cpu the field stays empty, which leaves the choice to the environment.
            if (*doctorCpuOpt) dop.cpu = doctorCpu;
            return DoctorCommand(dop);
        } else if (*plot) {
            const CsvRows csv = ReadCsvComplete(csvPath);
            // Incomplete lines do not stop the plot; they are counted and the first one is named.
            // One line reads "skipped 1 line that is no complete row (...)", three read "skipped 3
            // lines that are no complete row (first: ...)".
            if (csv.cut > 0) {
                std::printf("skipped %llu %s that %s no complete row (%s%s)\n",
                            static_cast<unsigned long long>(csv.cut), csv.cut == 1 ? "line" : "lines",
                            csv.cut == 1 ? "is" : "are", csv.cut == 1 ? "" : "first: ", csv.firstCut.c_str());
            }
            // Counted apart from the cut lines: such a row is complete, but it has no usable place
            // on the time axis.
            if (csv.noTime > 0) {
                std::printf("skipped %llu %s whose host_time is not a number (%sline %d)\n",
                            static_cast<unsigned long long>(csv.noTime), csv.noTime == 1 ? "row" : "rows",
                            csv.noTime == 1 ? "" : "first: ", csv.firstNoTime);
            }
            // A failure throws, so the "wrote" line below appears only after PlotRows has
            // returned.
            PlotRows(csv.rows, csvPath, outPath);
            std::printf("wrote %s (%zu rows)\n", outPath.c_str(), csv.rows.size());
        }
    } catch (const HostError& e) {
        std::fprintf(stderr, "bisshost: %s\n", e.what());
        // run otherwise returns the code of the process it started, so bisshost's own failure gets
        // 125 to keep it apart from kFailed and kUsage, which a process may well return itself.
        return *run ? 125 : kFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisshost: %s\n", e.what());
        return *run ? 125 : kFailed;
    }
    // Reached by the commands that have no result code of their own; run, watch and doctor have
    // returned theirs above.
    return kOk;
}
