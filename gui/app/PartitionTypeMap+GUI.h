// The menu of partition types that the inspector's type pop-up and the
// create-partition sheet show: every display type of the registry sorted by
// its name (plain, case-sensitive order), each item tagged with its type's
// tag, then a separator and "Other" (tag -1), which leaves the type to a
// field of the user's. A type with several display names has one item per
// name, all with its tag.
#pragma once

#include <QString>

#include <vector>

class PartitionTypeMap;
class QComboBox;
class QMenu;
class QWidget;

namespace PartitionTypeMapGUI {

struct MenuItem {
    QString title;  // empty for the separator
    int tag = 0;
    bool separator = false;
};

// The items in menu order, the separator and "Other" last.
std::vector<MenuItem> partitionTypeMenuItems(const PartitionTypeMap& map);

// A new menu of those items (each action's data is its tag); every item
// stays enabled whatever the actions' targets.
QMenu* buildPartitionTypeMenu(const PartitionTypeMap& map, QWidget* parent = nullptr);

// The same items in a pop-up (each item's data its tag).
void fillPartitionTypePopUp(QComboBox* popUp, const PartitionTypeMap& map);

}  // namespace PartitionTypeMapGUI
