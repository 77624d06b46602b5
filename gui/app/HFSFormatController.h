// The format sheet of HFS and HFSX partitions: HFS+ (with or without a
// journal, an HFS wrapper, case-sensitive names) or legacy HFS, and the
// volume name. OK hands the format parameters to the main window, which
// checks the size and queues the format.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>

#include "base/Value.h"
#include "gui/app/QVOperationSheet.h"
#include "shared/model/PartitionObj.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QVMaxLengthFormatter;

class HFSFormatController : public QVOperationSheet {
    Q_OBJECT
public:
    // What the options allow: which boxes can be changed and how long the
    // name may be.
    struct Controls {
        bool wrapperEnabled = false;
        bool journalEnabled = false;
        bool caseSensitiveEnabled = false;
        unsigned maxNameLength = 255;
    };
    static Controls controlsFor(bool legacy, bool wrapper, bool caseSensitive, bool allowWrapper);
    // A partition of that many blocks may get an HFS wrapper (below 256 GiB
    // less 256 KiB), unless the engine's option word allows larger ones.
    static bool allowsWrapper(uint64_t blocks, uint32_t blockSize, uint32_t optionFlags);
    // Legacy HFS takes at most 256 GiB, unless the option word allows more.
    static bool allowsLegacyHFS(uint64_t bytes, uint32_t optionFlags);
    static constexpr unsigned kHFSPlusNameLength = 255;
    static constexpr unsigned kLegacyNameLength = 27;

    explicit HFSFormatController(QVMainController& main);

    void runUIForPartition(const PartitionObjRef& partition);
    void OK();
    // The type pop-up's and the boxes' action.
    void updateControls();
    // The parameters the controls ask for.
    ValueDict parameters() const;

    const PartitionObjRef& partition() const { return partition_; }
    QComboBox* filesystemType() const { return filesystemType_; }
    QCheckBox* wrapperCheckbox() const { return wrapper_; }
    QCheckBox* journalCheckbox() const { return journal_; }
    QCheckBox* caseSensitiveCheckbox() const { return caseSensitive_; }
    QLineEdit* volumeNameField() const { return name_; }
    QPushButton* formatButton() const { return formatButton_; }
    bool allowWrapper() const { return allowWrapper_; }

protected:
    void diskDisappeared(const std::string& bsdName) override;

private:
    void build();
    bool legacyChosen() const;
    void followName(const QString& text);

    PartitionObjRef partition_;
    bool allowWrapper_ = false;
    QString heldName_;
    QPointer<QDialog> dialog_;
    QComboBox* filesystemType_ = nullptr;
    QCheckBox* wrapper_ = nullptr;
    QCheckBox* journal_ = nullptr;
    QCheckBox* caseSensitive_ = nullptr;
    QLineEdit* name_ = nullptr;
    QVMaxLengthFormatter* nameFormatter_ = nullptr;
    QPushButton* formatButton_ = nullptr;
};
