/*
 * Runs the sheet that collects the choices for an HFS format and turns them into a parameter
 * dictionary. runUIForPartition() works out the size limits, builds the widgets, sets their
 * starting state and opens the sheet. User changes then pass through updateControls() or
 * followName(). OK() ends the sheet with code 1, on which the handler given to begin() passes
 * parameters() to the main controller. The format button's enabled state carries the name-length
 * check, and OK() relies on it.
 */
#include "gui/app/HFSFormatController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/EndEditing.h"
#include "gui/kit/QVMaxLengthFormatter.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "libhfs/hfs_volume.h"
#include "shared/support/HFSPartitionSupportClass.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

constexpr uint64_t kWrapperLimitBytes = 274877644800ull;  // 256 GiB less 256 KiB
constexpr uint64_t kLegacyLimitBytes = 274877906944ull;   // 256 GiB

}  // namespace

HFSFormatController::HFSFormatController(QVMainController& main) : QVOperationSheet(main) {}

HFSFormatController::Controls HFSFormatController::controlsFor(bool legacy, bool wrapper, bool caseSensitive,
                                                               bool allowWrapper) {
    Controls c;
    // Legacy HFS leaves the three boxes disabled, as Controls starts out. Their check marks stay
    // as they were, and parameters() ignores them.
    if (legacy) {
        c.maxNameLength = kLegacyNameLength;
        return c;
    }
    // A wrapper and case-sensitive names exclude each other: checking one box locks the other
    // until it is cleared. The journal goes with either.
    c.caseSensitiveEnabled = !wrapper;
    c.wrapperEnabled = !caseSensitive && allowWrapper;
    c.journalEnabled = true;
    c.maxNameLength = kHFSPlusNameLength;
    return c;
}

bool HFSFormatController::allowsWrapper(uint64_t blocks, uint32_t blockSize, uint32_t optionFlags) {
    // The size comes in blocks, so the byte limit is divided, which avoids an overflow from
    // multiplying the size. With 512-byte blocks the limit is 536870400 blocks, with 4096-byte
    // blocks 67108800, and a partition of exactly that many needs the flag. A block size of zero
    // counts as 512 to avoid dividing by zero.
    return blocks < kWrapperLimitBytes / (blockSize ? blockSize : 512) || (optionFlags & HFSOF_ALLOW_LARGE_WRAPPER);
}

bool HFSFormatController::allowsLegacyHFS(uint64_t bytes, uint32_t optionFlags) {
    // Inclusive, unlike the wrapper limit: exactly 274877906944 bytes still passes without the
    // flag.
    return bytes <= kLegacyLimitBytes || (optionFlags & HFSOF_ALLOW_LARGE_HFS);
}

void HFSFormatController::build() {
    const Frame f = makeSheet("formatPartitionSheet", L("Format Partition"), L("Format the partition as HFS"), {}, L("Format"),
                              [this] { OK(); });
    QDialog* d = f.dialog;
    dialog_ = d;
    QVBoxLayout* column = f.body;
    formatButton_ = f.okButton;
    formatButton_->setObjectName("formatButton");

    filesystemType_ = addPopUp(column, L("Format:"), "filesystemType");
    filesystemType_->addItem(L("Mac OS Extended (HFS+)"), 0);
    filesystemType_->addItem(L("Mac OS Standard (HFS)"), 1);

    auto* nameRow = new QHBoxLayout;
    name_ = new QLineEdit(d);
    name_->setObjectName("volumeNameField");
    name_->setMinimumWidth(260);
    nameFormatter_ = new QVMaxLengthFormatter(kHFSPlusNameLength, name_);
    name_->setValidator(nameFormatter_);
    nameRow->addWidget(rowLabel(L("Volume name:"), name_, d));
    nameRow->addWidget(name_, 1);
    column->addLayout(nameRow);

    journal_ = new QCheckBox(L("Journaled"), d);
    journal_->setObjectName("journalCheckbox");
    wrapper_ = new QCheckBox(L("With an HFS wrapper"), d);
    wrapper_->setObjectName("wrapperCheckbox");
    caseSensitive_ = new QCheckBox(L("Case-sensitive"), d);
    caseSensitive_->setObjectName("caseSensitiveCheckbox");
    for (QCheckBox* box : {journal_, wrapper_, caseSensitive_}) {
        auto* row = new QHBoxLayout;
        row->addSpacing(kLabelWidth + 6);
        row->addWidget(box, 1);
        column->addLayout(row);
    }

    // These signals report what the user does, not changes made by code, so runUIForPartition()
    // can set the controls without running the handlers.
    connect(filesystemType_, &QComboBox::activated, this, [this] { updateControls(); });
    for (QCheckBox* box : {journal_, wrapper_, caseSensitive_})
        connect(box, &QCheckBox::clicked, this, [this] { updateControls(); });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { followName(text); });
}

void HFSFormatController::runUIForPartition(const PartitionObjRef& partition) {
    if (isOpen() || !partition || !main().mainWindow()) return;
    const PartitionMap* map = partition->partitionMap();
    const uint32_t blockSize = map ? map->blockSize() : 512;
    const uint32_t flags = hfs_option_flags.load();
    // 1.
    allowWrapper_ = allowsWrapper(partition->size(), blockSize, flags);
    // 2.
    partition_ = partition;
    build();
    // 3.
    filesystemType_->setCurrentIndex(0);
    wrapper_->setChecked(false);
    journal_->setChecked(true);
    caseSensitive_->setChecked(false);
    // No handler has run for the settings above, so the enabled states are set here to match
    // controlsFor() for HFS+ with both exclusive boxes clear.
    wrapper_->setEnabled(allowWrapper_);
    journal_->setEnabled(true);
    caseSensitive_->setEnabled(true);
    // 4. The partition's name, else the name given last time.
    nameFormatter_->setMaxLength(kHFSPlusNameLength);
    if (partition->hasName()) heldName_ = QString::fromStdString(*partition->storedName());
    name_->setText(nameFormatter_->stringForObjectValue(heldName_));
    name_->selectAll();
    // 5.
    formatButton_->setEnabled(true);
    // Item 1 is the legacy entry; it stays listed but cannot be picked when the partition is too
    // large. size() counts blocks, so it is multiplied out to bytes.
    if (auto* model = qobject_cast<QStandardItemModel*>(filesystemType_->model()))
        model->item(1)->setEnabled(allowsLegacyHFS(partition->size() * uint64_t(blockSize), flags));
    // 6.
    begin(dialog_, main().selectedDisk(), [this](int code) {
        // partition_ is emptied however the sheet ends, while the local reference holds the
        // partition through formatPartition().
        const PartitionObjRef p = std::move(partition_);
        partition_.reset();
        if (code == 1 && p) main().formatPartition(p, parameters());
    });
    name_->setFocus();
}

bool HFSFormatController::legacyChosen() const { return filesystemType_->currentData().toInt() != 0; }

void HFSFormatController::updateControls() {
    if (!dialog_) return;
    const bool legacy = legacyChosen();
    const Controls c = controlsFor(legacy, wrapper_->isChecked(), caseSensitive_->isChecked(), allowWrapper_);
    wrapper_->setEnabled(c.wrapperEnabled);
    journal_->setEnabled(c.journalEnabled);
    caseSensitive_->setEnabled(c.caseSensitiveEnabled);
    nameFormatter_->setMaxLength(c.maxNameLength);
    // Measured again because the limit may just have dropped: a name of 30 characters fits HFS+
    // but disables the button under legacy HFS, which takes 27. QString counts UTF-16 units.
    formatButton_->setEnabled(static_cast<unsigned>(name_->text().size()) <= c.maxNameLength);
}

void HFSFormatController::followName(const QString& text) {
    formatButton_->setEnabled(static_cast<unsigned>(text.size()) <= nameFormatter_->maxLength());
}

ValueDict HFSFormatController::parameters() const {
    ValueDict params;
    if (!dialog_) return params;
    if (legacyChosen()) {
        // Options are switched on by the presence of their key, so an unchecked box adds no entry
        // at all.
        params[kHFSFormatLegacyHFS] = Value();
    } else {
        if (wrapper_->isChecked()) params[kHFSFormatWrapped] = Value();
        if (journal_->isChecked()) params[kHFSFormatJournaled] = Value();
        if (caseSensitive_->isChecked()) params[kHFSFormatCaseSensitive] = Value();
    }
    params[kFormatVolumeName] = Value(name_->text().toStdString());
    params[kFormatFilesystemSupportClass] = Value(HFSPartitionSupportClass::shared().className());
    return params;
}

void HFSFormatController::OK() {
    if (!isOpen() || !dialog_ || !formatButton_->isEnabled()) return;
    // 1.
    if (!hvkit::endEditing(dialog_)) return;
    heldName_ = name_->text();
    // 2.
    if (name_->text().isEmpty()) {
        askAboutEmptyVolumeName(name_);
        return;
    }
    // 3., 4.
    finish(1);
}

void HFSFormatController::diskDisappeared(const std::string& bsdName) {
    const PartitionMap* map = partition_ ? partition_->partitionMap() : nullptr;
    // Without the partition, its map or the map's device there is nothing left to format, so the
    // sheet is cancelled whichever disk was named. Otherwise the base class decides.
    if (!map || !map->device()) {
        cancel();
        return;
    }
    QVOperationSheet::diskDisappeared(bsdName);
}
