/*
 * Runs the sheet that places a new partition into the current map. createPartitionOnDisk builds
 * the widgets, fills them from the map and opens the sheet; later changes of type, size or
 * location become a placement request, and the answer of QVPlacement::place decides whether OK is
 * enabled and what the fields show. The text fields hold the state even while hidden: validation
 * writes the start block and size into them, and OK reads them back. finishOK closes the sheet
 * first, then queues the partition and, if asked for, its format. map_ is needed from build until
 * the sheet ends, when it is released.
 */
#include "gui/app/QVCreatePartitionSheetController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/EndEditing.h"
#include "gui/kit/KitClock.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// The factor 4 in startAnimation is the inverse of this length, so the two must change together.
constexpr double kAnimationSeconds = 0.25;
constexpr int kAnimationStepMs = 20;
// Negative, so it cannot be mistaken for a type's tag: setSheetDefaults takes a tag below zero as
// "no such type".
constexpr int kOtherTag = -1;

// A start block: digits only, and no more than 64 bits hold.
class BlockNumberValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Gives no value for empty text, a character other than 0 to 9, or a number too large. The
    // largest 64-bit number has 20 digits, so longer text is refused at once, even if it starts
    // with zeros.
    static std::optional<uint64_t> parse(const QString& text) {
        if (text.isEmpty() || text.size() > 20) return std::nullopt;
        uint64_t v = 0;
        for (QChar c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const uint64_t d = uint64_t(c.unicode() - '0');
            // Tests before multiplying, since the product would wrap round unnoticed. With v =
            // 1844674407370955161 a further 5 still fits, giving UINT64_MAX, while a 6 lowers the
            // limit to 1844674407370955160 and is refused.
            if (v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        return v;
    }
    State validate(QString& input, int&) const override {
        // Empty must be Intermediate, or the user could not clear the field to type another
        // number. Invalid makes the line edit refuse the keystroke.
        if (input.isEmpty()) return Intermediate;
        return parse(input) ? Acceptable : Invalid;
    }
};

// A type the map supports, or text still on its way to one.
class TypeCodeValidator : public QValidator {
public:
    TypeCodeValidator(std::function<bool(const std::string&)> supported, QObject* parent)
        : QValidator(parent), supported_(std::move(supported)) {}
    // Unsupported text is Intermediate and not Invalid, because a code being typed passes through
    // unsupported forms and refusing those would block the typing.
    State validate(QString& input, int&) const override {
        return supported_ && supported_(input.toStdString()) ? Acceptable : Intermediate;
    }

private:
    std::function<bool(const std::string&)> supported_;
};

bool blank(const std::string& s) {
    // An empty string counts as blank too. The unsigned char matters: isspace is undefined for the
    // negative values a plain char can have.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Single entries of a combo box are disabled through the items of its standard model. An index of
// -1, which findData gives for no match, yields null, so callers test the result.
QStandardItem* itemOf(QComboBox* box, int index) {
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    return model ? model->item(index) : nullptr;
}

}  // namespace

QVCreatePartitionSheetController::QVCreatePartitionSheetController(QVMainController& main)
    : QVOperationSheet(main) {
}

bool QVCreatePartitionSheetController::animating() const {
    return (typeAnimation_.timer && typeAnimation_.timer->isActive()) ||
           (sizeAnimation_.timer && sizeAnimation_.timer->isActive());
}

// ---- the sheet ----

void QVCreatePartitionSheetController::build() {
    const Frame f = makeSheet("createPartitionSheet", L("New Partition"), L("Create a new partition"), {}, L("OK"),
                              [this] { OK(); });
    QDialog* d = f.dialog;
    dialog_ = d;
    QVBoxLayout* column = f.body;
    okButton_ = f.okButton;

    // The name row (hidden on maps without names).
    nameView_ = new QWidget(d);
    nameView_->setObjectName("partitionNameView");
    auto* nameRow = new QHBoxLayout(nameView_);
    nameRow->setContentsMargins(0, 0, 0, 0);
    name_ = new QLineEdit(nameView_);
    name_->setObjectName("partitionName");
    name_->setMinimumWidth(kTypeWide);
    nameRow->addWidget(rowLabel(L("Name:"), name_, nameView_));
    nameRow->addWidget(name_, 1);
    column->addWidget(nameView_);

    // The type: the known types, "Other" for a type code of one's own.
    auto* typeRow = new QHBoxLayout;
    typePopup_ = new QComboBox(d);
    typePopup_->setObjectName("partitionTypePopup");
    typeCode_ = new QLineEdit(d);
    typeCode_->setObjectName("partitionTypeTextField");
    typeCode_->setAccessibleName(L("Type code"));
    typeRow->addWidget(rowLabel(L("Type:"), typePopup_, d));
    typeRow->addWidget(typePopup_);
    typeRow->addWidget(typeCode_, 1);
    typeRow->addStretch(0);  // what the hidden fields leave
    column->addLayout(typeRow);
    {
        const ValueArray types = PartitionTypeMap::sharedPartitionTypeMap().knownDisplayTypesWithExtraInfo();
        std::vector<std::pair<std::string, int>> entries;
        for (const Value& t : types) {
            const Value* name = t.get("displayName");
            const Value* tag = t.get("tag");
            // An entry without a text name or a numeric tag is left out of the pop-up.
            if (name && name->isString() && tag && tag->isNumber())
                entries.emplace_back(name->string(), static_cast<int>(tag->int64Value()));
        }
        // Sorted by name alone; types with equal names keep the order of the type map. The tag
        // travels with the name as item data, so the rest of the code finds types by tag and not
        // by position.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, tag] : entries) typePopup_->addItem(QString::fromStdString(name), tag);
        typePopup_->insertSeparator(typePopup_->count());
        typePopup_->addItem(L("Other"), kOtherTag);
    }

    // The size: automatic (the whole free space chosen) or typed.
    auto* sizeRow = new QHBoxLayout;
    sizePopup_ = new QComboBox(d);
    sizePopup_->setObjectName("partitionSizePopup");
    // request reads the 0 as automatic size. This entry must stay first, as setSheetDefaults
    // selects index 0.
    sizePopup_->addItem(L("Automatic"), 0);
    sizePopup_->addItem(L("Custom"), 1);
    sizeField_ = new UnitTextField(d);
    sizeField_->setObjectName("partitionSizeTextField");
    sizeField_->setAccessibleName(L("Custom size"));
    sizeRow->addWidget(rowLabel(L("Size:"), sizePopup_, d));
    sizeRow->addWidget(sizePopup_);
    sizeRow->addWidget(sizeField_, 1);
    sizeRow->addStretch(0);
    column->addLayout(sizeRow);

    // The location.
    auto* locationRow = new QHBoxLayout;
    location_ = new QComboBox(d);
    location_->setObjectName("partitionLocation");
    const struct {
        const char* title;
        int tag;
    } modes[] = {
        {"Best fit", QVPlacement::BestFit},
        {"Before partition", QVPlacement::BeforePartition},
        {"After partition", QVPlacement::AfterPartition},
        {"At the start of the first free space", QVPlacement::FirstFree},
        {"At the end of the last free space", QVPlacement::LastFree},
        {"At block", QVPlacement::AtBlock},
    };
    // The tag becomes the mode of the placement request, so titles can be translated freely. Best
    // fit has to stay first, because setSheetDefaults selects index 0.
    for (const auto& m : modes) location_->addItem(L(m.title), m.tag);
    locationPartition_ = new QComboBox(d);
    locationPartition_->setObjectName("partitionLocationPartition");
    locationPartition_->setAccessibleName(L("Partition"));
    locationPartition_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    blockField_ = new QLineEdit(d);
    blockField_->setObjectName("partitionLocationBlockNumber");
    blockField_->setAccessibleName(L("Start block"));
    blockField_->setMinimumWidth(150);
    blockField_->setValidator(new BlockNumberValidator(blockField_));
    locationRow->addWidget(rowLabel(L("Location:"), location_, d));
    locationRow->addWidget(location_);
    locationRow->addWidget(locationPartition_);
    locationRow->addWidget(blockField_, 1);
    locationRow->addStretch(0);
    column->addLayout(locationRow);

    formatCheckbox_ = new QCheckBox(L("Format the new partition"), d);
    formatCheckbox_->setObjectName("formatCheckbox");
    auto* formatRow = new QHBoxLayout;
    formatRow->addSpacing(kLabelWidth + 6);
    formatRow->addWidget(formatCheckbox_, 1);
    column->addLayout(formatRow);

    // The map the sheet places into answers which type codes it holds.
    typeCode_->setValidator(new TypeCodeValidator(
        [this](const std::string& type) { return map_ && map_->isSupportedPartitionType(type); }, typeCode_));

    // activated fires when the user picks an entry, not when code sets the index. So
    // setSheetDefaults and validateInput can move the selections without setting off these
    // handlers.
    connect(typePopup_, &QComboBox::activated, this, [this] { typeSelectionChanged(); });
    connect(sizePopup_, &QComboBox::activated, this, [this] { sizeSelectionChanged(); });
    connect(location_, &QComboBox::activated, this, [this] { locationSelectionChanged(); });
    connect(locationPartition_, &QComboBox::activated, this, [this] { validateInput(false); });
    // Typing: OK follows the text as typed; an edit's end validates on the
    // next turn of the event loop.
    connect(sizeField_, &QLineEdit::textEdited, this, [this] { checkWhileTyping(sizeField_); });
    connect(blockField_, &QLineEdit::textEdited, this, [this] { checkWhileTyping(blockField_); });
    // Waiting for the next turn lets the field finish its own handling before validateInput writes
    // into it. The sheet may have closed by then, hence the test of isOpen.
    auto later = [this](bool clamp) {
        QPointer<QVCreatePartitionSheetController> self(this);
        QTimer::singleShot(0, this, [self, clamp] {
            if (self && self->isOpen()) self->validateInput(clamp);
        });
    };
    connect(sizeField_, &QLineEdit::editingFinished, this, [later] { later(false); });
    connect(typeCode_, &QLineEdit::editingFinished, this, [later] { later(false); });
    // The end of a block edit asks for clamping, so a size that no longer fits at the new start
    // can be cut down; the ends of size and type edits do not.
    connect(blockField_, &QLineEdit::editingFinished, this, [later] { later(true); });
}

void QVCreatePartitionSheetController::createPartitionOnDisk(const std::shared_ptr<HVDisk>& disk) {
    const PartMapValue& current = main().currentMap();
    // Nothing happens while a sheet is open, without a disk or main window, or when the current
    // selection has no partition map.
    if (isOpen() || !disk || !current.isMap() || !main().mainWindow()) return;
    // Must be set before the steps below: setSheetDefaults dereferences map_ without a test, and
    // validateInput gives up without it.
    map_ = current.map;
    // An animation left from an earlier sheet would run its closing step on the widgets of this
    // one.
    stopAnimation(typeAnimation_);
    stopAnimation(sizeAnimation_);
    emptyNameAsked_ = false;
    // 1.
    build();
    // 3.
    setSheetDefaults();
    // Runs before the sheet opens, so it appears with OK and the start block already matching the
    // default choices.
    validateInput(true);
    // 2., 4., 5.
    begin(dialog_, disk, [this](int) {
        // Runs whatever the closing code is. Once map_ is empty, validateInput and
        // checkWhileTyping return at once, so late calls do no harm.
        stopAnimation(typeAnimation_);
        stopAnimation(sizeAnimation_);
        map_.reset();
    });
    (nameView_->isHidden() ? static_cast<QWidget*>(typePopup_) : name_)->setFocus();
}

void QVCreatePartitionSheetController::setSheetDefaults() {
    PartitionMap& map = *map_;
    const uint32_t blockSize = map.blockSize();
    // 1.
    uint64_t freeBase = 0, freeSize = 0;
    // A map without free space starts the sheet at block 0 with size 0.
    if (!map.getBaseAndSizeOfLargestFreeSpace(&freeBase, &freeSize)) freeBase = freeSize = 0;
    blockField_->setText(QString::number(freeBase));
    // 2.
    sizeField_->hide();
    sizeField_->setUnitInformation(main().unitInformationForSizeField());
    // The unit is chosen from bytes, while the field's value counts blocks: 2048 free blocks of
    // 512 bytes choose the unit for 1048576, yet setValue gets 2048. The block size must therefore
    // be set as the rounding multiple before the value.
    sizeField_->setUnit(main().chooseUnitForValue(freeSize * blockSize));
    sizeField_->setRoundingMultiple(blockSize);
    sizeField_->setDividesByRoundingMultiple(true);
    sizeField_->setValue(freeSize);
    // 3.
    sizePopup_->setCurrentIndex(0);
    sizePopup_->setFixedWidth(kSizeWide);
    // 4.
    name_->setText(QString::fromStdString(QVPlacement::defaultName(map)));
    // With the text selected, the first key typed replaces the suggested name.
    name_->selectAll();
    // 5.
    nameView_->setVisible(map.supportsNames());
    // 6.
    typeCode_->hide();
    location_->setCurrentIndex(0);
    locationPartition_->hide();
    blockField_->hide();
    // 7.
    enableTypeItems();
    // 8.
    const bool anyPartition = !QVPlacement::anchorIndexes(map).empty();
    for (int tag : {QVPlacement::BeforePartition, QVPlacement::AfterPartition})
        if (QStandardItem* item = itemOf(location_, location_->findData(tag))) item->setEnabled(anyPartition);
    // 9.
    rebuildPartitionPopUp();
    // 10.
    typePopup_->setFixedWidth(kTypeWide);
    // A map without a default type gives an empty code here, and the user has to supply one.
    const std::string type = map.defaultPartitionType().value_or(std::string());
    const int32_t tag = PartitionTypeMap::sharedPartitionTypeMap().tagForPartitionType(type, map.mapClass());
    const int index = tag >= 0 ? typePopup_->findData(tag) : -1;
    // A default type that is not in the list falls back to "Other", with its code left in the text
    // field.
    typePopup_->setCurrentIndex(index >= 0 ? index : typePopup_->findData(kOtherTag));
    typeCode_->setText(QString::fromStdString(type));
    if (index < 0) {
        // The narrow layout is set directly, without animation, since the sheet is not on screen
        // yet.
        typePopup_->setFixedWidth(kTypeNarrow);
        typeCode_->show();
    }
    // 11.
    updateFormatOption(type);
}

void QVCreatePartitionSheetController::enableTypeItems() {
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    for (int i = 0; i < typePopup_->count(); i++) {
        QStandardItem* item = itemOf(typePopup_, i);
        const QVariant data = typePopup_->itemData(i);
        // The separator carries no data and "Other" stands for no particular type, so both keep
        // their state.
        if (!item || !data.isValid() || data.toInt() == kOtherTag) continue;
        const auto type = types.partitionTypeForTag(static_cast<uint32_t>(data.toInt()));
        // The pop-up lists types of all map classes; those unknown to this map's class stay
        // visible but cannot be picked.
        item->setEnabled(type && types.isKnownType(*type, map_->mapClass()));
    }
}

void QVCreatePartitionSheetController::rebuildPartitionPopUp() {
    locationPartition_->clear();
    const PartitionMap& map = *map_;
    // The index is the position in partitions(), the number in the title and the item data that
    // request reads back.
    for (int32_t index : QVPlacement::anchorIndexes(map)) {
        const PartitionObjRef& p = map.partitions()[static_cast<size_t>(index)];
        const std::string name = p->storedName().value_or(std::string());
        QString title;
        // Index 2 named "Data" shows as "2. Data". With a blank name it shows the type in
        // parentheses, or the raw type code if that has no display name.
        if (!blank(name)) {
            title = QString::fromStdString(hv::format("%u. %@", index, name));
        } else {
            std::string type = map.displayNameForPartitionType(p->type(), false);
            if (type.empty()) type = p->type();
            title = QString::fromStdString(hv::format("%u. (%@)", index, type));
        }
        locationPartition_->addItem(title, index);
    }
}

// The text field holds the type even while it is hidden, because typeSelectionChanged writes the
// code of a picked type into it.
std::string QVCreatePartitionSheetController::chosenType() const { return typeCode_->text().toStdString(); }

bool QVCreatePartitionSheetController::otherChosen() const { return typePopup_->currentData().toInt() == kOtherTag; }

void QVCreatePartitionSheetController::updateFormatOption(const std::string& type) {
    const PartitionSupportClass* cls =
        map_ ? PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(type, map_->mapClass()) : nullptr;
    // Changes whether the box can be used but not its tick, so the user's choice survives a detour
    // over a type without a format panel. OK therefore tests both.
    formatCheckbox_->setEnabled(QVFormatUIRegistry::shared().hasFormatUI(cls));
}

// ---- validation ----

std::optional<uint64_t> QVCreatePartitionSheetController::typedBlock() const {
    return BlockNumberValidator::parse(blockField_->text());
}

// Missing values become 0 here, or -1 for the partition. Callers that must tell an empty field
// from a real 0 ask the field themselves.
QVPlacement::Request QVCreatePartitionSheetController::request(bool clamp) const {
    QVPlacement::Request r;
    r.mode = location_->currentData().toInt();
    r.automaticSize = sizePopup_->currentData().toInt() == 0;
    r.size = sizeField_->value().value_or(0);
    r.type = chosenType();
    r.otherType = otherChosen();
    r.partitionIndex = locationPartition_->currentIndex() >= 0 ? locationPartition_->currentData().toInt() : -1;
    r.block = typedBlock().value_or(0);
    r.clamp = clamp;
    return r;
}

bool QVCreatePartitionSheetController::validateInput(bool clamp) {
    if (!map_ || !dialog_) return false;
    QVPlacement::Request r = request(clamp);
    // An empty or overflowing block field would reach the request as block 0, a real position, so
    // it is turned down before placing.
    if (r.mode == QVPlacement::AtBlock && !typedBlock()) {
        okButton_->setEnabled(false);
        return false;
    }
    const QVPlacement::Result out = QVPlacement::place(*map_, r);
    // 3.
    if (out.clampedSize) sizeField_->setValue(*out.clampedSize);
    // 5. The partitions with room before or after them.
    if (!out.anchors.empty()) {
        // Partitions without room on the chosen side are disabled, and the selection follows the
        // one the placement settled on. If that one is not listed, findData gives -1 and nothing
        // is selected.
        for (const QVPlacement::Anchor& a : out.anchors)
            if (QStandardItem* item = itemOf(locationPartition_, locationPartition_->findData(a.index)))
                item->setEnabled(a.enabled);
        locationPartition_->setCurrentIndex(locationPartition_->findData(out.partitionIndex));
    }
    // 8.
    okButton_->setEnabled(out.valid);
    if (out.valid) {
        // A computed start is written even while the field is hidden, because OK reads it there
        // and a switch to "At block" then begins with it. In that mode the text is the user's own
        // and stays.
        if (r.mode != QVPlacement::AtBlock) blockField_->setText(QString::number(out.base));
        // Done for automatic size too, so a switch to a custom size starts from the size last
        // placed.
        sizeField_->setValue(out.size);
    }
    // 9.
    updateFormatOption(r.type);
    return out.valid;
}

// Makes the same decision as validateInput but changes nothing except the OK button. Writing into
// the fields here would disturb the text and cursor of the user who is typing.
void QVCreatePartitionSheetController::checkWhileTyping(QLineEdit* edited) {
    if (!map_ || !dialog_) return;
    QVPlacement::Request r = request(false);
    if (edited == sizeField_ && !r.automaticSize) {
        // The value of the text as it stands replaces the one request took from value(). Text that
        // gives no value disables OK without asking for a placement.
        const std::optional<quint64> typed = sizeField_->currentValue();
        if (!typed) {
            okButton_->setEnabled(false);
            return;
        }
        r.size = *typed;
    }
    if (edited == blockField_) {
        const std::optional<uint64_t> block = typedBlock();
        if (!block) {
            okButton_->setEnabled(false);
            return;
        }
        r.block = *block;
    }
    okButton_->setEnabled(QVPlacement::place(*map_, r).valid);
}

// ---- the controls ----

void QVCreatePartitionSheetController::locationSelectionChanged() {
    // Ends an edit still open in another field, so the request below is built from finished input.
    hvkit::endEditing(dialog_);
    const int mode = location_->currentData().toInt();
    locationPartition_->setVisible(mode == QVPlacement::BeforePartition || mode == QVPlacement::AfterPartition);
    blockField_->setVisible(mode == QVPlacement::AtBlock);
    validateInput(true);
}

void QVCreatePartitionSheetController::typeSelectionChanged() {
    const int tag = typePopup_->currentData().toInt();
    if (tag != kOtherTag) {
        if (auto type = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeForTag(static_cast<uint32_t>(tag)))
            typeCode_->setText(QString::fromStdString(*type));
        // Narrower than full width means the code field is shown or on its way. It is hidden
        // before the pop-up grows into its place.
        if (typePopup_->width() < kTypeWide) {
            typeCode_->hide();
            startAnimation(typeAnimation_, typePopup_, true, kTypeNarrow, kTypeWide, {});
        }
    } else if (typePopup_->width() > kTypeNarrow) {
        // The code field appears once the pop-up has made room. It still holds the code of the
        // type picked before, selected so that typing replaces it.
        startAnimation(typeAnimation_, typePopup_, false, kTypeNarrow, kTypeWide, [this] {
            typeCode_->show();
            typeCode_->setFocus();
            typeCode_->selectAll();
        });
    }
    // Need not wait for the animation, since the type code is already in its field.
    validateInput(false);
}

void QVCreatePartitionSheetController::sizeSelectionChanged() {
    hvkit::endEditing(dialog_);
    if (sizePopup_->currentData().toInt() == 0) {
        sizeField_->hide();
        // Validation follows the animation if the width has to change and runs at once if not, so
        // it happens either way.
        if (sizePopup_->width() != kSizeWide)
            startAnimation(sizeAnimation_, sizePopup_, true, kSizeNarrow, kSizeWide, [this] { validateInput(false); });
        else
            validateInput(false);
    } else if (sizePopup_->width() != kSizeNarrow) {
        startAnimation(sizeAnimation_, sizePopup_, false, kSizeNarrow, kSizeWide, [this] {
            sizeField_->show();
            validateInput(true);
        });
    }
}

void QVCreatePartitionSheetController::startAnimation(Animation& a, QWidget* popup, bool grow, int narrow, int wide,
                                                      std::function<void()> done) {
    // Stopping the old animation also drops its closing step, so a quick change back does not show
    // a field that should stay hidden.
    stopAnimation(a);
    KitClock& clock = clock_ ? *clock_ : KitClock::system();
    // Widths follow from the time left and not from a count of ticks, so late ticks do not stretch
    // the animation.
    a.finish = clock.now() + kAnimationSeconds;
    a.grow = grow;
    a.timer = new QTimer(this);
    a.timer->setInterval(kAnimationStepMs);
    QPointer<QWidget> target(popup);
    connect(a.timer, &QTimer::timeout, this, [this, &a, target, narrow, wide, done] {
        const KitClock& c = clock_ ? *clock_ : KitClock::system();
        // Falls from 1 to 0 over the animation. With 0.125 seconds left it is 0.5, so growing from
        // 100 to 200 has reached 150.
        const double t = std::max(0.0, (a.finish - c.now()) * 4);
        const double range = wide - narrow;
        const int width = static_cast<int>(a.grow ? wide - range * t : narrow + range * t);
        // The clamp keeps the width in range if the clock is set back and t exceeds 1. The pop-up
        // may already be deleted, which target shows.
        if (target) target->setFixedWidth(std::clamp(width, narrow, wide));
        if (t > 0) return;
        // Stopped before done runs, so that step finds the animation over and may start another.
        stopAnimation(a);
        if (done && isOpen()) done();
    });
    a.timer->start();
}

void QVCreatePartitionSheetController::stopAnimation(Animation& a) {
    if (!a.timer) return;
    a.timer->stop();
    // (possibly from its own timeout: the timer goes once that returned)
    a.timer->deleteLater();
    // Cleared at once although the timer is deleted later, so animating reports false and a second
    // stop does nothing.
    a.timer = nullptr;
}

// ---- OK ----

void QVCreatePartitionSheetController::OK() {
    if (!isOpen() || !dialog_) return;
    // 1.
    if (!hvkit::endEditing(dialog_)) return;
    // Checks the final input once more and, if it is valid, leaves the start and size to be queued
    // in the fields read below.
    if (!validateInput(false)) {
        main().sheetBeep();
        return;
    }
    const std::string name = name_->text().toStdString();
    // 3.
    std::string type = chosenType();
    // For a listed type the code comes from its tag; the text field counts for "Other", or if the
    // tag has no type.
    if (!otherChosen())
        if (auto t = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeForTag(
                static_cast<uint32_t>(typePopup_->currentData().toInt())))
            type = *t;
    // Holds for each location mode: validation has either written the computed start here or
    // insisted on a typed one.
    const uint64_t base = typedBlock().value_or(0);
    const uint64_t size = sizeField_->value().value_or(0);
    // A disabled box can still be ticked from an earlier type, so the tick alone is not enough.
    const bool format = formatCheckbox_->isEnabled() && formatCheckbox_->isChecked();
    // 2.
    if (name.empty() && !nameView_->isHidden()) {
        // The values are captured as copies, so the partition queued after the question is the one
        // just validated.
        askAboutEmptyName(name_, L("Empty partition name"),
                          L("We recommend that you enter a non-empty name in the partition name field as otherwise "
                            "you may find the partition map confusing.\n\nAlso, some operating systems may have "
                            "difficulty accessing a partition with an empty name."),
                          [this, name, type, base, size, format] { finishOK(name, type, base, size, format); });
        return;
    }
    finishOK(name, type, base, size, format);
}

void QVCreatePartitionSheetController::finishOK(const std::string& name, const std::string& type, uint64_t base,
                                                uint64_t size, bool format) {
    // Fetched before finish, after which the sheet no longer holds the disk. The local reference
    // keeps it for the call below.
    const std::shared_ptr<HVDisk> disk = this->disk();
    QVMainController& m = main();
    // 4. Closing the sheet lets the disk go and allows disk changes (5.).
    finish(1);
    // The id is drawn in advance, so the new partition can be found again for selection and format
    // wherever the map puts it.
    const int32_t id = PartitionMap::getAndIncrementNextPartitionID();
    const bool queued = m.createPartitionOnDisk(disk, name, type, base, size, id);
    // 5. The views show the new partition at once.
    m.reloadOperationsAndWarnings();
    // If queueing failed, nothing carries the id, so neither selection nor format is tried.
    if (queued) m.setSelectedPartitionByID(id);
    // 6.
    if (queued && format) m.formatPartitionWithID(id);
}
