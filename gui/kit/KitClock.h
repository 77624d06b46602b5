// Time for animations, injectable so tests step it by hand.
#pragma once

#include <QElapsedTimer>

class KitClock {
public:
    virtual ~KitClock() = default;
    // Seconds since an arbitrary fixed point, never going back.
    virtual double now() const = 0;
    // The process's clock; animations take it unless given another.
    static KitClock& system();
};

class SystemClock : public KitClock {
public:
    SystemClock() { timer_.start(); }
    double now() const override { return static_cast<double>(timer_.nsecsElapsed()) / 1e9; }

private:
    QElapsedTimer timer_;
};

class ManualClock : public KitClock {
public:
    double now() const override { return t_; }
    void advance(double seconds) { t_ += seconds; }
    void set(double seconds) { t_ = seconds; }

private:
    double t_ = 0;
};
