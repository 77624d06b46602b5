// The pie chart for assistive clients: a list whose children are the
// slices, each a slider whose value is its size in percent. Setting a
// slider's value resizes the slice and tells the data source; press
// selects the slice, increase and decrease act on the selected slice, and
// "cancel" (performed, not listed) deselects.
#pragma once

#include <QAccessibleWidget>
#include <QPointer>
#include <functional>

class HVFancyPieView;
class HVFancyPieSlice;

class HVFancyPieViewAccessible : public QAccessibleWidget {
public:
    explicit HVFancyPieViewAccessible(HVFancyPieView* view);
    static void install();
    // Every event the chart and its slices post goes through here: to an
    // observer when one is set (tests see the events even where no
    // assistive client makes Qt deliver them), then to Qt.
    static void post(QAccessibleEvent& event);
    static void setEventObserver(std::function<void(QAccessibleEvent&)> observer);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

private:
    HVFancyPieView* view() const;
};

class HVFancyPieSliceAccessible : public QAccessibleInterface,
                                  public QAccessibleValueInterface,
                                  public QAccessibleActionInterface {
public:
    static QString cancelAction();

    HVFancyPieSliceAccessible(HVFancyPieView* view, HVFancyPieSlice* slice) : view_(view), slice_(slice) {}

    bool isValid() const override { return view_ != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text t, const QString& text) override;
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::Slider; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // Value: percent.
    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

    QStringList actionNames() const override;
    QString localizedActionDescription(const QString& name) const override;
    void doAction(const QString& name) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<HVFancyPieView> view_;
    HVFancyPieSlice* slice_;  // owns this interface's registration
};
