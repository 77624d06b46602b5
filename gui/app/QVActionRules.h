// When a command of the main window is offered: one pure function over the
// facts of the window at one moment, for menu items, toolbar items and
// status-bar items alike. The window gathers the facts and runs it again
// whenever one of them may have changed; nothing is cached between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The facts the rules look at.
struct QVValidationState {
    // Which kind of item asks: the rules differ.
    enum class Item { Menu, Toolbar, StatusBar };
    // Which of the window's windows has the keyboard.
    enum class Key { Main, PartitionMap, Operations, Other };

    Item item = Item::Menu;
    Key key = Key::Main;

    // A: no sheet is up on the main window.
    bool diskChangeAllowed = true;
    bool startupDiscMode = false;
    // An updater exists and is idle.
    bool updaterIdle = false;
    // A commit runs.
    bool committing = false;

    // The selected disk.
    bool diskSelected = false;
    bool diskIsRootDevice = false;
    bool diskHasMounts = false;
    bool diskEjectable = false;
    // W: a selected disk on writable media, not the running system's, while
    // no background job runs.
    bool diskWritable = false;

    // The current map: none, the marker of no recognised map, or a map.
    bool mapIsMap = false;
    bool mapIsNull = false;
    int mapRepairState = 0;
    bool mapHasFreeSpace = false;
    bool mapIsFull = false;
    bool mapSortable = false;       // the map can sort its partitions
    bool mapCouldExpand = false;
    bool mapHoldsMBRBootCode = false;  // the scheme keeps MBR boot code
    bool mapHasMBRBootCode = false;
    // The scheme pop-up of the disk details is visible and enabled.
    bool schemePopUpEnabled = false;

    // The selected partition.
    bool partitionSelected = false;
    bool partitionDestroyable = false;  // the map could destroy it
    bool partitionHasFormatUI = false;  // its support class has a format sheet
    std::string partitionType;
    std::optional<int64_t> fsVersion;   // filesystem property "FS Version"
    std::optional<int64_t> wrapped;     // "Wrapped"
    int64_t caseSensitive = 0;          // "Case Sensitive"
    uint64_t partitionBytes = 0;
    // The HFS engine's option word (bit value 2 allows wrapping large volumes).
    uint32_t hfsOptionFlags = 0;

    // The queue and the operations panel.
    bool operationsQueued = false;
    bool operationRowSelected = false;
    bool canUndo = false;
    bool canRedo = false;

    // U: a map whose repair state is 0.
    bool mapUsable() const { return mapIsMap && mapRepairState == 0; }
};

namespace QVActionRules {

// The largest HFS+ volume that can take a wrapper without the engine's
// option: 256 GiB less 256 KiB.
inline constexpr uint64_t kLargestWrappableBytes = 274877644800ull;

// Whether the command named by its action ("createPartition:") is offered.
bool isEnabled(const std::string& action, const QVValidationState& state);

// The commands that change the queue or a disk; none is offered while a
// commit runs.
bool changesDisks(const std::string& action);

}  // namespace QVActionRules
