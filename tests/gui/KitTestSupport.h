// Helpers the kit's widget tests share.
#pragma once

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTableView>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include <ostream>

// Readable QStrings in the failure messages of GoogleTest.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kittest {

// Shows a top-level widget and waits until it is exposed and active.
inline bool showAndWait(QWidget& w) {
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return false;
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w);
}

inline QMenu* activeMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// The colour of the logical point p of a grabbed picture.
inline QColor pixelAt(const QImage& image, QPointF p) {
    const qreal s = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(p.x() * s), static_cast<int>(p.y() * s));
}

// A table view whose editing state tests can read.
class TableView : public QTableView {
public:
    using QTableView::QTableView;
    bool isEditing() const { return state() == EditingState; }
};

inline QImage grabImage(QWidget& w) { return w.grab().toImage(); }

}  // namespace kittest
