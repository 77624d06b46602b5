/*
 * Decides from a snapshot of facts whether a command is enabled. isEnabled first refuses
 * disk-changing commands during a commit, then passes the action to the rule function for the kind
 * of item that asks; those functions share the small predicates at the top. Rules match exact
 * action strings, colon included. A name that no branch matches ends up enabled (in the menu only
 * while no sheet is up), so a command that needs a condition needs a branch in each function that
 * can be asked about it.
 */
#include "gui/app/QVActionRules.h"

#include <set>

namespace {

using State = QVValidationState;

bool mainOrMapKey(const State& s) { return s.key == State::Key::Main || s.key == State::Key::PartitionMap; }

// Free space alone is not enough: a map also marked full refuses a new partition.
bool canCreate(const State& s) { return s.diskWritable && s.mapUsable() && s.mapHasFreeSpace && !s.mapIsFull; }

bool diskOffered(const State& s) { return s.diskSelected && !s.diskIsRootDevice; }

bool formattable(const State& s) { return s.diskWritable && s.partitionSelected && s.partitionHasFormatUI; }

bool destroyable(const State& s) { return s.diskWritable && s.partitionSelected && s.partitionDestroyable; }

// An HFS+ volume that can be wrapped, or a wrapped one that can be unwrapped.
bool wrappable(const State& s) {
    if (!(s.diskWritable && s.mapUsable() && s.partitionSelected && s.partitionType == "Apple_HFS")) return false;
    // The version is tested for presence before it is read; 1 to 4 pass, so 5 is refused here
    // though caseConvertible accepts it.
    if (!s.fsVersion || *s.fsVersion < 1 || *s.fsVersion > 4) return false;
    // Any one of three facts is enough, so the size limit does not stop an existing wrapper from
    // being removed. A volume of exactly 256 GiB (274877906944 bytes) is 262144 bytes over the
    // limit and needs the option bit.
    return s.wrapped.value_or(0) != 0 || (s.hfsOptionFlags & 2) != 0 ||
           s.partitionBytes <= QVActionRules::kLargestWrappableBytes;
}

// An HFS+ or HFSX volume whose case sensitivity can be switched: not one in
// a wrapper, unless it is case-sensitive already.
bool caseConvertible(const State& s) {
    if (!(s.diskWritable && s.mapUsable() && s.partitionSelected)) return false;
    if (s.partitionType != "Apple_HFS" && s.partitionType != "Apple_HFSX") return false;
    // Versions from 4 up pass, with no upper bound.
    if (!s.fsVersion || *s.fsVersion <= 3) return false;
    return s.wrapped.value_or(0) == 0 || s.caseSensitive != 0;
}

bool menuRule(const std::string& a, const State& s) {
    if (a == "showAboutPanel:") return true;
    const bool A = s.diskChangeAllowed;
    // From here on each rule can rely on no sheet being up.
    if (!A) return false;
    if (a == "gotoWebsite:") return !s.startupDiscMode && s.websiteKnown;
    if (a == "orderFrontBugReportPanel:") return !s.startupDiscMode;
    if (a == "checkForUpdates:") return s.updaterIdle;
    if (a == "createPartition:") return canCreate(s);
    // Asks for a map or the no-map marker, not for mapUsable(), so a map with a nonzero repair
    // state can still be replaced. With neither flag set the command is refused.
    if (a == "createPartitionMap:") return s.diskWritable && (s.mapIsMap || s.mapIsNull);
    if (a == "wipePartition:") return s.diskWritable && s.partitionSelected;
    if (a == "formatPartition:") return formattable(s);
    if (a == "delete:") {
        // The same command means a partition or a queued operation, depending on which window has
        // the keyboard; with key Other it is refused.
        if (mainOrMapKey(s)) return destroyable(s);
        return s.key == State::Key::Operations && s.operationRowSelected;
    }
    if (a == "sortPartitionMap:") return s.diskWritable && s.mapUsable() && s.mapSortable;
    if (a == "commitChanges:" || a == "revert:") return s.operationsQueued;
    // The operations chosen in the operations panel's table.
    if (a == "cancelOperation:") return s.operationRowSelected;
    if (a == "print:") return s.mapUsable();
    if (a == "wrapOrUnwrapPartition:") return wrappable(s);
    if (a == "toggleCaseSensitivity:") return caseConvertible(s);
    if (a == "expandPartitionMap:") return s.diskWritable && s.mapUsable() && s.mapCouldExpand;
    if (a == "changePartitionScheme:") return s.schemePopUpEnabled;
    if (a == "writeMBRBootCode:") return s.mapHoldsMBRBootCode && !s.mapHasMBRBootCode;
    if (a == "cloneVolume:") return s.partitionSelected;
    if (a == "mountSelectedDisk:" || a == "toggleMountedForSelectedDisk:") return diskOffered(s);
    if (a == "unmountSelectedDisk:") return diskOffered(s) && s.diskHasMounts;
    if (a == "ejectSelectedDisk:") return diskOffered(s) && s.diskEjectable;
    // The Edit menu's Undo and Redo act on the queue's history.
    if (a == "undo:") return s.canUndo;
    if (a == "redo:") return s.canRedo;
    return true;
}

// Toolbar items do not look at whether a sheet is up.
bool toolbarRule(const std::string& a, const State& s) {
    // Creating does not depend on a selected partition, so unlike the three rules below it ignores
    // which window has the keyboard.
    if (a == "createPartition:") return canCreate(s);
    if (a == "wipePartition:") return mainOrMapKey(s) && s.diskWritable && s.partitionSelected;
    if (a == "formatPartition:") return mainOrMapKey(s) && formattable(s);
    if (a == "destroyPartition:") return mainOrMapKey(s) && destroyable(s);
    if (a == "sortPartitionMap:") return s.diskWritable && s.mapUsable() && s.mapSortable;
    if (a == "commitChanges:") return s.operationsQueued;
    if (a == "mountSelectedDisk:" || a == "toggleMountedForSelectedDisk:") return diskOffered(s);
    if (a == "unmountSelectedDisk:") return diskOffered(s) && s.diskHasMounts;
    if (a == "ejectSelectedDisk:") return diskOffered(s) && s.diskEjectable;
    return true;
}

// Going through menuRule makes the Go control obey the sheet test too: with operations queued and
// a sheet up, it is disabled while the toolbar's commitChanges: stays enabled.
bool statusBarRule(const std::string& a, const State& s) {
    if (a == "createPartition:") return canCreate(s);
    // The Go control is offered as the Go command is.
    if (a == "commitChanges:") return menuRule(a, s);
    return true;
}

}  // namespace

namespace QVActionRules {

bool changesDisks(const std::string& action) {
    // Undo, redo and cancel belong here because they alter the queue being committed. A command
    // left out is judged during a commit by its ordinary rule alone.
    static const std::set<std::string> kinds = {
        "createPartition:",      "createPartitionMap:",   "wipePartition:",     "formatPartition:",
        "delete:",               "destroyPartition:",     "sortPartitionMap:",  "commitChanges:",
        "revert:",               "wrapOrUnwrapPartition:", "toggleCaseSensitivity:", "expandPartitionMap:",
        "changePartitionScheme:", "writeMBRBootCode:",    "mountSelectedDisk:", "unmountSelectedDisk:",
        "toggleMountedForSelectedDisk:", "ejectSelectedDisk:", "undo:",          "redo:",
        "toggleDiskLock:",       "cancelOperation:", "cloneVolume:",
    };
    return kinds.count(action) > 0;
}

bool isEnabled(const std::string& action, const QVValidationState& state) {
    // Tested before the switch so that it binds all three kinds of item: undo: is refused during a
    // commit even when canUndo is true.
    if (state.committing && changesDisks(action)) return false;
    switch (state.item) {
    case QVValidationState::Item::Menu: return menuRule(action, state);
    case QVValidationState::Item::Toolbar: return toolbarRule(action, state);
    case QVValidationState::Item::StatusBar: return statusBarRule(action, state);
    }
    return false;
}

}  // namespace QVActionRules
