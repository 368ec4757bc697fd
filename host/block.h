// The host's side of the shared data block: creating, opening and removing a
// block by name, coherent reads of all published fields, and the table of
// field names the command line uses.
//
// A block is opened only if it is what the process would accept: a regular
// file (never through a symbolic link, never blocking on a FIFO), at least
// the extent long, writable by its owner alone, and not a simulated
// machine's segment (by name prefix or by content). A block truncated under
// a mapping is survived: the lost pages are replaced by zero pages and the
// block reports itself lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/SharedDataBlock.h"

namespace bisshost {

// A failure a user can act on; the message says what and why.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The size bisshost gives a new block: the process's extent rounded up to
// the struct's own size, so the whole struct can be mapped.
constexpr size_t kNewBlockSize = sizeof(SharedDataBlock);
static_assert(kNewBlockSize >= kSharedDataBlockExtent);

// Checks a block name the way the process's open does (nonempty, no '/',
// short enough) and refuses the names of simulated machines' segments
// (prefix "rtsim-machine."); throws HostError naming the fault.
void CheckBlockName(const std::string& name);

struct Snapshot;

// A mapped block. Move-only; unmaps on destruction (never removes).
class Block {
public:
    // Creates `name` exclusively with mode 0600, `size` bytes, zeroed.
    // Throws HostError if the name exists or is invalid.
    static Block Create(const std::string& name, size_t size = kNewBlockSize);
    // Opens an existing block; throws HostError if it is missing, not a
    // regular file, smaller than the extent the process uses, writable by
    // group or others, or a machine's segment.
    static Block Open(const std::string& name, bool writable);
    // Removes the name; throws HostError if there is no such block.
    static void Remove(const std::string& name);
    // True when some object of that name exists (of whatever kind).
    static bool Exists(const std::string& name);

    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    const std::string& name() const { return name_; }
    size_t size() const { return size_; }
    SharedDataBlock* data() const { return static_cast<SharedDataBlock*>(map_); }

    // True once an access met the block truncated under the mapping: from
    // then on the mapping holds private zero pages, nothing read is the
    // block's and nothing written reaches it.
    bool lost() const;
    // True while a process holds the block's claim (an open file description
    // lock on the whole object, F_WRLCK, held by bissacq for its life).
    // bisshost only asks; it never takes the lock.
    bool Claimed() const;
    // A coherent read (see ReadCoherent); throws HostError when the values
    // never settled or the block was lost.
    Snapshot Read() const;

private:
    Block(std::string name, int fd, void* map, size_t size);
    void Release();
    std::string name_;
    int fd_ = -1;
    void* map_ = nullptr;
    size_t size_ = 0;
    int guard_ = -1;  // slot of the lost-page guard, -1 for none
};

// The same lost-page guard for another shared mapping a host may see
// truncated (the timing object): a slot, or -1 when the table is full.
int GuardMapping(void* map, size_t size);
void UnguardMapping(int slot);
bool MappingLost(int slot);

// Every field of the block as read at one moment.
struct Snapshot {
    uint32_t dwStopFlag = 0;
    double dAngle[kCardCount][kChannelCount] = {};
    double dTime[kCardCount][kChannelCount] = {};
    int32_t nChannelError[kChannelCount] = {};
    int32_t nDisplayTimes = 0;
    int32_t nErrorCheck = 0;

    // Bitwise equality (a NaN equals itself, -0.0 differs from 0.0).
    bool SameAs(const Snapshot& other) const;
    // Bitwise equality of the published values only (angles, times, flags).
    bool SameDataAs(const Snapshot& other) const;
};

// One pass over the block, each field with one load of its own width.
Snapshot ReadOnce(SharedDataBlock* block);

// Passes a coherent read makes at most before it gives up, and the least
// time between two of them.
constexpr int kMaxReadPasses = 1000;
constexpr long kPassSpacingNs = 20000;

// The block has no sequence field: read it until two consecutive passes
// agree, that is until every value stood still from one pass to the next.
// The passes are kPassSpacingNs apart: two passes back to back (100 ns) can
// agree on a mix of two ticks while the writer is held up between two of
// its stores (by the transfer of a cache line, say); 20 us later a writer
// that makes the stores of a tick within microseconds, as the process does,
// has made them all. None (std::nullopt) when no two consecutive passes of
// the first `maxPasses` agreed: a read that never settled is reported,
// never returned as if it were one moment. `passes` (optional) receives the
// number of passes made.
std::optional<Snapshot> ReadCoherent(SharedDataBlock* block, int maxPasses = kMaxReadPasses,
                                     int* passes = nullptr);
// The same loop over any source of passes (used by the tests).
template <typename ReadPass>
std::optional<Snapshot> ReadCoherentWith(ReadPass read, int maxPasses, int* passes) {
    Snapshot previous = read();
    int n = 1;
    bool agreed = false;
    while (n < maxPasses && !agreed) {
        Snapshot next = read();
        ++n;
        agreed = next.SameAs(previous);
        previous = next;
    }
    if (passes != nullptr) *passes = n;
    if (!agreed) return std::nullopt;
    return previous;
}

// A field name as the command line spells it: a scalar (`dwStopFlag`), an
// element (`dAngle[1][3]`, `nChannelError[2]`) or a whole array (`dTime`).
struct FieldRef {
    enum class Kind { StopFlag, Angle, Time, ChannelError, DisplayTimes, ErrorCheck };
    Kind kind;
    int card = -1;     // -1: every card (arrays)
    int channel = -1;  // -1: every channel (arrays)
    bool IsControl() const {
        return kind == Kind::StopFlag || kind == Kind::DisplayTimes || kind == Kind::ErrorCheck;
    }
};

// Parses a field name; throws HostError listing the valid names.
FieldRef ParseField(const std::string& text);
// The value(s) of a field as text: integers in decimal, doubles with 17
// significant digits (exact); arrays one value per element, space-separated.
std::string FormatField(const Snapshot& s, const FieldRef& field);

// Parses and range-checks a value for a control field, before anything is
// written. dwStopFlag: 0..4294967295; nDisplayTimes: -2147483648..2147483647;
// nErrorCheck: either range (stored as the same 32 bits). Decimal or 0x hex.
// Throws HostError for a field that is not a control field or a bad value.
uint32_t ParseControlValue(const FieldRef& field, const std::string& text);
// Writes a control field with one 4-byte store.
void WriteControl(SharedDataBlock* block, const FieldRef& field, uint32_t bits);

// The block as JSON (one object) and as aligned text lines.
std::string SnapshotJson(const Snapshot& s);
std::string SnapshotText(const Snapshot& s);

// Exact text of a double: shortest form that reads back to the same bits.
std::string ExactDouble(double value);

}  // namespace bisshost
