// Progress of a filesystem engine, passed on to the queued operation's
// delegate: a phase number and a value in ten-thousandths of the phase (all
// ones: indeterminate). Each support class keeps the last phase it
// announced, process-wide; every resize resets it before it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class PartOperation;

class SupportProgress {
public:
    static constexpr uint32_t kNoPhase = 0xFFFFFFFFu;
    static constexpr uint32_t kIndeterminate = 0xFFFFFFFFu;

    // The phases' English titles, in phase order.
    explicit SupportProgress(std::vector<std::string> titles) : titles_(std::move(titles)) {}
    void reset() { lastPhase_ = kNoPhase; }
    uint32_t lastPhase() const { return lastPhase_; }
    // On a change of phase: willPerformSubOperation with the phase's title
    // (empty for a phase without one); then the value as a fraction, or
    // operationProgressIsIndeterminate.
    void report(PartOperation* operation, int phase, uint32_t value);

private:
    std::vector<std::string> titles_;
    std::atomic<uint32_t> lastPhase_{kNoPhase};
};
