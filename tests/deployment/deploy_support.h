// Helpers of the deployment tests: what /proc says about a process's
// threads, a timing object read by raw byte offsets.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace deploy {

// One thread of a process as /proc/PID/task/TID shows it.
struct TaskInfo {
    pid_t tid = 0;
    std::string comm;
    int processor = -1;  // the CPU it last ran on (stat field 39)
    int rtPriority = 0;  // stat field 40
    int policy = -1;     // stat field 41
    std::set<int> affinity;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::set<int> CpusOf(const cpu_set_t& mask) {
    std::set<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mask)) out.insert(c);
    }
    return out;
}

inline std::vector<TaskInfo> Tasks(pid_t pid) {
    std::vector<TaskInfo> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        TaskInfo t;
        t.tid = static_cast<pid_t>(std::stoi(e->d_name));
        const std::string stat = ReadText(dir + "/" + e->d_name + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        t.comm = stat.substr(open + 1, close - open - 1);
        // Fields after the name, numbered from 3 (the state).
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        auto field = [&](size_t n) {
            return n - 3 < fields.size() ? std::stoi(fields[n - 3]) : -1;
        };
        t.processor = field(39);
        t.rtPriority = field(40);
        t.policy = field(41);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(t.tid, sizeof mask, &mask) == 0) t.affinity = CpusOf(mask);
        out.push_back(t);
    }
    closedir(d);
    return out;
}

inline const TaskInfo* TaskNamed(const std::vector<TaskInfo>& tasks, const std::string& comm) {
    for (const TaskInfo& t : tasks) {
        if (t.comm == comm) return &t;
    }
    return nullptr;
}

// VmLck of a process in KiB, -1 when unreadable.
inline long LockedKib(pid_t pid) {
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A timing object read by the byte offsets of its layout, written down here
// apart from shared/TimingBlock.h: what a host of another build relies on.
namespace raw {
constexpr size_t kMagic = 0x00, kVersion = 0x04, kSize = 0x08, kBucketNs = 0x0C,
                 kBucketCount = 0x10, kWriterPid = 0x18, kCpu = 0x1C, kPolicy = 0x20,
                 kPriority = 0x24, kStartNs = 0x28, kTicks = 0x30, kOverruns = 0x38,
                 kLastLatency = 0x40, kMaxLatency = 0x48, kLastExec = 0x50, kMaxExec = 0x58,
                 kLastCpu = 0x60, kMaxCpu = 0x68, kHistogram = 0x70;
constexpr size_t kBuckets = 5001;  // 0..4999 us and one overflow bucket
constexpr size_t kTotal = kHistogram + 8 * kBuckets;
}  // namespace raw

class RawTiming {
  public:
    explicit RawTiming(const std::string& objectName) {
        fd_ = open(("/dev/shm/" + objectName).c_str(), O_RDWR);
        if (fd_ >= 0) map_ = mmap(nullptr, raw::kTotal, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }
    ~RawTiming() {
        if (map_ != MAP_FAILED) munmap(map_, raw::kTotal);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return map_ != MAP_FAILED; }
    int fd() const { return fd_; }
    uint32_t U32(size_t offset) const { return Load<uint32_t>(offset); }
    int32_t I32(size_t offset) const { return Load<int32_t>(offset); }
    uint64_t U64(size_t offset) const { return Load<uint64_t>(offset); }
    int64_t I64(size_t offset) const { return Load<int64_t>(offset); }
    uint64_t Bucket(size_t i) const { return U64(raw::kHistogram + 8 * i); }
    uint64_t BucketSum() const {
        uint64_t sum = 0;
        for (size_t i = 0; i < raw::kBuckets; ++i) sum += Bucket(i);
        return sum;
    }
    unsigned char* bytes() const { return static_cast<unsigned char*>(map_); }

  private:
    template <typename T>
    T Load(size_t offset) const {
        return __atomic_load_n(reinterpret_cast<T*>(bytes() + offset), __ATOMIC_ACQUIRE);
    }
    int fd_ = -1;
    void* map_ = MAP_FAILED;
};

// The full path of a system program; empty when it is not installed.
inline std::string Which(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        if (access((dir + program).c_str(), X_OK) == 0) return dir + program;
    }
    return {};
}

inline size_t LineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace deploy
