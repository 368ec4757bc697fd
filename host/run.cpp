/*
 * Runs the acquisition process as a child on a shared memory block and follows it to its end, or
 * watches a block on which some other program's process runs. Both commands are one loop of passes
 * about 20 ms apart: the Sampler reads the block, and each pass takes a View from it for the
 * terminal and the live outputs. Control goes the other way: in a run, signals, keys, the page,
 * the time limit and failed writes all become one stop flag in the block, and SIGKILL follows if
 * the process does not end in time. A run's set-up has a fixed order: options, block, files and
 * outputs come first and the process last, so that a failure before it leaves nothing running.
 */
#include "host/run.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <langinfo.h>
#include <memory>
#include <ncurses.h>
#include <random>
#include <vector>

#include "host/block.h"
#include "host/outputs.h"
#include "host/recorder.h"
#include "host/sampler.h"
#include "host/timing.h"

namespace bisshost {
namespace {

// Written in the handler and read by the loops; volatile sig_atomic_t is the type a handler may
// portably store to. It keeps the signal's number because the stop reason is worded from it; 0
// means none came.
volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int sig) { g_stopSignal = sig; }

// Ctrl-C, SIGTERM and SIGHUP ask for a clean stop (g_stopSignal) while a run
// or a watch lasts; a closed output (bisshost run | head) must not end
// bisshost before it has stopped the process.
class StopSignals {
public:
    StopSignals() {
        struct sigaction sa{};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_[0]);
        sigaction(SIGTERM, &sa, &old_[1]);
        sigaction(SIGHUP, &sa, &old_[2]);
        // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
        // program. Restore leaves this in place, because both commands still print after calling
        // it. An ignored signal stays ignored across execve, so the child starts with it ignored
        // too.
        signal(SIGPIPE, SIG_IGN);
        g_stopSignal = 0;
    }
    ~StopSignals() { Restore(); }
    // Acts once, whether called by hand or by the destructor. The commands call it after their
    // loop, so that Ctrl-C during the closing output does again what it did before the run.
    void Restore() {
        if (restored_) return;
        restored_ = true;
        sigaction(SIGINT, &old_[0], nullptr);
        sigaction(SIGTERM, &old_[1], nullptr);
        sigaction(SIGHUP, &old_[2], nullptr);
    }

private:
    struct sigaction old_[3] {};
    bool restored_ = false;
};

// The pid keeps programs running at the same time apart, and the random part avoids a block left
// by an earlier process with the same pid: pid 4711 gives something like bisshost-4711-0a1b2c3d.
// Neither is a guarantee, so the caller still asks Block::Exists.
std::string FreshName() {
    std::random_device rd;
    char buf[64];
    std::snprintf(buf, sizeof buf, "bisshost-%d-%08x", static_cast<int>(getpid()), rd());
    return buf;
}

// The acquisition process as a child: its own process group (so that Ctrl-C
// at the terminal reaches only bisshost, which then stops it through the
// block), standard output and error into one pipe, ended by the kernel if
// bisshost itself dies.
struct Process {
    // Stays -1 until a fork has succeeded. The destructor tests for a positive value because kill
    // with -1 would signal every process bisshost may signal.
    pid_t pid = -1;
    int out = -1;
    bool reaped = false;
    // The raw status from waitpid, to be taken apart with WIFEXITED and its relatives; it means
    // something only once reaped is true.
    int status = 0;

    // The environment and the arguments are built before the fork, so that the child makes only
    // plain system calls until execve. If another thread held the allocator's lock at the fork, an
    // allocation in the child could wait for it for ever.
    void Start(const std::string& exe, const std::string& blockName, const std::string& machine,
               std::optional<int> cpu) {
        // Asked up front because a failed execve would show only later, as exit code 127 of a
        // child already started.
        if (access(exe.c_str(), X_OK) != 0) {
            throw HostError("the acquisition process '" + exe + "' is missing or not executable");
        }
        int fds[2];
        // Both ends close on exec. The child keeps the pipe only through the dup2 copies, which do
        // not carry that flag.
        if (pipe2(fds, O_CLOEXEC) != 0) throw HostError("pipe: " + std::string(std::strerror(errno)));
        // Without --machine the process drives this PC's own cards: a
        // machine named in bisshost's environment is not passed on. Nor is
        // the MQTT password, which is bisshost's alone.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The compared length takes in the equals sign, so a variable whose longer name merely
            // begins the same way is still passed on.
            if (std::strncmp(*e, "RTSIM_MACHINE=", 14) == 0) continue;
            if (std::strncmp(*e, "BISSHOST_MQTT_PASSWORD=", 23) == 0) continue;
            if (cpu && std::strncmp(*e, "BISSACQ_CPU=", 12) == 0) continue;
            env.emplace_back(*e);
        }
        if (!machine.empty()) env.push_back("RTSIM_MACHINE=" + machine);
        if (cpu) env.push_back("BISSACQ_CPU=" + std::to_string(*cpu));
        std::vector<char*> envp;
        // These pointers lead into the strings of env, so env must not change between here and
        // execve.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = exe, arg1 = blockName;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0) throw HostError("fork: " + std::string(std::strerror(errno)));
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal comes only if the parent dies after the prctl. If it died before,
            // the child already has another parent, and this comparison ends it. The kernel ties
            // the signal to the thread that forked, so Start belongs on a thread that lasts as
            // long as the run.
            if (getppid() != parent) _exit(126);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            int devnull = open("/dev/null", O_RDONLY);
            // The child reads an empty input instead of competing with the view for the keys typed
            // at the terminal.
            if (devnull >= 0) dup2(devnull, STDIN_FILENO);
            // Nothing of bisshost's beyond the three: not the recording or
            // the other files it writes, not the MQTT library's sockets, not
            // what bisshost itself was started with.
            // (A kernel before 5.9 has no close_range: each descriptor up to
            // the limit, at most a million of them, is closed one by one.)
            if (close_range(3, ~0U, 0) != 0) {
                rlimit limit{};
                const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                                                                         : 65536;
                for (rlim_t fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
            }
            execve(argv[0], argv, envp.data());
            // Reached only when execve failed; RunCommand words 127 as "could not be executed".
            // _exit skips the stdio buffers and destructors copied from the parent, which would
            // otherwise be written or run twice.
            _exit(127);
        }
        // The same call as in the child: whichever of the two comes first sets the group, so
        // neither depends on the other's timing. After the child's execve this one fails, which
        // does not matter, since the child has then made its own.
        setpgid(pid, pid);
        // As long as bisshost itself held a write end, read would never report the end of the
        // pipe.
        close(fds[1]);
        out = fds[0];
        // Console::Drain reads until nothing is left; on a blocking descriptor its last read would
        // hold up the whole loop.
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    }

    // Collects the child without waiting. Once waitpid has returned the pid, that number may be
    // given to a new process, so reaped keeps every later call away from it.
    bool Poll() {
        if (reaped) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            reaped = true;
            status = st;
        }
        return reaped;
    }
    // A child that has ended but is not reaped keeps its pid, so the signal cannot hit a stranger.
    // SIGKILL cannot be caught or ignored, which is why the wait that follows may block.
    void Kill() {
        if (!reaped) kill(pid, SIGKILL);
        if (!reaped && waitpid(pid, &status, 0) == pid) reaped = true;
    }
    // An exception after Start therefore does not leave the child running.
    ~Process() {
        if (pid > 0 && !reaped) Kill();
        if (out >= 0) close(out);
    }
};

// Console lines of the process: split from the pipe, kept for the view and
// for printing, copied to a file if asked.
struct Console {
    // The text after the last newline read so far, since a line may arrive in pieces: reads of
    // "ab" and then "c\nd" add the line "abc" and leave "d" here.
    std::string partial;
    std::deque<std::string> recent;   // the view's pane
    std::vector<std::string> pending; // not yet printed (plain mode prints at once)
    // total counts the lines of the whole run; dropped counts those that did not fit into pending
    // since PrintConsole last reported them.
    uint64_t total = 0, dropped = 0;
    std::FILE* file = nullptr;
    std::string filePath;
    std::string failure;  // the first failed write of the file; it is not written after that
    static constexpr size_t kKeepRecent = 200;
    // The full-screen view prints nothing until it closes, so pending grows over the whole run.
    // This is its bound: the 20001st unprinted line is only counted.
    static constexpr size_t kKeepPending = 20000;

    // The message is made before fclose, which may change errno. The callers set errno to 0 before
    // they write, so a 0 here means no cause was given and EIO stands in. With file null, Add,
    // Flush and Close pass the file by, so the first failure is the one that stays.
    void Fail() {
        failure = "cannot write console file '" + filePath + "': " + std::strerror(errno != 0 ? errno : EIO);
        std::fclose(file);
        file = nullptr;
    }
    void Add(const std::string& line) {
        ++total;
        errno = 0;
        if (file != nullptr && (std::fputs(line.c_str(), file) == EOF || std::fputc('\n', file) == EOF)) Fail();
        recent.push_back(line);
        if (recent.size() > kKeepRecent) recent.pop_front();
        if (pending.size() < kKeepPending) {
            pending.push_back(line);
        } else {
            ++dropped;
        }
    }
    // Reads what the pipe holds; returns false at its end.
    bool Drain(int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                partial.append(buf, static_cast<size_t>(n));
                size_t pos;
                while ((pos = partial.find('\n')) != std::string::npos) {
                    Add(partial.substr(0, pos));
                    partial.erase(0, pos + 1);
                }
                continue;
            }
            if (n == 0) {
                // A last line that was never ended by a newline still counts as a line when the
                // pipe ends.
                if (!partial.empty()) Add(partial);
                partial.clear();
                return false;
            }
            // An empty pipe (EAGAIN) or an interrupted read (EINTR) leaves the pipe open for the
            // next pass; any other error is treated as its end.
            return errno == EAGAIN || errno == EINTR;
        }
    }
    // Hands what was added to the file, so that a failing file shows at once.
    void Flush() {
        errno = 0;
        if (file != nullptr && std::fflush(file) != 0) Fail();
    }
    // Flushes and closes the file; a failure is kept in `failure`.
    void Close() {
        if (file == nullptr) return;
        errno = 0;
        if (std::fflush(file) != 0) {
            Fail();
            return;
        }
        // The stream is gone even when fclose fails, so file is cleared at once, and Fail, which
        // closes it itself, cannot be used for this error.
        const int rc = std::fclose(file);
        file = nullptr;
        if (rc != 0) {
            failure = "cannot write console file '" + filePath + "': " + std::strerror(errno != 0 ? errno : EIO);
        }
    }
};

// The angle trend of each channel, one point per view refresh.
struct Trends {
    // RunCommand adds a point about every 0.2 s, so 24 points span a little under five seconds.
    static constexpr size_t kPoints = 24;
    std::deque<double> points[kCardCount][kChannelCount];
    void Add(const Snapshot& s) {
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                auto& p = points[c][k];
                p.push_back(s.dAngle[c][k]);
                if (p.size() > kPoints) p.pop_front();
            }
        }
    }
    // When there is less room than points, the oldest are left out: 24 points and a maxPoints of
    // 12 give a skip of 12. With no room at all, zero or negative, the result is empty.
    std::string Render(int c, int k, bool utf8, int maxPoints) const {
        static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                              "\u2585", "\u2586", "\u2587", "\u2588"};
        static const char kAscii[] = "_.-:=+*#";
        std::string out;
        const auto& p = points[c][k];
        const size_t skip = maxPoints <= 0 ? p.size()
                            : p.size() > static_cast<size_t>(maxPoints) ? p.size() - static_cast<size_t>(maxPoints)
                                                                         : 0;
        for (size_t i = skip; i < p.size(); ++i) {
            const double a = p[i];
            // The factor is just under 8 so that a full 360 stays within the eight levels: 360
            // gives 7.999, cut to 7, and 180 gives 3.9995, cut to 3. With 8 it would index past
            // the last block. A value that is not finite takes level 0, because converting NaN to
            // int is undefined.
            int level = std::isfinite(a) ? static_cast<int>(std::clamp(a, 0.0, 360.0) / 360.0 * 7.999) : 0;
            if (utf8) {
                out += kBlocks[level];
            } else {
                out += kAscii[level];
            }
        }
        return out;
    }
};

// Both forms are ten characters wide so that the columns after them stay in line: 0.25 gives "
// 250.0 ms" and 12.5 gives "  12.50 s ".
std::string SinceText(double seconds) {
    char buf[32];
    if (seconds < 1.0) {
        std::snprintf(buf, sizeof buf, "%7.1f ms", seconds * 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%7.2f s ", seconds);
    }
    return buf;
}

// Any value other than 0 counts as on and becomes 0; the next call makes it 1.
void ToggleCheck(SharedDataBlock* b) {
    BlockStore(b->nErrorCheck, BlockLoad(b->nErrorCheck) != 0 ? 0 : 1);
}

// Ticks per second over windows of at least half a second. The first call only sets the base, and
// calls within a window leave value as it was. From 1000 rows at 10.0 s to 1600 at 10.6 s, value
// becomes 600 / 0.6 = 1000. rows must not fall, since the unsigned difference would wrap.
struct Rate {
    double lastTime = 0;
    uint64_t lastRows = 0;
    double value = 0;
    void Update(double now, uint64_t rows) {
        if (lastTime == 0) {
            lastTime = now;
            lastRows = rows;
            return;
        }
        if (now - lastTime >= 0.5) {
            value = static_cast<double>(rows - lastRows) / (now - lastTime);
            lastTime = now;
            lastRows = rows;
        }
    }
};

// Holds the terminal from construction to destruction. Ordinary printing in between would spoil
// the picture, so RunCommand destroys the object before its closing lines; on an exception the
// destructor gives the terminal back as well.
class Screen {
public:
    explicit Screen(bool utf8) : utf8_(utf8) {
        initscr();
        // cbreak hands over each key without Enter but leaves Ctrl-C a signal, so it still arrives
        // through StopSignals. nodelay makes getch return ERR when no key waits, which is what
        // ends RunCommand's key loop.
        cbreak();
        noecho();
        nodelay(stdscr, TRUE);
        keypad(stdscr, TRUE);
        curs_set(0);
    }
    ~Screen() { endwin(); }
    // Lines shown under the header (where the page and the streams are).
    void SetNotes(const std::string& notes) {
        notes_.clear();
        size_t start = 0;
        // Only text ended by a newline becomes a note; a rest after the last newline is left out.
        for (size_t nl; (nl = notes.find('\n', start)) != std::string::npos; start = nl + 1) {
            notes_.push_back(notes.substr(start, nl - start));
        }
    }

    // One screen line, cut at the right edge instead of wrapping into the next.
    void Line(int y, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char buf[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        // cols_ comes from the latest Draw. The lower bound of 1 matters because a count of -1
        // tells mvaddnstr to write the whole string.
        mvaddnstr(y, 0, buf, std::max(cols_, 1));
    }

    void Draw(const View& v, const Trends& trends, const Console& console, const RunOptions& o,
              const std::string& blockName, pid_t pid, double elapsed, double rate,
              const std::string& timingLine) {
        erase();
        int rowsMax = 0;
        // Asked on every draw, so a resized window is followed, and before the first Line, which
        // cuts its text by cols_.
        getmaxyx(stdscr, rowsMax, cols_);
        int y = 0;
        Line(y++, "bisshost run  block %s  machine %s  pid %d  %.1f s%s", blockName.c_str(),
             o.machine.empty() ? "(this PC)" : o.machine.c_str(), static_cast<int>(pid), elapsed,
             o.seconds > 0 ? (" of " + std::to_string(static_cast<int>(o.seconds)) + " s").c_str() : "");
        Line(y++, "rate %.1f ticks/s  seen %llu  gaps %llu (%llu ticks missed; reader away in %llu)", rate,
             static_cast<unsigned long long>(v.rows), static_cast<unsigned long long>(v.gaps),
             static_cast<unsigned long long>(v.missed), static_cast<unsigned long long>(v.readerGaps));
        Line(y++, "zero-angle check %s  snapshots wanted %d", v.latest.nErrorCheck != 0 ? "ON" : "off",
             v.latest.nDisplayTimes);
        Line(y++, "%s", timingLine.c_str());
        if (!o.record.empty()) {
            Line(y++, "recording %s: %llu rows", o.record.c_str(), static_cast<unsigned long long>(v.recorded));
        }
        for (const std::string& note : notes_) Line(y++, "%s", note.c_str());
        ++y;
        Line(y++, "card ch      angle/deg       time  flag   since change  invalid  trend");
        // lastChange is compared with HostNow, while elapsed is made from MonoNow; times of the
        // two clocks must not be subtracted from each other.
        const double now = HostNow();
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                const ChannelStats& st = v.stats[c][k];
                const double since = v.started ? now - st.lastChange : 0;
                // nChannelError is indexed by channel alone. It is shown beside card 0, and the
                // other cards get a dash.
                const std::string flag = c == 0 ? std::to_string(v.latest.nChannelError[k]) : "-";
                // A channel whose value has not changed for more than 0.1 s is marked. Before
                // v.started is set, since is 0 and nothing is marked.
                const bool stale = v.started && since > 0.1;
                Line(y, "%4d %2d %14.4f %10.2f  %4s  %s%s %8llu  %s", c, k, v.latest.dAngle[c][k],
                         v.latest.dTime[c][k], flag.c_str(), SinceText(since).c_str(),
                         stale ? " STALE" : "      ", static_cast<unsigned long long>(st.invalid),
                         trends.Render(c, k, utf8_, cols_ - kTrendColumn).c_str());
                ++y;
            }
        }
        ++y;
        Line(y++, "keys: s snapshot   z zero-angle check on/off   q stop");
        Line(y++, "console (%llu lines):", static_cast<unsigned long long>(console.total));
        // The console pane gets the rows that are left and shows the newest lines. In a low window
        // room can be negative, so it is tested before the cast to size_t, which would make it
        // huge.
        const int room = rowsMax - y;
        if (room > 0) {
            const size_t n = std::min(static_cast<size_t>(room), console.recent.size());
            for (size_t i = console.recent.size() - n; i < console.recent.size(); ++i) {
                Line(y++, "  %s", console.recent[i].c_str());
            }
        }
        refresh();
    }

private:
    // The sum of the widths and gaps in Draw's channel line: 4+1+2+1+14+1+10+2+4+2, then 10 for
    // SinceText, 6 for the STALE mark, and 1+8+2. A change to any of them must be made here too.
    static constexpr int kTrendColumn = 68;  // where the trend starts on a channel line
    bool utf8_;
    int cols_ = 80;
    std::vector<std::string> notes_;
};

// timing follows the flags without a space, so it has to bring its own separator, as the text from
// WatchCommand does, or be empty.
void PrintPlain(const View& v, double elapsed, double rate, const std::string& timing) {
    std::printf("t=%.1fs rate=%.0f/s seen=%llu gaps=%llu missed=%llu", elapsed, rate,
                static_cast<unsigned long long>(v.rows), static_cast<unsigned long long>(v.gaps),
                static_cast<unsigned long long>(v.missed));
    for (int c = 0; c < kCardCount; ++c) {
        std::printf(" | card%d", c);
        for (int k = 0; k < kChannelCount; ++k) std::printf(" %.4f", v.latest.dAngle[c][k]);
    }
    std::printf(" | flags");
    for (int k = 0; k < kChannelCount; ++k) std::printf(" %d", v.latest.nChannelError[k]);
    std::printf("%s\n", timing.c_str());
    std::fflush(stdout);
}

// bisshost's own threads keep off the CPU the timer thread was given.
void KeepOffCpu(int cpu) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    CPU_CLR(cpu, &mask);
    // If the given CPU is the only one allowed, the mask is now empty and could not be set, so the
    // threads stay where they are.
    if (CPU_COUNT(&mask) > 0) sched_setaffinity(0, sizeof mask, &mask);
}

// Runs on every pass in plain mode, but with the view only once the screen is gone. The lines
// counted in dropped came after the kept ones, so the notice about them follows those.
void PrintConsole(Console& console) {
    for (const auto& line : console.pending) std::printf("bissacq: %s\n", line.c_str());
    console.pending.clear();
    if (console.dropped > 0) {
        std::printf("bisshost: %llu console lines were not kept here (use --console FILE to keep all)\n",
                    static_cast<unsigned long long>(console.dropped));
        console.dropped = 0;
    }
    std::fflush(stdout);
}

// The run's state for the page and the streams.
LiveStatus RunStatus(const View& v, const RunOptions& o, const std::string& block, pid_t pid, double elapsed,
                     double rate) {
    // Fills only what a run and a watch have in common; the callers add the timing figures, the
    // watching mark and the fields about the end.
    LiveStatus st;
    st.view = v;
    st.at = HostNow();
    st.rate = rate;
    st.elapsed = elapsed;
    st.seconds = o.seconds;
    st.block = block;
    st.machine = o.machine;
    st.record = o.record;
    st.pid = static_cast<int>(pid);
    return st;
}

}  // namespace

std::string ProgramDir() {
    char buf[PATH_MAX];
    // readlink does not end its result with a zero, so one byte of the buffer is held back for it.
    // The link names the real executable, whatever folder or name bisshost was called by.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw HostError("cannot find bisshost's own folder");
    buf[n] = '\0';
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

// Meant for codes the process chose itself. RunCommand words a kill, a death by signal and the 127
// of a failed execve without coming here.
std::string ExitMeaning(int code) {
    switch (code) {
        case 0: return "stopped on request";
        case 1: return "wrong argument count";
        case 2: return "shared data block not opened";
        case 3: return "timer not created";
        case 4: return "timer not armed";
        case 5: return "card not found";
        case 6: return "card configuration failed";
        case 7: return "DMA buffer not allocated";
        case 8: return "shared data block lost while running";
        case 9: return "ended by a termination signal";
        case 10: return "machine lost while running";
        default: return "unknown exit code";
    }
}

// Returns the process's exit code, 128 plus the signal's number if a signal ended it, or
// kWriteFailed if a file could not be written. The order of the locals matters, as they are
// destroyed in reverse: after an exception the screen closes first, then the sampler and the
// process go, and only then the outputs, the files and the block's name.
int RunCommand(const RunOptions& o) {
    // Every live option is checked before anything is made.
    CheckedLiveOptions liveOptions = CheckLiveOptions(o.live);
    // The block: a given one is used (created if missing) and kept; a fresh
    // one is removed at the end.
    std::string name = o.block;
    bool removeAtEnd = false;
    bool madeBlock = false;  // a named block made here: kept, with its timing object
    std::optional<Block> block;
    if (name.empty()) {
        for (int attempt = 0; attempt < 5 && !block; ++attempt) {
            name = FreshName();
            if (!Block::Exists(name)) block = Block::Create(name);
        }
        if (!block) throw HostError("could not find a free block name");
        removeAtEnd = true;
    } else if (Block::Exists(name)) {
        block = Block::Open(name, true);
        // Another run's process: its stop flag is not ours to write.
        if (block->Claimed()) {
            throw HostError("block '" + name + "' is in use: a bissacq process runs on it (stop that run, or "
                            "bisshost stop " + name + ", or use another block); nothing was changed");
        }
    } else {
        block = Block::Create(name);
        madeBlock = true;
    }
    // A block made here under its given name is kept only once the process
    // has started: a run that fails before that leaves nothing it made.
    struct Remover {
        std::string name;
        bool active;
        ~Remover() {
            // This takes away only the name. Mappings that exist stay valid until they are
            // unmapped, so it does not matter that block is destroyed after this object.
            if (active) shm_unlink(("/" + name).c_str());
        }
    } remover{name, removeAtEnd || madeBlock};

    SharedDataBlock* b = block->data();
    // A stop flag left from an earlier run would end the process at once.
    BlockStore(b->dwStopFlag, 0u);
    // Without the option the block's present value stays, so a block used again keeps its
    // settings. The check option can only switch the check on.
    if (o.snapshots) BlockStore(b->nDisplayTimes, static_cast<int32_t>(*o.snapshots));
    if (o.check) BlockStore(b->nErrorCheck, 1);

    std::unique_ptr<CsvWriter> csv;
    if (!o.record.empty()) csv = std::make_unique<CsvWriter>(o.record);
    // A timing object made for this run goes with the block, or, beside a
    // block that was there without one, at the end of the run; beside a
    // block made here it is kept with the block once the process started.
    RunTiming timing(name, true, o.timingRecord);
    Console console;
    // Closes the file when an exception leaves the function. On the normal way out Close has
    // already run and the second call does nothing.
    struct ConsoleFileCloser {
        Console& console;
        ~ConsoleFileCloser() { console.Close(); }
    } consoleFileCloser{console};
    if (!o.console.empty()) {
        console.file = std::fopen(o.console.c_str(), "w");
        if (console.file == nullptr) {
            throw HostError("cannot write console file '" + o.console + "': " + std::strerror(errno));
        }
        console.filePath = o.console;
    }

    // Both ends must be terminals, because the view draws on the output and reads its keys from
    // the input.
    const bool live = !o.plain && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
    // Each finished line then reaches a pipe or a file at once instead of waiting for a full
    // buffer.
    if (!live) setvbuf(stdout, nullptr, _IOLBF, 0);

    // In place before the process exists, so that a Ctrl-C during the start is remembered and the
    // loop answers it with the stop flag.
    StopSignals stopSignals;

    // The page and the streams start before the process, so that an address
    // that cannot be listened on stops the run before the process runs.
    LiveOutputs outputs(std::move(liveOptions), b);
    const std::string outputLines = outputs.StartLines();

    Process proc;
    proc.Start(ProgramDir() + "/bissacq", name, o.machine, o.cpu);
    if (madeBlock) {
        remover.active = false;
        timing.Keep();
    }
    // Comes after Start so that the child does not inherit the narrowed mask and may still use
    // this CPU, and before the Sampler is made, since new threads inherit the mask of the thread
    // that creates them.
    if (o.cpu) KeepOffCpu(*o.cpu);
    if (!live) std::printf("bisshost: started bissacq (pid %d) on block %s\n", static_cast<int>(proc.pid), name.c_str());

    if (!live) std::printf("%s", outputLines.c_str());
    Sampler sampler(*block, csv.get(), outputs.feed());
    Trends trends;
    Rate rate;
    std::unique_ptr<Screen> screen;
    if (live) {
        // nl_langinfo answers for the locale in force, so this has to come first, and also before
        // the Screen, since ncurses takes its character handling from the locale.
        std::setlocale(LC_ALL, "");
        const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
        screen = std::make_unique<Screen>(utf8);
        screen->SetNotes(outputLines);
    }

    const double start = MonoNow();
    double lastDraw = 0, lastPlain = 0, lastTiming = 0;
    std::string stopReason;
    bool pipeOpen = true;
    bool stopWritten = false;
    double stopAt = 0;
    bool killed = false;
    bool lost = false;
    double publishEnd = 0;  // HostNow when the last tick could have published
    std::string failure;  // a write of the recording or the console file that failed
    for (;;) {
        if (pipeOpen) pipeOpen = console.Drain(proc.out);
        console.Flush();
        if (!live) PrintConsole(console);
        const bool ended = proc.Poll();
        if (ended) {
            if (publishEnd == 0) publishEnd = HostNow();
            // The process may have written between the drain above and its end. Now that it has
            // been reaped, its last lines are in the pipe, and this second drain fetches them.
            if (pipeOpen) pipeOpen = console.Drain(proc.out);
            break;
        }
        const double now = MonoNow();
        const double elapsed = now - start;
        if (!lost && sampler.lost()) {
            // The process meets the truncated block at its next tick and ends
            // with its own code; a stop flag would reach nobody.
            lost = true;
            if (publishEnd == 0) publishEnd = HostNow();
            // The flag itself is not stored here. Setting stopWritten and stopAt starts the same
            // waiting time as a stop request, so a process that does not end by itself is killed
            // after stopTimeout.
            if (!stopWritten) {
                stopWritten = true;
                stopAt = now;
            }
            if (!live) std::printf("bisshost: block %s was lost (truncated) while running\n", name.c_str());
        }
        if (failure.empty()) {
            failure = sampler.failure();
            if (failure.empty()) failure = console.failure;
            if (failure.empty()) failure = timing.failure();
        }
        if (!stopWritten) {
            // Each reason overwrites the one before, so if several meet in one pass the last one
            // names the stop: the q key before a failed write, then the page, the time limit and
            // the signal.
            if (g_stopSignal != 0) stopReason = g_stopSignal == SIGINT ? "Ctrl-C" : strsignal(g_stopSignal);
            if (o.seconds > 0 && elapsed >= o.seconds) stopReason = "end of --seconds";
            if (outputs.StopRequested()) stopReason = "stop from the live page";
            if (!failure.empty()) stopReason = "a write failed";
            if (screen) {
                for (int ch = getch(); ch != ERR; ch = getch()) {
                    if (ch == 'q' || ch == 'Q') stopReason = "q";
                    if (ch == 's' || ch == 'S') RequestSnapshot(b);
                    if (ch == 'z' || ch == 'Z') ToggleCheck(b);
                }
            }
            if (!stopReason.empty()) {
                BlockStore(b->dwStopFlag, 1u);
                publishEnd = HostNow();
                stopWritten = true;
                stopAt = now;
                if (!live) std::printf("bisshost: stop requested (%s)\n", stopReason.c_str());
            }
        } else if (now - stopAt > o.stopTimeout) {
            // Kill also waits for the child, so on both ways out of the loop the process is gone.
            proc.Kill();
            killed = true;
            break;
        }
        if (now - lastTiming >= 0.2) {
            timing.Update(HostNow());
            lastTiming = now;
        }
        // One view of the reader per pass, taken when first wanted.
        std::optional<View> view;
        auto current = [&]() -> const View& {
            if (!view) view = sampler.Get();
            return *view;
        };
        if (outputs.feed() != nullptr) {
            LiveStatus st = RunStatus(current(), o, name, proc.pid, elapsed, rate.value);
            st.timingJson = TimingStatusJson(timing.latest());
            outputs.Update(st);
        }
        if (screen && now - lastDraw >= 0.2) {
            const View& v = current();
            // Before the first row there is no angle to show, so the trend gets no point.
            if (v.rows > 0) trends.Add(v.latest);
            rate.Update(now, v.rows);
            screen->Draw(v, trends, console, o, name, proc.pid, elapsed, rate.value, timing.ViewLine());
            lastDraw = now;
        } else if (!screen) {
            const View& v = current();
            rate.Update(now, v.rows);
            if (now - lastPlain >= o.interval) {
                PrintPlain(v, elapsed, rate.value, timing.PlainPart());
                lastPlain = now;
            }
        }
        // The wait lasts at most 20 ms and ends early on console output or a signal. Once the pipe
        // has ended it is left out: an ended pipe is always ready, and the loop would spin without
        // pause.
        pollfd pfd{proc.out, POLLIN, 0};
        poll(pipeOpen ? &pfd : nullptr, pipeOpen ? 1 : 0, 20);
    }
    // The order counts: the sampler stops first so that final holds its last figures, the terminal
    // is given back before anything is printed, and then the signals get their old meaning.
    // publishEnd is set by now on either way out, since both places that set stopWritten set it
    // too.
    sampler.Stop(publishEnd);
    const View final = sampler.Get();
    screen.reset();
    stopSignals.Restore();
    // The process meets the truncation at its next tick and may end before
    // the loop came round to the sampler's word of it.
    if (!lost && sampler.lost()) {
        lost = true;
        if (!live) std::printf("bisshost: block %s was lost (truncated) while running\n", name.c_str());
    }

    PrintConsole(console);
    console.Close();
    // Stopping the sampler and closing the console file can bring out a write error that the loop
    // never saw, so both are asked again.
    if (failure.empty()) failure = sampler.failure();
    if (failure.empty()) failure = console.failure;
    if (live && !stopReason.empty()) std::printf("bisshost: stop requested (%s)\n", stopReason.c_str());
    if (live && lost) std::printf("bisshost: block %s was lost (truncated) while running\n", name.c_str());
    // Asks the sampler and not failure, which may come from the console file or the timing record;
    // the recording's summary is still printed then.
    const bool recordingFailed = !sampler.failure().empty();
    if (csv && !recordingFailed) {
        const std::string after = final.afterLastRow == 0 ? std::string()
                                  : ", " + std::to_string(final.afterLastRow) + " of them after the last row";
        std::printf("bisshost: recorded %llu rows to %s (%llu gaps, %llu ticks missed%s; the reader was away in %llu of the gaps)%s\n",
                    static_cast<unsigned long long>(final.recorded), o.record.c_str(),
                    static_cast<unsigned long long>(final.gaps), static_cast<unsigned long long>(final.missed),
                    after.c_str(), static_cast<unsigned long long>(final.readerGaps),
                    lost ? "; the recording ends with the last read before the block was lost" : "");
    }
    if (sampler.unsettled() > 0) {
        std::printf("bisshost: %llu reads of the block never settled and were skipped\n",
                    static_cast<unsigned long long>(sampler.unsettled()));
    }
    std::printf("%s", timing.Finish(HostNow()).c_str());
    if (failure.empty()) failure = timing.failure();
    int code;
    std::string endText;
    // Asked first, because the status after Kill would normally lead to the last branch, which
    // names the signal but not the reason for it.
    if (killed) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "did not stop within %.0f s of the stop flag; it was killed", o.stopTimeout);
        endText = buf;
        code = 128 + SIGKILL;
    } else if (WIFEXITED(proc.status)) {
        code = WEXITSTATUS(proc.status);
        endText = code == 127 ? "could not be executed"
                              : "exited with code " + std::to_string(code) + ": " + ExitMeaning(code);
    } else {
        const int sig = WTERMSIG(proc.status);
        endText = "ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
        // The shell's convention: a process ended by SIGTERM (15) gives 143, and the kill above
        // gives 137.
        code = 128 + sig;
    }
    std::printf("bisshost: bissacq %s\n", endText.c_str());
    if (outputs.feed() != nullptr) {
        LiveStatus st = RunStatus(final, o, name, proc.pid, MonoNow() - start, rate.value);
        st.ended = true;
        // The page gets the process's own code; a failed write changes only what this function
        // returns.
        st.exitCode = code;
        st.endText = endText;
        std::fflush(stdout);
        std::printf("%s", outputs.Finish(st).c_str());
    }
    if (removeAtEnd) std::printf("bisshost: block %s removed\n", name.c_str());
    if (!failure.empty()) {
        std::printf("bisshost: %s; the run was stopped\n", failure.c_str());
        std::fprintf(stderr, "bisshost: %s\n", failure.c_str());
        // A failed write outranks the process's code, so that a process ending with 0 does not
        // make an incomplete file look complete.
        code = kWriteFailed;
    }
    std::fflush(stdout);
    return code;
}

// Follows a process it did not start, and so neither waits for it as a child nor kills it. Only a
// stop from the live page writes the stop flag; a signal, the time limit or a failed recording
// ends the watch alone and leaves the process running.
int WatchCommand(const WatchOptions& o) {
    CheckedLiveOptions liveOptions = CheckLiveOptions(o.live);
    Block block = Block::Open(o.block, true);
    SharedDataBlock* b = block.data();
    std::unique_ptr<CsvWriter> csv;
    if (!o.record.empty()) csv = std::make_unique<CsvWriter>(o.record);
    LiveOutputs outputs(std::move(liveOptions), b);

    StopSignals stopSignals;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    bool claimed = block.Claimed();
    std::printf("bisshost: watching block %s (%s)\n", o.block.c_str(),
                claimed ? "a bissacq process runs on it" : "no bissacq runs on it yet");
    std::printf("%s", outputs.StartLines().c_str());
    // The process's timing figures, when its starter made the object.
    std::optional<TimingObject> timingObject;
    try {
        // Timing figures are an extra here: without the object the watch says so and goes on.
        timingObject = TimingObject::Open(o.block);
    } catch (const HostError& e) {
        std::printf("bisshost: no timing figures: %s\n", e.what());
    }
    std::optional<TimingFigures> figures;
    double lastTiming = 0;
    Sampler sampler(block, csv.get(), outputs.feed());
    // RunStatus takes a run's options; only the two that the watch has are filled in, and the
    // others keep their defaults.
    RunOptions shown;
    shown.seconds = o.seconds;
    shown.record = o.record;
    Rate rate;
    const double start = MonoNow();
    double lastPlain = 0;
    bool stopWritten = false;
    std::string endText;
    for (;;) {
        const double now = MonoNow();
        const double elapsed = now - start;
        if (g_stopSignal != 0) {
            endText = "was left running: the watch ended (" +
                      std::string(g_stopSignal == SIGINT ? "Ctrl-C" : strsignal(g_stopSignal)) + ")";
            break;
        }
        if (o.seconds > 0 && elapsed >= o.seconds) {
            endText = "was left running: the watch ended (end of --seconds)";
            break;
        }
        if (sampler.lost()) {
            endText = "block was lost (truncated) while watching";
            break;
        }
        if (!sampler.failure().empty()) {
            endText = "was left running: the recording failed";
            break;
        }
        // The process holds the block's claim for its life: when it lets go, it has ended.
        const bool nowClaimed = block.Claimed();
        // Only the change from claimed to free counts as the end, so a watch may begin before the
        // process does and waits for it to appear.
        if (claimed && !nowClaimed) {
            endText = "ended (it let go of the block; its exit code is for the program that started it)";
            break;
        }
        claimed = nowClaimed;
        // stopWritten keeps the flag from being stored again on every pass. The watch then goes on
        // until the process lets go of the block, with no time limit for that.
        if (!stopWritten && outputs.StopRequested()) {
            BlockStore(b->dwStopFlag, 1u);
            stopWritten = true;
            std::printf("bisshost: stop requested (stop from the live page)\n");
        }
        const View v = sampler.Get();
        rate.Update(now, v.rows);
        if (timingObject && now - lastTiming >= 0.2) {
            lastTiming = now;
            try {
                figures = timingObject->Read();
            } catch (const HostError&) {
                timingObject.reset();  // lost (truncated): no figures from here on
                figures.reset();
            }
        }
        if (outputs.feed() != nullptr) {
            // The pid is given as 0, since the watch has no child of its own.
            LiveStatus st = RunStatus(v, shown, o.block, 0, elapsed, rate.value);
            st.watching = true;
            st.timingJson = TimingStatusJson(figures);
            outputs.Update(st);
        }
        if (now - lastPlain >= o.interval) {
            // The timing part is left out while no figures were read or writerPid is 0.
            PrintPlain(v, elapsed, rate.value,
                       figures && figures->writerPid != 0 ? " | timing " + TimingSummary(*figures) : std::string());
            lastPlain = now;
        }
        // With no descriptors poll is just a 20 ms sleep, which a signal cuts short.
        poll(nullptr, 0, 20);
    }
    sampler.Stop(HostNow());
    stopSignals.Restore();
    // Taken after Stop, so that the closing status and the summary show the final counts.
    const View final = sampler.Get();
    std::printf("bisshost: bissacq %s\n", endText.c_str());
    if (outputs.feed() != nullptr) {
        LiveStatus st = RunStatus(final, shown, o.block, 0, MonoNow() - start, rate.value);
        st.watching = true;
        st.ended = true;
        st.endText = endText;
        std::printf("%s", outputs.Finish(st).c_str());
    }
    const std::string failure = sampler.failure();
    if (csv && failure.empty()) {
        std::printf("bisshost: recorded %llu rows to %s (%llu gaps, %llu ticks missed)\n",
                    static_cast<unsigned long long>(final.recorded), o.record.c_str(),
                    static_cast<unsigned long long>(final.gaps), static_cast<unsigned long long>(final.missed));
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "bisshost: %s\n", failure.c_str());
        return kWriteFailed;
    }
    // A lost block or an ended process also gives 0; only a failed recording changes the result.
    return 0;
}

}  // namespace bisshost
