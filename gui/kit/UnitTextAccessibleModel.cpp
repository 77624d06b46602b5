#include "gui/kit/UnitTextAccessibleModel.h"

#include "gui/kit/UnitTextDelegate.h"

UnitTextAccessibleModel::UnitTextAccessibleModel(QObject* parent) : QIdentityProxyModel(parent) {}

void UnitTextAccessibleModel::setDelegateForColumn(int column, UnitTextDelegate* delegate) {
    if (auto old = delegates_.value(column)) disconnect(old, nullptr, this, nullptr);
    delegates_.insert(column, delegate);
    if (!delegate) return;
    // A row's own unit changes its text without a change of the data.
    connect(delegate, &UnitTextDelegate::unitChanged, this, [this, column](int row, int) {
        const QModelIndex i = index(row, column);
        if (i.isValid()) emit dataChanged(i, i, {Qt::AccessibleTextRole});
    });
}

QVariant UnitTextAccessibleModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::AccessibleTextRole || role == Qt::AccessibleDescriptionRole) {
        if (UnitTextDelegate* d = delegates_.value(index.column())) {
            return role == Qt::AccessibleTextRole ? d->accessibleText(index) : d->accessibleDescription(index);
        }
    }
    return QIdentityProxyModel::data(index, role);
}
