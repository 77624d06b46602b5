// The pie chart's data source and delegate (its slices are the partition
// list's entries; dragging a slice's rim resizes its partition, with the
// status bar's resize text meanwhile), and the bezel that covers the pie with a message when the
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
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVThinSplitView.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/SizeText.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionMapDetector.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

constexpr int kMessageWidth = 340;

}  // namespace

// ---- the pie's answers ----

int QVMainController::pieViewNumberOfSlices(HVFancyPieView*) { return static_cast<int>(partitionList_.size()); }

float QVMainController::pieViewSizeOfSlice(HVFancyPieView*, int slice) {
    return slice >= 0 && slice < pieViewNumberOfSlices(nullptr) ? partitionList_[static_cast<size_t>(slice)].pieSize : 0;
}

QColor QVMainController::pieViewColorOfSlice(HVFancyPieView*, int slice) {
    return slice >= 0 && slice < pieViewNumberOfSlices(nullptr) ? partitionList_[static_cast<size_t>(slice)].color
                                                                 : QColor();
}

std::optional<AttributedText> QVMainController::pieViewLabelForSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    return partitionList_[static_cast<size_t>(slice)].pieLabel;
}

std::optional<float> QVMainController::pieViewMinimumSizeForSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    return partitionList_[static_cast<size_t>(slice)].pieMinSize;
}

std::optional<float> QVMainController::pieViewMaximumSizeForSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return std::nullopt;
    return partitionList_[static_cast<size_t>(slice)].pieMaxSize;
}

std::optional<bool> QVMainController::pieViewCanResizeSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr) || !currentMap_.isMap() || !diskIsWritable()) return false;
    const PartitionObjRef p = currentMap_.map->partitionByID(partitionList_[size_t(slice)].partitionID);
    return p && p->couldResize();
}

std::optional<bool> QVMainController::pieViewCanDeleteSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr) || !currentMap_.isMap() || !diskIsWritable()) return false;
    return currentMap_.map->couldDestroyPartitionWithID(partitionList_[size_t(slice)].partitionID);
}

void QVMainController::pieViewDidDeleteSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || slice >= pieViewNumberOfSlices(nullptr)) return;
    destroyPartitionWithID(partitionList_[size_t(slice)].partitionID);
}

// ---- resizing by the pie ----

uint64_t QVMainController::calculateSizeForSlice(int slice, float thumb) const {
    if (slice < 0 || size_t(slice) >= partitionList_.size()) return 0;
    const uint64_t R = currentMap_.isMap() ? currentMap_.map->realBlockSize() : 512;
    return QVPartitionList::sizeForThumbPosition(partitionList_[size_t(slice)], thumb, R);
}

AttributedText QVMainController::resizeStatusTextWithSize(uint64_t size, uint64_t minimumSize, uint64_t maximumSize,
                                                          uint64_t freeSize) const {
    QTextCharFormat small;
    QFont font = QApplication::font();
    font.setPointSizeF(11);
    small.setFont(font, QTextCharFormat::FontPropertiesAll);
    AttributedText text(L("Current size: $1 (Min. $2, max. $3, $4 free)"), small);
    QList<AttributedText> values;
    for (uint64_t blocks : {size, minimumSize, maximumSize, freeSize})
        values << hvkit::sizeAttributedText(blockFormatter_, blocks, small);
    text.replaceDollarsWith(values);
    return text;
}

namespace {

uint64_t minusOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void QVMainController::pieViewWillResizeSlice(HVFancyPieView*, int slice) {
    if (slice < 0 || size_t(slice) >= partitionList_.size() || !currentMap_.isMap()) return;
    const QVPartitionEntry& e = partitionList_[size_t(slice)];
    const uint64_t b = currentMap_.map->blockSize();
    pieResizeStatusText_->setText(resizeStatusTextWithSize(e.size / b, e.minSize / b, e.maxSize / b,
                                                           currentMap_.map->freeSpace()));
    warningsStatusText_->hide();
    freeSpaceText_->hide();
    if (statusBarProgressView_) statusBarProgressView_->hide();
    pieResizeStatusText_->show();
    statusBar_->setNeedsTile(true);
    statusBar_->tile();
    statusBar_->repaint();
}

std::optional<float> QVMainController::pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int slice, float thumb) {
    if (slice < 0 || size_t(slice) >= partitionList_.size() || !currentMap_.isMap()) return std::nullopt;
    const QVPartitionEntry& e = partitionList_[size_t(slice)];
    const uint64_t n = calculateSizeForSlice(slice, thumb);
    // A shrinking slice shows what the partition can really become; a
    // growing one follows the pointer.
    if (n < e.size && totalPieSize_ > 0)
        return float(QVPartitionList::weight(n, currentMap_.map->usableSizeInBytes()) / totalPieSize_);
    return thumb;
}

std::optional<AttributedText> QVMainController::pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*,
                                                                                              int slice, float thumb) {
    if (slice < 0 || size_t(slice) >= partitionList_.size() || !currentMap_.isMap()) return std::nullopt;
    const QVPartitionEntry& e = partitionList_[size_t(slice)];
    const uint64_t b = currentMap_.map->blockSize();
    const uint64_t n = calculateSizeForSlice(slice, thumb);
    const uint64_t freeBlocks = minusOrZero(e.size / b + currentMap_.map->freeSpace(), n / b);
    pieResizeStatusText_->setText(resizeStatusTextWithSize(n / b, e.minSize / b, e.maxSize / b, freeBlocks));
    pieResizeStatusText_->repaint();
    return pieLabelForPartition(e.name.empty() ? std::nullopt : std::optional<std::string>(e.name), e.type, n / b);
}

std::optional<AttributedText> QVMainController::pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(
    HVFancyPieView*, int slice, float thumb) {
    if (slice < 0 || size_t(slice) >= partitionList_.size() || !currentMap_.isMap()) return std::nullopt;
    const QVPartitionEntry& e = partitionList_[size_t(slice)];
    const uint64_t b = currentMap_.map->blockSize();
    const uint64_t n = calculateSizeForSlice(slice, thumb);
    return pieLabelForPartition(HVLocalized("Free space"), "Apple_Free",
                                minusOrZero(currentMap_.map->freeSpace() + e.size / b, n / b));
}

void QVMainController::pieViewDidResizeSliceNewSize(HVFancyPieView*, int slice, float newSize) {
    if (slice < 0 || size_t(slice) >= partitionList_.size() || !currentMap_.isMap()) return;
    const int32_t id = partitionList_[size_t(slice)].partitionID;
    const uint64_t b = currentMap_.map->blockSize();
    const uint64_t n = calculateSizeForSlice(slice, newSize);
    pieResizeStatusText_->hide();
    warningsStatusText_->show();
    freeSpaceText_->setVisible(selectedDisk_ != nullptr);
    if (statusBarProgressView_) statusBarProgressView_->setVisible(partMapController_->backgroundJobsRunning());
    statusBar_->setNeedsTile(true);
    statusBar_->tile();
    resizePartitionWithID(id, n / b);
    updatePartitionList();
}

std::optional<bool> QVMainController::pieViewShouldSelectSlice(HVFancyPieView*, int) { return !bezelMessage_; }

void QVMainController::pieViewSelectionDidChange(HVFancyPieView* view) {
    if (settingSelection_ || !view) return;
    const int slice = view->selectedSlice();
    const bool valid = slice >= 0 && slice < pieViewNumberOfSlices(nullptr);
    setSelectedPartitionByID(valid ? partitionList_[static_cast<size_t>(slice)].partitionID : -1);
}

AttributedText QVMainController::pieLabelForPartition(const std::optional<std::string>& name, const std::string& type,
                                                      uint64_t blocks) const {
    return QVPartitionList::pieLabel(name, type, blocks, blockFormatter_, QApplication::font(),
                                     QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

// ---- the bezel ----

QWidget* QVMainController::messageView(const char* outlet, const QString& title, const QString& text) {
    auto* view = new QWidget(bezelView_);
    view->setObjectName(outlet);
    view->setAccessibleName(title);
    view->setFixedWidth(kMessageWidth);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(8);
    auto* heading = new QLabel(title, view);
    heading->setObjectName(QString(outlet) + "Title");
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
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
    pal.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    view->setPalette(pal);
    view->hide();
    return view;
}

void QVMainController::buildBezelViews() {
    auto* layout = new QVBoxLayout(bezelView_);
    layout->setContentsMargins(12, 12, 12, 12);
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
    for (const std::string& name : PartitionMapDetector::sharedPartitionMapDetector().partitionMapNames())
        notRecognisedPmapType_->addItem(QString::fromStdString(name));
    row->addWidget(notRecognisedPmapType_, 1);
    auto* create = new QPushButton(L("Create\u2026"), notRecognisedView_);
    create->setObjectName("notRecognisedCreateButton");
    // Queues the new map of the scheme chosen beside it.
    connect(create, &QPushButton::clicked, this, [this] { createPartitionMapFromNotRecognisedView(); });
    row->addWidget(create);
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

    for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
        layout->addWidget(v, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // A fade puts back the children it hid when it began: only the message
    // shown now stays.
    auto keepOne = [this] {
        for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
            v->setVisible(v == bezelMessage_);
    };
    connect(bezelView_, &HVFadeView::didFadeIn, this, keepOne);
    connect(bezelView_, &HVFadeView::didFadeOut, this, keepOne);
}

void QVMainController::displayViewInBezelView(QWidget* view) {
    if (!bezelView_ || !pieChart_) return;
    pieChart_->finishAnimationsNow();
    pieChart_->update();
    if (!view) {
        pieChart_->setEnabledForInput(true);
        if (!bezelMessage_) return;
        bezelMessage_ = nullptr;
        bezelView_->fadeOut();
        return;
    }
    pieChart_->setEnabledForInput(false);
    if (view == bezelMessage_ && bezelView_->fadeState() != HVFadeView::FadingOut && bezelView_->isVisible()) return;
    bezelMessage_ = view;
    for (QWidget* v : {notAuthorisedView_, unreadableView_, notRecognisedView_, notRecognisedROView_, repairView_})
        v->setVisible(v == view);
    if (QWidget* create = notRecognisedView_->findChild<QWidget*>("notRecognisedCreateButton"))
        create->setEnabled(action("createPartitionMap:") != nullptr);
    // Wrapped texts take the height they need at the message's width.
    view->setFixedHeight(view->heightForWidth(kMessageWidth));
    bezelView_->layout()->activate();
    bezelView_->fadeIn();
}
