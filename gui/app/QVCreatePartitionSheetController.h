// The New Partition sheet: a name (on maps with names), a partition type, a
// size (automatic or typed), a location of six kinds, and whether to format
// the new partition. The placement is computed over the disk's map with the
// queue applied (QVPlacement) and checked while the user types, so that OK
// only ever creates a partition the map can hold; OK queues the creation
// through the main window and, when asked, opens the format sheet for it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/app/QVOperationSheet.h"
#include "gui/app/QVPartitionPlacement.h"

class KitClock;
class PartitionMap;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QWidget;
class UnitTextField;

class QVCreatePartitionSheetController : public QVOperationSheet {
    Q_OBJECT
public:
    explicit QVCreatePartitionSheetController(QVMainController& main);

    // Opens the sheet for the disk, the main window's selected one: its
    // current map is what the sheet places the partition in.
    void createPartitionOnDisk(const std::shared_ptr<HVDisk>& disk);

    // ---- actions ----
    void OK();
    void typeSelectionChanged();
    void sizeSelectionChanged();
    void locationSelectionChanged();
    // Recomputes the placement from the controls, enables OK by it and, when
    // valid, writes the base and size into their fields; the clamp lowers a
    // size above the free space to it.
    bool validateInput(bool clamp);

    // The placement the controls ask for (the fields' stored values).
    QVPlacement::Request request(bool clamp) const;

    // ---- the controls, while the sheet is up ----
    QWidget* partitionNameView() const { return nameView_; }
    QLineEdit* partitionName() const { return name_; }
    QComboBox* partitionTypePopup() const { return typePopup_; }
    QLineEdit* partitionTypeTextField() const { return typeCode_; }
    QComboBox* partitionSizePopup() const { return sizePopup_; }
    UnitTextField* partitionSizeTextField() const { return sizeField_; }
    QComboBox* partitionLocation() const { return location_; }
    QComboBox* partitionLocationPartition() const { return locationPartition_; }
    QLineEdit* partitionLocationBlockNumber() const { return blockField_; }
    QPushButton* okButton() const { return okButton_; }
    QCheckBox* formatCheckbox() const { return formatCheckbox_; }

    // The animations' clock (tests step one by hand).
    void setClock(KitClock* clock) { clock_ = clock; }
    bool animating() const;

    // Width of the pop-ups when wide and when narrow.
    static constexpr int kTypeWide = 250, kTypeNarrow = 100;
    static constexpr int kSizeWide = 173, kSizeNarrow = 100;

private:
    struct Animation {
        QPointer<QTimer> timer;
        double finish = 0;
        bool grow = true;
    };

    void build();
    void setSheetDefaults();
    void rebuildPartitionPopUp();
    void enableTypeItems();
    // The type the controls name: the type-code field's text.
    std::string chosenType() const;
    bool otherChosen() const;
    void updateFormatOption(const std::string& type);
    // While the size or block field is being typed in: OK follows the
    // placement of the text as typed.
    void checkWhileTyping(QLineEdit* edited);
    std::optional<uint64_t> typedBlock() const;
    void startAnimation(Animation& a, QWidget* popup, bool grow, int narrow, int wide, std::function<void()> done);
    void stopAnimation(Animation& a);
    void finishOK(const std::string& name, const std::string& type, uint64_t base, uint64_t size, bool format);

    KitClock* clock_ = nullptr;
    std::shared_ptr<PartitionMap> map_;
    QPointer<QDialog> dialog_;
    QWidget* nameView_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* typePopup_ = nullptr;
    QLineEdit* typeCode_ = nullptr;
    QComboBox* sizePopup_ = nullptr;
    UnitTextField* sizeField_ = nullptr;
    QComboBox* location_ = nullptr;
    QComboBox* locationPartition_ = nullptr;
    QLineEdit* blockField_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QCheckBox* formatCheckbox_ = nullptr;
    Animation typeAnimation_, sizeAnimation_;
    bool emptyNameAsked_ = false;
};
