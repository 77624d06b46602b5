#include "gui/kit/AttributedText.h"

#include <algorithm>

AttributedText::AttributedText(const QString& plain, const QTextCharFormat& format) { append(plain, format); }

void AttributedText::append(const QString& text, const QTextCharFormat& format, const QVariant& link) {
    if (text.isEmpty()) return;
    if (!runs_.isEmpty() && runs_.last().format == format && runs_.last().link == link) {
        runs_.last().text += text;
        return;
    }
    runs_.append({text, format, link});
}

void AttributedText::append(const AttributedText& other) {
    for (const Run& r : other.runs_) append(r.text, r.format, r.link);
}

QString AttributedText::plainText() const {
    QString s;
    for (const Run& r : runs_) s += r.text;
    return s;
}

int AttributedText::length() const {
    int n = 0;
    for (const Run& r : runs_) n += static_cast<int>(r.text.size());
    return n;
}

QList<QTextLayout::FormatRange> AttributedText::formatRanges() const {
    QList<QTextLayout::FormatRange> ranges;
    int at = 0;
    for (const Run& r : runs_) {
        QTextLayout::FormatRange f;
        f.start = at;
        f.length = static_cast<int>(r.text.size());
        f.format = r.format;
        ranges.append(f);
        at += f.length;
    }
    return ranges;
}

QSizeF AttributedText::layOut(QTextLayout& layout, const QFont& font) const {
    QString text = plainText();
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font);
    layout.setFormats(formatRanges());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0, width = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, y));
        y += line.height();
        width = std::max(width, line.naturalTextWidth());
    }
    layout.endLayout();
    return {width, y};
}

void AttributedText::setForeground(const QColor& colour) {
    for (Run& r : runs_) r.format.setForeground(colour);
}

AttributedText AttributedText::mid(int start, int length) const {
    AttributedText out;
    const int total = this->length();
    start = std::clamp(start, 0, total);
    const int end = length >= total - start ? total : start + std::max(length, 0);
    int at = 0;
    for (const Run& r : runs_) {
        const int runEnd = at + static_cast<int>(r.text.size());
        const int a = std::max(at, start), b = std::min(runEnd, end);
        if (a < b) out.append(r.text.mid(a - at, b - a), r.format, r.link);
        at = runEnd;
    }
    return out;
}

void AttributedText::replaceDollarsWith(const QList<AttributedText>& values) {
    AttributedText out;
    for (const Run& r : runs_) {
        int from = 0;
        const QString& s = r.text;
        for (int i = 0; i + 1 < s.size(); i++) {
            if (s[i] != u'$') continue;
            const QChar d = s[i + 1];
            const int index = d.unicode() >= u'1' && d.unicode() <= u'9' ? d.unicode() - u'1' : -1;
            if (index < 0 || index >= values.size()) continue;
            out.append(s.mid(from, i - from), r.format, r.link);
            out.append(values[index]);
            from = i + 2;
            i++;
        }
        out.append(s.mid(from), r.format, r.link);
    }
    runs_ = out.runs_;
}

int AttributedText::trailingDigitRunStart(const QString& text) {
    qsizetype start = text.size();
    while (start > 0 && text[start - 1] >= u'0' && text[start - 1] <= u'9') start--;
    return start < text.size() && start > 0 ? static_cast<int>(start) : -1;
}


bool AttributedText::operator==(const AttributedText& other) const {
    if (runs_.size() != other.runs_.size()) return false;
    for (qsizetype i = 0; i < runs_.size(); i++) {
        const Run &a = runs_[i], &b = other.runs_[i];
        if (a.text != b.text || a.format != b.format || a.link != b.link) return false;
    }
    return true;
}
