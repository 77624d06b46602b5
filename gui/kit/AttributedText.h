// Text in runs, each with its own character format and an optional link
// value: the kit's attributed strings. Laid out through QTextLayout.
#pragma once

#include <QList>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QVariant>

class AttributedText {
public:
    struct Run {
        QString text;
        QTextCharFormat format;
        QVariant link;  // empty: no link
    };

    AttributedText() = default;
    explicit AttributedText(const QString& plain, const QTextCharFormat& format = {});

    void append(const QString& text, const QTextCharFormat& format = {}, const QVariant& link = {});
    void append(const AttributedText& other);
    const QList<Run>& runs() const { return runs_; }
    QString plainText() const;
    int length() const;
    bool isEmpty() const { return length() == 0; }
    // Same runs: texts, formats and links.
    bool operator==(const AttributedText& other) const;

    // Formats as ranges over plainText(), for QTextLayout.
    QList<QTextLayout::FormatRange> formatRanges() const;
    // Lays the text out on `layout` in `font` without wrapping, each "\n"
    // starting a line, from (0, 0); answers the widest line's width and the
    // lines' height.
    QSizeF layOut(QTextLayout& layout, const QFont& font) const;
    // Every run in the colour.
    void setForeground(const QColor& colour);

    // The part [start, start + length) with its formats, clamped to the text.
    AttributedText mid(int start, int length) const;

    // Fills each "$n" (n a digit 1 to 9) with element n - 1 of `values`, from
    // the start onwards; inserted text is never scanned again. A "$" at the
    // end, "$0" or a digit beyond the list is left as it stands.
    void replaceDollarsWith(const QList<AttributedText>& values);

    // A run of decimal digits that ends the text and is not the whole text
    // (the "10" of "KB10"): its start, or -1.
    static int trailingDigitRunStart(const QString& text);

private:
    QList<Run> runs_;
};
