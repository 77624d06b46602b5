// The preferences window's panes: "General" and "Safety", and outside the
// start-up-disc mode "Email" and "Updates". Their controls are bound to the
// user defaults: each shows the stored value and writes what the user sets.
// The E-mail pane chooses among the desktop's mail programs; the Updates
// pane drives the updater, whose alerts then come as sheets on this window.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include "base/HVDesktopMailClient.h"
#include "base/HVNetworkConnection.h"
#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSoundFileChooser.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/ImageGrabbing.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// One width for all panes, so switching between them changes the window's height but not its
// width.
constexpr int kPaneWidth = 480;

// Ties a check box to a default in both directions. The key also names the box, and both lambdas
// keep it as a bare pointer, so it must outlive them; the string literals used in this file do.
QCheckBox* boundCheckBox(QVUserDefaults* defaults, const char* key, const QString& title, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(key);
    // The stored value is shown before the signals are connected, so building the box does not
    // write to the defaults.
    box->setChecked(defaults->boolForKey(key));
    // Comparing first stops the two handlers from calling each other without end: a click stores
    // the value, changed fires, the box already agrees, and nothing more happens.
    QObject::connect(box, &QCheckBox::toggled, defaults, [defaults, key](bool on) {
        if (defaults->boolForKey(key) != on) defaults->setBool(key, on);
    });
    // The signal does not say which key changed, so the box reads its own again and acts if the
    // value differs.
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
    // Text is stored when editing ends, by Return or by leaving the field, not at each keystroke.
    QObject::connect(field, &QLineEdit::editingFinished, defaults, [field, defaults, key] {
        if (defaults->stringForKey(key) != field->text()) defaults->setObject(key, field->text());
    });
    QObject::connect(defaults, &QVUserDefaults::changed, field, [field, defaults, key] {
        // A field with the focus is left alone, so a change to some other default does not replace
        // what the user is typing.
        if (!field->hasFocus() && field->text() != defaults->stringForKey(key)) field->setText(defaults->stringForKey(key));
    });
    return field;
}

// The widget has no parent yet. paneViews_ holds it through a QPointer, which does not own it and
// becomes null if the widget is deleted.
QWidget* pane(const char* outlet, const QString& accessibleName) {
    auto* view = new QWidget;
    view->setObjectName(outlet);
    view->setAccessibleName(accessibleName);
    return view;
}

// The builders call this last, since the height is taken from the finished contents. The width is
// fixed first so that the height is asked for with the width already settled.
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
    // The id is the fixed name used for lookups and is not translated; the label is what the user
    // sees. They can differ, as "Email" and "E-mail" do.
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
        // A pane can be in the table and yet not be offered. In the start-up-disc mode "Email" is
        // found here but refused, before its view is built.
        if (!preferencePaneIdentifiers().contains(identifier)) return nullptr;
        // A reference to the stored pointer, so the builder's result is kept for the next request.
        // A view is built on first use, and again if it has been deleted since.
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
    // The panel is made at the first opening and kept, so the steps in this block run once for
    // each panel.
    if (!preferencePanel_) {
        preferencePanel_ = new HVPreferencePanel(this, defaults_);
        if (options_.startupDiscMode) preferencePanel_->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
        // The chooser exists once the General pane is built, which may be before or after the
        // panel. buildGeneralPane makes the same call, so the two are joined in either order.
        if (soundChooser_) soundChooser_->setPrefPanel(preferencePanel_);
        fillMailClientPopUp();
    }
    // Asked at each opening, since the network may have come or gone since the pane was built.
    showNetworkState();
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
    // The path is picked with the button rather than typed, and the field shows the stored choice.
    path->setReadOnly(true);
    row->addWidget(path, 1);
    auto* choose = new QPushButton(L("Choose\u2026"), view);
    choose->setObjectName("chooseSoundFileButton");
    row->addWidget(choose);
    column->addLayout(row);
    column->addStretch(1);
    // The file and its button while a sound is to be played.
    auto followSound = [this, path, choose] {
        path->setEnabled(soundToPlayWhenDoneEnabled());
        choose->setEnabled(soundToPlayWhenDoneEnabled());
    };
    followSound();
    // The pane is the context object, so the connection ends with it. The lambda holds bare
    // pointers to two of its children and must not outlive them.
    connect(defaults_, &QVUserDefaults::changed, view, followSound);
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
    // The indent matches the left margin of the sound row and of the mail form, which sets the
    // note under the text of the box it explains.
    verifyNote->setIndent(22);
    // A label has no input to switch off; disabling it just gives the note the palette's dimmer
    // text.
    verifyNote->setEnabled(false);
    column->addWidget(verifyNote);
    column->addSpacing(8);
    column->addWidget(boundCheckBox(defaults_, "useFastPartitionMovement",
                                    L("When moving a partition, copy only the blocks its volume uses"), view));
    // The setting chooses how much is copied: with the box on, the blocks in use by the volume;
    // with it off, all of them, which takes longer on a partition that is mostly empty.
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
    mailClientPopUp_ = new QComboBox(view);
    // The pop-up is made empty here, and fillMailClientPopUp puts the programs in.
    mailClientPopUp_->setObjectName("mailClientPopUp");
    mailClientPopUp_->setIconSize(QSize(16, 16));
    mailClientPopUp_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* clientLabel = new QLabel(L("Mail program:"), view);
    clientLabel->setBuddy(mailClientPopUp_);
    form->addRow(clientLabel, mailClientPopUp_);
    column->addLayout(form);
    // The message is handed over, not sent: the mail program opens it.
    auto* note = new QLabel(L("Quorvane opens a new message in this mail program when the operations finish; you "
                              "send it from there."),
                            view);
    note->setObjectName("mailClientNote");
    note->setWordWrap(true);
    note->setIndent(22);
    note->setEnabled(false);
    column->addWidget(note);
    column->addStretch(1);
    // activated is sent for a choice made by the user, not for setCurrentIndex. Filling the pop-up
    // therefore does not store a mail program nobody picked.
    connect(mailClientPopUp_, &QComboBox::activated, this, &QVMainController::selectMailClient);
    fix(view);
    return view;
}

// ---- the mail program ----

struct QVMainController::MailClientChoice {
    // Guards name, which is written when the defaults change and read by the client factory,
    // possibly on another thread. Both sides take it for as short a time as a copy needs.
    std::mutex lock;
    std::string name;  // mailClientAppName
};

void QVMainController::installMailClientChoice() {
    // The controller holds the shared pointer and the factory a weak one, so the factory can
    // outlast the controller without keeping the choice alive.
    mailClientChoice_ = std::make_shared<MailClientChoice>();
    auto follow = [this] {
        std::lock_guard<std::mutex> g(mailClientChoice_->lock);
        // The name is copied out of the defaults so that the factory needs neither defaults_ nor
        // this controller.
        mailClientChoice_->name = defaults_->stringForKey("mailClientAppName").toStdString();
    };
    // Filled before the factory is installed, so the first request for a client already sees the
    // stored choice.
    follow();
    connect(defaults_, &QVUserDefaults::changed, this, follow);
    // The program chosen while it is installed, else the desktop's own; once
    // this controller is gone, the desktop's own.
    std::weak_ptr<MailClientChoice> weak = mailClientChoice_;
    HVMailClient::setDefaultClientFactory([weak]() -> std::shared_ptr<HVMailClient> {
        std::string name;
        if (auto choice = weak.lock()) {
            // The lock ends with this block. The search through the installed programs below works
            // on the copy and does not hold up a change of the defaults.
            std::lock_guard<std::mutex> g(choice->lock);
            name = choice->name;
        }
        // Programs are matched by application name, the value selectMailClient stores. An empty
        // name skips the search, and a name that no installed program bears falls through to the
        // desktop's default.
        if (!name.empty())
            for (auto& client : HVDesktopMailClient::installedClients())
                if (client->applicationIsInstalled() && client->applicationName() == name) return client;
        return HVMailClient::desktopDefaultClient();
    });
}

void QVMainController::fillMailClientPopUp() {
    // Without the mail pane there is no pop-up, as in the start-up-disc mode, and there is nothing
    // to fill.
    if (!mailClientPopUp_) return;
    mailClientPopUp_->clear();
    // The item of the client mail goes to now: the one chosen, else the
    // desktop's default.
    const std::shared_ptr<HVMailClient> current = HVMailClient::defaultClient();
    // The cast gives null when the current client is of another kind. The loop then has no desktop
    // ID to compare and goes by the desktop's default instead.
    const auto* chosen = dynamic_cast<const HVDesktopMailClient*>(current.get());
    int selected = -1;
    for (const auto& client : HVDesktopMailClient::installedClients()) {
        if (!client->applicationIsInstalled()) continue;
        const QString icon = QString::fromStdString(client->applicationIcon());
        // The icon may be a file or a theme name: one beginning with "/" is loaded from that path,
        // while a bare name is looked up in the icon theme.
        QIcon image = icon.startsWith('/') ? QIcon(icon) : QIcon::fromTheme(icon);
        // Two fallbacks follow in turn, the theme's general mail icon and then the pane's own,
        // because a theme may lack the first.
        if (image.isNull()) image = QIcon::fromTheme("internet-mail");
        if (image.isNull()) image = hvkit::imageNamed("EmailPrefPaneIcon");
        const QPixmap small = image.pixmap(16, 16);
        mailClientPopUp_->addItem(QIcon(small), QString::fromStdString(client->applicationName()),
                                  QString::fromStdString(client->desktopID()));
        const bool isCurrent = chosen ? chosen->desktopID() == client->desktopID() : client->isDefault();
        // The default is a stand-by that the current client overrides. With the default at 0 and
        // the current client at 2, selected goes from -1 to 0 and then to 2; in the reverse order
        // the default finds selected already set and leaves it.
        if (isCurrent || (selected < 0 && client->isDefault())) selected = mailClientPopUp_->count() - 1;
    }
    if (mailClientPopUp_->count() == 0) {
        // This entry carries no desktop ID, so selectMailClient would ignore it even if it were
        // chosen.
        mailClientPopUp_->addItem(L("No mail program found"));
        mailClientPopUp_->setEnabled(false);
        return;
    }
    mailClientPopUp_->setEnabled(true);
    mailClientPopUp_->setCurrentIndex(selected);
}

void QVMainController::selectMailClient(int index) {
    if (!mailClientPopUp_ || index < 0 || index >= mailClientPopUp_->count()) return;
    const QString id = mailClientPopUp_->itemData(index).toString();
    // The ID only tells a real program from the placeholder entry. What is stored is the name,
    // since the client factory compares names.
    if (id.isEmpty()) return;
    defaults_->setObject("mailClientAppName", mailClientPopUp_->itemText(index));
}

QWidget* QVMainController::buildUpdatesPane() {
    QWidget* view = pane("softwareUpdatePrefPane", L("Updates"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 16, 20, 16);
    // Automatic checks and how often, as the updater keeps them.
    auto* automatic = new QCheckBox(L("Check for updates automatically"), view);
    automatic->setObjectName("autoUpdatesEnabled");
    auto* interval = new QComboBox(view);
    interval->setObjectName("autoUpdateInterval");
    // Lengths are in seconds and kept as each item's data: 86400 is one day, 604800 is seven days,
    // and 2592000 is thirty days, which stands for a month.
    const struct {
        const char* title;
        double seconds;
    } intervals[] = {{"Every day", 86400}, {"Every week", 604800}, {"Every month", 2592000}};
    for (const auto& i : intervals) interval->addItem(L(i.title), i.seconds);
    interval->setAccessibleName(L("How often"));
    auto* autoRow = new QHBoxLayout;
    autoRow->addWidget(automatic);
    autoRow->addWidget(interval);
    autoRow->addStretch(1);
    column->addLayout(autoRow);
    if (updater_) {
        automatic->setChecked(updater_->autoUpdatesEnabled());
        int at = interval->findData(updater_->autoUpdateInterval());
        // An interval that is not among the three gets an entry of its own, so the pop-up shows
        // the real setting instead of a near one. For 43200 seconds, 43200 / 3600 gives "Every
        // 12.0 hours".
        if (at < 0) {
            interval->addItem(L("Every %1 hours").arg(updater_->autoUpdateInterval() / 3600.0, 0, 'f', 1),
                              updater_->autoUpdateInterval());
            at = interval->count() - 1;
        }
        // The present values are set before the signals are connected, so showing them does not
        // write them back to the updater.
        interval->setCurrentIndex(at);
        interval->setEnabled(updater_->autoUpdatesEnabled());
        connect(automatic, &QCheckBox::toggled, this, [this, interval](bool on) {
            // Tested again because the handler runs long after the pane is built, when the updater
            // may no longer be there.
            if (!updater_) return;
            updater_->setAutoUpdatesEnabled(on);
            interval->setEnabled(on);
        });
        connect(interval, &QComboBox::activated, this, [this, interval](int index) {
            if (updater_) updater_->setAutoUpdateInterval(interval->itemData(index).toDouble());
        });
    } else {
        // Without an updater the controls stay in view but cannot be used, and Check Now below is
        // disabled by the same test.
        automatic->setEnabled(false);
        interval->setEnabled(false);
    }
    column->addSpacing(8);
    auto* row = new QHBoxLayout;
    auto* button = new QPushButton(L("Check Now"), view);
    button->setObjectName("checkForUpdatesButton");
    button->setEnabled(updater_ != nullptr);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(button);
    auto* progress = new QProgressBar(view);
    progress->setObjectName("checkingProgressBar");
    progress->setAccessibleName(L("Checking for updates"));
    // A range from 0 to 0 makes Qt show a busy indicator, as the length of a check is not known
    // beforehand.
    progress->setRange(0, 0);
    progress->setFixedWidth(160);
    progress->setTextVisible(false);
    progress->hide();
    row->addWidget(progress);
    row->addStretch(1);
    column->addLayout(row);
    // The last check's date and outcome, in the room it keeps while a
    // check runs.
    auto* last = new QLabel(view);
    last->setObjectName("lastCheckDate");
    last->setTextFormat(Qt::PlainText);
    last->setWordWrap(true);
    // Room for two lines from the start, so a short text such as "Never checked" and a longer one
    // that wraps once take the same height.
    last->setMinimumHeight(2 * last->fontMetrics().lineSpacing());
    last->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy keep = last->sizePolicy();
    // Hidden widgets normally give up their place in a layout. Keeping it here stops the rows
    // below from jumping when updaterWillCheckForUpdates hides the label.
    keep.setRetainSizeWhenHidden(true);
    last->setSizePolicy(keep);
    column->addWidget(last);
    auto* offline = new QLabel(L("This computer has no network connection."), view);
    offline->setObjectName("noNetworkLabel");
    offline->setEnabled(false);
    offline->hide();
    column->addWidget(offline);
    column->addStretch(1);
    // The updater's callbacks and showNetworkState reach these widgets through members, and test
    // them for null because the pane may not have been built.
    checkForUpdatesButton_ = button;
    checkingProgressBar_ = progress;
    lastCheckDate_ = last;
    noNetworkLabel_ = offline;
    // Both texts go into one arg call, which fills the two places in a single pass. A status text
    // that itself contains "%1" is therefore shown as it is.
    auto showLast = [this, last] {
        if (!updater_ || !updater_->lastUpdateDate().isValid())
            last->setText(L("Never checked"));
        else
            last->setText(L("Last checked: %1. %2")
                              .arg(QLocale().toString(updater_->lastUpdateDate().toLocalTime(), QLocale::ShortFormat),
                                   QString::fromStdString(updater_->lastUpdateStatusString())));
    };
    showLast();
    // The label is the context object, so updates stop when the pane is deleted.
    if (updater_) connect(updater_.get(), &HVUpdater::lastUpdateChanged, last, showLast);
    connect(button, &QPushButton::clicked, this, [this] { checkForUpdates(true); });
    // Has to come after noNetworkLabel_ is set above, or it would find no label and leave the new
    // one hidden.
    showNetworkState();
    fix(view);
    return view;
}

bool QVMainController::haveNetworkConnection() const { return hv_have_network_connection(); }

bool QVMainController::soundToPlayWhenDoneEnabled() const {
    // The mode outweighs the stored setting: from a start-up disc the answer is false even when
    // the box was ticked earlier.
    return !options_.startupDiscMode && defaults_->boolForKey("playSoundWhenDone");
}

void QVMainController::showNetworkState() {
    if (noNetworkLabel_) noNetworkLabel_->setVisible(!haveNetworkConnection());
}

void QVMainController::checkForUpdates(bool fromPreferences) {
    // Set before the check starts, because the updater may ask updaterWindowForAlert for a window
    // while it runs. The value holds until the next call to this method.
    updateFromPrefPanel_ = fromPreferences;
    if (updater_) updater_->checkForUpdates();
}

QWidget* QVMainController::updaterWindowForAlert(HVUpdater&) {
    // The alert becomes a sheet if the check was asked for in the preferences and their window is
    // still visible. If the user closes it during the check, the answer is null and the alert gets
    // no parent from here.
    return updateFromPrefPanel_ && preferencePanel_ && preferencePanel_->isVisible() ? preferencePanel_.data() : nullptr;
}

void QVMainController::updaterWillCheckForUpdates(HVUpdater&) {
    // Undone by updaterDidCheckForUpdates, so the two have to be changed together. With the button
    // off, a second check cannot be started from the pane while one runs.
    if (checkForUpdatesButton_) checkForUpdatesButton_->setEnabled(false);
    if (lastCheckDate_) lastCheckDate_->hide();
    if (checkingProgressBar_) checkingProgressBar_->show();
    validateApplicationCommands();
}

void QVMainController::updaterDidCheckForUpdates(HVUpdater&) {
    if (checkingProgressBar_) checkingProgressBar_->hide();
    if (checkForUpdatesButton_) checkForUpdatesButton_->setEnabled(true);
    if (lastCheckDate_) lastCheckDate_->show();
    // The network is looked at again after the check, so the offline note matches the state in
    // which the result was reached.
    showNetworkState();
    validateApplicationCommands();
}
