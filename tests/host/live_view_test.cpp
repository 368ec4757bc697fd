// The live view in a terminal, driven the way a user drives it: tmux runs
// bisshost run, capture-pane reads the screen, send-keys presses the keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "host/block.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

using namespace std::chrono_literals;
using testsupport::BinDir;

namespace {

// Runs cmd through the shell and returns what it wrote to standard output. `status` receives the
// raw wait status from pclose, so only a comparison with zero is meaningful without decoding it.
std::string Shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status != nullptr) *status = st;
    return out;
}

// Each instance talks to its own tmux server through a uniquely named socket, so a user's sessions
// are not touched. The destructor kills that server, which also ends a test that stopped early at
// an ASSERT.
class Tmux {
public:
    Tmux() : socket_(testsupport::UniqueName("bisshost-view")) {}
    ~Tmux() { Shell(Base() + " kill-server 2>/dev/null"); }
    std::string Base() const { return "tmux -L '" + socket_ + "'"; }
    bool Start(const std::string& command) {
        int st = 0;
        // `-f /dev/null` keeps the user's tmux configuration out, and the fixed size gives every
        // run the same screen. The command sits inside double quotes, so the calling shell still
        // expands `$` unless the caller escapes it.
        Shell(Base() + " -f /dev/null new-session -d -s view -x 150 -y 48 \"" + command + "\" 2>&1", &st);
        return st == 0;
    }
    std::string Capture() const { return Shell(Base() + " capture-pane -p -t view"); }
    void Keys(const std::string& keys) const { Shell(Base() + " send-keys -t view " + keys); }
    // Captures until `pred` holds; the last capture is kept in `screen`.
    template <typename Pred>
    bool WaitFor(Pred pred, std::string& screen, std::chrono::seconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Captures at least once, even with a zero timeout. After a timeout `screen` holds the
        // last rejected capture, which the tests print.
        do {
            screen = Capture();
            if (pred(screen)) return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    std::string socket_;
};

// The channel lines of a screen: (card, channel) -> (angle text, time text).
std::map<std::pair<int, int>, std::pair<std::string, std::string>> Channels(const std::string& screen) {
    // A line such as " 0  3  123.4567  10.25 " gives card 0, channel 3, "123.4567" and "10.25". A
    // value in another form does not match, so its channel is absent from the map.
    static const std::regex line(R"(^\s*([01])\s+([0-4])\s+(\d+\.\d{4})\s+(\d+\.\d{2})\s)");
    std::map<std::pair<int, int>, std::pair<std::string, std::string>> out;
    std::istringstream in(screen);
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
        // Keys are unique, so a size of 10 means that all 2 x 5 channels were on the screen.
        if (std::regex_search(l, m, line)) out[{std::stoi(m[1]), std::stoi(m[2])}] = {m[3], m[4]};
    }
    return out;
}

long ConsoleLines(const std::string& screen) {
    std::smatch m;
    if (std::regex_search(screen, m, std::regex(R"(console \((\d+) lines\))"))) return std::stol(m[1]);
    // -1 fails the callers' comparisons, so they keep waiting.
    return -1;
}

}  // namespace

TEST(LiveView, ShowsTenChannelsUpdatingAndObeysItsKeys) {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
    const std::string machineName = testsupport::UniqueName("hostviewmachine");
    // Declared before `tmux`, so the machine is destroyed after the tmux server is killed.
    auto machine = rtsim::Machine::Start(machineName, "");
    const std::string statusFile = "/tmp/bisshost-view-" + std::to_string(getpid()) + ".status";
    unlink(statusFile.c_str());

    Tmux tmux;
    // `\\$?` reaches the calling shell as `\$?` and the pane's shell as `$?`, so it is expanded
    // only after bisshost exits. The sleep keeps the pane open for capturing the final screen.
    ASSERT_TRUE(tmux.Start(BinDir() + "/bisshost run --machine " + machineName + "; echo EXIT=\\$? > " +
                           statusFile + "; sleep 120"));
    std::string first;
    ASSERT_TRUE(tmux.WaitFor([](const std::string& s) { return Channels(s).size() == 10 && ConsoleLines(s) > 0; },
                             first))
        << first;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(block (\S+))"))) << first;
    const std::string block = m[1];
    // Without this check, the block's absence at the end would prove nothing.
    EXPECT_TRUE(bisshost::Block::Exists(block));

    // Ten channels, each one's time moving from one screen to a later one.
    const auto before = Channels(first);
    std::string later;
    ASSERT_TRUE(tmux.WaitFor(
        [&](const std::string& s) {
            const auto now = Channels(s);
            if (now.size() != 10) return false;
            for (const auto& [key, value] : before) {
                // Compares times, not angles, and all ten must differ from `before` in the same
                // capture.
                if (now.at(key).second == value.second) return false;
            }
            return true;
        },
        later))
        << first << "\n---\n" << later;
    EXPECT_NE(later.find("ticks/s"), std::string::npos);

    // s: one snapshot, its lines land in the console pane.
    const long lines = ConsoleLines(later);
    tmux.Keys("s");
    std::string snap;
    // With 5 lines before the key, this waits for at least 35.
    EXPECT_TRUE(tmux.WaitFor([&](const std::string& s) { return ConsoleLines(s) >= lines + 30; }, snap)) << snap;
    // z: the zero-angle check goes on, and off again.
    tmux.Keys("z");
    std::string check;
    EXPECT_TRUE(tmux.WaitFor([](const std::string& s) { return s.find("zero-angle check ON") != std::string::npos; },
                             check))
        << check;
    tmux.Keys("z");
    EXPECT_TRUE(tmux.WaitFor([](const std::string& s) { return s.find("zero-angle check off") != std::string::npos; },
                             check))
        << check;

    // q: a clean stop with exit code 0, the block removed.
    tmux.Keys("q");
    std::string end;
    EXPECT_TRUE(tmux.WaitFor(
        [](const std::string& s) { return s.find("exited with code 0: stopped on request") != std::string::npos; },
        end))
        << end;
    std::string status;
    // The screen can show the exit message before the shell has written the file, so an empty read
    // is retried for about 10 s.
    for (int i = 0; i < 100 && status.empty(); ++i) {
        std::ifstream(statusFile) >> status;
        if (status.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, "EXIT=0");
    // The status is written after the process has ended, so its cleanup is over by now.
    EXPECT_FALSE(bisshost::Block::Exists(block));
    unlink(statusFile.c_str());
}
