// A text cell that draws its text, wrapped to the cell's width, centred
// vertically in its frame. The layout size is kept per text and frame size.
#pragma once

#include <QStyledItemDelegate>

class HVVCTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Where the text is drawn for a frame: the laid-out text's size, at
    // (frame.x, frame.y + (frame.height - layout height) / 2).
    static QRectF textRect(const QString& text, const QFont& font, const QRectF& frame);

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
