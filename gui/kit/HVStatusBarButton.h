// Controls that sit in the status bar.
//
// HVStatusBarButton: a flat button bound to an action name. Its target (its
// own, else the first of its ancestors, else the application's) performs the
// action and validates the button; the button is validated once per turn of
// the event loop (the nearest thing to the platform's "window did update").
// No target, or one that does not handle the action: disabled.
#pragma once

#include <QPointer>
#include <QToolButton>
#include <optional>

class HVStatusBarButton;

// What a status-bar button asks of its target. The validators answer
// nothing when the target does not validate that way.
class HVStatusBarTarget {
public:
    virtual ~HVStatusBarTarget() = default;
    virtual bool handlesAction(const QString& action) const = 0;
    virtual void performAction(const QString& action, QObject* sender) = 0;
    virtual std::optional<bool> validateStatusBarItem(HVStatusBarButton*) { return {}; }
    virtual std::optional<bool> validateUserInterfaceItem(HVStatusBarButton*) { return {}; }
};

class HVStatusBarButton : public QToolButton {
    Q_OBJECT
public:
    explicit HVStatusBarButton(const QString& action = {}, QWidget* parent = nullptr);

    QString action() const { return action_; }
    void setAction(const QString& a) { action_ = a; }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    void setTarget(HVStatusBarTarget* t) { target_ = t; }
    // The target of the last resort, for every button of the program.
    static void setApplicationTarget(HVStatusBarTarget* t);
    // The target that takes the action now: own, ancestors, application.
    HVStatusBarTarget* resolvedTarget() const;
    // Enables or disables the button as its target says.
    void validate();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString action_;
    int tag_ = 0;
    HVStatusBarTarget* target_ = nullptr;
};
