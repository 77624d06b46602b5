// The key of the older pie chart: one row for each partition the pie shows,
// a colour swatch followed by the partition's name, type and size. A click
// selects the row's partition in the pie, Up and Down move the selection
// to the next partition the pie shows, and the delete keys ask the pie's
// data source to delete the selected partition when it offers to. The
// selection shows, as a focus ring round its swatch, only while the key
// has the keyboard. It sizes itself to its rows inside the scroll area of
// its QVPieChartKeyBoxLayoutView.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "base/QVSizeFormatter.h"
#include "gui/app/QVPartitionPieChartViewObject.h"
#include "gui/kit/AttributedText.h"

class QScrollArea;
class QVPartitionPieChartView;
class QVPieChartKeyBoxLayoutView;

class QVPieChartKeyView : public QWidget {
    Q_OBJECT
public:
    using Entry = QVPartitionPieChartViewObject;

    explicit QVPieChartKeyView(QWidget* parent = nullptr);
    ~QVPieChartKeyView() override;

    QVPartitionPieChartView* pieChart() const;
    void setPieChart(QVPartitionPieChartView* pie);
    const QVSizeFormatter& sizeFormatter() const { return formatter_; }
    void setFormatter(const QVSizeFormatter& formatter);
    QVPieChartKeyBoxLayoutView* layoutView() const;
    void setLayoutView(QVPieChartKeyBoxLayoutView* box);
    bool isFirstResponder() const { return hasFocus(); }

    // Name (bold, or "untitled" in grey), type and size on three lines.
    AttributedText descriptionForPartition(const Entry& e) const;
    // Sizes the key to its rows and answers their texts in row order.
    std::vector<AttributedText> computeAndLayoutStrings();
    void updateLayout() { computeAndLayoutStrings(); }
    void scrollPartitionToVisible(int32_t partitionID);

    // A row 20 high for text less than 16 high, else 4 more than the text.
    static qreal rowHeight(qreal textHeight);
    // The key's size for rows of these text sizes.
    static QSize layoutSize(const std::vector<QSizeF>& textSizes);

    struct Row {
        uint32_t entry;  // the pie's entry
        int32_t partitionID;
        AttributedText text;
        QSizeF textSize;
        qreal y, height;
        QRectF hitArea() const { return {8, y - 2, textSize.width() + 32, height}; }
        QRectF swatch() const;
    };
    // The rows as they are laid out now (the pie's visible entries).
    std::vector<Row> rows() const;
    // The row of the pie's selected entry, or -1.
    int selectedRow() const;

    void moveUp();
    void moveDown();
    void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void beep() const;
    void step(int direction);
    QScrollArea* scrollArea() const;

    QPointer<QVPartitionPieChartView> pieChart_;
    QPointer<QVPieChartKeyBoxLayoutView> layoutView_;
    QVSizeFormatter formatter_;
    std::function<void()> beep_;
};
