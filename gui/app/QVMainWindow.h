// The main window. Closing it asks to quit (through the quit confirmation);
// the window itself stays until the program ends.
#pragma once

#include <QMainWindow>

#include <functional>

class QVMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QVMainWindow(QWidget* parent = nullptr);

    // Asked when the window is to close: true lets it close.
    void setShouldClose(std::function<bool(QWidget*)> shouldClose) { shouldClose_ = std::move(shouldClose); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool(QWidget*)> shouldClose_;
};
