// The real-time platform calls the acquisition process makes, with the
// arguments and results it relies on. This layer is our own: on Linux it is
// built from POSIX shared memory, SCHED_FIFO timer threads and memory locking,
// and its hardware calls reach the simulated machine (see docs/platform.md).
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using LONGLONG = int64_t;
using HANDLE = void*;
using PVOID = void*;
using WCHAR = char16_t;

// A signed 64-bit value that can also be reached as its two 32-bit halves.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// ---------------------------------------------------------------------------
// Last-error codes set by the failing calls of this layer (per thread).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;       // no shared-memory object of that name
constexpr DWORD ERROR_ACCESS_DENIED = 5;        // object writable by group or others
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;        // a simulated machine's segment, not a block
constexpr DWORD ERROR_BAD_LENGTH = 24;          // object smaller than the shared data block
constexpr DWORD ERROR_SHARING_VIOLATION = 32;  // another process runs on the block (holds its claim)
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_NAME = 123;       // empty, contains '/', or too long
constexpr DWORD ERROR_BAD_FILE_TYPE = 222;      // a FIFO, device, socket: not a regular object
constexpr DWORD ERROR_DIRECTORY_NOT_SUPPORTED = 336;  // a directory
constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;  // a symbolic link (never followed)
constexpr DWORD ERROR_DEVICE_NOT_AVAILABLE = 4319;  // no machine behind the hardware calls

// ---------------------------------------------------------------------------
// Process entry, exit, last error, console.

// Subsystem entry helper: the subsystem runs `callback` with the two values
// to start the process. Returns what the process entry returns.
using RTSS_ATTACH_CALLBACK = int (*)(DWORD, DWORD);
int _RtssAttachProcessW(DWORD value1, DWORD value2, RTSS_ATTACH_CALLBACK callback);

// The runtime's wide-character start-up: takes the termination signals (see
// RtTerminationSignal), obtains the command line in 16-bit units, splits it
// into arguments and calls `wideEntry` with them. Does not return if the
// entry does not.
using RTSS_WIDE_ENTRY = int (*)(int argc, WCHAR** argv, WCHAR** envp);
int RtssRunStartup(RTSS_WIDE_ENTRY wideEntry);

// The termination signal (SIGTERM, SIGINT, SIGHUP or SIGQUIT) that asked the
// process to end, the first one if several came; 0 while none did. From the
// start-up on, these signals only set what this returns, so that the process
// can release its cards and end in order. One lock-free load, fit for the
// timer routine. (An addition of ours.)
int RtTerminationSignal();

// Writes out the console lines still queued (bounded wait, see
// platform/console.h), then ends every thread of the process at once with
// `code`; no at-exit handler and no destructor runs.
[[noreturn]] void ExitProcess(DWORD code);

DWORD GetLastError();
void SetLastError(DWORD code);

// printf semantics; one line per call, put whole into the console queue with
// no allocation, lock or system call, and written out by a thread of the
// platform (platform/console.h). Returns the number of bytes queued, or -1
// when the queue was full and the line was dropped (and counted).
int RtPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Named shared memory.

constexpr DWORD SHM_MAP_WRITE = 2;
constexpr DWORD SHM_MAP_READ = 4;

// Opens an existing object (never creates one) and maps the block's extent
// (one page; a larger object's rest is not mapped). Returns a
// handle and stores the mapping's address in *location, or returns 0 and sets
// the last error.
HANDLE RtOpenSharedMemoryA(DWORD desiredAccess, BOOL inheritHandle, const char* name,
                           void** location);
BOOL RtCloseHandle(HANDLE handle);
// Nonzero once the object behind an open mapping shrank under the process (a
// host truncated it). The lost pages are replaced by private zero pages, so
// the access that found them completes and the process can end in order.
BOOL RtSharedMemoryLost(HANDLE handle);

// ---------------------------------------------------------------------------
// Timers, threads, clock.

constexpr ULONG CLOCK_FASTEST = 0xFFFF;
constexpr ULONG RT_PRIORITY_MAX = 127;

using RT_TIMER_ROUTINE = void (*)(PVOID context);

// Creates a timer whose routine runs at every expiry on a thread of its own,
// scheduled real-time at `priority` (0-127). Returns 0 on failure.
HANDLE RtCreateTimer(void* securityAttributes, ULONG stackSize, RT_TIMER_ROUTINE routine,
                     PVOID context, ULONG priority, ULONG clock);
// Arms the timer: first expiry `*expiration` (100 ns units) from now, then one
// every `*interval` (0: one shot). Nonzero when armed.
BOOL RtSetTimerRelative(HANDLE timer, const LARGE_INTEGER* expiration,
                        const LARGE_INTEGER* interval);
// No further expiry after it returns, and no tick is running then (unless it
// is called from the timer's own routine, which then is the last tick).
BOOL RtDeleteTimer(HANDLE timer);

// Per-timer statistics, kept by the timer thread without allocation or system
// call beyond its clock reads. All times in nanoseconds.
struct RtTimerStatistics {
    uint64_t ticks;          // routine calls
    uint64_t overruns;       // expirations skipped because a tick ran past them
    int64_t lastLatencyNs;   // start of the last tick minus its absolute deadline
    int64_t maxLatencyNs;
    int64_t lastExecNs;      // wall time of the last routine call
    int64_t maxExecNs;
    int64_t lastCpuNs;       // thread CPU time of the last routine call
    int64_t maxCpuNs;
    int policy;              // scheduling policy of the timer thread (SCHED_FIFO when real-time)
    int priority;            // its Linux priority
};
BOOL RtGetTimerStatistics(HANDLE timer, RtTimerStatistics* statistics);

// Optional per-tick hook for measurement tools: called on the timer thread
// after each tick with its latency and wall-clock execution time. Must not
// allocate or block. Null (the default) for none.
using RT_TICK_OBSERVER = void (*)(HANDLE timer, int64_t latencyNs, int64_t execNs);
void RtSetTickObserver(RT_TICK_OBSERVER observer);

// The pseudo handle of the calling thread.
inline HANDLE const RT_CURRENT_THREAD = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
HANDLE GetCurrentThread();
// Suspending the calling thread stops it for good (nothing here resumes it).
DWORD SuspendThread(HANDLE thread);
void Sleep(DWORD milliseconds);
// Monotonic time in 100 ns units since an arbitrary origin.
BOOL RtGetClockTime(ULONG clock, LARGE_INTEGER* time);

// ---------------------------------------------------------------------------
// Hardware: PCI configuration space, bus addresses, mapping, contiguous memory.

constexpr ULONG PCIConfiguration = 4;  // bus data type
constexpr ULONG PCIBus = 5;            // interface type

// Slot number word: bits 0-4 device, bits 5-7 function, bits 8-31 zero.
// Returns the number of bytes read: 0 when the bus does not exist, 2 with a
// vendor of 0xFFFF for an empty slot, else the bytes asked for.
ULONG RtGetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length);
// Returns the number of bytes written.
ULONG RtSetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length);
// *addressSpace: 0 memory, 1 I/O (in and out). Nonzero when translated.
BOOL RtTranslateBusAddress(ULONG interfaceType, ULONG busNumber, LARGE_INTEGER busAddress,
                           ULONG* addressSpace, LARGE_INTEGER* translatedAddress);
// Maps `length` bytes of physical address space; cacheType 0 is non-cached.
// Returns the address in this process, 0 on failure.
PVOID RtMapMemory(LARGE_INTEGER physicalAddress, ULONG length, ULONG cacheType);
// Physically contiguous memory no higher than `highestAcceptable`.
PVOID RtAllocateContiguousMemory(ULONG length, LARGE_INTEGER highestAcceptable);
LARGE_INTEGER RtGetPhysicalAddress(PVOID address);
BOOL RtFreeContiguousMemory(PVOID address);
// Nonzero once the machine behind the hardware calls has gone while the
// process ran (the simulated machine's owner ended): its cards no longer
// transfer, whatever their registers read. One lock-free load, fit for the
// timer routine. (An addition of ours.)
BOOL RtMachineLost();
