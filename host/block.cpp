/*
 * Creates, opens and maps named shared memory objects, copies their fields coherently, and
 * converts fields to and from text. Create and Open hand a Block its descriptor and mapping, and
 * the Block registers that mapping in a process-wide table which a SIGBUS handler consults when an
 * object was truncated. Reads go through ReadCoherent into a Snapshot, and the formatting
 * functions work on that copy alone. Writes go from ParseField through the range check in
 * ParseControlValue to WriteControl. A guard slot must be given up before its mapping, and the
 * lost flag must be checked after the values are read.
 */
#include "host/block.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <regex>

#include "platform/machine_segment.h"

namespace bisshost {
namespace {

std::string PathOf(const std::string& name) { return "/" + name; }
// Where shm_open keeps the objects; for telling what a refused name is.
std::string FileOf(const std::string& name) { return "/dev/shm/" + name; }

std::string Errno(int err) { return std::strerror(err); }

// Compares object representations, which for the arrays of doubles in a Snapshot means that two
// identical NaNs match. With == a block holding a NaN would never equal itself, and ReadCoherent
// would never settle on it.
template <typename T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Expects a mode already known not to be a regular file; the texts are worded to fit into the
// sentence NotRegular builds.
const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

// Returns the error instead of throwing it, so that Open can close its descriptor first.
HostError NotRegular(const std::string& name, mode_t mode) {
    return HostError("'" + name + "' is not a regular file (" + KindOf(mode) + "): not a shared data block");
}

// Opens the object of an existing block: never through a symbolic link and
// never waiting (a FIFO would block the open until a writer came).
int OpenObject(const std::string& name, int access) {
    const int fd = shm_open(PathOf(name).c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    // Saved at once, because the lstat below may overwrite errno and the final message needs the
    // reason shm_open gave.
    const int err = errno;
    if (err == ENOENT) throw HostError("no block named '" + name + "'");
    // A symbolic link (ELOOP), a directory opened for writing (EISDIR), a
    // socket (ENXIO): say what the object is.
    struct stat st{};
    // lstat describes a symbolic link itself, where stat would describe its target. The result
    // shapes the message only; the open has failed either way.
    if (lstat(FileOf(name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw NotRegular(name, st.st_mode);
    throw HostError("cannot open block '" + name + "': " + Errno(err));
}

// True when the object is a simulated machine's segment: its first four
// bytes are the machine's magic and it is at least a segment long. Read with
// pread, so that nothing is mapped before the object is known.
bool IsMachineSegment(int fd, off_t size) {
    // A failed or short read below gives false as well, so the object then goes on to the
    // remaining checks in Open as an ordinary candidate.
    if (size < static_cast<off_t>(sizeof(rtmachine::Segment))) return false;
    uint32_t magic = 0;
    return pread(fd, &magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           magic == rtmachine::kMagic;
}

// The lost-page guard. A load or store into a mapping whose object was
// truncated raises SIGBUS; the handler replaces the whole mapping with
// private zero pages (mmap is a plain system call, safe in a handler), marks
// the slot lost and returns, so that the access is retried on a zero page.
// A fixed table of lock-free slots, since the handler can neither allocate
// nor lock. A SIGBUS at any other address gets the action installed before.
constexpr int kGuardSlots = 16;
// One guarded range, from begin up to but not including end. A begin of 0 marks the slot free, and
// while end is still 0 no address can fall inside, so a half-filled slot matches nothing.
struct GuardSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
GuardSlot g_guard[kGuardSlots];
// The SIGBUS action found at installation, kept so that OnSigbus can put it back for faults
// outside the table.
struct sigaction g_previousBus {};
std::once_flag g_guardInstalled;

void OnSigbus(int sig, siginfo_t* info, void*) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_guard) {
        const uintptr_t b = slot.begin.load(std::memory_order_acquire);
        const uintptr_t e = slot.end.load(std::memory_order_acquire);
        if (b != 0 && addr >= b && addr < e) {
            // Marked before the pages change: whoever reads a zero page
            // finds the block lost when it looks afterwards.
            slot.lost.store(true, std::memory_order_seq_cst);
            // MAP_FIXED swaps the pages in place, so pointers into the mapping stay valid. The new
            // pages are writable even where the block was mapped read-only.
            void* r = mmap(reinterpret_cast<void*>(b), e - b, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (r != MAP_FAILED) return;
            break;
        }
    }
    // Not ours: the earlier action takes the retried access (or, for a
    // signal someone sent, the signal sent again).
    sigaction(sig, &g_previousBus, nullptr);
    // A code of 0 or less means the signal was sent by a process, so no faulting access will
    // repeat it. SIGBUS is blocked while this handler runs, so the raised signal waits and reaches
    // the restored action on return.
    if (info->si_code <= 0) raise(sig);
}

// Registers a mapping and returns its slot, or -1 when all 16 are taken; the mapping then still
// works but is not protected. The first call installs the handler.
int Guard(void* map, size_t size) {
    std::call_once(g_guardInstalled, [] {
        struct sigaction sa{};
        sa.sa_sigaction = OnSigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previousBus);
    });
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto b = reinterpret_cast<uintptr_t>(map);
    for (int i = 0; i < kGuardSlots; ++i) {
        uintptr_t expected = 0;
        // The exchange succeeds only on a free slot, so two threads cannot claim the same one.
        if (g_guard[i].begin.compare_exchange_strong(expected, b)) {
            // Clears what an earlier user of the slot may have left, before the range goes live.
            g_guard[i].lost.store(false);
            // Stored last, since this is what makes the slot visible to the handler. The size is
            // rounded up to whole pages because the handler remaps whole pages: with 4096-byte
            // pages, 5000 bytes give (5000 + 4095) / 4096 = 2 pages, so end is b + 8192.
            g_guard[i].end.store(b + (size + page - 1) / page * page, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

// Clears end before begin. Once begin is 0 another thread may claim the slot, and a later store to
// end would wipe out the range that thread had just set.
void Unguard(int slot) {
    if (slot < 0) return;
    g_guard[slot].end.store(0);
    g_guard[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

void CheckBlockName(const std::string& name) {
    if (name.empty()) throw HostError("a block name must not be empty");
    if (name.find('/') != std::string::npos) {
        throw HostError("block name '" + name + "' must not contain '/'");
    }
    // NAME_MAX is 255 on Linux, so 254 characters pass and 255 do not.
    if (name.size() > NAME_MAX - 1) {
        throw HostError("block name is longer than " + std::to_string(NAME_MAX - 1) + " characters");
    }
    // These would resolve to directories, not to an object.
    if (name == "." || name == "..") throw HostError("block name '" + name + "' is not allowed");
    if (name.rfind(rtmachine::kSegmentPrefix, 0) == 0) {
        throw HostError("'" + name + "' is a simulated machine's segment name (prefix " +
                        rtmachine::kSegmentPrefix + "), not a block name");
    }
}

// Takes ownership of the descriptor and the mapping, which Release gives back. A guard_ of -1 is
// accepted, and such a block never reports itself lost.
Block::Block(std::string name, int fd, void* map, size_t size)
    : name_(std::move(name)), fd_(fd), map_(map), size_(size), guard_(Guard(map, size)) {}

Block Block::Create(const std::string& name, size_t size) {
    CheckBlockName(name);
    const mode_t old = umask(077);
    // O_EXCL makes the test for an existing name and the creation one step, so a block made by
    // someone else in between is never taken over.
    int fd = shm_open(PathOf(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Read before umask and the cleanup calls, so the message reports the failure of shm_open.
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
    // A size of 0 ends here, since mmap refuses an empty length, and the new object is removed
    // again.
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapErr = errno;
    if (map == MAP_FAILED) {
        close(fd);
        shm_unlink(PathOf(name).c_str());
        throw HostError("cannot map block '" + name + "': " + Errno(mapErr));
    }
    // ftruncate of a new object gives zero bytes already; clear anyway so
    // the block's state never depends on that.
    std::memset(map, 0, size);
    return Block(name, fd, map, size);
}

// The checks after the open go through the descriptor, so they concern the very object that gets
// mapped even if the name is given to another one meanwhile.
Block Block::Open(const std::string& name, bool writable) {
    CheckBlockName(name);
    const int fd = OpenObject(name, writable ? O_RDWR : O_RDONLY);
    // Closes the descriptor and hands the error back for throwing. The message is complete before
    // close runs, so an errno quoted in it is still that of the failed call.
    auto refuse = [fd](HostError e) {
        close(fd);
        return e;
    };
    struct stat st{};
    if (fstat(fd, &st) != 0) throw refuse(HostError("cannot open block '" + name + "': " + Errno(errno)));
    // Still needed after OpenObject: a FIFO, for example, opens without an error when it is opened
    // read-only and non-blocking.
    if (!S_ISREG(st.st_mode)) throw refuse(NotRegular(name, st.st_mode));
    if (IsMachineSegment(fd, st.st_size)) {
        throw refuse(HostError("'" + name + "' is a simulated machine's segment, not a block"));
    }
    // Whoever else may write the block could stop the process or fake its
    // values; the process refuses such a block, and so does bisshost.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Four octal digits and the terminator fit. A mode of 0664 has the group write bit 0020
        // set, so it is refused and shown as 0664, while 0644 passes.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw refuse(HostError("block '" + name + "' is writable by group or others (mode " + mode +
                               "); bissacq refuses such a block (chmod go-w, or make one with bisshost create)"));
    }
    // Touching pages past the end of the object would raise SIGBUS, so the fields must lie inside
    // it from the start. Larger objects are accepted and mapped whole.
    if (st.st_size < static_cast<off_t>(kSharedDataBlockExtent)) {
        throw refuse(HostError("block '" + name + "' is " + std::to_string(st.st_size) +
                               " bytes, smaller than the " + std::to_string(kSharedDataBlockExtent) +
                               " bytes the process uses"));
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // Without writable the pages are read-only, and a store such as WriteControl makes would fault
    // with SIGSEGV, which the guard does not handle.
    void* map = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw refuse(HostError("cannot map block '" + name + "': " + Errno(errno)));
    return Block(name, fd, map, size);
}

void Block::Remove(const std::string& name) {
    CheckBlockName(name);
    // Only the name goes away; processes that have the object mapped keep using it until they
    // unmap it.
    if (shm_unlink(PathOf(name).c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) throw HostError("no block named '" + name + "'");
        throw HostError("cannot remove block '" + name + "': " + Errno(err));
    }
}

bool Block::Exists(const std::string& name) {
    CheckBlockName(name);
    struct stat st{};
    // Errors other than ENOENT count as existing, so a name that cannot be examined is not
    // reported as free.
    return lstat(FileOf(name).c_str(), &st) == 0 || errno != ENOENT;
}

// The mapping stays at its address, so the guard slot moves along unchanged. The source is left
// with -1 and null, which makes its Release do nothing.
Block::Block(Block&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), map_(other.map_), size_(other.size_), guard_(other.guard_) {
    other.fd_ = -1;
    other.map_ = nullptr;
    other.size_ = 0;
    other.guard_ = -1;
}

Block& Block::operator=(Block&& other) noexcept {
    // Assigning a block to itself would otherwise release the mapping it is about to keep.
    if (this != &other) {
        Release();
        name_ = std::move(other.name_);
        fd_ = other.fd_;
        map_ = other.map_;
        size_ = other.size_;
        guard_ = other.guard_;
        other.fd_ = -1;
        other.map_ = nullptr;
        other.size_ = 0;
        other.guard_ = -1;
    }
    return *this;
}

// Gives up the slot before unmapping: the kernel may reuse the addresses at once, and a stale slot
// would let the handler put zero pages over an unrelated mapping. Resetting the members makes a
// second call harmless.
void Block::Release() {
    Unguard(guard_);
    guard_ = -1;
    if (map_ != nullptr) munmap(map_, size_);
    map_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

Block::~Block() { Release(); }

// These share the 16 slots with the blocks, so guarding other mappings leaves fewer for Block.
int GuardMapping(void* map, size_t size) { return Guard(map, size); }
void UnguardMapping(int slot) { Unguard(slot); }
// False for slot -1 means that no loss can be detected, not that none happened.
bool MappingLost(int slot) { return slot >= 0 && g_guard[slot].lost.load(std::memory_order_acquire); }

bool Block::lost() const {
    return guard_ >= 0 && g_guard[guard_].lost.load(std::memory_order_acquire);
}

bool Block::Claimed() const {
    struct flock claim{};
    // Asking about a write lock brings out a conflict with a shared lock as well as an exclusive
    // one. A start and length of 0 cover the whole object, and l_pid has to be 0 for open file
    // description locks.
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = 0;
    claim.l_len = 0;
    claim.l_pid = 0;
    if (fcntl(fd_, F_OFD_GETLK, &claim) != 0) {
        throw HostError("cannot tell whether a process runs on block '" + name_ + "': " + Errno(errno));
    }
    // The kernel changes l_type to F_UNLCK when nothing conflicts, and otherwise describes the
    // lock in the way.
    return claim.l_type != F_UNLCK;
}

Snapshot Block::Read() const {
    const std::optional<Snapshot> s = ReadCoherent(data());
    // Checked after the passes and before the result: two passes over zero pages agree, so a lost
    // block can yield a seemingly coherent snapshot of zeros.
    if (lost()) throw HostError("block '" + name_ + "' was lost: it was truncated under bisshost");
    if (!s) {
        throw HostError("block '" + name_ + "' did not settle: its values changed between every two of " +
                        std::to_string(kMaxReadPasses) + " passes, so no coherent read was made");
    }
    return *s;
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

// A single pass may mix values from before and after a writer's update, so callers wanting one
// moment use ReadCoherent.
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

std::optional<Snapshot> ReadCoherent(SharedDataBlock* block, int maxPasses, int* passes) {
    bool first = true;
    // Sleeps before each pass except the first. With the default limits a read that never settles
    // takes 999 pauses of 20 us, about 20 ms, before it gives up.
    auto spacedPass = [&] {
        if (!first) {
            const timespec spacing{0, kPassSpacingNs};
            nanosleep(&spacing, nullptr);
        }
        first = false;
        return ReadOnce(block);
    };
    return ReadCoherentWith(spacedPass, maxPasses, passes);
}

// ---------------------------------------------------------------------------

namespace {
const char* const kFieldList =
    "dwStopFlag, nDisplayTimes, nErrorCheck (control fields); dAngle, dTime, "
    "dAngle[card][channel], dTime[card][channel], nChannelError, nChannelError[channel] "
    "(card 0-1, channel 0-4)";
}

FieldRef ParseField(const std::string& text) {
    // Static, so the pattern is compiled once. An index is a single digit: dAngle[1][3] gives the
    // name dAngle, first 1 and second 3.
    static const std::regex pattern(R"(^([A-Za-z]+)(?:\[([0-9])\])?(?:\[([0-9])\])?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        throw HostError("unknown field '" + text + "'; fields: " + kFieldList);
    }
    const std::string base = m[1];
    // An absent index becomes -1. The groups fill from the left, so a first of -1 means there is
    // no second index either.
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
        // Both indices or none: dAngle[1] is refused for its missing channel and dAngle[2][0] for
        // its card.
        if (second == -1 || first >= kCardCount || second >= kChannelCount) throw bad();
        return FieldRef{kind, first, second};
    }
    if (base == "nChannelError") {
        if (first == -1) return FieldRef{FieldRef::Kind::ChannelError};
        if (second != -1 || first >= kChannelCount) throw bad();
        // The flags have no card dimension, so a single index is the channel; card is set to 0 and
        // FormatField does not look at it for this kind.
        return FieldRef{FieldRef::Kind::ChannelError, 0, first};
    }
    throw bad();
}

std::string ExactDouble(double value) {
    char buf[64];
    // Without a format argument to_chars writes the shortest text that reads back to the same
    // value, at most 24 characters, so the buffer cannot run out. It adds no terminator, hence the
    // length taken from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string FormatField(const Snapshot& s, const FieldRef& f) {
    using K = FieldRef::Kind;
    // ParseField sets card and channel together for these kinds, so testing card is enough. A
    // whole array comes out card by card, with the channels of card 0 first.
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
    // Needs at least one digit after the prefix. A bare 0x is parsed as decimal, stops at the x
    // and is refused below.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (negative) return false;
        base = 16;
        p += 2;
    }
    if (p == end) return false;
    unsigned long long magnitude = 0;
    auto r = std::from_chars(p, end, magnitude, base);
    // from_chars takes no sign for an unsigned type, so --5 fails here, and comparing r.ptr with
    // end refuses trailing text such as 12a.
    if (r.ec != std::errc() || r.ptr != end) return false;
    // This bound also keeps the conversion to long long and the negation below free of overflow.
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
        // IsControl has let only three kinds through, so this is nErrorCheck. Its range covers
        // both the signed and the unsigned spelling of the same 32 bits: -1 and 0xFFFFFFFF both
        // return 0xFFFFFFFF.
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
        // Turns the bits back into the signed value, so 0xFFFFFFFF is stored as -1.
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
        // Writes one inner array per card, so a value is found as dAngle[card][channel], the same
        // order of indices that ParseField takes.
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
            // An error flag belongs to a channel and not to a card, so it is shown once, in the
            // rows of card 0, and the other rows carry a dash.
            std::string flag = c == 0 ? std::to_string(s.nChannelError[k]) : "-";
            // Rounded for reading, to 4 decimals for angles and 2 for times; FormatField and
            // SnapshotJson give the exact values.
            std::snprintf(line, sizeof line, "%4d %7d %13.4f %12.2f  %13s\n", c, k, s.dAngle[c][k],
                          s.dTime[c][k], flag.c_str());
            out += line;
        }
    }
    return out;
}

}  // namespace bisshost
