// The preferences window's panes: "General" and "Safety", and outside the
// start-up-disc mode "Email" and "Updates". Their controls are bound to the
// user defaults: each shows the stored value and writes what the user sets.
#include <QCheckBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSoundFileChooser.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/ImageGrabbing.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

constexpr int kPaneWidth = 480;

QCheckBox* boundCheckBox(QVUserDefaults* defaults, const char* key, const QString& title, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(key);
    box->setChecked(defaults->boolForKey(key));
    QObject::connect(box, &QCheckBox::toggled, defaults, [defaults, key](bool on) {
        if (defaults->boolForKey(key) != on) defaults->setBool(key, on);
    });
    QObject::connect(defaults, &QVUserDefaults::changed, box, [box, defaults, key] {
        const bool on = defaults->boolForKey(key);
        if (box->isChecked() != on) box->setChecked(on);
    });
    return box;
}

QLineEdit* boundField(QVUserDefaults* defaults, const char* key, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(key);
    field->setText(defaults->stringForKey(key));
    QObject::connect(field, &QLineEdit::editingFinished, defaults, [field, defaults, key] {
        if (defaults->stringForKey(key) != field->text()) defaults->setObject(key, field->text());
    });
    QObject::connect(defaults, &QVUserDefaults::changed, field, [field, defaults, key] {
        if (!field->hasFocus() && field->text() != defaults->stringForKey(key)) field->setText(defaults->stringForKey(key));
    });
    return field;
}

QWidget* pane(const char* outlet, const QString& accessibleName) {
    auto* view = new QWidget;
    view->setObjectName(outlet);
    view->setAccessibleName(accessibleName);
    return view;
}

void fix(QWidget* view) {
    view->setFixedWidth(kPaneWidth);
    view->adjustSize();
    view->resize(kPaneWidth, view->sizeHint().height());
}

}  // namespace

QStringList QVMainController::preferencePaneIdentifiers() {
    QStringList ids{"General", "Safety"};
    if (!options_.startupDiscMode) ids << "Email" << "Updates";
    return ids;
}

std::shared_ptr<HVPreferencePane> QVMainController::preferencePaneForIdentifier(const QString& identifier) {
    static const struct {
        const char* id;
        const char* label;
        const char* icon;
    } table[] = {
        {"General", "General", "GeneralPrefPaneIcon"},
        {"Safety", "Safety", "SafetyPrefPaneIcon"},
        {"Email", "E-mail", "EmailPrefPaneIcon"},
        {"Updates", "Updates", "UpdatePrefPaneIcon"},
    };
    for (const auto& row : table) {
        if (identifier != row.id) continue;
        if (!preferencePaneIdentifiers().contains(identifier)) return nullptr;
        QPointer<QWidget>& view = paneViews_[identifier];
        if (!view) {
            if (identifier == "General") view = buildGeneralPane();
            if (identifier == "Safety") view = buildSafetyPane();
            if (identifier == "Email") view = buildMailPane();
            if (identifier == "Updates") view = buildUpdatesPane();
        }
        auto p = HVPreferencePane::preferencePaneWithIdentifier(identifier);
        p->setLabel(L(row.label));
        p->setIcon(hvkit::imageNamed(row.icon));
        p->setView(view);
        return p;
    }
    return nullptr;
}

void QVMainController::orderFrontPreferencePanel() {
    if (!preferencePanel_) {
        preferencePanel_ = new HVPreferencePanel(this, defaults_);
        if (options_.startupDiscMode) preferencePanel_->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
        if (soundChooser_) soundChooser_->setPrefPanel(preferencePanel_);
    }
    preferencePanel_->orderFrontPreferencePanel();
}

QWidget* QVMainController::buildGeneralPane() {
    QWidget* view = pane("generalPrefPane", L("General"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 16, 20, 16);
    column->addWidget(boundCheckBox(defaults_, "sizesUseBase10Units",
                                    L("Count sizes in powers of 1000 (1 MB is 1,000,000 bytes)"), view));
    column->addWidget(boundCheckBox(defaults_, "sizesUseIECUnits", L("Name units as KiB, MiB and GiB"), view));
    column->addWidget(boundCheckBox(defaults_, "displaySystemPartitions", L("Show system partitions"), view));
    if (!options_.startupDiscMode)
        column->addWidget(boundCheckBox(defaults_, "authoriseOnceAtStartUp",
                                        L("Ask for access to every disk when Quorvane starts"), view));
    column->addSpacing(8);
    QCheckBox* sound = boundCheckBox(defaults_, "playSoundWhenDone", L("Play a sound when the operations finish:"), view);
    // No completion sound from a start-up disc.
    sound->setEnabled(!options_.startupDiscMode);
    column->addWidget(sound);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(22, 0, 0, 0);
    QLineEdit* path = boundField(defaults_, "soundToPlayWhenDone", view);
    path->setAccessibleName(L("Sound file"));
    path->setReadOnly(true);
    row->addWidget(path, 1);
    auto* choose = new QPushButton(L("Choose\u2026"), view);
    choose->setObjectName("chooseSoundFileButton");
    choose->setEnabled(!options_.startupDiscMode);
    row->addWidget(choose);
    column->addLayout(row);
    column->addStretch(1);
    soundChooser_ = new QVSoundFileChooser(defaults_, this);
    soundChooser_->setResultField(path);
    soundChooser_->setPrefPanel(preferencePanel_);
    connect(choose, &QPushButton::clicked, this, [this] { soundChooser_->chooseSoundFile(); });
    fix(view);
    return view;
}

QWidget* QVMainController::buildSafetyPane() {
    QWidget* view = pane("safetyPrefPane", L("Safety"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 16, 20, 16);
    column->addWidget(boundCheckBox(defaults_, "verifyWrites", L("Read back and check every write (slower)"), view));
    auto* verifyNote = new QLabel(L("Catches disks that lose data they report as written."), view);
    verifyNote->setIndent(22);
    verifyNote->setEnabled(false);
    column->addWidget(verifyNote);
    column->addSpacing(8);
    column->addWidget(boundCheckBox(defaults_, "useFastPartitionMovement",
                                    L("When moving a partition, copy only the blocks its volume uses"), view));
    auto* fastNote = new QLabel(L("Turn this off to copy every block, used or not."), view);
    fastNote->setIndent(22);
    fastNote->setEnabled(false);
    column->addWidget(fastNote);
    column->addStretch(1);
    fix(view);
    return view;
}

QWidget* QVMainController::buildMailPane() {
    QWidget* view = pane("mailPrefPaneView", L("E-mail"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 16, 20, 16);
    column->addWidget(boundCheckBox(defaults_, "sendMailWhenDone", L("Send an e-mail when the operations finish"), view));
    auto* form = new QFormLayout;
    form->setContentsMargins(22, 4, 0, 0);
    QLineEdit* address = boundField(defaults_, "addressToSendEmailTo", view);
    auto* label = new QLabel(L("Address:"), view);
    label->setBuddy(address);
    form->addRow(label, address);
    column->addLayout(form);
    column->addStretch(1);
    fix(view);
    return view;
}

QWidget* QVMainController::buildUpdatesPane() {
    QWidget* view = pane("softwareUpdatePrefPane", L("Updates"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 16, 20, 16);
    auto* row = new QHBoxLayout;
    auto* button = new QPushButton(L("Check Now"), view);
    button->setObjectName("checkForUpdatesButton");
    button->setEnabled(updater_ != nullptr);
    row->addWidget(button);
    auto* progress = new QProgressBar(view);
    progress->setObjectName("checkingProgressBar");
    progress->setRange(0, 0);
    progress->setMaximumWidth(120);
    progress->hide();
    row->addWidget(progress);
    auto* last = new QLabel(view);
    last->setObjectName("lastCheckDate");
    last->setTextFormat(Qt::PlainText);
    row->addWidget(last, 1);
    column->addLayout(row);
    column->addStretch(1);
    checkForUpdatesButton_ = button;
    checkingProgressBar_ = progress;
    lastCheckDate_ = last;
    auto showLast = [this, last] {
        if (!updater_ || !updater_->lastUpdateDate().isValid())
            last->setText(L("Never checked"));
        else
            last->setText(L("Last checked: %1").arg(QLocale().toString(updater_->lastUpdateDate(), QLocale::ShortFormat)));
    };
    showLast();
    if (updater_) connect(updater_.get(), &HVUpdater::lastUpdateChanged, last, showLast);
    connect(button, &QPushButton::clicked, this, [this] { checkForUpdates(true); });
    fix(view);
    return view;
}

void QVMainController::checkForUpdates(bool fromPreferences) {
    updateFromPrefPanel_ = fromPreferences;
    if (updater_) updater_->checkForUpdates();
}

QWidget* QVMainController::updaterWindowForAlert(HVUpdater&) {
    return updateFromPrefPanel_ && preferencePanel_ && preferencePanel_->isVisible() ? preferencePanel_.data() : nullptr;
}

void QVMainController::updaterWillCheckForUpdates(HVUpdater&) {
    if (checkForUpdatesButton_) checkForUpdatesButton_->setEnabled(false);
    if (lastCheckDate_) lastCheckDate_->hide();
    if (checkingProgressBar_) checkingProgressBar_->show();
}

void QVMainController::updaterDidCheckForUpdates(HVUpdater&) {
    if (checkingProgressBar_) checkingProgressBar_->hide();
    if (checkForUpdatesButton_) checkForUpdatesButton_->setEnabled(true);
    if (lastCheckDate_) lastCheckDate_->show();
}
