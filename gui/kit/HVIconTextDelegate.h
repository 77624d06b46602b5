// A text cell with a 16 × 16 icon before its text: the icon vertically
// centred at the frame's left edge, the text moved right by 20. The value is
// an HVStringWithIcon in the display role, or a plain text with the
// decoration role's icon.
#pragma once

#include <QStyledItemDelegate>

class HVIconTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit HVIconTextDelegate(QObject* parent = nullptr);

    static QRectF iconRect(const QRectF& frame);
    static QRectF textFrame(const QRectF& frame);

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
