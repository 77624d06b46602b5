// The application's delegate and the main window's controller, made once
// for the life of the process. Its duties are split by theme:
//
//   QVMainController.cpp             class set-up, start-up (setUp, the
//                                    registered preferences, the engines'
//                                    words and flags, the disk session),
//                                    launching, preference changes
//   QVMainController+Interface.cpp   the main window, its panels and menus
//                                    built in code; outlets by objectName
//   QVMainController+Panels.cpp      showing and hiding the panels, their
//                                    menu titles and remembered visibility
//   QVMainController+Quit.cpp        quitting: the confirmation sheet, the
//                                    refusal while a commit runs, shut-down
//   QVMainController+Operations.cpp  the operations list, rebuilt on the
//                                    main thread after the queue changes
//   QVMainController+Preferences.cpp the preferences window's panes
//   QVMainController+DiskList.cpp    the disk list: disk events, the
//                                    debounced rebuild, the selected disk,
//                                    lock state, mount, unmount and eject
//   QVMainController+PartitionList.cpp the partition list and the one
//                                    selection of every partition view, the
//                                    map as read for a disk, the tables'
//                                    editing and row reordering
//   QVMainController+PieChart.cpp    the pie chart's answers and the bezel
//                                    with its message views
//   QVMainController+DiskDetails.cpp the disk details, the size units, and
//                                    the set-up of the disk and partition
//                                    views' models, cells and selections
//   QVMainController+Inspector.cpp   the inspector: the partition's type,
//                                    name, start and size, its two outlines
//                                    of properties with their units and
//                                    opened rows remembered
//   QVMainController+InspectorActions.cpp the operations the inspector's
//                                    fields and outlines, and the pie's
//                                    delete key, queue
//   QVMainController+PartitionMapBar.cpp the partition-map panel's bar and
//                                    joiner: their answers and selections
//   QVMainController+Reports.cpp     the help menu: the licence, the mini
//                                    help, the bug reporter; a commit under
//                                    way when an exception goes unhandled
//   QVMainController+Actions.cpp     the operation actions: every user's
//                                    wish queued as an operation, with the
//                                    refusal alerts; cancelling, undo, redo
//   QVMainController+Menus.cpp       the operation menus, and validation:
//                                    the window's facts gathered for
//                                    QVActionRules and every item updated
//   QVMainController+Toolbar.cpp     the toolbar, the status bar's items,
//                                    the warnings list and its status text
//   QVMainController+Commit.cpp      Go: the confirmation, the unmounts, the
//                                    commit thread and its progress sheet,
//                                    the bad-block question, the end
//   QVMainController+Sheets.cpp      the operation sheets and format sheets
//                                    registered at start-up, and the Clone
//                                    command
//   QVMainController+Commands.cpp    the application's commands: about,
//                                    website, updates, MountedDevices,
//                                    revert, system partitions, the hand-over
//                                    to Dunmoor; the status bar's progress
//                                    while the disks are analysed
//
// Later parts of the window plug in here: the disk list
// (HVDiskArbitrationDelegate messages, refreshDiskDeviceList), the partition
// views (sortOutViewsAfterDiskChange), the toolbar and menu validation
// (attachToolbar, action(), validateActions), the sheets (QVSheetHost on
// mainWindow(), diskChangeAllowed) and the commit (setBusy).
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/QVProperty.h"
#include "base/QVSizeFormatter.h"
#include "base/Value.h"
#include "disk/HVDiskArbitration.h"
#include "disk/QVDiskOpener.h"
#include "base/QVProperty.h"
#include "gui/app/HVPreferencePanel.h"
#include "gui/app/QVActionRules.h"
#include "gui/app/QVAppInfo.h"
#include "gui/app/QVMainWindow.h"
#include "gui/app/QVDiskListModel.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVPartitionList.h"
#include "gui/app/QVPartitionMapView.h"
#include "gui/kit/HVFancyPieViewDataSource.h"
#include "gui/kit/HVStatusBarButton.h"
#include "gui/kit/HVTableView.h"
#include "gui/kit/UnitInformation.h"
#include "shared/controller/PartMapController.h"
#include "update/HVUpdater.h"

class HVBezelView;
class HVBugReporter;
class HVDynamicRowTableView;
class HVFancyPieView;
class HVGradientTableView;
class HVStatusBar;
class HVStatusBarButton;
class HVStatusBarTextField;
class HVTableView;
class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QStringListModel;
class QTabWidget;
class QVAuthorisationController;
class QVFrameSaver;
class QVMainSplitView;
class QVOperationsModel;
class QVPartSplitView;
class QVSoundFileChooser;
class QVUserDefaults;
class QComboBox;
class QPushButton;
class QVGatedSelectionModel;
class QVMountTableModel;
class QToolBar;
class QTableView;
class QVCommitDelegate;
class QVCommitProgressSheet;
class QDialog;
class PartitionMapClass;
struct QVDiskProcess;
class QVPartitionMapTableModel;
class QVPartitionTableModel;
class QVSizeCellDelegate;
class UnitTextField;
class QLineEdit;
class QTreeView;
class QModelIndex;
class QVBendyJoinerView;
class QVBlockNumberFormatter;
class QVPartitionMapScrollView;
class QVPropertyOutlineModel;
class QVPropertyTableColumn;
class GenericFormatController;
class HFSFormatController;
class QVChangePartitionSchemeController;
class QVCloneVolumeController;
class QVCreatePartitionMapController;
class QVCreatePartitionSheetController;

// What the controller is made with. Only `defaults` is required; the rest
// default to the real services of the machine.
struct QVMainControllerOptions {
    QVUserDefaults* defaults = nullptr;
    QVAppInfo appInfo;
    bool startupDiscMode = false;
    // The operations controller (default: the process's shared one).
    std::shared_ptr<PartMapController> partMapController;
    // Makes the disk session; raising HVException "diskArbitrationNotAvailable"
    // gives the alert and the quit. Default: HVDiskArbitration::create().
    std::function<std::shared_ptr<HVDiskArbitration>()> makeDiskArbitration;
    // Hands the session to the operations controller for the unmounts and
    // claims of a commit (off for disks made of image files).
    bool claimDisksAtCommit = true;
    // How devices are opened (default: open(2)); diskgrant is asked when it
    // is installed and `useDiskgrant` is set.
    QVDiskOpener::OpenFunction openDevice;
    bool useDiskgrant = true;
    // Makes the updater; default HVUpdater::create with the bundle.
    std::function<std::unique_ptr<HVUpdater>(QSettings*, const std::string& url)> makeUpdater;
    // The screen area the default window places are measured in (default:
    // the primary screen's available geometry).
    std::optional<QRect> screenArea;
    // What ends the program once quitting is decided (default: qApp->quit()).
    std::function<void()> terminate;
    // Where the hand-over to Dunmoor is written.
    std::string handOverPath = "/tmp/run.next";
    // Opens a web address (default: the desktop's browser).
    std::function<void(const QUrl&)> openURL;
    // The alert sound of a refused command (default: QApplication::beep()).
    std::function<void()> beep;
    // Plays the completion sound: the preference's file, or the desktop's
    // "complete" sound for an empty path (default: libcanberra, silent
    // without a sound service).
    std::function<void(const std::string& soundFile)> playSound;
    // Keeps the machine from sleeping or powering off while the answer is
    // held (default: logind inhibitor locks; none without logind).
    std::function<std::shared_ptr<void>()> keepAwake;
    // The processes that hold a disk, by its device path (default: through
    // diskgrant, else a walk of /proc); none when they cannot be listed.
    std::function<std::optional<std::vector<QVDiskProcess>>(const std::string& device)> processesUsingDisk;
};

class QVMainController : public QObject,
                         public PartMapControllerDelegate,
                         public HVDiskArbitrationDelegate,
                         public HVPreferencePanelDelegate,
                         public HVUpdaterDelegate,
                         public HVFancyPieViewDataSource,
                         public HVFancyPieViewDelegate,
                         public HVStatusBarTarget,
                         public QVPartitionMapViewDataSource {
    Q_OBJECT
public:
    enum class TerminateReply { Now, Later, Cancel };

    explicit QVMainController(QVMainControllerOptions options);
    ~QVMainController() override;

    // ---- class set-up ----
    // The vendor dictionary of the bundle, the handler of unexpected
    // exceptions and the start-up-disc mode, once for the process.
    static void initialize(const QVAppInfo& info, bool startupDiscMode);
    static QVMainController* mainController();
    static const ValueDict& vendorInfo();
    static bool runningFromCD();
    // The registered preferences and their defaults.
    static QVariantMap registeredPreferences();

    // ---- life cycle ----
    // The start-up set-up (once, however often it is called); false when
    // the disk session could not be made (the alert is up and the program
    // quits when it is dismissed).
    bool setUp();
    bool isSetUp() const { return setUpDone_; }
    void applicationDidFinishLaunching();
    bool finishedLaunching() const { return finishedLaunching_; }

    // ---- quitting ----
    // The Quit command and the main window's close button.
    void requestQuit();
    TerminateReply applicationShouldTerminate();
    void reallyExitDidEnd(int returnCode);
    void applicationWillTerminate();
    bool windowShouldClose(QWidget* window);
    bool isTerminating() const { return terminating_; }
    // A commit runs: quitting is refused (the Go command sets it).
    void setBusy(bool busy) { weAreBusy_ = busy; }
    bool weAreBusy() const { return weAreBusy_; }
    // Starts committing the queue on the operations controller's commit
    // thread, busy until `done` (on the main thread) ran.
    void commitInBackground(PartOperationDelegate* delegate, std::function<void(bool)> done);
    // Lets go of the operations controller's threads and caches at quit.
    void shutDownPartMapController();

    // ---- preferences ----
    void userDefaultsChanged();
    void orderFrontPreferencePanel();
    QStringList preferencePaneIdentifiers() override;
    std::shared_ptr<HVPreferencePane> preferencePaneForIdentifier(const QString& identifier) override;

    // ---- panels ----
    void toggleInspector();
    void toggleOperationsPanel();
    void togglePartitionMapPanel();
    void toggleWarningsPanel();
    void showWarningsPanel();
    void updateInspectorState();
    void updateOperationsPanelState();
    void updatePartitionMapPanelState();
    void updateWarningsPanelState();
    QString showHideWarningsPanelMenuItemText() const;

    // ---- the operations list ----
    void pendingOperationsDidChange() override;
    void performScheduledReload();
    void reloadOperationsAndWarnings();
    // The rows of the operations panel, one per visible queued operation.
    const std::vector<PartOperationInfo>& pendingOperations() const { return pendingOperations_; }
    // The last rebuild could not read the queue (its lock was held) and
    // kept the list before; another try is on its way.
    bool pendingOperationsStale() const { return listStale_; }
    // After a new disk or a new map: reads the map again, chooses the
    // bezel's message view, the scheme pop-up and the lock state.
    virtual void sortOutViewsAfterDiskChange();

    // ---- the operations controller's other messages ----
    std::optional<int> authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) override;

    // ---- the disk list (+DiskList) ----
    bool respondsTo(HVDAMessage) const override;
    void diskAppeared(HVDiskArbitration*, Disk disk) override;
    void diskDisappeared(HVDiskArbitration*, Disk disk) override;
    void propertiesChanged(HVDiskArbitration*, Disk disk, const std::vector<std::string>& keys) override;
    void mountSucceeded(HVDiskArbitration*, Disk disk) override;
    void mountFailed(HVDiskArbitration*, Disk disk, uint32_t errorCode, const std::string& reason) override;
    void unmountSucceeded(HVDiskArbitration*, Disk disk) override;
    void unmountFailed(HVDiskArbitration*, Disk disk, uint32_t errorCode, const std::string& reason) override;
    void ejectSucceeded(HVDiskArbitration*, Disk disk) override;
    void ejectFailed(HVDiskArbitration*, Disk disk, uint32_t errorCode, const std::string& reason) override;
    // Rebuilds the visible rows now (deferred while a commit runs).
    virtual void refreshDiskDeviceList();
    // (Re)arms the one-shot rebuild of 0.1 s: a burst of events costs one.
    void runDeviceListRefreshTimer();
    bool deviceListRefreshPending() const;
    // A rebuild was skipped while a commit ran; the commit's end runs it.
    bool scanDisksWhenDone() const { return scanDisksWhenDone_; }
    void setScanDisksWhenDone(bool scan) { scanDisksWhenDone_ = scan; }
    // The disk table's selection changed (the user, or a rebuild).
    void diskSelectionDidChange();
    void mountSelectedDisk();
    void unmountSelectedDisk();
    void ejectSelectedDisk();
    void toggleMountedForSelectedDisk();
    void lockCurrentDisk();
    void unlockCurrentDisk();
    void toggleDiskLock();
    // The mount commands' titles follow the selected disk's mounts.
    void updateMountUnmountText();
    // The disk whose device path is `path`, or null.
    std::shared_ptr<HVDisk> diskForDeviceName(const std::string& path) const;
    // Announces that `disk` is about to be ejected; callable from any
    // thread but the main one, which it blocks for the main-thread half.
    void willEjectDisk(const std::shared_ptr<HVDisk>& disk);
    void willEjectDiskOnMainThread(const std::shared_ptr<HVDisk>& disk);
    void mountOrUnmountFailedOnMainThread(const QString& title, const std::shared_ptr<HVDisk>& disk, uint32_t errorCode,
                                          const std::string& reason);
    const std::vector<std::shared_ptr<HVDisk>>& disks() const { return disks_; }
    const std::vector<QVDiskRow>& visibleDiskList() const { return visibleDiskList_; }
    const std::shared_ptr<HVDisk>& selectedDisk() const { return selectedDisk_; }
    // The selected disk as the operations controller knows it (null
    // without a disk).
    const std::shared_ptr<const PartitionMapDevice>& selectedDevice() const { return selectedDevice_; }
    // 0 locked, 1 authorised, 2 shown without authorisation.
    int diskLockState() const { return diskLockState_; }
    void setDiskLockState(int state);
    bool schemeWhenUnauthorisedHidden() const { return diskLockState_ != 0; }
    // A selected disk on writable media, not the running system's, while no
    // background job runs.
    bool diskIsWritable() const;
    bool diskSchemeEnabled() const;
    // The start-up-disc mode's rule for listing a whole disk.
    bool isHiddenInStartupDiscMode(HVDisk& disk) const;

    // ---- the partition list and the selection (+PartitionList) ----
    void updatePartitionList();
    void reloadPartitionInformation();
    // Selects the partition in every view (-1: none).
    void setSelectedPartitionByID(int32_t partitionID);
    int32_t selectedPartitionID() const;
    const PartitionObjRef& selectedPartition() const { return selectedPartition_; }
    const PartMapValue& currentMap() const { return currentMap_; }
    const std::vector<QVPartitionEntry>& partitionList() const { return partitionList_; }
    double totalPieSize() const { return totalPieSize_; }
    double freeSpaceSize() const { return freeSpaceSize_; }
    // The map's edits the partition-map table queues (the controller's
    // refusal is shown as an alert sheet "Unable to ...").
    bool renamePartition(int row, const std::string& name);
    uint64_t movePartitionWithID(int32_t partitionID, uint64_t block);
    uint64_t resizePartitionWithID(int32_t partitionID, uint64_t blocks);
    void reorderPartition(int row, int index);
    // The repair of an interrupted move, queued from the repair view.
    void addRepairOperation();
    // The partition-map table: whether a cell may be edited, a new value,
    // and the rows' drag and drop.
    bool partitionMapCellEditable(int row, int column) const;
    void setPartitionMapCellValue(int row, int column, const QVariant& value);
    bool canWritePartitionRows(const QList<int>& rows) const;
    bool validatePartitionRowDrop(int firstRow, int proposedRow) const;
    bool acceptPartitionRowDrop(int firstRow, int targetRow);

    // ---- the pie chart and the bezel (+PieChart) ----
    int pieViewNumberOfSlices(HVFancyPieView*) override;
    float pieViewSizeOfSlice(HVFancyPieView*, int slice) override;
    QColor pieViewColorOfSlice(HVFancyPieView*, int slice) override;
    std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int slice) override;
    std::optional<float> pieViewMinimumSizeForSlice(HVFancyPieView*, int slice) override;
    std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView*, int slice) override;
    // A writable disk and a partition that can be resized (destroyed).
    std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int slice) override;
    std::optional<bool> pieViewCanDeleteSlice(HVFancyPieView*, int slice) override;
    void pieViewDidDeleteSlice(HVFancyPieView*, int slice) override;
    // Dragging a slice's rim: the status bar's resize text meanwhile, the
    // share drawn, the live labels, and the resize queued at the end.
    void pieViewWillResizeSlice(HVFancyPieView*, int slice) override;
    std::optional<float> pieViewSizeOfSliceWithThumbPosition(HVFancyPieView*, int slice, float thumb) override;
    std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*, int slice,
                                                                                float thumb) override;
    std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(HVFancyPieView*,
                                                                                              int slice,
                                                                                              float thumb) override;
    void pieViewDidResizeSliceNewSize(HVFancyPieView*, int slice, float newSize) override;
    // The bytes slice `slice` takes with its handle at `thumb`.
    uint64_t calculateSizeForSlice(int slice, float thumb) const;
    // "Current size: ... (Min. ..., max. ..., ... free)" for four block counts.
    AttributedText resizeStatusTextWithSize(uint64_t size, uint64_t minimumSize, uint64_t maximumSize,
                                            uint64_t freeSize) const;
    HVStatusBarTextField* pieResizeStatusText() const { return pieResizeStatusText_; }
    std::optional<bool> pieViewShouldSelectSlice(HVFancyPieView*, int slice) override;
    void pieViewSelectionDidChange(HVFancyPieView*) override;
    AttributedText pieLabelForPartition(const std::optional<std::string>& name, const std::string& type,
                                        uint64_t blocks) const;
    // Covers the pie with a message view, or with none uncovers it.
    void displayViewInBezelView(QWidget* view);
    // The message view the bezel shows, or null.
    QWidget* bezelMessage() const { return bezelMessage_; }
    QWidget* notAuthorisedView() const { return notAuthorisedView_; }
    QWidget* unreadableView() const { return unreadableView_; }
    QWidget* notRecognisedView() const { return notRecognisedView_; }
    QWidget* notRecognisedROView() const { return notRecognisedROView_; }
    QWidget* repairView() const { return repairView_; }

    // ---- the disk details and the size units (+DiskDetails) ----
    void updateDiskDetails();
    // The unit list "sizesUseIECUnits" picks, kept in unitInformation().
    UnitInformationRef unitInformationForSizeField();
    UnitInformationRef unitInformation() const { return unitInformation_; }
    // The unit a size in bytes is shown in ("sizesUseBase10Units").
    int chooseUnitForValue(uint64_t bytes) const;
    // Hands a fresh unit list to every size field, keeping the units
    // chosen for each.
    void resetUnitInformation();
    void unitChangedForField(UnitTextField* field);
    const QVSizeFormatter& blockFormatter() const { return blockFormatter_; }

    // ---- the updater ----
    QWidget* updaterWindowForAlert(HVUpdater&) override;
    void updaterWillCheckForUpdates(HVUpdater&) override;
    void updaterDidCheckForUpdates(HVUpdater&) override;
    void checkForUpdates(bool fromPreferences);
    // The mail-client pop-up of the E-mail pane, filled from the desktop's
    // mail programs; choosing one stores its name in mailClientAppName.
    void fillMailClientPopUp();
    void selectMailClient(int index);
    // Some active network link has an IPv4 or IPv6 address.
    bool haveNetworkConnection() const;
    // The completion sound can be chosen: not from a start-up disc, and
    // while playSoundWhenDone is on.
    bool soundToPlayWhenDoneEnabled() const;

    // ---- the application's commands (+Commands) ----
    void showAboutPanel();
    void gotoWebsite();
    void fixMountedDevices();
    // Cancels every queued operation.
    void revert();
    void toggleDisplaySystemPartitions();
    // Writes the hand-over to Dunmoor and quits (start-up-disc mode).
    void runDunmoor();
    // The commands' enabled states as the updater and the queue are now.
    void validateApplicationCommands();
    QWidget* aboutPanel() const { return aboutPanel_; }
    // The analyses of the operations controller, shown in the status bar.
    void backgroundJobsRunning() override;
    void backgroundJobsFinished() override;
    QWidget* statusBarProgressView() const { return statusBarProgressView_; }

    // ---- the help menu's documents and the bug reporter (+Reports) ----
    void openLicense();
    // The mini help in start-up-disc mode; a beep otherwise.
    void openMiniHelp();
    // Shows the bug-report panel; a panel that was closed starts again from
    // the template as a feature request.
    void orderFrontBugReportPanel();
    HVBugReporter* bugReporter() const { return bugReporter_; }
    // The full description a bug report starts with.
    static QString bugReportTemplate();
    // When an exception goes unhandled (any thread): a commit under way is
    // asked to stop after its current operation; answers the report's
    // entries saying so.
    std::vector<std::pair<std::string, std::string>> stopWorkForException();
    bool workRunningAfterException() const;
    // Before the process ends (main thread): waits, serving the event loop,
    // until that commit has stopped.
    void waitForWorkAfterException();

    // ---- the inspector (+Inspector) ----
    // Refreshes the inspector from the selected partition (from any thread:
    // the refresh runs on the main thread).
    void updateInspector();
    void realUpdateInspector();
    // Installs the outlines' properties (either may be none), keeping the
    // units and the opened rows by property key.
    void reloadPartitionProperties(const QVPropertyArray* properties, const QVPropertyArray* filesystemProperties);
    // Both outlines' units, noted and saved ("propertyUnits", "fsPropertyUnits").
    void updatePropertyUnits();
    // The type pop-up's action: a listed type hides the type-code field and
    // is queued; "Other" shows the field.
    void inspectorPartitionTypeChanged();
    // Only the types the current map's scheme knows can be chosen.
    void enableAppropriatePartitionTypes();
    // The outlines: whether a value may be edited, and an edited value.
    bool outlineCanEdit(bool filesystem, const QVProperty& item) const;
    void outlineSetValue(bool filesystem, const QVPropertyRef& item, const Value& value);
    const std::map<std::string, int>& propertyUnits() const { return propertyUnits_; }
    const std::map<std::string, int>& fsPropertyUnits() const { return fsPropertyUnits_; }
    const std::set<std::string>& expandedProperties() const { return expandedProperties_; }
    const std::set<std::string>& fsExpandedProperties() const { return fsExpandedProperties_; }
    bool inspectorAnimationRunning() const;
    QComboBox* inspectorPartitionType() const { return inspectorPartitionType_; }
    QLineEdit* inspectorPartitionTypeCode() const { return inspectorPartitionTypeCode_; }
    QLineEdit* inspectorPartitionName() const { return inspectorPartitionName_; }
    QLineEdit* inspectorPartitionStartBlock() const { return inspectorPartitionStartBlock_; }
    UnitTextField* inspectorPartitionSize() const { return inspectorPartitionSize_; }
    QTreeView* inspectorPartitionPropertyView() const { return inspectorPartitionPropertyView_; }
    QTreeView* inspectorPartitionFSPropertyView() const { return inspectorPartitionFSPropertyView_; }
    QVPropertyTableColumn* propTableColumn() const { return propTableColumn_; }
    QVPropertyTableColumn* fsPropTableColumn() const { return fsPropTableColumn_; }

    // ---- the inspector's fields to the operation actions (+InspectorActions) ----
    // The name, start-block, size and type fields; each writes back what
    // the action answers.
    void renamePartition(QLineEdit* sender);
    void movePartition(QLineEdit* sender);
    void resizePartition(UnitTextField* sender);
    void changePartitionType();

    // ---- the partition-map bar and joiner (+PartitionMapBar) ----
    unsigned numberOfPartitionsInPartitionMapView(QVPartitionMapView*) override;
    std::optional<ValueDict> partitionMapViewPartitionInfoAtIndex(QVPartitionMapView*, unsigned index) override;
    uint64_t diskSizeForPartitionMapView(QVPartitionMapView*) override;
    void partitionMapViewSelectionDidChange(QVPartitionMapView* view);
    void bendyJoinerViewSelectionDidChange(QVBendyJoinerView* view);
    QVPartitionMapView* partitionMapView() const { return partitionMapView_; }
    QVBendyJoinerView* bendyJoinerView() const { return bendyJoinerView_; }
    QVPartitionMapScrollView* partitionMapScrollView() const { return partitionMapScrollView_; }
    // ---- the operation sheets (+Sheets) ----
    // Each made on first use and kept.
    QVCreatePartitionSheetController* createPartitionController();
    QVCreatePartitionMapController* createPartitionMapController();
    QVChangePartitionSchemeController* changePartitionSchemeController();
    QVCloneVolumeController* cloneVolumeController();
    HFSFormatController* hfsFormatController();
    GenericFormatController* genericFormatController();
    // The disk details' scheme pop-up (the change-scheme sheet lists its items).
    QComboBox* diskSchemePopUp() const { return diskScheme_; }
    // The refusal sound of a sheet's precondition.
    void sheetBeep() const { beep(); }

    // ---- accessors ----
    QVMainWindow* mainWindow() const { return mainWindow_; }
    QVPanel* inspector() const { return inspector_; }
    QVPanel* pendingOperationsPanel() const { return pendingOperationsPanel_; }
    QVPanel* partitionMapPanel() const { return partitionMapPanel_; }
    QVPanel* warningsPanel() const { return warningsPanel_; }
    HVPreferencePanel* preferencePanel() const { return preferencePanel_; }
    QVMainSplitView* mainSplitView() const { return mainSplitView_; }
    QVPartSplitView* secondarySplitView() const { return secondarySplitView_; }
    HVTableView* pendingOperationsTableView() const { return pendingOperationsTableView_; }
    HVGradientTableView* drawerDiskTable() const { return drawerDiskTable_; }
    HVGradientTableView* partitionTable() const { return partitionTable_; }
    HVGradientTableView* partitionMapTableView() const { return partitionMapTableView_; }
    HVFancyPieView* pieChart() const { return pieChart_; }
    HVBezelView* bezelView() const { return bezelView_; }
    // Menu commands by their action name ("terminate:", "toggleInspector:").
    QAction* action(const std::string& name) const;
    const std::map<std::string, QAction*>& actions() const { return actions_; }

    PartMapController& partMapController() const { return *partMapController_; }
    const std::shared_ptr<HVDiskArbitration>& diskArbitration() const { return diskArbitration_; }
    QVAuthorisationController* authController() const { return authController_.get(); }
    QVDiskOpener& diskOpener() const { return *opener_; }
    HVUpdater* updater() const { return updater_.get(); }
    QVUserDefaults& defaults() const { return *defaults_; }
    const QVAppInfo& appInfo() const { return options_.appInfo; }
    bool startupDiscMode() const { return options_.startupDiscMode; }
    bool diskChangeAllowed() const { return diskChangeAllowed_; }
    void setDiskChangeAllowed(bool allowed) { diskChangeAllowed_ = allowed; }
    bool displaysSystemPartitions() const { return displaysSystemPartitions_; }
    bool mainWindowHasSheet() const;

    // ---- the operation actions (+Actions) ----
    // Each builds one operation for the selected disk and queues it; a
    // refusal shows an alert sheet "Unable to ..." with one OK button.
    void createPartitionMapOfType(const std::string& scheme, const std::shared_ptr<HVDisk>& disk);
    // False at once for a disk that is not the selected one.
    bool createPartitionOnDisk(const std::shared_ptr<HVDisk>& disk, const std::string& name, const std::string& type,
                               uint64_t base, uint64_t size, int32_t partitionID);
    bool destroyPartitionWithID(int32_t partitionID);
    // The selected rows of the partition-map table, by the IDs they had
    // before the first change; stops at the first refusal.
    void destroyPartition();
    void wipePartition();
    // The format sheets end here: queues the format unless the partition is
    // too small for the filesystem.
    void formatPartition(const PartitionObjRef& partition, const ValueDict& parameters);
    void formatPartitionWithID(int32_t partitionID);
    void formatPartitionWithPartition(const PartitionObjRef& partition);
    // The Format command: beeps with several rows selected.
    void formatSelectedPartition();
    void sortPartitionMap();
    void expandPartitionMap();
    void wrapOrUnwrapPartition();
    void toggleCaseSensitivity();
    // The inspector's type controls: a known type's tag, or -1 ("Other")
    // with the typed type code.
    void changePartitionType(int tag, const std::string& typeCode);
    void setPartitionProperty(const QVPropertyRef& property, const Value& value);
    // Filesystem properties are never changed here: beeps when it differs.
    void setPartitionFSProperty(const QVPropertyRef& property, const Value& value);
    void changePartitionSchemeTo(const PartitionMapClass* scheme, const std::shared_ptr<HVDisk>& disk);
    void writeMBRBootCode();
    // The inspector's fields. The typed start block (none: not a number)
    // answers what to write back into the field, if anything; the typed
    // size (in blocks) answers the size to show, clamped to the partition's
    // limits (none: no row selected, nothing to write).
    std::optional<uint64_t> movePartitionFromInspector(std::optional<uint64_t> typedBlock);
    std::optional<uint64_t> resizePartitionFromInspector(std::optional<uint64_t> typedBlocks);
    void renamePartitionFromInspector(const std::string& name);
    // Forwarded to the sheets.
    void createPartition();
    void createPartitionMap();
    void changePartitionScheme();
    void createPartitionMapFromNotRecognisedView();
    void schemeChanged();
    // The Delete command: the selected operations when the operations panel
    // has the keyboard, else the selected partitions.
    void deleteSelection();
    // Delete, Backspace or forward delete in a table.
    bool removeRowsFromTableView(QTableView* table);
    // The operations selected in the operations panel, from the last.
    void cancelOperation();
    void cancelAllOperations();
    void undo();
    void redo();
    // The end of every refusal alert (the inspector shows the map's values
    // again).
    void errorSheetDidEnd(int returnCode);

    // What the forwarding actions open (the sheets set these at start-up).
    struct SheetRunners {
        std::function<void(const std::shared_ptr<HVDisk>& disk)> createPartition;
        std::function<void(const std::shared_ptr<HVDisk>& disk)> createPartitionMap;
        std::function<void(const std::shared_ptr<HVDisk>& disk)> changePartitionScheme;
    };
    void setSheetRunners(SheetRunners runners) { sheetRunners_ = std::move(runners); }
    const SheetRunners& sheetRunners() const { return sheetRunners_; }

    // ---- validation (+Menus) ----
    // The window's facts now, as an item of that kind asks.
    QVValidationState validationState(QVValidationState::Item item = QVValidationState::Item::Menu) const;
    bool validateAction(const std::string& action, QVValidationState::Item item) const;
    // Every menu, toolbar and status-bar item set as the rules say now.
    void validateActions();
    // Asks for validateActions() once the current event is done.
    void setNeedsValidation();
    // The window with the keyboard, as the rules see it.
    QVValidationState::Key keyWindow() const;

    // ---- the toolbar, the status bar, the warnings (+Toolbar) ----
    static QStringList toolbarAllowedItemIdentifiers();
    static QStringList toolbarDefaultItemIdentifiers();
    // One item per identifier, made on first request; null for an unknown one.
    QAction* toolbarItem(const QString& identifier);
    QToolBar* toolbar() const { return toolbar_; }
    void attachToolbar();
    HVStatusBarButton* goButton() const { return goButton_; }
    HVStatusBarTextField* warningsStatusText() const { return warningsStatusText_; }
    void didUpdateWarningsForDevice(const PartitionMapDeviceRef& disk) override;
    void setCurrentWarnings(const std::vector<std::string>& warnings);
    const std::vector<std::string>& currentWarnings() const { return currentWarnings_; }
    void statusChanged();
    // HVStatusBarTarget: the status bar's New Partition and Go.
    bool handlesAction(const QString& action) const override;
    void performAction(const QString& action, QObject* sender) override;
    std::optional<bool> validateStatusBarItem(HVStatusBarButton* item) override;

    // ---- Go (+Commit) ----
    // Asks to confirm, then commitConfirmed().
    void commitChanges();
    // Unmounts the volumes of the disks the queue changes, then commits on
    // the operations controller's commit thread.
    void commitConfirmed();
    bool committing() const { return commitDelegate_ != nullptr; }
    QVCommitDelegate* commitDelegate() const { return commitDelegate_.get(); }
    QVCommitProgressSheet* commitProgressSheet() const;
    // The disks (whole) the queue changes, by device path.
    std::vector<std::string> disksOfQueue() const;

signals:
    // The panels' menu titles and remembered visibility changed.
    void panelStatesChanged();
    void showHideWarningsPanelMenuItemTextChanged();
    // The operations list was rebuilt.
    void pendingOperationsChanged();
    void busyRefusedQuit();
    // The size units changed (sizesUseBase10Units, sizesUseIECUnits).
    void unitInformationChanged();
    // The disk list's rows were rebuilt.
    void diskListRebuilt();
    // Another disk (or none) is shown.
    void selectedDiskChanged();
    void diskLockStateChanged();
    void diskSchemeEnabledChanged();
    // The partition list was rebuilt.
    void partitionListChanged();
    // The partition selected in every view (-1: none).
    void selectedPartitionChanged(int32_t partitionID);
    // A refusal alert ended: the inspector shows the map's values again.
    void errorSheetEnded();
    // The items were validated again.
    void actionsValidated();
    void currentWarningsChanged();
    // Go: the commit thread started, and the commit ended (after the disks
    // were read again), with its answer.
    void commitStarted();
    void commitFinished(bool ok);

private:
    // +Interface
    void buildInterface();
    void buildMainWindow();
    void buildMenus();
    QVPanel* buildInspector();
    QVPanel* buildOperationsPanel();
    QVPanel* buildPartitionMapPanel();
    QVPanel* buildWarningsPanel();
    QAction* addAction(QMenu* menu, const std::string& name, const QString& title, std::function<void()> run,
                       const QKeySequence& key = {});
    void placeWindows();
    // +Panels
    void togglePanel(QVPanel* panel, void (QVMainController::*update)());
    void updatePanelState(QVPanel* panel, QAction* item, const QString& shown, const QString& hidden,
                          const char* preference);
    void reopenPanels();
    // +Preferences
    QWidget* buildGeneralPane();
    QWidget* buildSafetyPane();
    QWidget* buildMailPane();
    QWidget* buildUpdatesPane();
    // +Preferences
    void installMailClientChoice();
    void showNetworkState();
    // +Commands
    void buildApplicationCommands();
    void buildStatusBarProgress();
    // +Reports
    void buildHelpMenu();
    void guardCommitAgainstExceptions();
    // +Quit
    void terminate();
    void refuseQuitWhileBusy();
    void diskArbitrationUnavailable();
    // The disk list, the partition views and the disk details: their
    // models, cells and selections (at set-up, after the interface).
    void setUpDiskAndPartitionViews();
    // +DiskList
    void buildDiskMenu();
    QVDiskRow rowForDisk(HVDisk& disk) const;
    bool isOfSelectedDisk(HVDisk& disk) const;
    void selectDiskRow(int row);
    // +PartitionList
    void partitionTableSelectionDidChange();
    void partitionMapTableSelectionDidChange();
    void rememberMapTableUnits();
    void restoreMapTableUnits();
    bool refused(bool ok, const char* title, const char* message);
    // +PieChart
    void buildBezelViews();
    QWidget* messageView(const char* outlet, const QString& title, const QString& text);
    // +Inspector
    void setUpInspector();
    void inspectorItemExpandedOrCollapsed(bool filesystem, const QModelIndex& index, bool expanded);
    void startInspectorAnimation(bool grow);
    void inspectorAnimationTick();
    void layOutInspectorTypeRow();
    // +PartitionMapBar
    void buildPartitionMapBar(QWidget* panel, QLayout* row);
    void setUpPartitionMapBar();
    void syncPartitionMapBarSelection();
    // +DiskDetails
    QWidget* buildDiskDetails(QWidget* parent);
    void beep() const;

    QVMainControllerOptions options_;
    QVUserDefaults* defaults_;
    std::shared_ptr<PartMapController> partMapController_;
    std::shared_ptr<HVDiskArbitration> diskArbitration_;
    std::unique_ptr<QVAuthorisationController> authController_;
    std::unique_ptr<QVDiskOpener> opener_;
    std::unique_ptr<HVUpdater> updater_;

    bool setUpDone_ = false;
    bool finishedLaunching_ = false;
    bool terminating_ = false;
    bool quitSheetUp_ = false;
    bool weAreBusy_ = false;
    bool diskChangeAllowed_ = true;
    bool displaysSystemPartitions_ = false;
    bool updateFromPrefPanel_ = false;
    bool rememberedBase10_ = false;
    bool rememberedIEC_ = false;
    std::atomic<bool> reloadScheduled_{false};
    bool listStale_ = false;
    QTimer retryReload_;
    std::vector<PartOperationInfo> pendingOperations_;

    // The main window and its outlets.
    QPointer<QVMainWindow> mainWindow_;
    QVMainSplitView* mainSplitView_ = nullptr;
    HVGradientTableView* drawerDiskTable_ = nullptr;
    QTabWidget* tabView_ = nullptr;
    QVPartSplitView* secondarySplitView_ = nullptr;
    HVFancyPieView* pieChart_ = nullptr;
    HVBezelView* bezelView_ = nullptr;
    HVGradientTableView* partitionTable_ = nullptr;
    HVStatusBar* statusBar_ = nullptr;
    HVStatusBarTextField* freeSpaceText_ = nullptr;
    HVStatusBarTextField* warningsStatusText_ = nullptr;
    HVStatusBarTextField* pieResizeStatusText_ = nullptr;
    HVStatusBarButton* statusBarAddButton_ = nullptr;
    // The panels.
    QPointer<QVPanel> inspector_, pendingOperationsPanel_, partitionMapPanel_, warningsPanel_;
    HVTableView* pendingOperationsTableView_ = nullptr;
    QVOperationsModel* operationsModel_ = nullptr;
    HVGradientTableView* partitionMapTableView_ = nullptr;
    HVDynamicRowTableView* warningsTableView_ = nullptr;
    QStringListModel* warningsModel_ = nullptr;
    std::map<QWidget*, QVFrameSaver*> frameSavers_;
    // Menus.
    std::map<std::string, QAction*> actions_;
    QAction* inspectorMenuItem_ = nullptr;
    QAction* operationsMenuItem_ = nullptr;
    QAction* partitionMapMenuItem_ = nullptr;
    QAction* warningsMenuItem_ = nullptr;
    // The disk list.
    std::vector<std::shared_ptr<HVDisk>> disks_;
    std::vector<QVDiskRow> visibleDiskList_;
    std::shared_ptr<HVDisk> selectedDisk_;
    std::shared_ptr<const PartitionMapDevice> selectedDevice_;
    QTimer updateTimer_;
    QVDiskListModel* diskListModel_ = nullptr;
    QVGatedSelectionModel* diskSelection_ = nullptr;
    bool scanDisksWhenDone_ = false;
    bool ignoreDiskSelectionChange_ = false;
    // The selected disk changed in a way that needs it read again.
    bool rereadSelectedDisk_ = false;
    int diskLockState_ = 0;
    QAction* mountUnmountMenuItem_ = nullptr;
    // The partition views.
    PartMapValue currentMap_;
    PartitionObjRef selectedPartition_;
    std::vector<QVPartitionEntry> partitionList_;
    double totalPieSize_ = 0, freeSpaceSize_ = 0;
    bool settingSelection_ = false;
    bool shouldUpdateUnitInInspector_ = false;
    QVPartitionTableModel* partitionTableModel_ = nullptr;
    QVGatedSelectionModel* partitionSelection_ = nullptr;
    QVSizeCellDelegate* partitionSizeCell_ = nullptr;
    std::map<int32_t, int> partitionTableUnits_;
    QVPartitionMapTableModel* partitionMapModel_ = nullptr;
    QVGatedSelectionModel* partitionMapSelection_ = nullptr;
    QVSizeCellDelegate* sizeTableColumn_ = nullptr;
    std::map<int32_t, int> mapTableUnits_;
    QVSizeFormatter blockFormatter_;
    // The bezel's message views.
    QPointer<QWidget> bezelMessage_;
    QWidget* notAuthorisedView_ = nullptr;
    QWidget* unreadableView_ = nullptr;
    QLabel* unreadableReason_ = nullptr;
    QWidget* notRecognisedView_ = nullptr;
    QComboBox* notRecognisedPmapType_ = nullptr;
    QWidget* notRecognisedROView_ = nullptr;
    QWidget* repairView_ = nullptr;
    QPushButton* repairViewAddRepairOpButton_ = nullptr;
    // The disk details.
    QLabel* diskImage_ = nullptr;
    QLabel* diskType_ = nullptr;
    UnitTextField* diskSize_ = nullptr;
    QLabel* diskEjectable_ = nullptr;
    QLabel* diskRemovable_ = nullptr;
    QLabel* diskReadOnly_ = nullptr;
    QLabel* diskBSDName_ = nullptr;
    QLabel* diskBSDMajorMinor_ = nullptr;
    QComboBox* diskScheme_ = nullptr;
    QLabel* diskSchemeWhenUnauthorised_ = nullptr;
    HVTableView* diskMountTableView_ = nullptr;
    QVMountTableModel* mountTableModel_ = nullptr;
    UnitInformationRef unitInformation_;
    // Preferences.
    QPointer<HVPreferencePanel> preferencePanel_;
    std::map<QString, QPointer<QWidget>> paneViews_;
    QVSoundFileChooser* soundChooser_ = nullptr;
    QPointer<QWidget> checkForUpdatesButton_, lastCheckDate_, checkingProgressBar_;
    QPointer<QWidget> noNetworkLabel_;
    QComboBox* mailClientPopUp_ = nullptr;
    // The mail program chosen, as the mail clients' factory reads it from
    // any thread.
    struct MailClientChoice;
    std::shared_ptr<MailClientChoice> mailClientChoice_;
    // The application's commands.
    QPointer<QWidget> aboutPanel_;
    QAction* websiteMenuItem_ = nullptr;
    QAction* displaySystemPartitionsMenuItem_ = nullptr;
    QAction* mountedDevicesMenuItem_ = nullptr;
    // The status bar's progress group.
    QWidget* statusBarProgressView_ = nullptr;
    HVStatusBarTextField* statusBarProgressText_ = nullptr;
    QProgressBar* statusBarProgressIndicator_ = nullptr;
    // The help menu and the bug reporter.
    QAction* helpMenuItem_ = nullptr;
    QAction* licenseMenuItem_ = nullptr;
    QAction* bugReportMenuItem_ = nullptr;
    HVBugReporter* bugReporter_ = nullptr;  // a child of the controller
    QVFrameSaver* bugReportFrameSaver_ = nullptr;
    // The inspector.
    QComboBox* inspectorPartitionType_ = nullptr;
    QLineEdit* inspectorPartitionTypeCode_ = nullptr;
    QLineEdit* inspectorPartitionName_ = nullptr;
    QLineEdit* inspectorPartitionStartBlock_ = nullptr;
    QVBlockNumberFormatter* startBlockFormatter_ = nullptr;
    UnitTextField* inspectorPartitionSize_ = nullptr;
    QWidget* inspectorTypeRow_ = nullptr;
    QTreeView* inspectorPartitionPropertyView_ = nullptr;
    QTreeView* inspectorPartitionFSPropertyView_ = nullptr;
    QVPropertyOutlineModel* propertyModel_ = nullptr;
    QVPropertyOutlineModel* fsPropertyModel_ = nullptr;
    QVPropertyTableColumn* propTableColumn_ = nullptr;
    QVPropertyTableColumn* fsPropTableColumn_ = nullptr;
    QVPropertyArray selectedPartitionProperties_, selectedPartitionFSProperties_;
    std::map<std::string, int> propertyUnits_, fsPropertyUnits_;
    std::set<std::string> expandedProperties_, fsExpandedProperties_;
    bool restoringExpansion_ = false;
    QTimer inspectorAnimation_;
    double inspectorAnimationFinishDate_ = 0;
    bool inspectorAnimationGrows_ = true;
    // The type pop-up's width as a share of the way from narrow (0) to full (1).
    double inspectorTypeWidth_ = 1;
    const PartitionMapClass* typesEnabledFor_ = nullptr;
    // Sizes in blocks of this many bytes (the shown map's block size).
    uint64_t inspectorBlockSize_ = 512;
    // The partition-map bar.
    QVPartitionMapView* partitionMapView_ = nullptr;
    QVBendyJoinerView* bendyJoinerView_ = nullptr;
    QVPartitionMapScrollView* partitionMapScrollView_ = nullptr;
    // The operation sheets (children of the controller).
    QVCreatePartitionSheetController* createPartitionController_ = nullptr;
    QVCreatePartitionMapController* createPartitionMapController_ = nullptr;
    QVChangePartitionSchemeController* changePartitionSchemeController_ = nullptr;
    QVCloneVolumeController* cloneVolumeController_ = nullptr;
    HFSFormatController* hfsFormatController_ = nullptr;
    GenericFormatController* genericFormatController_ = nullptr;
    // The commit itself raised the exception: nothing to wait for.
    std::atomic<bool> commitFailedWithException_{false};

    // +Actions
    // The partition-map table's own selection is being followed: its other
    // chosen rows stay chosen.
    bool keepMapTableRows_ = false;
    std::vector<int32_t> selectedMapRowIDs() const;
    bool refusedWithText(bool ok, const QString& title, const QString& text);
    void installRowRemovers();
    // +Sheets: the sheet controllers and the format sheets; the Clone
    // command, with the user default "enableCloning", after the menus.
    void makeSheetControllers();
    void buildCloneCommand();
    SheetRunners sheetRunners_;
    std::vector<std::unique_ptr<HVTableViewDataSource>> rowRemovers_;
    // +Menus
    void buildOperationMenus();
    void watchForValidation();
    QTimer validationTimer_;
    mutable QPointer<QWidget> lastKeyWindow_;
    QAction* undoMenuItem_ = nullptr;
    QAction* redoMenuItem_ = nullptr;
    // +Toolbar
    QToolBar* toolbar_ = nullptr;
    std::map<QString, QAction*> toolbarItems_;
    HVStatusBarButton* goButton_ = nullptr;
    std::vector<std::string> currentWarnings_;
    bool haveWarnings_ = false;
    void buildGoButton();
    void saveToolbarState();
    // +Commit
    // A disk still busy (just unmounted, a probe of udev's on it) is asked
    // again every 100 ms, `busyRetries` times, before Go is refused.
    void startCommit(int busyRetries = 30);
    void commitDidEnd(bool ok);
    void unmountForCommit(const std::vector<std::string>& disks);
    bool commitUnmountOutcome(const std::shared_ptr<HVDisk>& volume, bool ok, const std::string& reason);
    void refuseCommitForBusyDisk(const std::string& disk, const std::string& reason);
    std::optional<std::vector<QVDiskProcess>> listDiskUsers(const std::string& device);
    void askBadBlockQuestion(std::function<void(int)> answer);
    void pumpCommitProgress();
    void commitResultAlert(bool ok, bool skipped);
    std::unique_ptr<QVCommitDelegate> commitDelegate_;
    QPointer<QDialog> commitSheet_;  // a QVCommitProgressSheet
    std::shared_ptr<void> awake_;
    // The unmounts Go waits for: volume name -> its whole disk's path.
    std::map<std::string, std::string> commitUnmounts_;
    QTimer commitUnmountTimeout_;
    QTimer commitProgressTimer_;
    bool commitStopRequested_ = false;
    bool commitRetryPending_ = false;
};
