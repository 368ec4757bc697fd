/*
 * Makes, opens, reads and removes a shared-memory object of tick statistics that another process
 * fills, and turns its figures into text, JSON and CSV. TimingObject owns the mapping and its
 * lost-page guard; Read copies the shared fields into a TimingFigures, and the formatting
 * functions work on that copy. RunTiming joins these for one run: its constructor opens or creates
 * the object, Update reads it and writes CSV rows about once a second, and Finish does the last
 * read and row. A writerPid of 0 means that no process has taken the object, so the text views
 * then show no figures.
 */
#include "host/timing.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/block.h"

namespace bisshost {
namespace {

std::string Errno(int err) { return std::strerror(err); }

std::string Us(int64_t ns) { return std::to_string(ns / 1000); }

}  // namespace

std::string TimingName(const std::string& blockName) {
    CheckBlockName(blockName);
    const std::string name = blockName + kTimingSuffix;
    if (name.size() > NAME_MAX - 1) {
        throw HostError("block name is too long for a timing object beside it (" +
                        name.substr(0, 40) + "... would be longer than " +
                        std::to_string(NAME_MAX - 1) + " characters)");
    }
    return name;
}

TimingObject TimingObject::Create(const std::string& blockName) {
    const std::string name = TimingName(blockName);
    const std::string path = "/" + name;
    // The umask belongs to the whole process, so the old one is put back before any throw; 077
    // takes no bit from 0600. O_EXCL makes the creation fail when the name is taken, so two
    // creators cannot both fill in a header.
    const mode_t old = umask(077);
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int err = errno;
    umask(old);
    if (fd < 0) {
        if (err == EEXIST) {
            throw HostError("timing object '" + name + "' already exists; nothing was changed");
        }
        throw HostError("cannot create timing object '" + name + "': " + Errno(err));
    }
    void* map = MAP_FAILED;
    // A new object has size 0, and touching a mapped page past its end would raise SIGBUS, so it
    // gets its full size before it is mapped. If either call fails, map stays MAP_FAILED and the
    // one error path below covers all three calls.
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, sizeof(TimingBlock)) == 0) {
        map = mmap(nullptr, sizeof(TimingBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int e = errno;
    close(fd);
    if (map == MAP_FAILED) {
        // Takes the half-made name away again; left there, it would make the next Create fail with
        // EEXIST.
        shm_unlink(path.c_str());
        throw HostError("cannot make timing object '" + name + "': " + Errno(e));
    }
    auto* t = static_cast<TimingBlock*>(map);
    std::memset(t, 0, sizeof(TimingBlock));
    t->version = kTimingVersion;
    t->size = sizeof(TimingBlock);
    t->bucketNs = kTimingBucketNs;
    t->bucketCount = kTimingBuckets;
    t->cpu = -1;
    // The magic last: a process that finds it finds the whole header.
    TimingStore(t->magic, kTimingMagic, std::memory_order_release);
    return TimingObject(name, t);
}

std::optional<TimingObject> TimingObject::Open(const std::string& blockName, bool writable) {
    return OpenObject(blockName, writable, true);
}

// Opens, checks and maps an existing object for both Open and Remove. A missing name gives
// nullopt; any other obstacle throws. ownerWritesAlone adds the mode check, which Remove leaves
// out so that an object with too wide a mode can still be removed.
std::optional<TimingObject> TimingObject::OpenObject(const std::string& blockName, bool writable,
                                                     bool ownerWritesAlone) {
    const std::string name = TimingName(blockName);
    // As a block is opened: no symbolic link followed, no wait for a FIFO's
    // writer, nothing but a regular file of a timing object's size taken.
    const int fd = shm_open(("/" + name).c_str(),
                            (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        throw HostError("cannot open timing object '" + name +
                        "': " + (err == ELOOP ? std::string("it is a symbolic link") : Errno(err)));
    }
    struct stat st {};
    // A larger object passes, since just the first sizeof(TimingBlock) bytes are mapped. A smaller
    // one must not: a read past its last page would raise SIGBUS.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(sizeof(TimingBlock))) {
        close(fd);
        throw HostError("'" + name + "' is not a timing object (not a regular file of " +
                        std::to_string(sizeof(TimingBlock)) + " bytes)");
    }
    // Figures that others could write would be shown as the process's; the
    // process refuses such an object, and so does bisshost.
    if (ownerWritesAlone && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw HostError("timing object '" + name + "' is writable by group or others (mode " + mode +
                        "); bissacq refuses such an object (chmod go-w)");
    }
    void* map = mmap(nullptr, sizeof(TimingBlock), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_SHARED, fd, 0);
    const int err = errno;
    close(fd);
    if (map == MAP_FAILED) throw HostError("cannot map timing object '" + name + "': " + Errno(err));
    // The TimingObject takes over the mapping before the header is checked, so the throw below
    // unmaps it through the destructor. lost() is asked after the header was read, since a
    // truncation may first show in that read.
    TimingObject object(name, static_cast<TimingBlock*>(map));
    if (!TimingHeaderFits(*object.map_) || object.lost()) {
        throw HostError("'" + name + "' is not a timing object of version " +
                        std::to_string(kTimingVersion));
    }
    return object;
}

bool TimingObject::Remove(const std::string& blockName) {
    const std::string name = TimingName(blockName);
    // Throws for an object that is not one; one that others may write goes too.
    if (!OpenObject(blockName, false, false)) return false;
    if (shm_unlink(("/" + name).c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        throw HostError("cannot remove timing object '" + name + "': " + Errno(err));
    }
    return true;
}

// A host that truncates the object under bisshost costs the figures, not
// bisshost: the mapping is guarded as a block's is.
TimingObject::TimingObject(std::string name, TimingBlock* map)
    : name_(std::move(name)), map_(map), guard_(GuardMapping(map, sizeof(TimingBlock))) {}

TimingObject::TimingObject(TimingObject&& o) noexcept
    : name_(std::move(o.name_)), map_(o.map_), guard_(o.guard_) {
    // The source gives up the mapping and the guard slot, so its destructor does not unmap what
    // this object now holds.
    o.map_ = nullptr;
    o.guard_ = -1;
}

TimingObject& TimingObject::operator=(TimingObject&& o) noexcept {
    if (this != &o) {
        Release();
        name_ = std::move(o.name_);
        map_ = o.map_;
        guard_ = o.guard_;
        o.map_ = nullptr;
        o.guard_ = -1;
    }
    return *this;
}

TimingObject::~TimingObject() { Release(); }

// Leaves map_ null and guard_ -1, so a second call unmaps nothing. The guard goes before the
// mapping: once the range is unmapped, the kernel may give the same addresses to something else.
void TimingObject::Release() {
    UnguardMapping(guard_);
    guard_ = -1;
    if (map_ != nullptr) munmap(map_, sizeof(TimingBlock));
    map_ = nullptr;
}

bool TimingObject::lost() const { return MappingLost(guard_); }

// Copies the fields one by one while the writer may be running, so a tick that lands during the
// read can show in some figures and not in others. The acquire load of ticks comes first and keeps
// the loads after it from moving ahead of it.
TimingFigures TimingObject::Read() const {
    TimingBlock* t = map_;
    TimingFigures f;
    f.ticks = TimingLoad(t->ticks, std::memory_order_acquire);
    f.writerPid = TimingLoad(t->writerPid, std::memory_order_acquire);
    f.cpu = TimingLoad(t->cpu);
    f.policy = TimingLoad(t->policy);
    f.priority = TimingLoad(t->priority);
    f.startNs = TimingLoad(t->startNs);
    f.overruns = TimingLoad(t->overruns);
    f.lastLatencyNs = TimingLoad(t->lastLatencyNs);
    f.maxLatencyNs = TimingLoad(t->maxLatencyNs);
    f.lastExecNs = TimingLoad(t->lastExecNs);
    f.maxExecNs = TimingLoad(t->maxExecNs);
    f.lastCpuNs = TimingLoad(t->lastCpuNs);
    f.maxCpuNs = TimingLoad(t->maxCpuNs);
    f.histogram.resize(kTimingBuckets + 1);
    for (uint32_t i = 0; i <= kTimingBuckets; ++i) f.histogram[i] = TimingLoad(t->histogram[i]);
    // Looked at after the loads: a truncation met by one of them shows here.
    if (lost()) throw HostError("timing object '" + name_ + "' was truncated; its figures are gone");
    // Signal 0 delivers nothing and just tests whether the process exists; EPERM means that it
    // does but belongs to another user. A pid of 0 or below is kept from kill, where it would
    // address process groups.
    f.writerRunning = f.writerPid > 0 && (kill(f.writerPid, 0) == 0 || errno == EPERM);
    return f;
}

void TimingObject::ClearWriter() {
    // After a truncation there is nothing left to mark, so the store is skipped. Only the pid is
    // cleared; the counts stay as they are.
    if (!lost()) TimingStore(map_->writerPid, int32_t{0}, std::memory_order_release);
}

// Walks the buckets from the lowest latency up and returns the first index at which the running
// count reaches the wanted share of the total. With counts {2, 5, 3} and 0.5, need is 5 and the
// running count goes 2, 7, so the result is 1; with 0.99, need is 9.9 and the result is 2.
int LatencyPercentileUs(const std::vector<uint64_t>& h, double fraction) {
    uint64_t total = 0;
    for (uint64_t c : h) total += c;
    if (total == 0) return -1;
    const double need = fraction * static_cast<double>(total);
    uint64_t seen = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        seen += h[i];
        // The small allowance keeps a product that rounding put just above a whole number from
        // moving the result one bucket up.
        if (static_cast<double>(seen) >= need - 1e-9) return static_cast<int>(i);
    }
    return static_cast<int>(h.size()) - 1;
}

LatencyPercentiles Percentiles(const std::vector<uint64_t>& h) {
    return {LatencyPercentileUs(h, 0.5), LatencyPercentileUs(h, 0.99), LatencyPercentileUs(h, 0.999)};
}

// Works bucket by bucket, with a missing earlier bucket taken as 0, so an empty before gives now
// itself. For now {5, 2} and before {3, 4} the result is {2, 2}: the second count fell, so it
// stands as it is instead of wrapping below zero.
std::vector<uint64_t> HistogramSince(const std::vector<uint64_t>& now,
                                     const std::vector<uint64_t>& before) {
    std::vector<uint64_t> out(now.size(), 0);
    for (size_t i = 0; i < now.size(); ++i) {
        // A count below the earlier one means the object was taken anew.
        const uint64_t b = i < before.size() ? before[i] : 0;
        out[i] = now[i] >= b ? now[i] - b : now[i];
    }
    return out;
}

std::string PercentileText(int us) {
    if (us < 0) return "-";
    if (us >= static_cast<int>(kTimingBuckets)) return ">=" + std::to_string(kTimingBuckets);
    return std::to_string(us);
}

std::string PolicyName(int policy) {
    switch (policy) {
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        case SCHED_OTHER:
            return "SCHED_OTHER";
        default:
            return std::to_string(policy);
    }
}

std::string TimingSummary(const TimingFigures& f) {
    // Tests the pid, not writerRunning, so the figures of a process that has ended are still
    // shown.
    if (f.writerPid == 0) return "timing: no process has filled it yet";
    const LatencyPercentiles p = Percentiles(f.histogram);
    std::string out =
        "ticks " + std::to_string(f.ticks) + "  overruns " + std::to_string(f.overruns) +
        "  latency p50 " + PercentileText(p.p50) + "  p99 " + PercentileText(p.p99) + "  p99.9 " +
        PercentileText(p.p999) + "  max " + Us(f.maxLatencyNs) +
        " us  exec max " + Us(f.maxExecNs) + " us  " + PolicyName(f.policy);
    if (f.policy == SCHED_FIFO || f.policy == SCHED_RR) out += " " + std::to_string(f.priority);
    out += f.cpu >= 0 ? " on CPU " + std::to_string(f.cpu) : " unpinned";
    return out;
}

std::string TimingText(const std::string& name, const TimingFigures& f) {
    std::string out = "timing object  " + name + "\n";
    if (f.writerPid == 0) return out + "writer         none yet: no process has taken it\n";
    const LatencyPercentiles p = Percentiles(f.histogram);
    char line[256];
    std::snprintf(line, sizeof line, "writer         pid %d (%s)\n", f.writerPid,
                  f.writerRunning ? "running" : "ended");
    out += line;
    std::snprintf(line, sizeof line, "timer thread   %s %d, %s\n", PolicyName(f.policy).c_str(),
                  f.priority, f.cpu >= 0 ? ("CPU " + std::to_string(f.cpu)).c_str() : "unpinned");
    out += line;
    std::snprintf(line, sizeof line, "ticks          %llu\noverruns       %llu\n",
                  static_cast<unsigned long long>(f.ticks),
                  static_cast<unsigned long long>(f.overruns));
    out += line;
    out += "latency/us     p50 " + PercentileText(p.p50) + "  p99 " + PercentileText(p.p99) + "  p99.9 " +
           PercentileText(p.p999) + "  max " + Us(f.maxLatencyNs) +
           "  last " + Us(f.lastLatencyNs) + "\n";
    out += "exec/us        last " + Us(f.lastExecNs) + "  max " + Us(f.maxExecNs) +
           "  (thread CPU: last " + Us(f.lastCpuNs) + "  max " + Us(f.maxCpuNs) + ")\n";
    return out;
}

// Unlike the text forms, this gives the whole object even when no process has taken it, with null
// for a percentile that has no counts. Nothing needs escaping, since PolicyName gives fixed names
// or a number.
std::string TimingJson(const TimingFigures& f) {
    const LatencyPercentiles p = Percentiles(f.histogram);
    auto pct = [](int us) { return us < 0 ? std::string("null") : std::to_string(us); };
    std::string out =
        "{\"writer_pid\":" + std::to_string(f.writerPid) +
        ",\"writer_running\":" + (f.writerRunning ? "true" : "false") +
        ",\"cpu\":" + std::to_string(f.cpu) + ",\"policy\":\"" + PolicyName(f.policy) +
        "\",\"priority\":" + std::to_string(f.priority) + ",\"ticks\":" + std::to_string(f.ticks) +
        ",\"overruns\":" + std::to_string(f.overruns) +
        ",\"last_latency_ns\":" + std::to_string(f.lastLatencyNs) +
        ",\"max_latency_ns\":" + std::to_string(f.maxLatencyNs) +
        ",\"last_exec_ns\":" + std::to_string(f.lastExecNs) +
        ",\"max_exec_ns\":" + std::to_string(f.maxExecNs) +
        ",\"last_cpu_ns\":" + std::to_string(f.lastCpuNs) +
        ",\"max_cpu_ns\":" + std::to_string(f.maxCpuNs) + ",\"p50_us\":" + pct(p.p50) +
        ",\"p99_us\":" + pct(p.p99) + ",\"p999_us\":" + pct(p.p999) +
        ",\"overflow_from_us\":" + std::to_string(kTimingBuckets) + ",\"histogram\":{";
    bool first = true;
    // Zero counts are left out, which keeps the object small: counts {0, 3, 0, 1} become
    // {"1":3,"3":1}.
    for (size_t i = 0; i < f.histogram.size(); ++i) {
        if (f.histogram[i] == 0) continue;
        out += (first ? "\"" : ",\"") + std::to_string(i) + "\":" + std::to_string(f.histogram[i]);
        first = false;
    }
    return out + "}}";
}

TimingCsv::TimingCsv(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr)
        throw HostError("cannot write timing file '" + path + "': " + Errno(errno));
    std::fprintf(
        file_,
        "host_time,ticks,overruns,p50_us,p99_us,p999_us,max_us,interval_ticks,interval_p99_us,"
        "interval_max_us,max_exec_us,policy,cpu\n");
}

TimingCsv::~TimingCsv() {
    if (file_ != nullptr) std::fclose(file_);
}

// Writes cumulative figures beside those of the interval since the last row. With previous_ {4, 1,
// 0} and a new histogram {6, 1, 2}, the interval is {2, 0, 2}: 4 ticks, p99 and maximum both 2.
// For the first row previous_ is empty, so its interval is all that was counted so far.
void TimingCsv::Write(double hostTime, const TimingFigures& f) {
    if (!failure_.empty()) return;
    const std::vector<uint64_t> interval = HistogramSince(f.histogram, previous_);
    uint64_t intervalTicks = 0;
    int intervalMax = -1;
    for (size_t i = 0; i < interval.size(); ++i) {
        intervalTicks += interval[i];
        if (interval[i] != 0) intervalMax = static_cast<int>(i);
    }
    auto num = [](int us) { return us < 0 ? std::string() : std::to_string(us); };
    const LatencyPercentiles p = Percentiles(f.histogram);
    std::fprintf(file_, "%.6f,%llu,%llu,%s,%s,%s,%lld,%llu,%s,%s,%lld,%s,%d\n", hostTime,
                 static_cast<unsigned long long>(f.ticks),
                 static_cast<unsigned long long>(f.overruns), num(p.p50).c_str(), num(p.p99).c_str(),
                 num(p.p999).c_str(),
                 static_cast<long long>(f.maxLatencyNs / 1000),
                 static_cast<unsigned long long>(intervalTicks),
                 num(LatencyPercentileUs(interval, 0.99)).c_str(), num(intervalMax).c_str(),
                 static_cast<long long>(f.maxExecNs / 1000), PolicyName(f.policy).c_str(), f.cpu);
    // Flushing each row shows a full disk at this row, not at the end. ferror also catches a
    // failure inside fprintf, after which errno may be 0; EIO then stands in.
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        failure_ = "cannot write timing file '" + path_ + "': " + Errno(errno != 0 ? errno : EIO);
        return;
    }
    previous_ = f.histogram;
    ++rows_;
}

// A CSV that cannot be opened throws out of the constructor, while trouble with the timing object
// is kept in problem_ and leaves object_ empty, which the other methods take as a run without
// figures. remove_ is set just for an object made here, so one that was found stays.
RunTiming::RunTiming(const std::string& blockName, bool removeAtEnd,
                     const std::string& recordPath) {
    // The file first: one that cannot be written leaves no object made for it.
    if (!recordPath.empty()) csv_.emplace(recordPath);
    try {
        name_ = TimingName(blockName);
        object_ = TimingObject::Open(blockName, true);
        if (object_) {
            // A pid left by an earlier run would make old figures look current; this store needs
            // the writable open above.
            object_->ClearWriter();
        } else {
            object_ = TimingObject::Create(blockName);
            remove_ = removeAtEnd;
        }
    } catch (const HostError& e) {
        problem_ = e.what();
        object_.reset();
        std::printf("bisshost: no timing figures in this run: %s\n", e.what());
    }
}

RunTiming::~RunTiming() {
    // Takes away the name; the mapping itself goes when object_ is destroyed after this body.
    if (remove_) shm_unlink(("/" + name_).c_str());
}

void RunTiming::Update(double hostTime) {
    if (!object_) return;
    try {
        latest_ = object_->Read();
    } catch (const HostError& e) {
        // With object_ gone later calls return at once, and with latest_ gone no stale figures are
        // shown.
        problem_ = e.what();
        object_.reset();
        latest_.reset();
        return;
    }
    // lastRow_ starts at 0 and hostTime counts from the epoch, so the first read with a writer
    // gives a row at once. After a row at 100.0, a call at 100.9 writes nothing and one at 101.1
    // does.
    if (csv_ && latest_->writerPid != 0 && hostTime - lastRow_ >= 1.0) {
        csv_->Write(hostTime, *latest_);
        lastRow_ = hostTime;
    }
}

std::string RunTiming::ViewLine() const {
    if (!problem_.empty()) return "timing: none (" + problem_ + ")";
    if (!latest_) return "timing: waiting for the first read";
    if (latest_->writerPid == 0) return "timing: the process has not taken " + name_ + " yet";
    return "timing " + TimingSummary(*latest_);
}

std::string RunTiming::failure() const { return csv_ ? csv_->failure() : std::string(); }

std::string RunTiming::PlainPart() const {
    if (!latest_ || latest_->writerPid == 0) return {};
    const LatencyPercentiles p = Percentiles(latest_->histogram);
    return " | ticks=" + std::to_string(latest_->ticks) +
           " overruns=" + std::to_string(latest_->overruns) + " p50=" + PercentileText(p.p50) +
           "us p99=" + PercentileText(p.p99) + "us p99.9=" + PercentileText(p.p999) +
           "us max=" + Us(latest_->maxLatencyNs) + "us";
}

std::string RunTiming::Finish(double hostTime) {
    if (object_) {
        try {
            latest_ = object_->Read();
            // Written without the one-second test, so the last interval may be shorter.
            if (csv_ && latest_->writerPid != 0) csv_->Write(hostTime, *latest_);
        } catch (const HostError& e) {
            problem_ = e.what();
            latest_.reset();
        }
    }
    std::string out;
    if (latest_ && latest_->writerPid != 0) {
        out = "bisshost: timing: " + TimingSummary(*latest_) + "\n";
    } else if (!problem_.empty()) {
        out = "bisshost: timing: none (" + problem_ + ")\n";
    } else {
        out = "bisshost: timing: the process did not fill " + name_ + "\n";
    }
    if (csv_ && csv_->failure().empty()) {
        out += "bisshost: recorded " + std::to_string(csv_->rows()) + " timing rows to " +
               csv_->path() + "\n";
    }
    return out;
}

}  // namespace bisshost
