// The MountedDevices window: the user picks the Windows folder of a mounted
// volume, and the window lists every volume that installation's
// MountedDevices key records, with its GUID, its drive letter, and the disk
// and partition of this computer it points to. It changes nothing: the disk
// is opened read-only through the main controller, its map is the one read
// from it (queued operations aside), and its volume is opened only for
// reading. Every resource is closed before the window shows; the window is
// application-modal until it closes.
//
// A stop on the way (no mounted volume, no disk, no map, no partition in the
// map, no FAT or NTFS volume, no hive) shows nothing; the hive's failures
// are logged with the fix-ups' own lines.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/windows/MountedDevicesList.h"

class HVDisk;
class HVDiskDevice;
class QDialog;
class QLabel;
class QTableView;
class QVMainController;
class MountedDevicesModel;

class MountedDevices : public QObject {
    Q_OBJECT
public:
    // The shared instance, made on first use.
    static MountedDevices& mountedDevices();

    // The whole action: a folder chooser (directories only) on the main
    // window, then the window for the folder chosen.
    void showMountedDevices();
    // The action after the chooser: true when the window shows.
    bool showMountedDevicesForFolder(const QString& folder);
    // The same from the partition already known: the device node of the
    // mounted partition on `wholeDisk`, and the Windows directory inside
    // its volume ("/WINDOWS").
    bool showMountedDevicesForPartition(const std::shared_ptr<HVDisk>& wholeDisk, const std::string& partitionNode,
                                        const std::string& windowsDirectory);

    // The controller whose disk session, disk opening and maps are used
    // (default: the main controller).
    void setController(QVMainController* controller);
    // Replaces the folder chooser (tests): it answers the chosen folder, or
    // "" for Cancel, through the function it is given.
    using FolderChooser = std::function<void(QWidget* parent, std::function<void(const QString&)> chosen)>;
    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

    // The rows shown (replaced at each run).
    const std::vector<MountedDevicesRow>& entries() const { return entries_; }
    QDialog* mountedDevicesPanel() const { return panel_; }
    QTableView* mountedDevicesTable() const { return table_; }

    // The column identifiers, in the table's order.
    static const std::vector<std::string>& columnIdentifiers();

private:
    MountedDevices() = default;
    QVMainController* controller() const;
    void loadPanel();
    void runPanel(const QString& folder, const QString& device);
    // The disk as the rows name it, from the map as read.
    MountedDevicesDisk describe(const std::shared_ptr<HVDiskDevice>& device);

    QPointer<QVMainController> controller_;
    FolderChooser chooser_;
    std::vector<MountedDevicesRow> entries_;
    QPointer<QDialog> panel_;
    QTableView* table_ = nullptr;
    QLabel* caption_ = nullptr;
    MountedDevicesModel* model_ = nullptr;
};
