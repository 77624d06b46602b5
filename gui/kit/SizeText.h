// The size formatter's texts as Qt strings, and its attributed form with the
// trailing index ("10" of "KB10") in the 7-point system font.
#pragma once

#include <QString>
#include <QTextCharFormat>

#include "base/QVSizeFormatter.h"
#include "gui/kit/AttributedText.h"

namespace hvkit {

QString sizeText(const QVSizeFormatter& f, quint64 blocks);
QString sizeEditingText(const QVSizeFormatter& f, quint64 blocks);
AttributedText sizeAttributedText(const QVSizeFormatter& f, quint64 blocks, const QTextCharFormat& defaults);
// Parses typed text; nothing with *error set when it is refused.
std::optional<quint64> sizeFromText(QVSizeFormatter& f, const QString& text, QString* error = nullptr);

}  // namespace hvkit
