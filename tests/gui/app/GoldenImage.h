// Compares a picture of a widget with a reviewed one kept in
// tests/gui/app/golden/NAME.png. The picture is saved to shots/ either way.
// With QV_UPDATE_GOLDEN=1 in the environment the picture becomes the new
// reference (look at it before committing it). Pictures match when they are
// the same size and few pixels differ by more than a small amount in any
// channel, which lets anti-aliasing and font hinting vary a little.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace apptest {

struct GoldenTolerance {
    int channel = 40;            // a pixel differs when a channel is off by more
    double differingShare = 0.01;  // of all pixels
};

inline QString goldenPath(const QString& name) {
    const char* source = std::getenv("QV_SOURCE_DIR");
    return QString::fromUtf8(source ? source : ".") + "/tests/gui/app/golden/" + name + ".png";
}

// Empty when the picture matches; otherwise why not.
inline std::string compareWithGolden(const QImage& picture, const QString& name, GoldenTolerance tolerance = {}) {
    QDir().mkpath("shots");
    const QImage shot = picture.convertToFormat(QImage::Format_RGB32);
    shot.save("shots/golden-" + name + ".png");
    const char* update = std::getenv("QV_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        QDir().mkpath(QString::fromUtf8(std::getenv("QV_SOURCE_DIR")) + "/tests/gui/app/golden");
        return shot.save(goldenPath(name)) ? std::string() : "cannot write " + goldenPath(name).toStdString();
    }
    QImage golden(goldenPath(name));
    if (golden.isNull()) return "no reference picture " + goldenPath(name).toStdString();
    golden = golden.convertToFormat(QImage::Format_RGB32);
    if (golden.size() != shot.size())
        return "size " + std::to_string(shot.width()) + "x" + std::to_string(shot.height()) + ", the reference's " +
               std::to_string(golden.width()) + "x" + std::to_string(golden.height());
    long differing = 0;
    for (int y = 0; y < shot.height(); y++) {
        const QRgb* a = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
        for (int x = 0; x < shot.width(); x++)
            if (std::abs(qRed(a[x]) - qRed(b[x])) > tolerance.channel ||
                std::abs(qGreen(a[x]) - qGreen(b[x])) > tolerance.channel ||
                std::abs(qBlue(a[x]) - qBlue(b[x])) > tolerance.channel)
                differing++;
    }
    const double share = double(differing) / double(shot.width() * shot.height());
    if (share > tolerance.differingShare)
        return std::to_string(differing) + " pixels (" + std::to_string(share * 100) + "%) differ from " +
               goldenPath(name).toStdString() + "; the picture is shots/golden-" + name.toStdString() + ".png";
    return {};
}

inline std::string compareWithGolden(QWidget* w, const QString& name, GoldenTolerance tolerance = {}) {
    return compareWithGolden(w->grab().toImage(), name, tolerance);
}

}  // namespace apptest
