// The pie chart's data source and delegate (its slices are the partition
// list's entries), and the bezel that covers the pie with a message when the
// disk's map cannot be shown: not authorised, unreadable, no recognised map
// (on a writable or a read-only disk), or a move awaiting repair.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/kit/HVBezelView.h"
#include "gui/kit/HVFancyPieView.h"
#include "shared/model/PartitionMapDetector.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Used twice: as the fixed width of each message and as the width from which
// displayViewInBezelView works out its height. The two have to agree or wrapped text would be cut
// off or leave a gap.
constexpr int kMessageWidth = 340;

}  // namespace

// ---- the pie's answers ----

int QVMainController::pieViewNumberOfSlices(HVFancyPieView*) { return static_cast<int>(partitionList_.size()); }

float QVMainController::pieViewSizeOfSlice(HVFancyPieView*, int slice) {
    // An index outside the list gives a slice of size 0. The count ignores its view argument, so
    // nullptr serves here and in the methods below.
    return slice >= 0 && slice < pieViewNumberOfSlices(nullptr) ? partitionList_[static_cast<size_t>(slice)].pieSize : 0;
}

QColor QVMainController::pieViewColorOfSlice(HVFancyPieView*, int slice) {
    // QColor() is an invalid colour, not black, and so can be told apart from a real one.
    return slice >= 0 && slice < pieViewNumberOfSlices(nullptr) ? partitionList_[static_cast<size_t>(slice)].color
                                                                 : QColor();
}

std::optional<AttributedText> QVMainController::pieViewLabelForSlice(HVFancyPieView*, int slice) {
    // Having no label is answered with nullopt, which differs from a slice whose label is empty.
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    return partitionList_[static_cast<size_t>(slice)].pieLabel;
}

std::optional<float> QVMainController::pieViewMinimumSizeForSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    // The limits are kept in the list's entry beside pieSize, so size, minimum and maximum for one
    // slice come from the same rebuild of the list.
    return partitionList_[static_cast<size_t>(slice)].pieMinSize;
}

std::optional<float> QVMainController::pieViewMaximumSizeForSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    return partitionList_[static_cast<size_t>(slice)].pieMaxSize;
}

// Slices can be selected in this pie but not dragged to a new size or deleted from it.
std::optional<bool> QVMainController::pieViewCanResizeSlice(HVFancyPieView*, int) { return false; }

std::optional<bool> QVMainController::pieViewCanDeleteSlice(HVFancyPieView*, int) { return false; }

// The same rule as the bar and the joiner follow: while a message covers the pie, no slice can be
// chosen.
std::optional<bool> QVMainController::pieViewShouldSelectSlice(HVFancyPieView*, int) { return !bezelMessage_; }

void QVMainController::pieViewSelectionDidChange(HVFancyPieView* view) {
    if (settingSelection_ || !view) return;
    const int slice = view->selectedSlice();
    const bool valid = slice >= 0 && slice < pieViewNumberOfSlices(nullptr);
    // A slice is a position in partitionList_, while the bar and the joiner work from currentMap_.
    // The partition ID is what they have in common, so it is what gets passed on; -1 stands for no
    // selection.
    setSelectedPartitionByID(valid ? partitionList_[static_cast<size_t>(slice)].partitionID : -1);
}

AttributedText QVMainController::pieLabelForPartition(const std::optional<std::string>& name, const std::string& type,
                                                      uint64_t blocks) const {
    // Both fonts are asked for at each call, so a label built after a change of the application's
    // font uses the new one.
    return QVPartitionList::pieLabel(name, type, blocks, blockFormatter_, QApplication::font(),
                                     QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

// ---- the bezel ----

QWidget* QVMainController::messageView(const char* outlet, const QString& title, const QString& text) {
    // The bezel is the parent and so owns the message. The outlet name is also the stem for its
    // labels: "repairView" gives "repairViewTitle" and "repairViewText".
    auto* view = new QWidget(bezelView_);
    view->setObjectName(outlet);
    view->setAccessibleName(title);
    view->setFixedWidth(kMessageWidth);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(8);
    auto* heading = new QLabel(title, view);
    heading->setObjectName(QString(outlet) + "Title");
    // Plain text keeps Qt from taking characters such as < in a translated title for markup.
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    // The heading is scaled from the label's own font, so it keeps its proportion to the body: 10
    // points become 11.5.
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    heading->setWordWrap(true);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* body = new QLabel(text, view);
    body->setObjectName(QString(outlet) + "Text");
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter);
    column->addWidget(body);
    // Dark text on the bezel's light panel, whatever the palette.
    QPalette pal = view->palette();
    // Set on the message itself, the colour passes down to its child labels, including ones added
    // later such as unreadableReason_.
    pal.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    view->setPalette(pal);
    // Messages start hidden, and displayViewInBezelView shows the one that is wanted.
    view->hide();
    return view;
}

void QVMainController::buildBezelViews() {
    auto* layout = new QVBoxLayout(bezelView_);
    layout->setContentsMargins(12, 12, 12, 12);
    // This stretch and its partner after the messages share the spare height, which centres the
    // visible message vertically.
    layout->addStretch(1);

    notAuthorisedView_ = messageView("notAuthorisedView", L("This disk is locked"),
                                     L("Quorvane has not been given access to this disk. Unlock it to see and change "
                                       "its partitions."));
    auto* unlock = new QPushButton(L("Unlock\u2026"), notAuthorisedView_);
    unlock->setObjectName("notAuthorisedUnlockButton");
    connect(unlock, &QPushButton::clicked, this, [this] { unlockCurrentDisk(); });
    notAuthorisedView_->layout()->addWidget(unlock);
    notAuthorisedView_->layout()->setAlignment(unlock, Qt::AlignHCenter);

    unreadableView_ = messageView("unreadableView", L("Unable to read disk"),
                                  L("Quorvane could not read this disk. It may be damaged, or in use in a way that "
                                    "keeps it from being read."));
    // The label starts empty and stands apart from the fixed text. Its text counts towards the
    // height that displayViewInBezelView measures, so it has to be filled in before that call.
    unreadableReason_ = new QLabel(unreadableView_);
    unreadableReason_->setObjectName("unreadableReason");
    unreadableReason_->setTextFormat(Qt::PlainText);
    unreadableReason_->setAlignment(Qt::AlignHCenter);
    unreadableReason_->setWordWrap(true);
    unreadableView_->layout()->addWidget(unreadableReason_);

    notRecognisedView_ = messageView("notRecognisedView", L("No partition map recognised"),
                                     L("Quorvane does not recognise a partition map on this disk. To use the disk, give "
                                       "it a new partition map (this erases what the disk holds):"));
    auto* row = new QHBoxLayout;
    notRecognisedPmapType_ = new QComboBox(notRecognisedView_);
    notRecognisedPmapType_->setObjectName("notRecognisedPmapType");
    notRecognisedPmapType_->setAccessibleName(L("Partition map scheme"));
    // The schemes on offer are those the detector names, in its order, so a scheme added there
    // appears here without a change to this code.
    for (const std::string& name : PartitionMapDetector::sharedPartitionMapDetector().partitionMapNames())
        notRecognisedPmapType_->addItem(QString::fromStdString(name));
    row->addWidget(notRecognisedPmapType_, 1);
    auto* create = new QPushButton(L("Create\u2026"), notRecognisedView_);
    create->setObjectName("notRecognisedCreateButton");
    // Queues the new map of the scheme chosen beside it.
    connect(create, &QPushButton::clicked, this, [this] { createPartitionMapFromNotRecognisedView(); });
    row->addWidget(create);
    // layout() returns a plain QLayout, which has no addLayout. The cast holds because messageView
    // gives each message a QVBoxLayout, and it would break if that changed.
    static_cast<QVBoxLayout*>(notRecognisedView_->layout())->addLayout(row);

    notRecognisedROView_ = messageView("notRecognisedROView", L("No partition map recognised"),
                                       L("Quorvane does not recognise a partition map on this disk. The disk is "
                                         "read-only, so no new map can be made on it."));

    repairView_ = messageView("repairView", L("An interrupted move needs repair"),
                              L("A move of partitions on this disk was interrupted before it finished. Quorvane can "
                                "finish it: add the repair to the operations, then press Go."));
    repairViewAddRepairOpButton_ = new QPushButton(L("Add Repair"), repairView_);
    repairViewAddRepairOpButton_->setObjectName("repairViewAddRepairOpButton");
    connect(repairViewAddRepairOpButton_, &QPushButton::clicked, this, [this] { addRepairOperation(); });
    repairView_->layout()->addWidget(repairViewAddRepairOpButton_);
    repairView_->layout()->setAlignment(repairViewAddRepairOpButton_, Qt::AlignHCenter);

    // All five messages share one column and rely on at most one being visible. The same list
    // stands in keepOne and in displayViewInBezelView, so a further message has to be added in all
    // three places.
    for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
        layout->addWidget(v, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // A fade puts back the children it hid when it began: only the message
    // shown now stays.
    auto keepOne = [this] {
        for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
            v->setVisible(v == bezelMessage_);
    };
    // keepOne runs after either kind of fade. After a fade out bezelMessage_ is null, so it
    // matches none of the five and all of them are hidden.
    connect(bezelView_, &HVFadeView::didFadeIn, this, keepOne);
    connect(bezelView_, &HVFadeView::didFadeOut, this, keepOne);
}

void QVMainController::displayViewInBezelView(QWidget* view) {
    if (!bezelView_ || !pieChart_) return;
    // Animations are brought to their end before the message comes or goes, so the pie does not go
    // on moving beneath the bezel.
    pieChart_->finishAnimationsNow();
    pieChart_->update();
    if (!view) {
        // Input comes back even when no message was showing, so a call with null leaves the pie
        // usable whatever came before.
        pieChart_->setEnabledForInput(true);
        if (!bezelMessage_) return;
        // Cleared before the fade begins: selections are allowed again at once, and keepOne finds
        // null when the fade ends.
        bezelMessage_ = nullptr;
        bezelView_->fadeOut();
        return;
    }
    pieChart_->setEnabledForInput(false);
    // A message that is already up is left alone, so repeated updates do not restart its fade. A
    // bezel that is fading out or hidden does not count as up and is faded in again.
    if (view == bezelMessage_ && bezelView_->fadeState() != HVFadeView::FadingOut && bezelView_->isVisible()) return;
    // Set ahead of the fade, because keepOne compares the views with this member when the fade
    // ends.
    bezelMessage_ = view;
    for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
        v->setVisible(v == view);
    // The button is found by the object name given in buildBezelViews, so the two strings must
    // stay equal. Its state is worked out anew at each showing, from whether the command exists at
    // that moment.
    if (QWidget* create = notRecognisedView_->findChild<QWidget*>("notRecognisedCreateButton"))
        create->setEnabled(action("createPartitionMap:") != nullptr);
    // Wrapped texts take the height they need at the message's width.
    view->setFixedHeight(view->heightForWidth(kMessageWidth));
    // Applies the new height now, so the fade starts with the message already in its final place.
    bezelView_->layout()->activate();
    bezelView_->fadeIn();
}
