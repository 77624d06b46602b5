// A floating panel of the main window (inspector, operations, partition
// map, warnings): a tool window that ignores the user while the main window
// shows a sheet. Every input event for the panel or a widget inside it is
// dropped while the gate answers true; painting and the rest go on.
#pragma once

#include <QWidget>

#include <functional>

class QVPanel : public QWidget {
    Q_OBJECT
public:
    // A top-level tool window, transient for parent when one is given.
    explicit QVPanel(const QString& title, QWidget* parent = nullptr);
    ~QVPanel() override;

    // true: input is dropped (the main window has a sheet).
    void setInputGate(std::function<bool()> blocked) { blocked_ = std::move(blocked); }
    bool ignoresInput() const { return blocked_ && blocked_(); }
    static bool isInputEvent(const QEvent* event);

signals:
    // The panel was closed or hidden by its close button or the window
    // manager (not by the program's own hide()).
    void willClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool()> blocked_;
};
