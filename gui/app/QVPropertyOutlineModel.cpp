/*
 * Mirrors a property tree as nodes that an item view can address. setProperties rebuilds the
 * mirror inside a model reset, and the indexes made here carry raw pointers to the nodes, so they
 * are good only until the next reset. Reads go from index to node to property. Edits from setData
 * and setPropertyValue end in the setValue hook; no dataChanged is emitted here, so showing a
 * stored value is left to the hook's side.
 */
#include "gui/app/QVPropertyOutlineModel.h"

#include "base/Localize.h"

namespace {

bool isBoolean(const QVProperty& p) { return p.type() == QVPropertyTypeBoolean; }

}  // namespace

QVPropertyOutlineModel::QVPropertyOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}

// Fills in one node's children, and theirs in turn, before each child is attached. The root is the
// node without a property and takes the top-level list. It is built at depth 0, so the deepest
// nodes made are at level 32, and a list that contains itself ends there.
void QVPropertyOutlineModel::build(Node& node, int depth) {
    const QVPropertyArray* kids = nullptr;
    if (!node.property) kids = &top_;
    else if (const auto& c = node.property->children()) kids = c.get();
    if (!kids || depth >= kMaxDepth) return;
    for (const QVPropertyRef& p : *kids) {
        if (!p) continue;
        auto child = std::make_unique<Node>();
        child->property = p;
        // The pointer stays good as the tree grows, since children are held by unique_ptr and a
        // growing vector moves the pointers, not the nodes.
        child->parent = &node;
        // Counted from the nodes kept, so null entries leave no gap: A, null, B gives rows 0 and
        // 1. parent() relies on the row matching the place in children.
        child->row = int(node.children.size());
        build(*child, depth + 1);
        node.children.push_back(std::move(child));
    }
}

void QVPropertyOutlineModel::setProperties(const QVPropertyArray& properties) {
    beginResetModel();
    top_ = properties;
    root_.children.clear();
    build(root_, 0);
    endResetModel();
}

// The invalid index stands for the root, which lets the top level be counted and indexed like any
// other. A valid index must come from this model and from after the last reset.
QVPropertyOutlineModel::Node* QVPropertyOutlineModel::nodeOf(const QModelIndex& index) const {
    if (!index.isValid()) return const_cast<Node*>(&root_);
    return static_cast<Node*>(index.internalPointer());
}

QVPropertyRef QVPropertyOutlineModel::propertyAt(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    return nodeOf(index)->property;
}

const char* QVPropertyOutlineModel::propertyTypeForIndex(const QModelIndex& index) const {
    const QVPropertyRef p = propertyAt(index);
    return p && p->type() ? p->type() : "";
}

std::vector<QModelIndex> QVPropertyOutlineModel::allIndexes() const {
    std::vector<QModelIndex> out;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < rowCount(parent); r++) {
            const QModelIndex i = index(r, 0, parent);
            out.push_back(i);
            walk(i);
        }
    };
    walk({});
    return out;
}

QModelIndex QVPropertyOutlineModel::topLevelIndexForKey(const std::string& key) const {
    for (const auto& n : root_.children)
        if (n->property->key() && key == n->property->key()) return createIndex(n->row, 0, n.get());
    return {};
}

QModelIndex QVPropertyOutlineModel::index(int row, int column, const QModelIndex& parent) const {
    if (column < 0 || column >= ColumnCount || (parent.isValid() && parent.model() != this)) return {};
    const Node* p = nodeOf(parent);
    if (row < 0 || row >= int(p->children.size())) return {};
    return createIndex(row, column, p->children[size_t(row)].get());
}

QModelIndex QVPropertyOutlineModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const Node* n = nodeOf(child);
    // The root has no index of its own, so top-level rows answer with an invalid parent.
    if (!n->parent || n->parent == &root_) return {};
    return createIndex(n->parent->row, 0, n->parent);
}

int QVPropertyOutlineModel::rowCount(const QModelIndex& parent) const {
    // Children hang under the first column only, which matches the column 0 that parent() answers
    // with.
    if (parent.isValid() && parent.column() != 0) return 0;
    return int(nodeOf(parent)->children.size());
}

bool QVPropertyOutlineModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !root_.children.empty();
    if (parent.column() != 0) return false;
    const Node* n = nodeOf(parent);
    // Asks for the list and not its length, so this can be true while rowCount is 0, for an empty
    // list or at the depth limit.
    return n->property && n->property->children() != nullptr;
}

QVariant QVPropertyOutlineModel::editValue(const Value& v) {
    switch (v.type()) {
    case Value::Type::Bool: return v.boolValue();
    case Value::Type::Integer: return QVariant::fromValue<qulonglong>(v.uint64Value());
    case Value::Type::Real: return v.doubleValue();
    case Value::Type::String: return QString::fromStdString(v.string());
    default: return {};
    }
}

QVariant QVPropertyOutlineModel::data(const QModelIndex& index, int role) const {
    const QVPropertyRef p = propertyAt(index);
    if (!p) return {};
    if (index.column() == PropertyColumn) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
            return QString::fromStdString(p->name());
        return {};
    }
    // A null value leaves the cell without text, check box or edit value.
    if (p->value().isNull() && role != Qt::AccessibleTextRole) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // The check box already shows the state, so the text stays empty; the accessible text
        // spells it out instead.
        if (isBoolean(*p) && role == Qt::DisplayRole) return {};
        if (isBoolean(*p))
            return QString::fromStdString(HVLocalized(p->value().boolValue() ? "Yes" : "No"));
        return hooks_.displayText ? hooks_.displayText(*p) : QString::fromStdString(p->value().description());
    case Qt::EditRole: return editValue(p->value());
    case Qt::CheckStateRole:
        if (isBoolean(*p)) return p->value().boolValue() ? Qt::Checked : Qt::Unchecked;
        return {};
    default: return {};
    }
}

bool QVPropertyOutlineModel::setPropertyValue(const QModelIndex& index, const Value& value) {
    const QVPropertyRef p = propertyAt(index);
    if (!p || index.column() != ValueColumn) return false;
    if (hooks_.setValue) hooks_.setValue(p, value);
    // True says the value was passed on, or that no hook is set, not that it was stored.
    return true;
}

bool QVPropertyOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const QVPropertyRef p = propertyAt(index);
    if (!p || index.column() != ValueColumn) return false;
    if (role == Qt::CheckStateRole && isBoolean(*p))
        return setPropertyValue(index, Value(value.toInt() == Qt::Checked));
    if (role != Qt::EditRole) return false;
    // The variant's type picks the kind of Value. Unsigned types have their own branch so that
    // integers above the signed 64-bit range, which editValue hands out as qulonglong, come back
    // unchanged.
    switch (value.typeId()) {
    case QMetaType::Bool: return setPropertyValue(index, Value(value.toBool()));
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt: return setPropertyValue(index, Value(static_cast<unsigned long long>(value.toULongLong())));
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Int: return setPropertyValue(index, Value(static_cast<long long>(value.toLongLong())));
    case QMetaType::Double: return setPropertyValue(index, Value(value.toDouble()));
    case QMetaType::QString: return setPropertyValue(index, Value(value.toString().toStdString()));
    default: return false;
    }
}

Qt::ItemFlags QVPropertyOutlineModel::flags(const QModelIndex& index) const {
    const QVPropertyRef p = propertyAt(index);
    if (!p) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Without a canEdit hook nothing can be edited. A boolean is toggled in place, so it is made
    // checkable and opens no editor.
    if (index.column() == ValueColumn && !p->value().isNull() && hooks_.canEdit && hooks_.canEdit(*p))
        f |= isBoolean(*p) ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable;
    return f;
}

QVariant QVPropertyOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == PropertyColumn) return QString::fromStdString(HVLocalized("Property"));
    if (section == ValueColumn) return QString::fromStdString(HVLocalized("Value"));
    return {};
}
