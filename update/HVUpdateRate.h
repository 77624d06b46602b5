// The download and expansion progress line: byte amounts, a smoothed
// estimate of the time left and stalls, ticked every half second. Pure: the
// caller gives the time of each tick.
#pragma once

#include <cstdint>
#include <string>

// "8,191.0 byte(s)", "8.0 KB", "1.0 MB", "2.5 GB"; negative counts in byte(s).
std::string hv_update_format_bytes(int64_t count);

class HVUpdateRateEstimator {
public:
    static constexpr double kTickSeconds = 0.5;

    struct Tick {
        bool shown = false;     // false: this tick changes nothing on screen
        double percent = 0;     // the bar, 0 to 100
        std::string progress;   // the progress line
    };

    // A new transfer of `totalSize` bytes (-1 unknown) starting at `now`
    // (seconds). The last estimate is kept across transfers.
    void start(int64_t totalSize, double now);
    void setTotalSize(int64_t totalSize) { totalSize_ = totalSize; }
    // One tick with the bytes done since the previous one.
    Tick tick(uint64_t bytesSinceLastTick, double now);

    // The line shown with an estimate of `timeLeft` seconds.
    static std::string remainingText(int64_t done, int64_t total, double timeLeft);

    int64_t doneToDate() const { return static_cast<int64_t>(doneToDate_); }

private:
    int64_t totalSize_ = -1;
    uint64_t doneToDate_ = 0;
    double lastTick_ = 0, checkPoint_ = 0;
    uint64_t doneSinceCheckPoint_ = 0;
    unsigned ticksToSkip_ = 10;
    double sumSquared_ = 0;
    unsigned stallCount_ = 0, samples_ = 0;
    double lastTimeLeft_ = 0;
    bool haveTimeLeft_ = false;
    double rateEWMA_ = 0;
};
