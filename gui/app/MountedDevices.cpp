/*
 * Lists the volumes that a Windows installation has recorded and names the disk and partition
 * behind each. A chosen folder is traced through the mount table to its device and whole disk; the
 * partition is then opened beneath the mount, its system hive read, and the values matched against
 * this disk and, as needed, the others. The resulting rows live in entries_, which the table model
 * reads through a pointer, so the model has to be reset after each change. The two
 * showMountedDevicesFor methods return false without touching the panel when a step fails.
 */
#include "gui/app/MountedDevices.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <cstdlib>
#include <unistd.h>

#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskArbitration.h"
#include "disk/HVDiskDevice.h"
#include "gui/app/QVMainController.h"
#include "libfsutils/hv_fd.h"
#include "platform/diskarbitration/DeviceNames.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/pc/PCPartitionMap.h"
#include "shared/windows/HVFileSystem.h"
#include "shared/windows/HVSystemHive.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// What the action opened, closed in the reverse order on every way out.
struct OpenedDisk {
    hv_fd* fd = nullptr;
    std::shared_ptr<DiskCache> cache;
    std::unique_ptr<HVFileSystem> fileSystem;
    std::unique_ptr<HVSystemHive> hive;
    // Each layer reads through the one below it: the hive was opened from the file system, the
    // file system holds a raw pointer to the cache, and the cache works on the descriptor. Closing
    // in another order would leave a layer with a dead one under it. Layers that were never opened
    // are null and are skipped.
    ~OpenedDisk() {
        hive.reset();
        if (fileSystem) fileSystem->closeFileSystem();
        fileSystem.reset();
        if (cache) cache->close();
        cache.reset();
        if (fd) hv_fd_close(fd);
    }
};

// Only the PC and GPT maps have a signature to compare; another kind of map gives none.
std::optional<uint32_t> signatureOf(const PartitionMap& map) {
    if (auto* pc = dynamic_cast<const PCPartitionMap*>(&map)) return pc->diskSignature();
    if (auto* gpt = dynamic_cast<const GPTPartitionMap*>(&map)) return gpt->diskSignature();
    return std::nullopt;
}

// A disk as the rows name it: its own name, else its device path; the
// signature and partitions of its map when there is one.
MountedDevicesDisk diskOf(const HVDiskDevice& device, const PartitionMap* map) {
    MountedDevicesDisk d;
    d.name = device.displayName().empty() ? device.rawDiskDeviceName() : device.displayName();
    if (!map) return d;
    d.signature = signatureOf(*map);
    // Each partition is kept as its start in bytes and its name. Null entries of the map are left
    // out.
    for (const PartitionObjRef& p : map->partitions())
        if (p) d.partitions.emplace_back(p->baseInBytes(), p->name());
    return d;
}

// The map of a disk as it was read, queued operations aside.
std::shared_ptr<PartitionMap> mapAsRead(PartMapController& c, const PartitionMapDeviceRef& device) {
    // Both answers are tested: the current map first, then the one originally read, which is the
    // one returned.
    if (!c.partitionMapForDevice(device, true).isMap()) return nullptr;
    PartMapValue read = c.origPartitionMapForDevice(device);
    return read.isMap() ? read.map : nullptr;
}

// The path with every link resolved, or "" when it does not exist.
std::string resolved(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which is freed below.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

bool within(const std::string& path, const std::string& folder) {
    // The root needs its own case, because the test below looks for a slash after the folder's
    // name. That test keeps "/mnt/windows" out of "/mnt/win", where the next character is "d", and
    // lets "/mnt/win/Windows" in.
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

// ---- the table ----

class MountedDevicesModel : public QAbstractTableModel {
public:
    explicit MountedDevicesModel(QObject* parent) : QAbstractTableModel(parent) {}
    // The rows are not copied, so the vector has to outlive its use here. Call this after each
    // change to it: the reset makes the view drop what it knew of the old rows.
    void setRows(const std::vector<MountedDevicesRow>* rows) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent would ask for the children of a cell, and a table has none.
        return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(MountedDevices::columnIdentifiers().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!rows_ || !index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
        const auto* value = (*rows_)[index.row()].column(MountedDevices::columnIdentifiers()[index.column()]);
        // Both a null pointer and an empty value give an empty cell.
        return value && *value ? QVariant(QString::fromStdString(**value)) : QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
        if (role == Qt::UserRole) return QString::fromStdString(MountedDevices::columnIdentifiers()[section]);
        if (role != Qt::DisplayRole) return {};
        // In the order of columnIdentifiers(); a column added there needs its title here, since
        // the index is checked against that list only.
        static const char* const titles[] = {"Volume GUID", "Drive", "Disk", "Partition"};
        return L(titles[section]);
    }

private:
    const std::vector<MountedDevicesRow>* rows_ = nullptr;
};

// ---- the shared object ----

MountedDevices& MountedDevices::mountedDevices() {
    // Created on first use and never deleted, so no destructor runs at exit while widgets or the
    // application may be gone.
    static MountedDevices* shared = new MountedDevices;
    return *shared;
}

const std::vector<std::string>& MountedDevices::columnIdentifiers() {
    static const std::vector<std::string> ids{"uuid", "drive", "disk", "partition"};
    return ids;
}

void MountedDevices::setController(QVMainController* controller) { controller_ = controller; }

QVMainController* MountedDevices::controller() const {
    // A controller that was set goes before the main one. The result may be null, which the
    // actions test before using it.
    return controller_ ? controller_.data() : QVMainController::mainController();
}

// Needs a device and a controller. The temporary map lives until diskOf has returned, so the raw
// pointer holds for the whole call.
MountedDevicesDisk MountedDevices::describe(const std::shared_ptr<HVDiskDevice>& device) {
    return diskOf(*device, mapAsRead(controller()->partMapController(), device).get());
}

// ---- the action ----

void MountedDevices::showMountedDevices() {
    QVMainController* c = controller();
    QWidget* parent = c ? c->mainWindow() : nullptr;
    auto chosen = [this](const QString& folder) {
        // An empty folder means that nothing was chosen.
        if (!folder.isEmpty()) showMountedDevicesForFolder(folder);
    };
    // A chooser that was set replaces the file dialog and gets the same continuation.
    if (chooser_) {
        chooser_(parent, chosen);
        return;
    }
    auto* dialog = new QFileDialog(parent, L("Choose the Windows folder of a mounted volume"));
    dialog->setObjectName("mountedDevicesFolderChooser");
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Where the desktop mounts volumes.
    const QString user = qEnvironmentVariable("USER");
    // The first existing folder wins, the user's own ones before the general ones. Without a user
    // name the first two end in a slash and are skipped.
    for (const QString& folder : {"/run/media/" + user, "/media/" + user, QString("/media"), QString("/mnt")})
        if (!user.isEmpty() || !folder.endsWith('/'))
            if (QFileInfo(folder).isDir()) {
                dialog->setDirectory(folder);
                break;
            }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    connect(dialog, &QFileDialog::fileSelected, this, chosen);
    // Returns at once; the choice arrives later through fileSelected, and the dialog deletes
    // itself when closed.
    dialog->open();
}

bool MountedDevices::showMountedDevicesForFolder(const QString& folder) {
    QVMainController* c = controller();
    if (!c || !c->diskArbitration()) return false;
    // The folder's mounted file system: its mount point and its device, as
    // the mount table names it (a FUSE mount's own device number is not the
    // volume's).
    const std::string path = resolved(folder.toStdString());
    if (path.empty()) return false;
    HVDiskRegistry& registry = c->diskArbitration()->session();
    const auto table = registry.mountTable();
    if (!table) return false;
    const HVMountEntry* mount = nullptr;
    // The deepest mount point that contains the path is the one that holds it: for
    // "/mnt/win/Windows", "/mnt/win" beats "/". Between equal mount points the later entry wins,
    // as a later mount covers the earlier one.
    for (const HVMountEntry& m : table->mounts)
        if (within(path, m.target) && (!mount || m.target.size() >= mount->target.size())) mount = &m;
    // A source outside /dev, such as a network share, has no disk to open.
    if (!mount || mount->source.rfind("/dev/", 0) != 0) return false;
    // The source may be a link to the device node, so it is resolved before the disk is looked up;
    // if that fails, the name is used as it stands.
    std::string node = resolved(mount->source);
    if (node.empty()) node = mount->source;
    std::shared_ptr<HVDisk> partition = c->diskArbitration()->diskFromBSDName(node);
    if (!partition) return false;
    // A file system may lie directly on a whole disk, which is then its own whole disk.
    std::shared_ptr<HVDisk> whole = partition->mediaIsWhole() ? partition : partition->wholeDisk();
    if (!whole) return false;
    // Makes the path relative to the volume: "/mnt/win/Windows" on "/mnt/win" becomes "/Windows",
    // and the mount point itself becomes "/". For a volume mounted at the root nothing is cut,
    // since its one character is the leading slash that is needed.
    std::string directory = path.substr(mount->target == "/" ? 0 : mount->target.size());
    if (directory.empty()) directory.push_back('/');
    return showMountedDevicesForPartition(whole, node, directory);
}

bool MountedDevices::showMountedDevicesForPartition(const std::shared_ptr<HVDisk>& wholeDisk,
                                                    const std::string& partitionNode,
                                                    const std::string& windowsDirectory) {
    QVMainController* c = controller();
    if (!c || !wholeDisk) return false;
    const std::shared_ptr<HVDiskDevice> device = HVDiskDevice::deviceForDisk(*wholeDisk);
    if (!device) return false;
    // Declared outside the block below, so that they outlast the opened disk. The block ends
    // before other disks are looked at and before the panel is shown.
    std::vector<MountedDevicesValue> values;
    MountedDevicesDisk chosen;
    {
        OpenedDisk o;
        const std::optional<int> fd = c->authOpenDisk(*device, false, true);
        if (!fd || *fd < 0) return false;
        o.fd = hv_fd_create(*fd);
        // Until hv_fd_create succeeds, the plain descriptor belongs to this method and is closed
        // by hand; afterwards OpenedDisk closes it.
        if (!o.fd) {
            ::close(*fd);
            return false;
        }
        o.cache = DiskCache::diskCacheWithFileDescriptor(o.fd, nullptr);
        if (!o.cache) return false;
        std::shared_ptr<PartitionMap> map = mapAsRead(c->partMapController(), device);
        if (!map) return false;
        // The map's partition of that device: by its name, else by the
        // kernel's start of it.
        const std::string kernelName = hv_kernel_name_for_node(partitionNode);
        const auto start = c->diskArbitration()->session().tree().numericAttribute(kernelName, "start");
        PartitionObjRef partition;
        for (const PartitionObjRef& p : map->partitions())
            if (p && p->bsdName() && *p->bsdName() == partitionNode) partition = p;
        // The kernel gives a start in units of 512 bytes, whatever the disk's sector size: 2048 is
        // byte 1048576. This is tried only when no partition bears the node's name.
        if (!partition && start)
            for (const PartitionObjRef& p : map->partitions())
                if (p && p->baseInBytes() == *start * 512) partition = p;
        if (!partition) return false;
        // A volume chosen by its folder is mounted at this moment and may not look cleanly closed,
        // so that state is accepted, and the file system is opened for reading only.
        o.fileSystem = HVFileSystem::fileSystemWithPartition(partition, o.cache.get(),
                                                             kHVFileSystemAcceptUnclean | kHVFileSystemReadOnly);
        if (!o.fileSystem) return false;
        o.hive = HVSystemHive::openMountedDevices(*o.fileSystem, windowsDirectory, false);
        if (!o.hive) return false;
        values = MountedDevicesList::values(*o.hive);
        chosen = diskOf(*device, map.get());
    }

    // The other disks, looked at in turn until a signature is found.
    std::vector<HVBlockNode> nodes = c->diskArbitration()->session().devices();
    size_t next = 0;
    // Gives one more disk for each call, and none at the end of the list. The position is kept
    // between calls, so a node is looked at once at most, and maps of disks that are not asked for
    // are not read.
    auto nextDisk = [&]() -> std::optional<MountedDevicesDisk> {
        while (next < nodes.size()) {
            const HVBlockNode& n = nodes[next++];
            // Partitions are covered by their disk, and the chosen disk is already described
            // above.
            if (n.isPartition || n.name == wholeDisk->mediaBSDName()) continue;
            std::shared_ptr<HVDisk> disk = c->diskArbitration()->diskFromBSDName(n.name);
            if (!disk || !disk->mediaIsWhole()) continue;
            if (const auto device = HVDiskDevice::deviceForDisk(*disk)) return describe(device);
        }
        return std::nullopt;
    };
    // The model may still point to entries_ from an earlier run; runPanel resets it before control
    // returns to the event loop.
    entries_ = MountedDevicesList::rows(values, chosen, nextDisk);
    runPanel(QString::fromStdString(windowsDirectory), QString::fromStdString(partitionNode));
    return true;
}

// ---- the window ----

void MountedDevices::loadPanel() {
    // The panel is built once and kept. Its Close button rejects the dialog, which only hides it,
    // so a later run fills the same widgets again.
    if (panel_) return;
    panel_ = new QDialog(nullptr, Qt::Dialog);
    panel_->setObjectName("mountedDevicesPanel");
    panel_->setWindowTitle(L("MountedDevices"));
    panel_->setWindowModality(Qt::ApplicationModal);
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(16, 14, 16, 14);
    caption_ = new QLabel(panel_);
    caption_->setObjectName("mountedDevicesCaption");
    caption_->setTextFormat(Qt::PlainText);
    caption_->setWordWrap(true);
    column->addWidget(caption_);
    table_ = new QTableView(panel_);
    table_->setObjectName("mountedDevicesTable");
    table_->setAccessibleName(L("Mounted devices"));
    model_ = new MountedDevicesModel(table_);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    caption_->setBuddy(table_);
    column->addWidget(table_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, panel_);
    buttons->button(QDialogButtonBox::Close)->setObjectName("mountedDevicesCloseButton");
    connect(buttons, &QDialogButtonBox::rejected, panel_, &QDialog::reject);
    column->addWidget(buttons);
    panel_->resize(760, 320);
}

void MountedDevices::runPanel(const QString& folder, const QString& device) {
    loadPanel();
    // Both values go into one arg() call, which replaces the two places in a single pass. With two
    // calls, a folder name containing "%2" would be taken for the second place.
    caption_->setText(entries_.empty()
                          ? L("The Windows installation in \"%1\" on %2 records no volumes.").arg(folder, device)
                          : L("The volumes the Windows installation in \"%1\" on %2 records:").arg(folder, device));
    model_->setRows(&entries_);
    // Each column as wide as its widest text and a margin; the partition
    // takes the rest.
    table_->resizeColumnsToContents();
    // Stops before the last column, which the header stretches. With four columns the first three
    // are widened, for example from 120 to 136.
    for (int c = 0; c + 1 < model_->columnCount(); c++) table_->setColumnWidth(c, table_->columnWidth(c) + 16);
    table_->setCurrentIndex(QModelIndex());
    // Centred over the main window only when it is about to appear; a panel already open stays
    // where the user put it.
    if (!panel_->isVisible()) {
        if (QVMainController* c = controller(); c && c->mainWindow()) {
            QRect frame(QPoint(), panel_->size());
            frame.moveCenter(c->mainWindow()->frameGeometry().center());
            panel_->move(frame.topLeft());
        }
    }
    // show() does not wait for the panel to close: the caller goes on while the table still reads
    // entries_, which is why the rows are a member and not a local.
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}
