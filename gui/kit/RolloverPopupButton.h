// A free-standing pop-up button drawn as the rollover pill. Only the pill
// takes the mouse: the widget's mask is the pill, so a click in a corner of
// its rectangle reaches the widget behind. The menu opens on a press, with
// the selected item under the pointer; Space, Return and Alt+Down open it
// from the keyboard.
#pragma once

#include <QAbstractButton>
#include <QPointer>

#include <QMenu>
class QAction;

class RolloverPopupButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RolloverPopupButton(QWidget* parent = nullptr);

    // The button does not own the menu; its checked action is the selection.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return menu_; }
    QAction* selectedAction() const;
    // The selected item's text, or the button's own text without a selection.
    QString title() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool isHovered() const { return hovered_; }
    bool isMenuOpen() const;

    void showMenu();

signals:
    void selectionChanged(QAction* action);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void leaveEvent(QEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void setHovered(bool h);
    void updateMask();

    QPointer<QMenu> menu_;
    bool hovered_ = false;
};
