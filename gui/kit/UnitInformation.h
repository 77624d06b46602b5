// Unit information of the unit fields: an ordered list of unit descriptions,
// where an empty element is a separator line of the unit menu. The list is
// shared by reference between the fields, their cells and the application.
#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>

struct UnitDescription {
    int tag = 0;                     // "UnitTag"
    quint64 scaleFactor = 1;         // "UnitScaleFactor": base units per unit, > 0
    QString name;                    // "UnitName"
    std::optional<QString> singular; // "UnitSingularName"
    std::optional<QString> plural;   // "UnitPluralName"
    std::optional<int> inMenu;       // "UnitInMenu": present and 0 keeps it out of the menu
};

using UnitInformation = QList<std::optional<UnitDescription>>;
using UnitInformationRef = std::shared_ptr<const UnitInformation>;

// The size units the application's size fields share: blocks of 512 bytes,
// bytes, the four 1024-based and the four 1000-based multiples, with the
// 1000-based ones named "KB10".. unless IEC names are asked for ("KiB".. for
// 1024, "kB", "MB".. for 1000). Names go through the localisation table.
UnitInformationRef sizeUnitInformation(bool iecNames);
