#include "host/block.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

namespace bisshost {
namespace {

std::string PathOf(const std::string& name) { return "/" + name; }

std::string Errno(int err) { return std::strerror(err); }

template <typename T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

void CheckBlockName(const std::string& name) {
    if (name.empty()) throw HostError("a block name must not be empty");
    if (name.find('/') != std::string::npos) {
        throw HostError("block name '" + name + "' must not contain '/'");
    }
    if (name.size() > NAME_MAX - 1) {
        throw HostError("block name is longer than " + std::to_string(NAME_MAX - 1) + " characters");
    }
    if (name == "." || name == "..") throw HostError("block name '" + name + "' is not allowed");
}

Block Block::Create(const std::string& name, size_t size) {
    CheckBlockName(name);
    const mode_t old = umask(077);
    int fd = shm_open(PathOf(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const int err = errno;
    umask(old);
    if (fd < 0) {
        if (err == EEXIST) throw HostError("block '" + name + "' already exists; nothing was changed");
        throw HostError("cannot create block '" + name + "': " + Errno(err));
    }
    // The object is new and ours: a failure from here on removes it again.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        close(fd);
        shm_unlink(PathOf(name).c_str());
        throw HostError("cannot size block '" + name + "': " + Errno(e));
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapErr = errno;
    close(fd);
    if (map == MAP_FAILED) {
        shm_unlink(PathOf(name).c_str());
        throw HostError("cannot map block '" + name + "': " + Errno(mapErr));
    }
    // ftruncate of a new object gives zero bytes already; clear anyway so
    // the block's state never depends on that.
    std::memset(map, 0, size);
    return Block(name, map, size);
}

Block Block::Open(const std::string& name, bool writable) {
    CheckBlockName(name);
    int fd = shm_open(PathOf(name).c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) throw HostError("no block named '" + name + "'");
        throw HostError("cannot open block '" + name + "': " + Errno(err));
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw HostError("'" + name + "' is not a shared-memory block");
    }
    if (st.st_size < static_cast<off_t>(kSharedDataBlockExtent)) {
        close(fd);
        throw HostError("block '" + name + "' is " + std::to_string(st.st_size) +
                        " bytes, smaller than the " + std::to_string(kSharedDataBlockExtent) +
                        " bytes the process uses");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    const int mapErr = errno;
    close(fd);
    if (map == MAP_FAILED) throw HostError("cannot map block '" + name + "': " + Errno(mapErr));
    return Block(name, map, size);
}

void Block::Remove(const std::string& name) {
    CheckBlockName(name);
    if (shm_unlink(PathOf(name).c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) throw HostError("no block named '" + name + "'");
        throw HostError("cannot remove block '" + name + "': " + Errno(err));
    }
}

bool Block::Exists(const std::string& name) {
    CheckBlockName(name);
    int fd = shm_open(PathOf(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return errno != ENOENT;
    close(fd);
    return true;
}

Block::Block(Block&& other) noexcept
    : name_(std::move(other.name_)), map_(other.map_), size_(other.size_) {
    other.map_ = nullptr;
    other.size_ = 0;
}

Block& Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        if (map_ != nullptr) munmap(map_, size_);
        name_ = std::move(other.name_);
        map_ = other.map_;
        size_ = other.size_;
        other.map_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Block::~Block() {
    if (map_ != nullptr) munmap(map_, size_);
}

// ---------------------------------------------------------------------------

bool Snapshot::SameDataAs(const Snapshot& o) const {
    return SameBits(dAngle, o.dAngle) && SameBits(dTime, o.dTime) &&
           SameBits(nChannelError, o.nChannelError);
}

bool Snapshot::SameAs(const Snapshot& o) const {
    return dwStopFlag == o.dwStopFlag && nDisplayTimes == o.nDisplayTimes &&
           nErrorCheck == o.nErrorCheck && SameDataAs(o);
}

Snapshot ReadOnce(SharedDataBlock* b) {
    Snapshot s;
    s.dwStopFlag = BlockLoad(b->dwStopFlag);
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            s.dAngle[c][k] = BlockLoad(b->dAngle[c][k]);
            s.dTime[c][k] = BlockLoad(b->dTime[c][k]);
        }
    }
    for (int k = 0; k < kChannelCount; ++k) s.nChannelError[k] = BlockLoad(b->nChannelError[k]);
    s.nDisplayTimes = BlockLoad(b->nDisplayTimes);
    s.nErrorCheck = BlockLoad(b->nErrorCheck);
    return s;
}

Snapshot ReadCoherent(SharedDataBlock* block, int maxPasses, int* passes) {
    return ReadCoherentWith([block] { return ReadOnce(block); }, maxPasses, passes);
}

// ---------------------------------------------------------------------------

namespace {
const char* const kFieldList =
    "dwStopFlag, nDisplayTimes, nErrorCheck (control fields); dAngle, dTime, "
    "dAngle[card][channel], dTime[card][channel], nChannelError, nChannelError[channel] "
    "(card 0-1, channel 0-4)";
}

FieldRef ParseField(const std::string& text) {
    static const std::regex pattern(R"(^([A-Za-z]+)(?:\[([0-9])\])?(?:\[([0-9])\])?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        throw HostError("unknown field '" + text + "'; fields: " + kFieldList);
    }
    const std::string base = m[1];
    const int first = m[2].matched ? std::stoi(m[2]) : -1;
    const int second = m[3].matched ? std::stoi(m[3]) : -1;
    auto bad = [&] { return HostError("unknown field '" + text + "'; fields: " + kFieldList); };
    auto scalar = [&](FieldRef::Kind kind) {
        if (first != -1) throw bad();
        return FieldRef{kind};
    };
    if (base == "dwStopFlag") return scalar(FieldRef::Kind::StopFlag);
    if (base == "nDisplayTimes") return scalar(FieldRef::Kind::DisplayTimes);
    if (base == "nErrorCheck") return scalar(FieldRef::Kind::ErrorCheck);
    if (base == "dAngle" || base == "dTime") {
        const auto kind = base == "dAngle" ? FieldRef::Kind::Angle : FieldRef::Kind::Time;
        if (first == -1) return FieldRef{kind};
        if (second == -1 || first >= kCardCount || second >= kChannelCount) throw bad();
        return FieldRef{kind, first, second};
    }
    if (base == "nChannelError") {
        if (first == -1) return FieldRef{FieldRef::Kind::ChannelError};
        if (second != -1 || first >= kChannelCount) throw bad();
        return FieldRef{FieldRef::Kind::ChannelError, 0, first};
    }
    throw bad();
}

std::string ExactDouble(double value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string FormatField(const Snapshot& s, const FieldRef& f) {
    using K = FieldRef::Kind;
    auto doubles = [&](const double (&a)[kCardCount][kChannelCount]) {
        if (f.card >= 0) return ExactDouble(a[f.card][f.channel]);
        std::string out;
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                if (!out.empty()) out += ' ';
                out += ExactDouble(a[c][k]);
            }
        }
        return out;
    };
    switch (f.kind) {
        case K::StopFlag: return std::to_string(s.dwStopFlag);
        case K::DisplayTimes: return std::to_string(s.nDisplayTimes);
        case K::ErrorCheck: return std::to_string(s.nErrorCheck);
        case K::Angle: return doubles(s.dAngle);
        case K::Time: return doubles(s.dTime);
        case K::ChannelError: {
            if (f.channel >= 0) return std::to_string(s.nChannelError[f.channel]);
            std::string out;
            for (int k = 0; k < kChannelCount; ++k) {
                if (k) out += ' ';
                out += std::to_string(s.nChannelError[k]);
            }
            return out;
        }
    }
    return {};
}

namespace {
// Whole-text integer parse, decimal or 0x hexadecimal, with an optional '-'
// for decimal. False for anything else (empty, trailing text, overflow).
bool ParseInteger(const std::string& text, long long& out) {
    if (text.empty() || text.size() > 24) return false;
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    int base = 10;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (negative) return false;
        base = 16;
        p += 2;
    }
    if (p == end) return false;
    unsigned long long magnitude = 0;
    auto r = std::from_chars(p, end, magnitude, base);
    if (r.ec != std::errc() || r.ptr != end) return false;
    if (magnitude > (1ULL << 40)) return false;  // far outside every field's range
    out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}
}  // namespace

uint32_t ParseControlValue(const FieldRef& f, const std::string& text) {
    if (!f.IsControl()) {
        throw HostError("only the control fields dwStopFlag, nDisplayTimes and nErrorCheck can be set");
    }
    long long v = 0;
    const bool ok = ParseInteger(text, v);
    long long lo = 0, hi = 0;
    const char* name = "";
    switch (f.kind) {
        case FieldRef::Kind::StopFlag: lo = 0; hi = 0xFFFFFFFFLL; name = "dwStopFlag"; break;
        case FieldRef::Kind::DisplayTimes: lo = INT32_MIN; hi = INT32_MAX; name = "nDisplayTimes"; break;
        default: lo = INT32_MIN; hi = 0xFFFFFFFFLL; name = "nErrorCheck"; break;
    }
    if (!ok || v < lo || v > hi) {
        throw HostError("value '" + text + "' is not valid for " + name + ": an integer from " +
                        std::to_string(lo) + " to " + std::to_string(hi) +
                        " (decimal or 0x hexadecimal) is needed; nothing was changed");
    }
    return static_cast<uint32_t>(v);
}

void WriteControl(SharedDataBlock* b, const FieldRef& f, uint32_t bits) {
    switch (f.kind) {
        case FieldRef::Kind::StopFlag: BlockStore(b->dwStopFlag, bits); break;
        case FieldRef::Kind::DisplayTimes: BlockStore(b->nDisplayTimes, static_cast<int32_t>(bits)); break;
        case FieldRef::Kind::ErrorCheck: BlockStore(b->nErrorCheck, static_cast<int32_t>(bits)); break;
        default: throw HostError("not a control field");
    }
}

std::string SnapshotJson(const Snapshot& s) {
    auto number = [](double d) {
        // JSON has no NaN or infinity: a block the process never wrote may hold any bits.
        if (d != d || d > 1.7976931348623157e308 || d < -1.7976931348623157e308) return std::string("null");
        return ExactDouble(d);
    };
    std::string out = "{\"dwStopFlag\":" + std::to_string(s.dwStopFlag);
    for (const char* which : {"dAngle", "dTime"}) {
        const auto& a = std::string(which) == "dAngle" ? s.dAngle : s.dTime;
        out += std::string(",\"") + which + "\":[";
        for (int c = 0; c < kCardCount; ++c) {
            out += c ? ",[" : "[";
            for (int k = 0; k < kChannelCount; ++k) out += (k ? "," : "") + number(a[c][k]);
            out += "]";
        }
        out += "]";
    }
    out += ",\"nChannelError\":[";
    for (int k = 0; k < kChannelCount; ++k) out += (k ? "," : "") + std::to_string(s.nChannelError[k]);
    out += "],\"nDisplayTimes\":" + std::to_string(s.nDisplayTimes) +
           ",\"nErrorCheck\":" + std::to_string(s.nErrorCheck) + "}";
    return out;
}

std::string SnapshotText(const Snapshot& s) {
    char line[160];
    std::string out;
    std::snprintf(line, sizeof line, "dwStopFlag     %u\nnDisplayTimes  %d\nnErrorCheck    %d\n",
                  s.dwStopFlag, s.nDisplayTimes, s.nErrorCheck);
    out += line;
    out += "card channel        dAngle        dTime  nChannelError\n";
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            std::string flag = c == 0 ? std::to_string(s.nChannelError[k]) : "-";
            std::snprintf(line, sizeof line, "%4d %7d %13.4f %12.2f  %13s\n", c, k, s.dAngle[c][k],
                          s.dTime[c][k], flag.c_str());
            out += line;
        }
    }
    return out;
}

}  // namespace bisshost
