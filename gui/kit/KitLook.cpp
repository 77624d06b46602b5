#include "gui/kit/KitLook.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>

#include "base/QVSizeFormatter.h"

namespace hvkit {

QPalette fixedPalette() {
    QPalette p;
    const QColor window(239, 239, 239), text(0, 0, 0), base(255, 255, 255), highlight(48, 140, 198);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, QColor(247, 247, 247));
        p.setColor(g, QPalette::Text, text);
        p.setColor(g, QPalette::Button, window);
        p.setColor(g, QPalette::ButtonText, text);
        p.setColor(g, QPalette::BrightText, Qt::white);
        p.setColor(g, QPalette::Highlight, highlight);
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::ToolTipBase, QColor(255, 255, 220));
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::PlaceholderText, QColor(128, 128, 128));
        p.setColor(g, QPalette::Link, QColor(0, 0, 238));
        p.setColor(g, QPalette::Light, Qt::white);
        p.setColor(g, QPalette::Midlight, QColor(227, 227, 227));
        p.setColor(g, QPalette::Mid, QColor(160, 160, 160));
        p.setColor(g, QPalette::Dark, QColor(160, 160, 160));
        p.setColor(g, QPalette::Shadow, QColor(105, 105, 105));
    }
    p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(190, 190, 190));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Button, window);
    return p;
}

void applyFixedLook(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(fixedPalette());
    QFont font("DejaVu Sans");
    font.setPointSizeF(10);
    font.setStyleHint(QFont::SansSerif);
    app.setFont(font);
    QLocale::setDefault(QLocale::c());
    installLocaleSeparators();
}

void installLocaleSeparators() {
    QVSizeFormatter::setSeparatorProvider([] {
        const QLocale locale;
        return QVNumberSeparators{locale.groupSeparator().toStdString(), locale.decimalPoint().toStdString()};
    });
}

}  // namespace hvkit
