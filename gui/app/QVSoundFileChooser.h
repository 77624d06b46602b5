// Chooses the sound played when queued operations finish: an open sheet on
// the preferences window, limited to sound files; choosing one stores it in
// "soundToPlayWhenDone" and turns "playSoundWhenDone" on. The field shows the
// stored value through its own connection to the user defaults.
#pragma once

#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

class QFileDialog;
class QVUserDefaults;
class QWidget;

class QVSoundFileChooser : public QObject {
    Q_OBJECT
public:
    static const QString kNameFilter;

    QVSoundFileChooser(QVUserDefaults* defaults, QObject* parent = nullptr);

    void setPrefPanel(QWidget* panel) { prefPanel_ = panel; }
    void setResultField(QLineEdit* field) { resultField_ = field; }

    // Shows the open sheet; answers it (for tests), owned by the sheet host.
    QFileDialog* chooseSoundFile();
    void openSheetDidEnd(int returnCode, const QString& path);

private:
    QVUserDefaults* defaults_;
    QPointer<QWidget> prefPanel_;
    QPointer<QLineEdit> resultField_;
};
