// A one-line status text with an optional icon, shortened in the middle to
// fit (the head and the tail joined by an ellipsis) and with clickable links.
// A link goes to the delegate when it takes links; otherwise a URL of the
// schemes http, https and mailto is opened, a callable link is called, and
// anything else is logged as "Clicked on link: ...". The text is always
// drawn as text: links come only from the attributed runs.
#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>

#include "gui/kit/AttributedText.h"

class HVStatusBarTextField;

// A link value that is called when clicked.
using HVInvocationLink = std::function<void()>;
Q_DECLARE_METATYPE(HVInvocationLink)

class HVStatusBarTextFieldDelegate {
public:
    virtual ~HVStatusBarTextFieldDelegate() = default;
    // Answers false when the delegate does not take link clicks.
    virtual bool clickedOnLink(HVStatusBarTextField*, const QVariant& link) { return false; }
};

class HVStatusBarTextField : public QWidget {
    Q_OBJECT
public:
    explicit HVStatusBarTextField(QWidget* parent = nullptr);

    void setText(const AttributedText& text);
    void setPlainText(const QString& text) { setText(AttributedText(text)); }
    const AttributedText& text() const { return text_; }
    void setIcon(const QIcon& icon);
    QIcon icon() const { return icon_; }
    void setDelegate(HVStatusBarTextFieldDelegate* d) { delegate_ = d; }

    // The text as shortened for the current width (cached until the size,
    // the text or the icon changes).
    const AttributedText& fittedText();
    int fitCount() const { return fits_; }
    QRectF iconRect() const;
    QRectF titleRect() const;
    // Where each link lies: its areas and its value.
    QList<std::pair<QRectF, QVariant>> linkAreas();
    // The links of the whole text, in order: their text and value.
    QList<std::pair<QString, QVariant>> links() const;
    // Acts on link `index` of links() as a click on it does.
    void activateLink(int index);

    // Shortens `source` round by round, two characters from the middle each
    // time, until one line of it fits `width`; the one-round-at-a-time walk
    // and the binary search over the rounds give the same text.
    static AttributedText fit(const AttributedText& source, const QFont& font, qreal width);
    static AttributedText fitLinear(const AttributedText& source, const QFont& font, qreal width);
    // The text after k rounds.
    static AttributedText shortened(const AttributedText& source, int rounds);
    static qreal naturalWidth(const AttributedText& text, const QFont& font);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;

private:
    void linkClicked(const QVariant& link);
    qreal textX() const;

    AttributedText text_;
    QIcon icon_;
    HVStatusBarTextFieldDelegate* delegate_ = nullptr;
    std::optional<AttributedText> fitted_;
    QRectF fittedRect_;
    int fits_ = 0;
};
