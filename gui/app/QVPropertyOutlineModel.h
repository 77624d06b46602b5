// One of the inspector's outlines of properties (a partition's map entry, or
// its volume): the given top-level properties, each node's children below
// it (a node with an empty list of children still opens), a "Property"
// column with the names and a "Value" column with the values. What a value
// looks like, whether it may be edited and what an edit does are asked of
// the hooks; the model itself never changes a property.
#pragma once

#include <QAbstractItemModel>

#include <functional>
#include <memory>
#include <vector>

#include "base/QVProperty.h"

class QVPropertyOutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { PropertyColumn = 0, ValueColumn = 1, ColumnCount };
    // Nodes deeper than this are not shown (a malformed tree cannot recurse
    // without end).
    static constexpr int kMaxDepth = 32;

    struct Hooks {
        // The value as the value column shows it.
        std::function<QString(const QVProperty&)> displayText;
        // outlineView:shouldEditTableColumn:item:
        std::function<bool(const QVProperty&)> canEdit;
        // outlineView:setObjectValue:forTableColumn:byItem:
        std::function<void(const QVPropertyRef&, const Value&)> setValue;
    };

    explicit QVPropertyOutlineModel(QObject* parent = nullptr);
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    void setProperties(const QVPropertyArray& properties);
    const QVPropertyArray& properties() const { return top_; }
    QVPropertyRef propertyAt(const QModelIndex& index) const;
    // outlineView:propertyTypeForItem: ("" for no item).
    const char* propertyTypeForIndex(const QModelIndex& index) const;
    // Every node, depth first, with its index in the first column.
    std::vector<QModelIndex> allIndexes() const;
    // The top-level row whose key is `key` (by text), or an invalid index.
    QModelIndex topLevelIndexForKey(const std::string& key) const;
    // A value for the node the index shows: the hook decides what it does.
    bool setPropertyValue(const QModelIndex& index, const Value& value);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The value of a node as an item view's edit role holds it.
    static QVariant editValue(const Value& value);

private:
    struct Node {
        QVPropertyRef property;
        Node* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
    };
    void build(Node& node, int depth);
    Node* nodeOf(const QModelIndex& index) const;

    Hooks hooks_;
    QVPropertyArray top_;
    Node root_;
};
