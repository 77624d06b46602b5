// Helpers of the operation sheets' tests: a second disk beside the
// harness's, the sheet on the main window and its controls, typing into a
// field, the queue as the window lists it, and pictures of the sheets.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTest>

#include <fcntl.h>

#include <fstream>
#include <string>

#include "AppTestSupport.h"
#include "gui/kit/HVGradientTableView.h"
#include "shared/model/PartitionMap.h"

namespace sheettest {

inline constexpr const char* kSecondDisk = "fakedisk1";
inline constexpr const char* kSecondDevice = "/dev/fakedisk1";

// The harness's disk and a second image, "fakedisk1", of `blocks` blocks:
// pass `second.options` to launch and call `second.attach()` once the
// window is up.
struct SecondDisk {
    explicit SecondDisk(apptest::AppHarness& h, uint64_t blocks = 131072) : harness(h), blocks_(blocks) {
        image = h.tmp.file("disk1.img");
        std::ofstream(image).close();
        if (::truncate(image.c_str(), static_cast<off_t>(blocks * 512)) != 0) ADD_FAILURE() << "cannot size " << image;
    }
    std::function<void(QVMainControllerOptions&)> options() {
        const std::string first = harness.image, second = image;
        return [first, second](QVMainControllerOptions& o) {
            o.openDevice = [first, second](const std::string& path, int flags) {
                const std::string& file =
                    path == apptest::AppHarness::kDiskDevice ? first : path == kSecondDevice ? second : path;
                return ::open(file.c_str(), flags | O_CLOEXEC);
            };
        };
    }
    void attach() { harness.sysfs->addDisk(kSecondDisk, 259, 8, blocks_, "virtual", "2"); }
    void detach() { harness.sysfs->remove(kSecondDisk); }

    apptest::AppHarness& harness;
    std::string image;

private:
    uint64_t blocks_;
};

// Selects the partition starting at block `base` of the current map and
// answers it, or null when there is none.
inline PartitionObjRef selectAt(QVMainController& c, uint64_t base) {
    if (!c.currentMap().isMap()) return nullptr;
    for (const auto& p : c.currentMap().map->partitions())
        if (p->base() == base) {
            c.setSelectedPartitionByID(p->partitionID());
            return c.selectedPartition();
        }
    return nullptr;
}

// Rescans the disks and waits for the list's rebuild.
inline bool rescanAndSettle(QVMainController& c) {
    c.diskArbitration()->rescan();
    QTest::qWait(20);
    return QTest::qWaitFor([&] { return !c.deviceListRefreshPending(); }, 5000);
}

inline bool selectDiskRow(QVMainController& c, int row) {
    auto* table = c.drawerDiskTable();
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return QTest::qWaitFor([&] { return !c.deviceListRefreshPending(); }, 5000);
}

// Whether the window offers the command now (validated as the window does
// between events).
inline bool offered(QVMainController& c, const char* action) {
    c.validateActions();
    QAction* a = c.action(action);
    return a && a->isEnabled();
}

// The sheet shown on the main window, when it has that object name.
inline QDialog* sheet(QVMainController& c, const char* objectName) {
    QDialog* d = QVSheetHost::shared().attachedSheet(c.mainWindow());
    return d && d->objectName() == objectName ? d : nullptr;
}

// The alert shown over a sheet.
inline QMessageBox* alertOn(QWidget* window) {
    return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(window));
}

inline bool pressOn(QMessageBox* box, const QString& title) {
    if (!box) return false;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) {
            b->click();
            QCoreApplication::processEvents();
            return true;
        }
    return false;
}

// Replaces the field's text as typing does (textEdited follows).
inline void typeInto(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
}

// Chooses the pop-up's item with that data as the user does.
inline void choose(QComboBox* box, int data) {
    const int index = box->findData(data);
    ASSERT_GE(index, 0) << box->objectName().toStdString() << " has no item " << data;
    box->setCurrentIndex(index);
    emit box->activated(index);
}

inline std::vector<std::string> queuedClasses(QVMainController& c) {
    std::vector<std::string> out;
    if (auto ops = c.partMapController().operations())
        for (const auto& op : *ops) out.push_back(op->className());
    return out;
}

inline void shot(QWidget* w, const QString& name) {
    QDir().mkpath("shots");
    if (w) w->grab().save("shots/offscreen-" + name + ".png");
}

}  // namespace sheettest
