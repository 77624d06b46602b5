#include "GalleryPieces.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QTextLayout>

namespace {

// The two pieces read as what they show: the label as its text, the pill
// sample as a picture named by its title and state.
QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("AttributedLabel"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
    if (className == QLatin1String("PillSample"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
    return nullptr;
}

void install() {
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

const char* stateName(RolloverPill::State s) {
    switch (s) {
    case RolloverPill::State::Normal: return "normal";
    case RolloverPill::State::Hovered: return "hovered";
    case RolloverPill::State::Pressed: return "pressed";
    }
    return "";
}

}  // namespace

AttributedLabel::AttributedLabel(const AttributedText& text, QWidget* parent) : QWidget(parent), text_(text) {
    install();
    setAccessibleName(text.plainText());
}

QSize AttributedLabel::sizeHint() const {
    QTextLayout layout(text_.plainText(), font());
    layout.setFormats(text_.formatRanges());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    return QSize(qCeil(line.naturalTextWidth()) + 4, qCeil(line.height()) + 4);
}

void AttributedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QTextLayout layout(text_.plainText(), font());
    layout.setFormats(text_.formatRanges());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    p.setPen(palette().color(QPalette::WindowText));
    layout.draw(&p, QPointF(2, (height() - line.height()) / 2));
}

PillSample::PillSample(const QString& title, RolloverPill::State state, QWidget* parent)
    : QWidget(parent), title_(title), state_(state) {
    install();
    setAccessibleName(QString("%1 pill, %2").arg(title, stateName(state)));
}

QSize PillSample::sizeHint() const { return RolloverPill::cellSize(title_, font()).toSize() + QSize(2, 2); }

void PillSample::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSizeF s = RolloverPill::cellSize(title_, font());
    RolloverPill::draw(p, QRectF(QPointF(1, 1), s), title_, font(), palette(), state_);
}
