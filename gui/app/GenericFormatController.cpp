#include "gui/app/GenericFormatController.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/EndEditing.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// The name the partition offers: its name in the map, else its volume's.
QString offeredName(PartitionObj& p) {
    if (p.storedName() && !p.storedName()->empty()) return QString::fromStdString(*p.storedName());
    if (auto object = PartitionSupportClass::supportObjectWithPartition(p))
        if (auto name = object->volumeName()) return QString::fromStdString(*name);
    return {};
}

QString cut(const QString& s, unsigned length) {
    if (static_cast<unsigned>(s.size()) <= length) return s;
    qsizetype at = length;
    if (at > 0 && s[at - 1].isHighSurrogate()) at--;
    return s.left(at);
}

}  // namespace

// ---- the name ----

QString GenericNameState::textForType(const QString& current, bool userTyped, unsigned maximumNameLength,
                                      bool upperCaseOnly) {
    // 2.
    const bool usersText = nameState == 2 || userTyped;
    // 3.
    QString candidate = usersText ? current : originalName;
    if (!usersText && nameState == 0) candidate = cut(candidate, maximumNameLength);
    // 4.
    if (upperCaseOnly) candidate = candidate.toUpper();
    // 5.
    if (usersText) {
        originalName = current;
        nameState = 1;
    }
    return candidate;
}

QValidator::State GenericVolumeNameFormatter::validate(QString& input, int&) const {
    if (input.isEmpty()) return Acceptable;
    if (input.front() == QChar(' ')) return Invalid;
    if (controller_ && controller_->nameIsUppercaseOnly()) input = input.toUpper();
    return Acceptable;
}

// ---- the types ----

const PartitionSupportClass* GenericFormatController::supportClassFromTag(int tag) {
    switch (tag) {
    case NTFS: return &NTFSPartitionSupportClass::shared();
    case FAT: return &FATPartitionSupportClass::shared();
    default: return nullptr;
    }
}

int GenericFormatController::tagFromSupportClass(const PartitionSupportClass* supportClass) {
    if (!supportClass) return -1;
    const std::string name = supportClass->className();
    if (name == NTFSPartitionSupportClass::shared().className()) return NTFS;
    if (name == FATPartitionSupportClass::shared().className()) return FAT;
    return -1;
}

GenericFormatController::GenericFormatController(QVMainController& main) : QVOperationSheet(main) {}

unsigned GenericFormatController::maximumNameLength() const {
    const PartitionSupportClass* c = supportClassFromTag(type_);
    return c ? c->maximumNameLength().value_or(255) : 255;
}

bool GenericFormatController::nameIsUppercaseOnly() const {
    const PartitionSupportClass* c = supportClassFromTag(type_);
    return c && c->nameIsUppercaseOnly().value_or(false);
}

// ---- the sheet ----

void GenericFormatController::build(const QString& heading) {
    const Frame f = makeSheet("formatPartitionSheet", L("Format Partition"), heading, {}, L("Format"), [this] { OK(); });
    QDialog* d = f.dialog;
    dialog_ = d;
    QVBoxLayout* column = f.body;
    formatButton_ = f.okButton;
    formatButton_->setObjectName("formatButton");

    typeView_ = new QWidget(d);
    typeView_->setObjectName("typeView");
    auto* typeRow = new QHBoxLayout(typeView_);
    typeRow->setContentsMargins(0, 0, 0, 0);
    typePopup_ = new QComboBox(typeView_);
    typePopup_->setObjectName("filesystemType");
    typePopup_->addItem(L("NTFS"), NTFS);
    typePopup_->addItem(L("FAT"), FAT);
    typeRow->addWidget(rowLabel(L("Filesystem:"), typePopup_, typeView_));
    typeRow->addWidget(typePopup_, 1);
    column->addWidget(typeView_);

    auto* nameRow = new QHBoxLayout;
    name_ = new QLineEdit(d);
    name_->setObjectName("volumeNameField");
    name_->setMinimumWidth(260);
    name_->setValidator(new GenericVolumeNameFormatter(this, name_));
    nameRow->addWidget(rowLabel(L("Volume name:"), name_, d));
    nameRow->addWidget(name_, 1);
    column->addLayout(nameRow);

    tooLong_ = new QLabel(d);
    tooLong_->setObjectName("tooLongWarning");
    tooLong_->setTextFormat(Qt::PlainText);
    tooLong_->setForegroundRole(QPalette::BrightText);
    tooLong_->setStyleSheet("color: #b00020");
    tooLong_->hide();
    column->addWidget(tooLong_);

    connect(typePopup_, &QComboBox::activated, this, [this] { setType(typePopup_->currentData().toInt()); });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { checkNameLength(text); });
    connect(name_, &QLineEdit::editingFinished, this, [this] {
        if (name_->isUndoAvailable()) state_.nameState = 2;
    });
}

void GenericFormatController::runUIForPartition(const PartitionObjRef& partition,
                                                const PartitionSupportClass* supportClass) {
    if (isOpen() || !partition || !main().mainWindow()) return;
    // 1.
    partition_ = partition;
    const int fixed = tagFromSupportClass(supportClass);
    build(fixed == FAT ? L("Format the partition as FAT") : fixed == NTFS ? L("Format the partition as NTFS")
                                                            : L("Format the partition"));
    state_ = GenericNameState{offeredName(*partition), 0};
    type_ = -1;
    if (!supportClass) {
        // 2. What the partition holds, NTFS when neither.
        const int tag = tagFromSupportClass(MSDataPartitionSupportClass::filesystemSupportClassForPartition(*partition));
        setType(tag < 0 ? NTFS : tag);
        typeView_->show();
    } else {
        // 3.
        setType(tagFromSupportClass(supportClass));
        typeView_->hide();
    }
    // 4.
    begin(dialog_, main().selectedDisk(), [this](int code) {
        const PartitionObjRef p = std::move(partition_);
        partition_.reset();
        if (code == 1 && p) main().formatPartition(p, parameters());
    });
    name_->setFocus();
    name_->selectAll();
}

void GenericFormatController::setType(int type) {
    if (type == type_ || !dialog_) return;
    // 1. (ending the edit marks the name as the user's when they typed)
    hvkit::forceEndEditing(dialog_);
    const QString current = name_->text();
    const bool typed = name_->isUndoAvailable();
    type_ = type;
    typePopup_->setCurrentIndex(typePopup_->findData(type));
    // 2.-5.
    const QString candidate = state_.textForType(current, typed, maximumNameLength(), nameIsUppercaseOnly());
    if (candidate != current) name_->setText(candidate);
    // 6.
    checkNameLength(candidate);
}

void GenericFormatController::checkNameLength(const QString& name) {
    if (!dialog_) return;
    const unsigned limit = maximumNameLength();
    const bool tooLong = static_cast<unsigned>(name.size()) > limit;
    tooLong_->setText(L("The name is too long: this filesystem takes at most %1 characters.").arg(limit));
    tooLong_->setVisible(tooLong);
    formatButton_->setEnabled(!tooLong);
}

ValueDict GenericFormatController::parameters() const {
    ValueDict params;
    if (!dialog_) return params;
    params[kFormatVolumeName] = Value(name_->text().toStdString());
    if (const PartitionSupportClass* c = supportClassFromTag(type_))
        params[kFormatFilesystemSupportClass] = Value(c->className());
    return params;
}

void GenericFormatController::OK() {
    if (!isOpen() || !dialog_ || !formatButton_->isEnabled()) return;
    if (!hvkit::endEditing(dialog_)) return;
    if (name_->text().isEmpty()) {
        askAboutEmptyVolumeName(name_);
        return;
    }
    finish(1);
}

void GenericFormatController::diskDisappeared(const std::string& bsdName) {
    const PartitionMap* map = partition_ ? partition_->partitionMap() : nullptr;
    if (!map || !map->device()) {
        cancel();
        return;
    }
    QVOperationSheet::diskDisappeared(bsdName);
}
