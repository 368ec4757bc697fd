#include "host/sampler.h"

#include <sys/prctl.h>
#include <time.h>

#include "host/live.h"

namespace bisshost {
namespace {

double Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double MonoNow() { return Now(CLOCK_MONOTONIC); }

double HostNow() {
    static const double offset = Now(CLOCK_REALTIME) - MonoNow();
    return offset + MonoNow();
}

Sampler::Sampler(const Block& block, CsvWriter* csv, LiveFeed* feed) : block_(block), csv_(csv), feed_(feed) {
    thread_ = std::thread([this] { Loop(); });
}

Sampler::~Sampler() { Stop(); }

void Sampler::Stop(double endTime) {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto row = tracker_.Finish(endTime)) Record(*row);
    if (csv_ != nullptr) {
        try {
            csv_->Close();
        } catch (const HostError& e) {
            failure_ = e.what();
        }
        csv_ = nullptr;
    }
}

View Sampler::Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    View v;
    v.latest = latest_;
    v.started = tracker_.started();
    v.rows = tracker_.rows();
    v.gaps = tracker_.gaps();
    v.readerGaps = tracker_.readerGaps();
    v.missed = tracker_.missed();
    v.afterLastRow = tracker_.afterLastRow();
    v.recorded = recorded_;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) v.stats[c][k] = tracker_.channel(c, k);
    }
    return v;
}

std::string Sampler::failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

// Under mutex_. A failed write ends the recording (the run is stopped); the
// live outputs get every row all the same.
void Sampler::Record(const Row& row) {
    if (feed_ != nullptr) feed_->Push(row);
    if (csv_ == nullptr || !failure_.empty()) return;
    try {
        csv_->Write(row);
        recorded_ = csv_->written();
    } catch (const HostError& e) {
        failure_ = e.what();
    }
}

void Sampler::Loop() {
    // Poll well inside the 1 ms tick so that every tick is seen; the
    // sleep keeps this thread from holding a core. A tight timer slack
    // keeps the sleeps (and the 20 us between a read's passes) short.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const timespec pause{0, 150000};
    while (running_) {
        const double start = HostNow();
        const std::optional<Snapshot> s = ReadCoherent(block_.data());
        const double end = HostNow();
        // A read that met the block truncated read zero pages: it is not
        // the block's, and nothing after it will be.
        if (block_.lost()) {
            lost_ = true;
            return;
        }
        if (s) {
            std::lock_guard<std::mutex> lock(mutex_);
            latest_ = *s;
            if (auto row = tracker_.Feed(start, end, *s)) Record(*row);
        } else {
            // Never settled: skipped; the next read sees the tick.
            ++unsettled_;
        }
        nanosleep(&pause, nullptr);
    }
}

}  // namespace bisshost
