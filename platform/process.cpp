// Process entry and start-up, termination signals, exit, last error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/rtapi.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;

// A console reader that went away must not end the process with SIGPIPE
// (its cards still running): the write fails instead, and console results
// are not examined.
struct IgnoreSigpipe {
    IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} g_ignoreSigpipe;

// The termination signal received, 0 while none: set by the handler, read by
// the timer routine and by main. One lock-free atomic, the only thing an
// asynchronous handler may touch here.
std::atomic<int> g_terminationSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnTerminationSignal(int sig) {
    int none = 0;
    g_terminationSignal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT would end the process at once, with
// both cards still writing into memory that goes back to the system. They
// are taken instead, so that the process stops its cards and ends in order.
// A signal that the process was started with ignored (nohup, a background
// job of a shell) stays ignored, as its starter asked.
void TakeTerminationSignals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

// Decodes UTF-8 into 16-bit units (UTF-16); malformed bytes become U+FFFD.
std::u16string Widen(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6) {
            n = 2;
        } else if ((c >> 4) == 0xE) {
            n = 3;
        } else if ((c >> 3) == 0x1E) {
            n = 4;
        }
        if (n > 1) {
            if (i + n > text.size()) {
                n = 1;
            } else {
                cp = c & (0x7F >> n);
                for (size_t k = 1; k < n; ++k) {
                    unsigned char cc = static_cast<unsigned char>(text[i + k]);
                    if ((cc >> 6) != 0x2) {
                        cp = 0xFFFD;
                        n = k;
                        break;
                    }
                    cp = (cp << 6) | (cc & 0x3F);
                }
            }
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
        }
        i += n;
    }
    return out;
}

std::vector<std::string> ReadNulSeparated(const char* path) {
    std::vector<std::string> items;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return items;
    std::string cur;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
        if (ch == 0) {
            items.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(ch));
        }
    }
    std::fclose(f);
    return items;
}

// Builds a null-terminated array of wide strings; the storage lives for the
// rest of the process, as the runtime's argument array does.
WCHAR** WideArray(const std::vector<std::string>& items) {
    auto** array = new WCHAR*[items.size() + 1];
    for (size_t i = 0; i < items.size(); ++i) {
        std::u16string w = Widen(items[i]);
        array[i] = new WCHAR[w.size() + 1];
        std::memcpy(array[i], w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    }
    array[items.size()] = nullptr;
    return array;
}
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

void ExitProcess(DWORD code) {
    // The lines already queued go out first, as long as the console takes
    // them (bounded: a reader that does not read cannot hold the end up).
    rtplatform::FlushConsole();
    _exit(static_cast<int>(code));
}

int _RtssAttachProcessW(DWORD value1, DWORD value2, RTSS_ATTACH_CALLBACK callback) {
    if (callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // This subsystem starts the process at once, on the calling thread.
    return callback(value1, value2);
}

int RtTerminationSignal() { return g_terminationSignal.load(std::memory_order_relaxed); }

int RtssRunStartup(RTSS_WIDE_ENTRY wideEntry) {
    TakeTerminationSignals();
    std::vector<std::string> args = ReadNulSeparated("/proc/self/cmdline");
    std::vector<std::string> env = ReadNulSeparated("/proc/self/environ");
    WCHAR** argv = WideArray(args);
    WCHAR** envp = WideArray(env);
    return wideEntry(static_cast<int>(args.size()), argv, envp);
}
