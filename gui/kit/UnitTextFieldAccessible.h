// Accessibility of the unit field: an editable text whose value, while not
// editing, is the display form ("1,500.00 MB") rather than what the line
// edit would report, named by its title label, with the unit pill as a
// child menu button whose press opens the unit menu.
#pragma once

#include <QAccessibleWidget>

class UnitTextField;

class UnitTextFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit UnitTextFieldAccessible(UnitTextField* field);
    ~UnitTextFieldAccessible() override;

    // Installs the factory (this interface and the rollover button's) once per process.
    static void install();

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match = QAccessible::AllRelations) const override;
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // The text the interface reports: the display form while not editing.
    QString reportedText() const;

    // QAccessibleTextInterface
    void selection(int index, int* start, int* end) const override;
    int selectionCount() const override;
    void addSelection(int start, int end) override;
    void removeSelection(int index) override;
    void setSelection(int index, int start, int end) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int start, int end) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    UnitTextField* field() const;
    QAccessible::Id popupId_ = 0;
};
