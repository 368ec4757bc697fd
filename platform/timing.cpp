// The timing object beside the shared data block: opened and checked at
// timer creation, then filled by the timer thread.
//
// The process never trusts what the object holds: it reads only the header,
// once, to see that the object is one this build knows, and from then on only
// stores into it. Its counts live in the process (TimingWriter) and each new
// value is stored over whatever a host may have written there.
#include "platform/timing.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shared_objects.h"
#include "platform/stderr_line.h"
#include "shared/TimingBlock.h"

namespace rtplatform {

struct TimingWriter {
    TimingBlock* object = nullptr;
    int slot = -1;
    uint64_t ticksSeen = 0;
    uint64_t counts[kTimingBuckets + 1] = {};  // the histogram as this process counts it
};

namespace {

char g_blockName[NAME_MAX + 1] = {};
std::atomic<bool> g_taken{false};

void Warn(const std::string& path, const char* why) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "warning: timing object %s ignored: %s\n",
                                path.c_str(), why);
    if (n > 0) StderrLine(line);
}

uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Why an object was refused, as the warning says it; `err` is the open's
// own error where the object's kind was not the reason.
const char* Refusal(DWORD error, int err) {
    switch (error) {
        case ERROR_STOPPED_ON_SYMLINK: return "it is a symbolic link";
        case ERROR_DIRECTORY_NOT_SUPPORTED:
        case ERROR_BAD_FILE_TYPE: return "it is not a regular file";
        default: return std::strerror(err);
    }
}

// Opens and maps the object; null (after a warning where it exists) when it
// is missing or unfit. It is opened as the block is.
TimingBlock* MapObject(const std::string& name, int* slot) {
    const std::string path = "/" + name;
    int fd = -1;
    struct stat st {};
    if (DWORD refused = OpenSharedObject(name.c_str(), O_RDWR, &fd, &st)) {
        if (refused != ERROR_FILE_NOT_FOUND) Warn(path, Refusal(refused, errno));
        return nullptr;
    }
    const char* unfit = nullptr;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could write figures the host then shows as the process's.
        unfit = "group or others may write it";
    } else if (st.st_size < static_cast<off_t>(sizeof(TimingBlock))) {
        unfit = "it is smaller than a timing object";
    }
    void* map = MAP_FAILED;
    if (unfit == nullptr) {
        map = mmap(nullptr, sizeof(TimingBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) unfit = "it cannot be mapped";
    }
    close(fd);
    if (unfit != nullptr) {
        Warn(path, unfit);
        return nullptr;
    }
    auto* object = static_cast<TimingBlock*>(map);
    // A host that truncates it later costs the figures, not the process.
    *slot = RegisterRepairableMapping(map, sizeof(TimingBlock));
    if (!TimingHeaderFits(*object)) {
        Warn(path, "its header is not that of a timing object of version 1");
        UnregisterRepairableMapping(*slot);
        munmap(map, sizeof(TimingBlock));
        return nullptr;
    }
    return object;
}

}  // namespace

void NoteBlockName(const char* name) {
    if (name == nullptr || std::strlen(name) >= sizeof g_blockName) return;
    std::strcpy(g_blockName, name);
}

TimingWriter* OpenTimingObject(int cpu) {
    if (g_blockName[0] == '\0') return nullptr;
    const std::string name = std::string(g_blockName) + kTimingSuffix;
    if (name.size() > NAME_MAX - 1) return nullptr;  // no host can make such a name
    if (g_taken.exchange(true)) return nullptr;      // one timer fills it
    int slot = -1;
    TimingBlock* object = MapObject(name, &slot);
    if (object == nullptr) {
        g_taken = false;
        return nullptr;
    }
    auto* w = new TimingWriter;
    w->object = object;
    w->slot = slot;
    // Every figure from zero, whatever an earlier run or a host left; the
    // process id last, so a reader that sees it sees the zeroed figures.
    for (uint64_t& bucket : object->histogram) TimingStore(bucket, uint64_t{0});
    TimingStore(object->ticks, uint64_t{0});
    TimingStore(object->overruns, uint64_t{0});
    for (int64_t* f : {&object->lastLatencyNs, &object->maxLatencyNs, &object->lastExecNs,
                       &object->maxExecNs, &object->lastCpuNs, &object->maxCpuNs}) {
        TimingStore(*f, int64_t{0});
    }
    TimingStore(object->policy, int32_t{0});
    TimingStore(object->priority, int32_t{0});
    TimingStore(object->cpu, static_cast<int32_t>(cpu));
    TimingStore(object->startNs, MonotonicNs());
    TimingStore(object->writerPid, static_cast<int32_t>(getpid()), std::memory_order_release);
    return w;
}

void PublishTiming(TimingWriter* w, const RtTimerStatistics& s) {
    TimingBlock* t = w->object;
    if (s.ticks != w->ticksSeen) {
        // One publication per tick: the newest tick's latency is counted.
        const uint32_t b = TimingBucket(s.lastLatencyNs);
        ++w->counts[b];
        w->ticksSeen = s.ticks;
        TimingStore(t->histogram[b], w->counts[b]);
    }
    TimingStore(t->overruns, s.overruns);
    TimingStore(t->lastLatencyNs, s.lastLatencyNs);
    TimingStore(t->maxLatencyNs, s.maxLatencyNs);
    TimingStore(t->lastExecNs, s.lastExecNs);
    TimingStore(t->maxExecNs, s.maxExecNs);
    TimingStore(t->lastCpuNs, s.lastCpuNs);
    TimingStore(t->maxCpuNs, s.maxCpuNs);
    TimingStore(t->policy, static_cast<int32_t>(s.policy));
    TimingStore(t->priority, static_cast<int32_t>(s.priority));
    // The tick count last: a reader that loads it with acquire order finds
    // that tick in the histogram.
    TimingStore(t->ticks, s.ticks, std::memory_order_release);
}

void CloseTimingObject(TimingWriter* w) {
    if (w == nullptr) return;
    UnregisterRepairableMapping(w->slot);
    munmap(w->object, sizeof(TimingBlock));
    delete w;
    g_taken = false;
}

}  // namespace rtplatform
