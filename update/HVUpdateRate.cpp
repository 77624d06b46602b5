#include "update/HVUpdateRate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Format.h"
#include "base/Localize.h"

namespace {

// "#,##0.0"
std::string grouped(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s(text);
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), rest = s.substr(dot);
    bool negative = !whole.empty() && whole[0] == '-';
    if (negative) whole.erase(0, 1);
    std::string out;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    return (negative ? "-" : "") + out + rest;
}

}  // namespace

std::string hv_update_format_bytes(int64_t count) {
    double value = static_cast<double>(count);
    const char* unit = "byte(s)";
    if (count >= 8192 && count < 1048576) {
        value /= 1024.0;
        unit = "KB";
    } else if (count >= 1048576 && count < 1073741824) {
        value /= 1048576.0;
        unit = "MB";
    } else if (count >= 1073741824) {
        value /= 1073741824.0;
        unit = "GB";
    }
    return hv::format("%@ %@", grouped(value), HVLocalized(unit));
}

void HVUpdateRateEstimator::start(int64_t totalSize, double now) {
    totalSize_ = totalSize;
    doneToDate_ = 0;
    doneSinceCheckPoint_ = 0;
    sumSquared_ = 0;
    samples_ = 0;
    stallCount_ = 0;
    ticksToSkip_ = 10;
    lastTick_ = now;
    checkPoint_ = now;
}

std::string HVUpdateRateEstimator::remainingText(int64_t done, int64_t total, double timeLeft) {
    std::string d = hv_update_format_bytes(done), t = hv_update_format_bytes(total);
    double T = timeLeft + 30;
    long hours = static_cast<long>(T / 3600), minutes = static_cast<long>(T / 60);
    if (hours > 0)
        return hv::format(HVLocalized("%@ of %@ (%d:%02d remaining)"), d, t, hours, minutes - hours * 60);
    if (minutes > 1) return hv::format(HVLocalized("%@ of %@ (%d minutes remaining)"), d, t, minutes);
    if (minutes == 1) return hv::format(HVLocalized("%@ of %@ (1 minute remaining)"), d, t);
    return hv::format(HVLocalized("%@ of %@ (less than a minute remaining)"), d, t);
}

HVUpdateRateEstimator::Tick HVUpdateRateEstimator::tick(uint64_t n, double now) {
    Tick out;
    doneToDate_ += n;
    if (doneToDate_ == 0) return out;
    int64_t done = static_cast<int64_t>(doneToDate_);
    out.shown = true;
    out.percent = totalSize_ > 0 ? std::min(100.0, static_cast<double>(doneToDate_) * 100.0 / totalSize_) : 0;
    std::string d = hv_update_format_bytes(done), t = hv_update_format_bytes(totalSize_);
    if (ticksToSkip_ != 0) {
        out.progress = hv::format(HVLocalized("%@ of %@"), d, t);
    } else if (n == 0) {
        if (++stallCount_ <= 5) {
            out.shown = false;
            return out;
        }
        out.progress = hv::format(HVLocalized("%@ of %@ (stalled)"), d, t);
        return out;
    }
    stallCount_ = 0;
    doneSinceCheckPoint_ += n;
    double elapsed = now - lastTick_;
    double r = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
    unsigned N = ++samples_;
    sumSquared_ += r * r;
    lastTick_ = now;
    double sinceCheckPoint = now - checkPoint_;
    double a = sinceCheckPoint > 0 ? static_cast<double>(doneSinceCheckPoint_) / sinceCheckPoint : 0;
    if (ticksToSkip_ != 0) {
        if (--ticksToSkip_ == 0) rateEWMA_ = a;
        return out;
    }
    double R = static_cast<double>(totalSize_ - done);
    double v = N > 1 ? std::fabs(sumSquared_ - N * a * a) / (N - 1) : 0;
    double G = std::sqrt(v / N);
    double p = a - G / 2;
    if (p < 0.1) p = a;
    double E = p > 0 ? R / p : 0;
    double D = 30 * a / (E + 30);
    double C = (D * D + v) > 0 ? 2 * D * D / (D * D + v) : 0.1;
    double K = 1 - C, J = 2 - C;
    if (C > 0.1) {
        C = 0.1;
        K = 0.9;
        J = 1.9;
    }
    rateEWMA_ = C * r + K * rateEWMA_;
    double L;
    if (std::fabs(rateEWMA_ - a) > D + G) {
        doneSinceCheckPoint_ = 0;
        checkPoint_ = now;
        samples_ = 1;
        sumSquared_ = r * r;
        L = 0;
    } else {
        L = (0.71 / std::sqrt(static_cast<double>(N)) + 1) * std::sqrt(C * v / J);
    }
    if (G > L) {
        double q = rateEWMA_ - L / 2;
        if (q < 0.1) q = rateEWMA_;
        E = q > 0 ? R / q : E;
    }
    if (!(haveTimeLeft_ && E > lastTimeLeft_ && E - lastTimeLeft_ < 30)) {
        lastTimeLeft_ = E;
        haveTimeLeft_ = true;
    }
    if (totalSize_ < 0 || !std::isfinite(lastTimeLeft_)) {
        out.progress = hv::format(HVLocalized("%@ of %@"), d, t);
        return out;
    }
    out.progress = remainingText(done, totalSize_, lastTimeLeft_);
    return out;
}
