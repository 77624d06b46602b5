// One window's frame saved in the user defaults under its name ("Main
// Window", "Inspector", ...) whenever it moves or resizes (a moment later,
// once the moves settle) and when asked, and restored at start.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include <optional>

class QVUserDefaults;
class QWidget;

class QVFrameSaver : public QObject {
    Q_OBJECT
public:
    QVFrameSaver(QWidget* window, QVUserDefaults* defaults, const QString& name);

    const QString& name() const { return name_; }
    // The saved frame, when there is one that lies on a screen.
    std::optional<QRect> savedFrame() const;
    // Places the window at its saved frame; false when none was saved.
    bool restore();
    // Saves the window's frame now.
    void save();
    // From now on the frame is saved after every move and resize.
    void setAutosave(bool on) { autosave_ = on; }
    // The area a saved frame must touch to be used (default: any screen's).
    void setScreenArea(std::optional<QRect> area) { area_ = area; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    QVUserDefaults* defaults_;
    QString name_;
    bool autosave_ = false;
    std::optional<QRect> area_;
    QTimer timer_;
};
