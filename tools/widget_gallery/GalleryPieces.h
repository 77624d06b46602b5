// Small widgets the gallery shows kit drawing with: a label that draws
// attributed text and a sample of the rollover pill in a fixed state.
#pragma once

#include <QWidget>

#include "gui/kit/AttributedText.h"
#include "gui/kit/RolloverPill.h"

class AttributedLabel : public QWidget {
    Q_OBJECT
public:
    explicit AttributedLabel(const AttributedText& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AttributedText text_;
};

class PillSample : public QWidget {
    Q_OBJECT
public:
    PillSample(const QString& title, RolloverPill::State state, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString title_;
    RolloverPill::State state_;
};
