// A model as assistive clients should read it where columns are shown
// through a UnitTextDelegate: the accessible text of such a cell is what the
// row shows in its own unit ("1,430.51 MB" where the model holds
// 1500000000), and its description the quantity in base units. Qt's table
// cells take their accessible text from the model, which the delegate alone
// cannot give; a view shows this proxy over the model in place of the model.
#pragma once

#include <QHash>
#include <QIdentityProxyModel>
#include <QPointer>

class UnitTextDelegate;

class UnitTextAccessibleModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit UnitTextAccessibleModel(QObject* parent = nullptr);

    void setDelegateForColumn(int column, UnitTextDelegate* delegate);
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QHash<int, QPointer<UnitTextDelegate>> delegates_;
};
