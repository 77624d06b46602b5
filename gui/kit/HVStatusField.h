// A small text that can act as a link: blue, with the hand cursor over the
// text (and 3 beyond it), underlined while the pointer is over it, sending
// `clicked` on a press. Plain text always.
#pragma once

#include <QLabel>

class HVStatusField : public QLabel {
    Q_OBJECT
    Q_PROPERTY(bool isLink READ isLink WRITE setIsLink)
public:
    explicit HVStatusField(const QString& text = {}, QWidget* parent = nullptr);
    bool isLink() const { return isLink_; }
    void setIsLink(bool on);
    bool isUnderlined() const { return font().underline(); }
    // Where the hand cursor applies.
    QRect linkRect() const;

signals:
    void clicked();

protected:
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    void configure(bool underline);
    bool isLink_ = false;
};
