// The host's side of the timing object (shared/TimingBlock.h): creating it
// beside a block, reading the process's tick statistics out of it, and
// showing them (latency percentiles from its histogram).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shared/TimingBlock.h"

namespace bisshost {

// The timing object's name for a block: NAME.timing. Throws HostError when
// that name would be too long for a shared-memory object.
std::string TimingName(const std::string& blockName);

// The figures as read at one moment, each field with one load.
struct TimingFigures {
    int32_t writerPid = 0;  // 0: no process has taken the object yet
    bool writerRunning = false;
    int32_t cpu = -1;
    int32_t policy = 0;
    int32_t priority = 0;
    uint64_t startNs = 0;
    uint64_t ticks = 0;
    uint64_t overruns = 0;
    int64_t lastLatencyNs = 0, maxLatencyNs = 0;
    int64_t lastExecNs = 0, maxExecNs = 0;
    int64_t lastCpuNs = 0, maxCpuNs = 0;
    std::vector<uint64_t> histogram;  // kTimingBuckets + 1 counts
};

// A mapped timing object. Move-only; unmaps on destruction (never removes).
class TimingObject {
  public:
    // Creates BLOCK.timing exclusively, mode 0600, with its header and zeroed
    // figures. Throws HostError when it exists or cannot be made.
    static TimingObject Create(const std::string& blockName);
    // Opens BLOCK.timing; nullopt when there is none. Throws HostError when
    // the object there is not a timing object this build reads, or when
    // group or others may write it (as the process refuses it).
    static std::optional<TimingObject> Open(const std::string& blockName, bool writable = false);
    // Removes BLOCK.timing; false when there is none. An object of that name
    // that is not a timing object is left alone (HostError).
    static bool Remove(const std::string& blockName);

    TimingObject(TimingObject&& other) noexcept;
    TimingObject& operator=(TimingObject&& other) noexcept;
    TimingObject(const TimingObject&) = delete;
    TimingObject& operator=(const TimingObject&) = delete;
    ~TimingObject();

    const std::string& name() const { return name_; }
    // Throws HostError once the object was truncated under the mapping (its
    // lost pages are then zero pages: bisshost survives it).
    TimingFigures Read() const;
    bool lost() const;
    // Marks the object as not taken (writer 0), so that the figures of an
    // earlier run are not shown as those of the next. Needs a writable open.
    void ClearWriter();

  private:
    static std::optional<TimingObject> OpenObject(const std::string& blockName, bool writable,
                                                  bool ownerWritesAlone);
    TimingObject(std::string name, TimingBlock* map);
    void Release();
    std::string name_;
    TimingBlock* map_ = nullptr;
    int guard_ = -1;  // slot of the lost-page guard
};

// The latency below which `fraction` of the counted ticks lie, in whole
// microseconds (the bucket's lower edge, as cyclictest counts);
// kTimingBuckets when it lies in the overflow bucket (5 ms or more), -1 when
// nothing is counted.
int LatencyPercentileUs(const std::vector<uint64_t>& histogram, double fraction);
// The three percentiles every view of the figures shows, each as
// LatencyPercentileUs gives it.
struct LatencyPercentiles {
    int p50 = -1, p99 = -1, p999 = -1;
};
LatencyPercentiles Percentiles(const std::vector<uint64_t>& histogram);
// `now` minus `before`, bucket by bucket (the ticks between two reads).
std::vector<uint64_t> HistogramSince(const std::vector<uint64_t>& now,
                                     const std::vector<uint64_t>& before);
// A percentile as text: "45", or ">=5000" for the overflow bucket, "-" for none.
std::string PercentileText(int us);
// SCHED_FIFO, SCHED_RR, SCHED_OTHER or the number.
std::string PolicyName(int policy);

// One line: ticks, overruns, p50/p99/p99.9/max latency, the timer's policy and CPU.
std::string TimingSummary(const TimingFigures& f);
// The figures as aligned text lines (bisshost show).
std::string TimingText(const std::string& name, const TimingFigures& f);
// One JSON object.
std::string TimingJson(const TimingFigures& f);

// The timing CSV of bisshost run --record-timing: one row per interval.
class TimingCsv {
  public:
    explicit TimingCsv(const std::string& path);  // throws HostError
    ~TimingCsv();
    TimingCsv(const TimingCsv&) = delete;
    TimingCsv& operator=(const TimingCsv&) = delete;
    // One row at host time `hostTime` (seconds since the epoch).
    // After a write that failed no row follows; failure() says which.
    void Write(double hostTime, const TimingFigures& f);
    uint64_t rows() const { return rows_; }
    const std::string& path() const { return path_; }
    const std::string& failure() const { return failure_; }

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::vector<uint64_t> previous_;
    uint64_t rows_ = 0;
    std::string failure_;
};

// The timing object during bisshost run: made or found beside the run's
// block, read for the view, recorded once per second, summed up at the end.
// Any problem with the object is one printed line and a run without figures;
// the run itself goes on.
class RunTiming {
  public:
    // Creates BLOCK.timing when there is none (and removes it at the end when
    // `removeAtEnd`), or opens the one there. `recordPath`: the timing CSV,
    // empty for none (HostError when it cannot be written).
    RunTiming(const std::string& blockName, bool removeAtEnd, const std::string& recordPath);
    ~RunTiming();
    RunTiming(const RunTiming&) = delete;
    RunTiming& operator=(const RunTiming&) = delete;

    // The object made here stays after the run after all (it goes with a
    // block the run made and keeps).
    void Keep() { remove_ = false; }
    // Reads the figures; writes a CSV row when a second has passed since the last.
    void Update(double hostTime);
    // The view's line, and the plain line's part (empty without figures).
    std::string ViewLine() const;
    std::string PlainPart() const;
    // The last read and row; the summary lines to print after the run.
    std::string Finish(double hostTime);
    // The failed write of the timing file, empty while there is none: the run
    // then stops as for any recording that cannot be written.
    std::string failure() const;
    // The figures last read; none while the process publishes none.
    const std::optional<TimingFigures>& latest() const { return latest_; }

  private:
    std::optional<TimingObject> object_;
    std::optional<TimingFigures> latest_;
    std::optional<TimingCsv> csv_;
    std::string name_;
    std::string problem_;
    bool remove_ = false;
    double lastRow_ = 0;
};

}  // namespace bisshost
