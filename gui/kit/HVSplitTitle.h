// A title strip: a grey gradient, light at the top and flat from 0.6 of the
// height down, a border line along the bottom and the text, always plain,
// at 4 from the left and centred vertically.
#pragma once

#include <QLabel>

class HVSplitTitle : public QLabel {
    Q_OBJECT
public:
    explicit HVSplitTitle(const QString& text = {}, QWidget* parent = nullptr);
    static QGradientStops gradientStops();

protected:
    void paintEvent(QPaintEvent*) override;
};
