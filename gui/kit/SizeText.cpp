#include "gui/kit/SizeText.h"

#include <QApplication>

namespace hvkit {

QString sizeText(const QVSizeFormatter& f, quint64 blocks) {
    return QString::fromStdString(f.stringForObjectValue(uint64_t{blocks}));
}

QString sizeEditingText(const QVSizeFormatter& f, quint64 blocks) {
    return QString::fromStdString(f.editingStringForObjectValue(blocks));
}

AttributedText sizeAttributedText(const QVSizeFormatter& f, quint64 blocks, const QTextCharFormat& defaults) {
    const auto a = f.attributedStringForObjectValue(blocks);
    AttributedText out;
    if (a.smallIndexStart == std::string::npos) {
        out.append(QString::fromStdString(a.text), defaults);
        return out;
    }
    out.append(QString::fromStdString(a.text.substr(0, a.smallIndexStart)), defaults);
    QTextCharFormat small = defaults;
    QFont font = QApplication::font();
    font.setPointSizeF(7);
    small.setFont(font, QTextCharFormat::FontPropertiesAll);
    out.append(QString::fromStdString(a.text.substr(a.smallIndexStart)), small);
    return out;
}

std::optional<quint64> sizeFromText(QVSizeFormatter& f, const QString& text, QString* error) {
    std::string e;
    const auto v = f.getObjectValue(text.toStdString(), error ? &e : nullptr);
    if (error) *error = QString::fromStdString(e);
    if (!v) return std::nullopt;
    return quint64{*v};
}

}  // namespace hvkit
