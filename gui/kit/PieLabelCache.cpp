#include "gui/kit/PieLabelCache.h"

#include <QPainter>
#include <cmath>

namespace {

// Enough for every label of a pie and their lines at a few scales.
constexpr size_t kLayouts = 64;
constexpr size_t kPictures = 128;
constexpr qreal kStepsPerDoubling = 48;  // 2^(1/48): 1.45 % a step
constexpr qreal kPad = 2;                // around the text, for its antialiasing

std::unique_ptr<QTextLayout> oneLine(const AttributedText& text, const QFont& font) {
    auto layout = std::make_unique<QTextLayout>(text.plainText(), font);
    layout->setFormats(text.formatRanges());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid()) {
        line.setLineWidth(10000);
        line.setPosition(QPointF(0, 0));
    }
    layout->endLayout();
    return layout;
}

}  // namespace

const PieLabelCache::Layout& PieLabelCache::layout(const AttributedText& label, const QFont& font) {
    for (auto it = layouts_.begin(); it != layouts_.end(); ++it) {
        if ((*it)->font == font && (*it)->label == label) {
            layouts_.splice(layouts_.begin(), layouts_, it);
            return *layouts_.front();
        }
    }
    auto l = std::make_shared<Layout>();
    l->label = label;
    l->font = font;
    // The lines laid out together, as one text would be, then centred on the widest.
    QString text = label.plainText();
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout all(text, font);
    all.setFormats(label.formatRanges());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    all.setTextOption(option);
    all.beginLayout();
    qreal y = 0, width = 0;
    QList<std::pair<QTextLine, qreal>> lines;
    for (QTextLine line = all.createLine(); line.isValid(); line = all.createLine()) {
        line.setLineWidth(10000);
        line.setPosition(QPointF(0, y));
        y += line.height();
        width = std::max(width, line.naturalTextWidth());
        lines.append({line, line.y()});
    }
    all.endLayout();
    for (const auto& [line, top] : lines) {
        // A line's own text, without the separator that ends it.
        int length = line.textLength();
        if (length > 0 && line.textStart() + length <= text.size() && text[line.textStart() + length - 1] == QChar::LineSeparator)
            length--;
        l->lines.append({label.mid(line.textStart(), length), QPointF((width - line.naturalTextWidth()) / 2, top)});
    }
    l->used = QSizeF(width, y);
    layouts_.push_front(std::move(l));
    if (layouts_.size() > kLayouts) layouts_.pop_back();
    return *layouts_.front();
}

qreal PieLabelCache::step(qreal scale) {
    if (!(scale > 0)) return 0;
    // A hair of slack so that a scale on a step stays on it.
    return std::exp2(std::floor(std::log2(scale) * kStepsPerDoubling + 1e-9) / kStepsPerDoubling);
}

const PieLabelCache::Picture& PieLabelCache::picture(const Line& line, const QFont& font, qreal scale, qreal dpr) {
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
        if (it->scale == scale && it->dpr == dpr && it->font == font && it->text == line.text) {
            pictures_.splice(pictures_.begin(), pictures_, it);
            return pictures_.front().picture;
        }
    }
    const auto text = oneLine(line.text, font);
    // The shadow: the same runs in translucent black.
    AttributedText black;
    for (const AttributedText::Run& run : line.text.runs()) {
        QTextCharFormat f = run.format;
        f.setForeground(QColor(0, 0, 0, 150));
        black.append(run.text, f);
    }
    const auto shadow = oneLine(black, font);
    const QTextLine l = text->lineAt(0);
    const QSizeF used(l.isValid() ? l.naturalTextWidth() : 0, l.isValid() ? l.height() : 0);
    Picture pic;
    // The shadow lies 2.5 below and 0.5 right of the text, unscaled.
    const QSizeF size(used.width() * scale + 0.5 + 2 * kPad, used.height() * scale + 3 + 2 * kPad);
    pic.image = QImage(std::max(1, static_cast<int>(std::ceil(size.width() * dpr))),
                       std::max(1, static_cast<int>(std::ceil(size.height() * dpr))), QImage::Format_ARGB32_Premultiplied);
    pic.image.setDevicePixelRatio(dpr);
    pic.image.fill(Qt::transparent);
    pic.origin = QPointF(kPad, kPad) * dpr;
    if (scale > 0 && used.width() > 0) {
        QPainter p(&pic.image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QTransform t = QTransform::fromScale(scale, scale);
        for (const QPointF off : {QPointF(0, 2.5), QPointF(0.5, 3)}) {
            p.setTransform(t * QTransform::fromTranslate(kPad + off.x(), kPad + off.y()));
            shadow->draw(&p, QPointF(0, 0));
        }
        p.setTransform(t * QTransform::fromTranslate(kPad, kPad));
        text->draw(&p, QPointF(0, 0));
    }
    drawn_++;
    pictures_.push_front({line.text, font, scale, dpr, std::move(pic)});
    if (pictures_.size() > kPictures) pictures_.pop_back();
    return pictures_.front().picture;
}

void PieLabelCache::clear() {
    layouts_.clear();
    pictures_.clear();
}
