// A clickable colour swatch: a shaded, bevelled square of at most 16 × 16
// with a glare, veiled in black while not highlighted (pressed). The painter
// is shared by the button and by table cells.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QRadialGradient>
#include <optional>

class ColorSwatch {
public:
    // The square drawn in a frame: at most 16 high and wide, centred.
    static QRectF swatchRect(const QRectF& frame);
    // Hue h, saturation 0.85 s, brightness 0.85 b.
    static QColor lightColor(const QColor& c);
    // The hue moved on by 0.1 (wrapping at 1).
    static QColor darkColor(const QColor& c);

    void setColor(const std::optional<QColor>& c);
    const std::optional<QColor>& color() const { return color_; }
    // True while a shading for the current colour is cached.
    bool hasCachedShading() const { return shading_.has_value(); }
    void draw(QPainter& p, const QRectF& frame, bool highlighted);

private:
    std::optional<QColor> color_;
    std::optional<QRadialGradient> shading_;
};

class HVColorCell : public QAbstractButton {
    Q_OBJECT
public:
    explicit HVColorCell(QWidget* parent = nullptr);

    // Not a colour (empty): drawn in a neutral grey.
    void setColor(const std::optional<QColor>& c);
    std::optional<QColor> color() const { return swatch_.color(); }
    const ColorSwatch& swatch() const { return swatch_; }
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ColorSwatch swatch_;
};
