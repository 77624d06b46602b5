// A split view whose dividers are a soft grey gradient between two border
// lines, and whose pane sizes are saved under its save name after every
// change (an array of numbers, one per pane: widths side by side, heights
// stacked) and restored when a client asks.
#pragma once

#include <QPointer>
#include <QSettings>
#include <QSplitter>

class HVSmoothSplitView : public QSplitter {
    Q_OBJECT
public:
    explicit HVSmoothSplitView(Qt::Orientation o, QWidget* parent = nullptr);

    QString saveName() const { return saveName_; }
    void setSaveName(const QString& name) { saveName_ = name; }
    // The store the sizes go to; the application's settings when not set.
    void setSettings(QSettings* settings) { settings_ = settings; }

    void saveSizesToDefaults();
    // The saved sizes for as many panes as there are numbers; the rest keep
    // their sizes. Nothing saved: nothing changes.
    void restoreSizesFromDefaults();

protected:
    QSplitterHandle* createHandle() override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QSettings& settings();

    QString saveName_;
    QPointer<QSettings> settings_;
    QSettings own_;
};
