/*
 * Turns the type registry into one flat list of items, then renders that list either as actions of
 * a menu or as rows of a combo box. Both renderers take order, titles and tags from
 * partitionTypeMenuItems, so a change there shows in both. Nothing is kept between calls.
 */
#include "gui/app/PartitionTypeMap+GUI.h"

#include <QComboBox>
#include <QMenu>

#include <algorithm>

#include "base/Localize.h"
#include "shared/model/PartitionTypeMap.h"

namespace PartitionTypeMapGUI {

std::vector<MenuItem> partitionTypeMenuItems(const PartitionTypeMap& map) {
    struct Entry {
        std::string name;
        int tag;
    };
    std::vector<Entry> entries;
    for (const Value& v : map.knownDisplayTypesWithExtraInfo()) {
        const Value* name = v.get("displayName");
        const Value* tag = v.get("tag");
        if (!name || !name->isString()) continue;
        // A record without a numeric tag gets -1, the tag "Other" also carries.
        entries.push_back({name->string(), tag && tag->isNumber() ? int(tag->int64Value()) : -1});
    }
    // Byte order of UTF-8 is code point order: capitals before small letters.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<MenuItem> out;
    out.reserve(entries.size() + 2);
    for (const Entry& e : entries) out.push_back({QString::fromStdString(e.name), e.tag, false});
    // Appended after the sort, so these two stay last whatever the type names are.
    out.push_back({QString(), 0, true});
    out.push_back({QString::fromStdString(HVLocalized("Other")), -1, false});
    return out;
}

QMenu* buildPartitionTypeMenu(const PartitionTypeMap& map, QWidget* parent) {
    auto* menu = new QMenu(parent);
    for (const MenuItem& item : partitionTypeMenuItems(map)) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(item.title);
        a->setData(item.tag);
        a->setEnabled(true);
    }
    return menu;
}

void fillPartitionTypePopUp(QComboBox* popUp, const PartitionTypeMap& map) {
    popUp->clear();
    for (const MenuItem& item : partitionTypeMenuItems(map)) {
        // Inserting at count() appends. The separator takes up a row: after three types, "Other"
        // is row 4, so read the choice by its data.
        if (item.separator) popUp->insertSeparator(popUp->count());
        else popUp->addItem(item.title, item.tag);
    }
}

}  // namespace PartitionTypeMapGUI
