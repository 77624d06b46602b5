#include "gui/kit/HVStatusBarTextField.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QUrl>

#include "gui/kit/DevicePixels.h"
#include "gui/kit/StatusBarItemsAccessible.h"

namespace {

const QChar kEllipsis(0x2026);

void layOut(QTextLayout& layout) {
    QTextOption opt;
    opt.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(opt);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setPosition(QPointF(0, 0));
    layout.endLayout();
}

}  // namespace

HVStatusBarTextField::HVStatusBarTextField(QWidget* parent) : QWidget(parent) {
    hvkit::installStatusItemAccessibility();
    setMouseTracking(true);
}

void HVStatusBarTextField::setText(const AttributedText& text) {
    text_ = text;
    fitted_.reset();
    update();
}

void HVStatusBarTextField::setIcon(const QIcon& icon) {
    icon_ = icon;
    fitted_.reset();
    update();
}

qreal HVStatusBarTextField::naturalWidth(const AttributedText& text, const QFont& font) {
    QTextLayout layout(text.plainText(), font);
    layout.setFormats(text.formatRanges());
    layOut(layout);
    return layout.lineCount() ? layout.lineAt(0).naturalTextWidth() : 0;
}

AttributedText HVStatusBarTextField::shortened(const AttributedText& source, int rounds) {
    if (rounds <= 0) return source;
    // Round k has removed 2k characters from the middle: m = (n - 2) / 2 on
    // the text without the previous ellipsis, each round two more.
    AttributedText current = source;
    int removedAt = -1;
    for (int k = 0; k < rounds; k++) {
        AttributedText base = current;
        if (removedAt >= 0) base = current.mid(0, removedAt), base.append(current.mid(removedAt + 1, INT_MAX));
        const int n = base.length();
        const int m = (n - 2) / 2;
        AttributedText next = base.mid(0, m);
        // The ellipsis belongs to a link only when both neighbours do, to the same one.
        const AttributedText before = base.mid(m - 1, 1), after = base.mid(m + 2, 1);
        QTextCharFormat format;
        QVariant link;
        if (!before.runs().isEmpty() && !after.runs().isEmpty() && before.runs()[0].link == after.runs()[0].link) {
            format = before.runs()[0].format;
            link = before.runs()[0].link;
        }
        next.append(QString(kEllipsis), format, link);
        next.append(base.mid(m + 2, INT_MAX));
        current = next;
        removedAt = m;
    }
    return current;
}

AttributedText HVStatusBarTextField::fitLinear(const AttributedText& source, const QFont& font, qreal width) {
    AttributedText t = source;
    for (int k = 0; naturalWidth(t, font) > width; k++) {
        if (source.length() - 2 * k <= 1) return AttributedText();  // nothing shorter fits
        t = shortened(source, k + 1);
    }
    return t;
}

AttributedText HVStatusBarTextField::fit(const AttributedText& source, const QFont& font, qreal width) {
    if (naturalWidth(source, font) <= width) return source;
    // Rounds while the text without the ellipsis keeps more than one character.
    const int maxRounds = std::max(0, (source.length()) / 2);
    int lo = 1, hi = maxRounds;
    if (source.length() <= 1) return AttributedText();  // never shortened; it does not fit
    if (naturalWidth(shortened(source, hi), font) > width) return AttributedText();
    while (lo < hi) {  // the fewest rounds that fit: shorter texts never grow wider
        const int mid = lo + (hi - lo) / 2;
        if (naturalWidth(shortened(source, mid), font) <= width) hi = mid;
        else lo = mid + 1;
    }
    return shortened(source, lo);
}

QRectF HVStatusBarTextField::iconRect() const {
    if (icon_.isNull()) return {};
    return QRectF(4.0, (height() - 16) / 2.0, 16, 16);
}

qreal HVStatusBarTextField::textX() const { return icon_.isNull() ? 4.0 : 16 + 8.0; }

QRectF HVStatusBarTextField::titleRect() const {
    const qreal w = icon_.isNull() ? width() - 4.0 : width() - (16 + 8.0);
    return QRectF(textX(), 0, std::max<qreal>(0, w), height());
}

const AttributedText& HVStatusBarTextField::fittedText() {
    // Made again for another frame, as for another text or icon.
    if (fitted_ && fittedRect_ != titleRect()) fitted_.reset();
    if (!fitted_) {
        fittedRect_ = titleRect();
        fitted_ = fit(text_, font(), titleRect().width());
        fits_++;
    }
    return *fitted_;
}

QList<std::pair<QRectF, QVariant>> HVStatusBarTextField::linkAreas() {
    const AttributedText& t = fittedText();
    QTextLayout layout(t.plainText(), font());
    layout.setFormats(t.formatRanges());
    layOut(layout);
    QList<std::pair<QRectF, QVariant>> areas;
    if (!layout.lineCount()) return areas;
    const QTextLine line = layout.lineAt(0);
    const qreal y = (height() - line.height()) / 2;
    int at = 0;
    for (const auto& run : t.runs()) {
        const int end = at + static_cast<int>(run.text.size());
        if (run.link.isValid()) {
            const qreal x0 = line.cursorToX(at), x1 = line.cursorToX(end);
            areas.append({QRectF(textX() + x0, y, x1 - x0, line.height()), run.link});
        }
        at = end;
    }
    return areas;
}

QList<std::pair<QString, QVariant>> HVStatusBarTextField::links() const {
    QList<std::pair<QString, QVariant>> out;
    for (const auto& run : text_.runs())
        if (run.link.isValid()) out.append({run.text, run.link});
    return out;
}

void HVStatusBarTextField::activateLink(int index) {
    const auto all = links();
    if (index >= 0 && index < all.size()) linkClicked(all[index].second);
}

QSize HVStatusBarTextField::sizeHint() const {
    return QSize(int(textX() + naturalWidth(text_, font()) + 4), fontMetrics().height() + 2);
}

void HVStatusBarTextField::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    fitted_.reset();
}

void HVStatusBarTextField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const qreal s = hvkit::deviceScale(this);
    if (!icon_.isNull()) icon_.paint(&p, iconRect().toAlignedRect());
    const AttributedText& t = fittedText();
    QTextLayout layout(t.plainText(), font());
    layout.setFormats(t.formatRanges());
    layOut(layout);
    if (!layout.lineCount()) return;
    p.setPen(palette().color(QPalette::WindowText));
    const qreal y = hvkit::roundToDevicePixels((height() - layout.lineAt(0).height()) / 2, s);
    layout.draw(&p, QPointF(textX(), y));
}

void HVStatusBarTextField::mouseMoveEvent(QMouseEvent* e) {
    bool overLink = false;
    for (const auto& [area, link] : linkAreas()) overLink |= area.contains(e->position());
    setCursor(overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(e);
}

void HVStatusBarTextField::mousePressEvent(QMouseEvent* e) {
    for (const auto& [area, link] : linkAreas())
        if (area.contains(e->position())) linkClicked(link);
    QWidget::mousePressEvent(e);
}

void HVStatusBarTextField::linkClicked(const QVariant& link) {
    if (delegate_ && delegate_->clickedOnLink(this, link)) return;
    if (link.metaType() == QMetaType::fromType<QUrl>()) {
        const QUrl url = link.toUrl();
        const QString scheme = url.scheme().toLower();
        // Only web and mail links: other schemes could start any handler.
        if (scheme == "http" || scheme == "https" || scheme == "mailto") {
            QDesktopServices::openUrl(url);
            return;
        }
    } else if (link.metaType() == QMetaType::fromType<HVInvocationLink>()) {
        if (const auto f = link.value<HVInvocationLink>()) f();
        return;
    }
    qWarning("Clicked on link: %s", qPrintable(link.toString()));
}
