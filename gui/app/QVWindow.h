// A top-level window of the application built from a plain widget (the
// licence, the mini help, the bug report): screen readers see it as a
// window (a plain widget would be a "filler"), and it can refuse to close.
#pragma once

#include <QWidget>

#include <functional>

class QVWindow : public QWidget {
    Q_OBJECT
public:
    explicit QVWindow(QWidget* parent = nullptr);
    ~QVWindow() override;

    // Asked before the window closes; false keeps it open.
    void setCloseGuard(std::function<bool()> shouldClose) { shouldClose_ = std::move(shouldClose); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool()> shouldClose_;
};
