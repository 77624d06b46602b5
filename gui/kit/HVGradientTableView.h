// A table that draws its selection as a vertical gradient of the accent
// colour over each run of selected rows, with a one-pixel line along the
// run's bottom, white text with a soft shadow in selected rows (coloured
// text keeps its colour), and a tinted background; grey while it does not
// have the keyboard in the active window. It takes the keyboard on a click
// only when told to; Tab always reaches it.
#pragma once

#include <QStyledItemDelegate>
#include <QTableView>

struct GradientTableColours {
    QColor activeTop, activeBottom, inactiveTop, inactiveBottom;
    QColor background, greyBackground;
    QColor line, inactiveLine;
    static GradientTableColours fromAccent(const QColor& accent);
};

class HVGradientTableView : public QTableView {
    Q_OBJECT
public:
    explicit HVGradientTableView(QWidget* parent = nullptr);

    bool canClickToFocus() const { return canClickToFocus_; }
    void setCanClickToFocus(bool on);
    // The table has the keyboard (itself or an editor in it) in the active window.
    bool isFocused() const;
    const GradientTableColours& colours() const { return colours_; }
    // The run of selected rows around a selected row: first and last.
    std::pair<int, int> selectedRunOf(int row) const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    GradientTableColours colours_;
    bool canClickToFocus_ = false;
};

// Paints the cells of an HVGradientTableView; set on the view by it.
class HVGradientTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit HVGradientTableDelegate(HVGradientTableView* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The selection's gradient (and the run's bottom line) behind a cell of
    // a selected row; nothing for a row not selected. For cells that other
    // delegates draw. Answers whether the row is selected.
    static bool paintSelection(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index,
                               const HVGradientTableView* view);

private:
    HVGradientTableView* view_;
};
