// The value column of the inspector's outlines: each row's cell and
// formatter follow its property's type. A check box for booleans; text in
// hexadecimal for flags, checksums, addresses and hexadecimal signatures;
// MacRoman characters in a fixed-pitch font for signatures; grouped numbers,
// dates, plain text; and sizes in a unit field cell of the row's own, so
// each size row keeps the unit the user gave it while the cells live. The
// units are read and restored by property key, so a choice survives the
// cells (new properties, opening and closing rows, new unit lists).
#pragma once

#include <QStyledItemDelegate>

#include <map>
#include <memory>
#include <string>

#include "base/QVProperty.h"
#include "gui/app/QVBlockNumberFormatter.h"
#include "gui/app/QVPropertyHexFormatter.h"
#include "gui/app/QVSignatureFormatter.h"
#include "gui/kit/UnitTextDelegate.h"

class QVPropertyOutlineModel;

// A size row's own cell.
class QVPropertyUnitCell : public UnitTextDelegate {
    Q_OBJECT
public:
    QVPropertyUnitCell(QObject* parent, int row) : UnitTextDelegate(parent), row_(row) {}
    int unit() const { return unitForRow(row_); }
    void setUnit(int tag) {
        flushCellCache();
        sourceCell().setUnit(tag);
    }
    using UnitTextDelegate::editorEvent;

private:
    int row_;
};

class QVPropertyTableColumn : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class CellKind { CheckBox, Text, Signature, Unit };
    enum class FormatterKind { None, Hex, Signature, Number, Date };
    struct Choice {
        CellKind cell;
        FormatterKind formatter;
        bool blocks = false;  // a size in blocks (else, for a unit cell, bytes)
    };
    // The cell and formatter of a type name ("Size (Blocks)", "Flags", ...).
    static Choice choiceForType(const char* typeName);

    explicit QVPropertyTableColumn(QObject* parent = nullptr);
    ~QVPropertyTableColumn() override;

    // The value as the row shows it.
    QString displayText(const QVProperty& property);

    // Property key -> unit tag of every size row that has its cell now.
    std::map<std::string, int> currentUnits() const;
    // Gives each size row of the model whose key is in `units` that unit.
    void restoreUnits(const QVPropertyOutlineModel& model, const std::map<std::string, int>& units);
    // Drops every row's cell.
    void flushCellCache();
    size_t cachedCellCount() const { return cells_.size(); }
    void setUnitInformation(UnitInformationRef info);
    // The rounding multiple of sizes in blocks: the map's block size.
    void setBlockSize(uint64_t blockSize);
    const UnitTextFieldCell& unitCell() const { return unitCell_; }

    // A size row's cell, made on first use.
    QVPropertyUnitCell* unitCellFor(const QVProperty& property, int row);
    QVPropertyUnitCell* unitCellForIndex(const QModelIndex& index);
    const QVPropertyFormatter* formatter(FormatterKind kind) const;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

signals:
    // The user picked another unit for a size row.
    void unitChanged();

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    struct CachedCell {
        std::unique_ptr<QVPropertyUnitCell> cell;
        std::string key;
    };
    QVPropertyRef propertyOf(const QModelIndex& index) const;
    QRect checkBoxRect(const QStyleOptionViewItem& option) const;

    UnitTextFieldCell unitCell_;
    QVPropertyHexFormatter hexFormatter_;
    QVSignatureFormatter sigFormatter_;
    QVBlockNumberFormatter numberFormatter_;
    std::unique_ptr<QVPropertyFormatter> dateFormatter_;
    std::map<const QVProperty*, CachedCell> cells_;
};
