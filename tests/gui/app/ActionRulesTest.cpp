// When the window offers a command: every rule of the menus, the toolbar and
// the status bar, each run once with all its conditions holding (offered)
// and once with each condition broken alone (not offered); and what a rule
// must not look at (the toolbar ignores whether a sheet is up). No window.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/app/QVActionRules.h"

namespace {

using State = QVValidationState;
using Item = State::Item;
using Key = State::Key;

// Every fact true that some rule asks for: an HFS+ volume that can be
// wrapped, on a writable disk with an Apple-style map that can sort and
// expand, a GUID-style boot code slot still empty, and so on.
State everything(Item item) {
    // One call yields a state in which every row without a `setUp` must be offered. Facts left out
    // here keep the defaults of `State`, and the table leans on them: `websiteKnown` has to start
    // true for the gotoWebsite: row to pass, and `committing` has to start false. A new fact that
    // some rule asks for must be set here unless its default already satisfies that rule.
    State s;
    s.item = item;
    s.key = Key::Main;
    s.diskChangeAllowed = true;
    s.startupDiscMode = false;
    s.updaterIdle = true;
    s.diskSelected = true;
    s.diskIsRootDevice = false;
    s.diskHasMounts = true;
    s.diskEjectable = true;
    s.diskWritable = true;
    s.mapIsMap = true;
    // Zero stands for a map in no repair; `U` breaks it with 1.
    s.mapRepairState = 0;
    s.mapHasFreeSpace = true;
    s.mapIsFull = false;
    s.mapSortable = true;
    s.mapCouldExpand = true;
    // These two belong together: the scheme has room for MBR boot code and none is there yet,
    // which is what writeMBRBootCode: needs. `BootSlot` and `NoBootCode` each turn one of them
    // round.
    s.mapHoldsMBRBootCode = true;
    s.mapHasMBRBootCode = false;
    s.schemePopUpEnabled = true;
    s.partitionSelected = true;
    s.partitionDestroyable = true;
    s.partitionHasFormatUI = true;
    s.partitionType = "Apple_HFS";
    // Version 4 goes with type Apple_HFS as plain HFS+, and 5 is HFSX. The version conditions
    // below move this value to 5, to 3 or to none.
    s.fsVersion = 4;
    s.wrapped = 0;
    s.caseSensitive = 0;
    // 100 GiB, or 107,374,182,400 bytes, has to stay within `kLargestWrappableBytes`; otherwise
    // the wrapOrUnwrapPartition: row would fail before any condition was broken.
    s.partitionBytes = 100ull << 30;
    s.operationsQueued = true;
    s.operationRowSelected = true;
    s.canUndo = s.canRedo = true;
    return s;
}

// One thing a rule asks for, stored as the change that makes it untrue. `breakIt` edits the state
// it is handed, so callers pass a copy. `name` completes the failure message "without ...", so it
// words the condition as it holds, not as it is broken.
struct Condition {
    const char* name;
    std::function<void(State&)> breakIt;
};

// The conditions are constructed in the order they stand here, ahead of the first use of
// `rules()`, which copies them into its rows. Each should disturb only its own fact; if it upset a
// second one, a row could pass for the wrong reason.
const Condition A{"no sheet", [](State& s) { s.diskChangeAllowed = false; }};
const Condition W{"writable disk", [](State& s) { s.diskWritable = false; }};
const Condition U{"a map in no repair", [](State& s) { s.mapRepairState = 1; }};
const Condition Free{"free space", [](State& s) { s.mapHasFreeSpace = false; }};
const Condition NotFull{"a map not full", [](State& s) { s.mapIsFull = true; }};
const Condition Selected{"a selected partition", [](State& s) { s.partitionSelected = false; }};
const Condition FormatUI{"a format sheet", [](State& s) { s.partitionHasFormatUI = false; }};
const Condition Destroyable{"a partition the map can destroy", [](State& s) { s.partitionDestroyable = false; }};
// `Key::Other` is neither of the two accepted keys, so a single change breaks both alternatives at
// once.
const Condition MainOrMapKey{"the main window or the map panel key", [](State& s) { s.key = Key::Other; }};
const Condition Sortable{"a map that sorts", [](State& s) { s.mapSortable = false; }};
const Condition Queued{"a queued operation", [](State& s) { s.operationsQueued = false; }};
const Condition NotStartupDisc{"not a start-up disc", [](State& s) { s.startupDiscMode = true; }};
const Condition WebsiteKnown{"a website to go to", [](State& s) { s.websiteKnown = false; }};
const Condition UpdaterIdle{"an idle updater", [](State& s) { s.updaterIdle = false; }};
// Either fact alone satisfies the rule, so both must be cleared to break it. Clearing only
// `mapIsMap` would leave the outcome to `mapIsNull`.
const Condition MapOrNull{"a map or no recognised map", [](State& s) { s.mapIsMap = false; s.mapIsNull = false; }};
const Condition Expandable{"a map that can expand", [](State& s) { s.mapCouldExpand = false; }};
const Condition SchemePopUp{"the scheme pop-up", [](State& s) { s.schemePopUpEnabled = false; }};
const Condition BootSlot{"a scheme with MBR boot code", [](State& s) { s.mapHoldsMBRBootCode = false; }};
const Condition NoBootCode{"no boot code yet", [](State& s) { s.mapHasMBRBootCode = true; }};
const Condition Disk{"a selected disk", [](State& s) { s.diskSelected = false; }};
const Condition NotRoot{"not the system's disk", [](State& s) { s.diskIsRootDevice = true; }};
const Condition Mounts{"mounted volumes", [](State& s) { s.diskHasMounts = false; }};
const Condition Ejectable{"ejectable media", [](State& s) { s.diskEjectable = false; }};
const Condition HFSType{"type Apple_HFS", [](State& s) { s.partitionType = "Apple_UFS"; }};
// 5 is a valid version, only not the HFS+ one, so this shows that wrapping turns down HFSX even
// while the type still reads Apple_HFS.
const Condition HFSPlus{"an HFS+ version", [](State& s) { s.fsVersion = 5; }};
// Empties the optional, which is a different case from holding an unsuitable number: a rule must
// cope with a volume whose version is unknown.
const Condition NoVersion{"a filesystem version", [](State& s) { s.fsVersion.reset(); }};
// 3 is used because 5 would not break this one: toggleCaseSensitivity: accepts both 4 and 5, so
// the value has to lie outside the pair.
const Condition PlusOrX{"an HFS+ or HFSX version", [](State& s) { s.fsVersion = 3; }};
const Condition CanUndo{"something to undo", [](State& s) { s.canUndo = false; }};
const Condition CanRedo{"something to redo", [](State& s) { s.canRedo = false; }};
const Condition OperationRow{"an operation chosen in its table", [](State& s) { s.operationRowSelected = false; }};

// One row of the table: an action as one kind of item, with the conditions it needs. The same
// action may have several rows, each with its own `setUp`, when there is more than one way for it
// to be offered. `setUp` may be left empty and is tested before it is called.
struct Rule {
    const char* action;
    Item item;
    std::vector<Condition> needs;
    // Changes to `everything` this rule starts from.
    std::function<void(State&)> setUp = {};
};

// Readable but not unique: "menu delete:" comes out for three rows, so the test name puts the
// row's index in front.
std::string caseName(const Rule& r) {
    const char* item = r.item == Item::Menu ? "menu" : r.item == Item::Toolbar ? "toolbar" : "status bar";
    return std::string(item) + " " + r.action;
}

const std::vector<Rule>& rules() {
    // Built on the first call and kept for the whole run, so the reference stays good for both the
    // parameterised suite and the sheet test that walks it. A condition missing from a row's list
    // is simply not tested, so a new requirement in a rule needs adding to each row it touches.
    static const std::vector<Rule> table = {
        // ---- menu items ----
        {"gotoWebsite:", Item::Menu, {NotStartupDisc, WebsiteKnown, A}},
        {"orderFrontBugReportPanel:", Item::Menu, {NotStartupDisc, A}},
        {"toggleDrawer:", Item::Menu, {A}},
        {"checkForUpdates:", Item::Menu, {UpdaterIdle, A}},
        {"createPartition:", Item::Menu, {W, U, Free, NotFull, A}},
        {"createPartitionMap:", Item::Menu, {W, MapOrNull, A}},
        {"createPartitionMap:", Item::Menu, {W, A}, [](State& s) { s.mapIsMap = false; s.mapIsNull = true; }},
        {"wipePartition:", Item::Menu, {W, Selected, A}},
        {"formatPartition:", Item::Menu, {W, Selected, FormatUI, A}},
        {"delete:", Item::Menu, {W, Selected, Destroyable, A}},
        {"delete:", Item::Menu, {W, Selected, Destroyable, A}, [](State& s) { s.key = Key::PartitionMap; }},
        // With the operations panel key only its selection counts: even a
        // read-only disk without a selected partition.
        {"delete:",
         Item::Menu,
         {{"a selected operation", [](State& s) { s.operationRowSelected = false; }}, A},
         [](State& s) {
             // Starts with facts that would refuse the partition form of delete:, so being offered
             // here can only come from the operation row.
             s.key = Key::Operations;
             s.diskWritable = false;
             s.partitionSelected = false;
         }},
        {"sortPartitionMap:", Item::Menu, {W, U, Sortable, A}},
        {"commitChanges:", Item::Menu, {Queued, A}},
        {"revert:", Item::Menu, {Queued, A}},
        {"cancelOperation:", Item::Menu, {OperationRow, A}},
        {"print:", Item::Menu, {U, A}},
        {"toggleDisplayMinSizes:", Item::Menu, {A}},
        {"toggleDisplaySystemPartitions:", Item::Menu, {A}},
        {"wrapOrUnwrapPartition:", Item::Menu, {W, U, Selected, HFSType, HFSPlus, NoVersion, A}},
        {"toggleCaseSensitivity:", Item::Menu, {W, U, Selected, HFSType, NoVersion, PlusOrX, A}},
        {"toggleCaseSensitivity:", Item::Menu, {W, U, Selected, A},
         [](State& s) { s.partitionType = "Apple_HFSX"; s.fsVersion = 5; }},
        {"expandPartitionMap:", Item::Menu, {W, U, Expandable, A}},
        {"changePartitionScheme:", Item::Menu, {SchemePopUp, A}},
        {"showAboutPanel:", Item::Menu, {}},
        {"writeMBRBootCode:", Item::Menu, {BootSlot, NoBootCode, A}},
        {"cloneVolume:", Item::Menu, {Selected, A}},
        {"mountSelectedDisk:", Item::Menu, {Disk, NotRoot, A}},
        {"toggleMountedForSelectedDisk:", Item::Menu, {Disk, NotRoot, A}},
        {"unmountSelectedDisk:", Item::Menu, {Disk, NotRoot, Mounts, A}},
        {"ejectSelectedDisk:", Item::Menu, {Disk, NotRoot, Ejectable, A}},
        {"undo:", Item::Menu, {CanUndo, A}},
        {"redo:", Item::Menu, {CanRedo, A}},
        {"orderFrontPreferencePanel:", Item::Menu, {A}},
        {"toggleInspector:", Item::Menu, {A}},
        // ---- toolbar items: no rule looks at A ----
        {"createPartition:", Item::Toolbar, {W, U, Free, NotFull}},
        {"wipePartition:", Item::Toolbar, {MainOrMapKey, W, Selected}},
        {"formatPartition:", Item::Toolbar, {MainOrMapKey, W, Selected, FormatUI}},
        {"destroyPartition:", Item::Toolbar, {MainOrMapKey, W, Selected, Destroyable}},
        {"destroyPartition:", Item::Toolbar, {W, Selected, Destroyable}, [](State& s) { s.key = Key::PartitionMap; }},
        {"sortPartitionMap:", Item::Toolbar, {W, U, Sortable}},
        {"commitChanges:", Item::Toolbar, {Queued}},
        {"mountSelectedDisk:", Item::Toolbar, {Disk, NotRoot}},
        {"toggleMountedForSelectedDisk:", Item::Toolbar, {Disk, NotRoot}},
        {"unmountSelectedDisk:", Item::Toolbar, {Disk, NotRoot, Mounts}},
        {"ejectSelectedDisk:", Item::Toolbar, {Disk, NotRoot, Ejectable}},
        {"toggleOperationsPanel:", Item::Toolbar, {}},
        // ---- status-bar items ----
        {"createPartition:", Item::StatusBar, {W, U, Free, NotFull}},
        // The Go control follows the Go command.
        {"commitChanges:", Item::StatusBar, {Queued, A}},
        {"toggleInspector:", Item::StatusBar, {}},
    };
    return table;
}

class ActionRulesTest : public ::testing::TestWithParam<Rule> {};

// A row with no needs, such as showAboutPanel:, gets only the positive check in a menu. The
// expectations do not stop the test, so one run reports all the conditions a rule overlooks.
TEST_P(ActionRulesTest, OfferedWhenEveryConditionHoldsAndNotWhenAnyIsBroken) {
    const Rule& r = GetParam();
    State base = everything(r.item);
    // Applied before anything is broken, so the conditions work on the adjusted state. For the
    // second createPartitionMap: row that means a map that is null instead of recognised.
    if (r.setUp) r.setUp(base);
    EXPECT_TRUE(QVActionRules::isEnabled(r.action, base)) << "with every condition holding";
    for (const Condition& c : r.needs) {
        // A fresh copy for each condition keeps the breaks from piling up. For wipePartition: in
        // the menu the three copies lack a writable disk, a selection and the sheet-free state in
        // turn, with the other two still holding.
        State broken = base;
        c.breakIt(broken);
        EXPECT_FALSE(QVActionRules::isEnabled(r.action, broken)) << "without " << c.name;
    }
    // A sheet does not change a toolbar item or a plain status-bar item.
    if (r.item == Item::Toolbar || (r.item == Item::StatusBar && std::string(r.action) != "commitChanges:")) {
        // Copied from the unbroken `base`, so the sheet is the only difference. The Go control of
        // the status bar is left out above because its row lists `A` and expects the opposite.
        State sheet = base;
        sheet.diskChangeAllowed = false;
        EXPECT_TRUE(QVActionRules::isEnabled(r.action, sheet)) << "with a sheet up";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ActionRulesTest, ::testing::ValuesIn(rules()),
                         [](const ::testing::TestParamInfo<Rule>& info) {
                             // The index keeps names apart where an action has several rows, since
                             // names within a suite must be unique. The first row becomes
                             // "0_menu_gotoWebsite_". Inserting a row renumbers all those after
                             // it, which matters to anyone filtering by full name.
                             std::string n = std::to_string(info.index) + "_" + caseName(info.param);
                             // A test name may hold only letters, digits and underscores, so the
                             // space and the colon are replaced. The cast is needed because
                             // `isalnum` is undefined for negative values.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The HFS+ size limit of wrapping, and what a wrapper does to the rules.
TEST(ActionRules, WrappingLargeVolumesAndCaseSensitivityInsideAWrapper) {
    // `wrap` and `caseToggle` are the expected answers for the two commands. The first two rows
    // differ only in the option flags, and 2 lifts the size limit. The limit itself is still
    // allowed and 512 bytes more is not. Unwrapping ignores size, as the third row shows. Inside a
    // wrapper, case sensitivity can be toggled only when it is already on: compare the third row
    // with the last.
    struct Case {
        const char* what;
        uint64_t bytes;
        int64_t wrapped;
        uint32_t optionFlags;
        int64_t caseSensitive;
        bool wrap, caseToggle;
    } cases[] = {
        {"300 GB, not wrapped", 300'000'000'000ull, 0, 0, 0, false, true},
        {"300 GB, not wrapped, engine option 2", 300'000'000'000ull, 0, 2, 0, true, true},
        {"300 GB, wrapped (unwrap)", 300'000'000'000ull, 1, 0, 0, true, false},
        {"at the limit", QVActionRules::kLargestWrappableBytes, 0, 0, 0, true, true},
        {"a block beyond the limit", QVActionRules::kLargestWrappableBytes + 512, 0, 0, 0, false, true},
        {"wrapped and case-sensitive", 1ull << 30, 1, 0, 1, true, true},
    };
    for (const Case& c : cases) {
        // Starts afresh for each case so that no value carries over, then sets only the four facts
        // the cases vary.
        State s = everything(Item::Menu);
        s.partitionBytes = c.bytes;
        s.wrapped = c.wrapped;
        s.hfsOptionFlags = c.optionFlags;
        s.caseSensitive = c.caseSensitive;
        EXPECT_EQ(QVActionRules::isEnabled("wrapOrUnwrapPartition:", s), c.wrap) << c.what;
        EXPECT_EQ(QVActionRules::isEnabled("toggleCaseSensitivity:", s), c.caseToggle) << c.what;
    }
    // An HFSX volume is never wrapped.
    State hfsx = everything(Item::Menu);
    // Type and version change together, as on a real HFSX volume. The same pair is accepted by
    // toggleCaseSensitivity: in the table, so the refusal belongs to wrapping alone.
    hfsx.partitionType = "Apple_HFSX";
    hfsx.fsVersion = 5;
    EXPECT_FALSE(QVActionRules::isEnabled("wrapOrUnwrapPartition:", hfsx));
}

// With a sheet up every menu command is off but About; while a commit runs
// nothing that changes the queue or a disk is offered, in any kind of item,
// while the panels still toggle.
TEST(ActionRules, SheetsAndCommitsTakeCommandsAway) {
    // Taken from the table so that a new menu row is covered here without further work. Repeated
    // actions are merely checked again, and no `setUp` is applied.
    std::vector<std::string> menuActions;
    for (const Rule& r : rules())
        if (r.item == Item::Menu) menuActions.push_back(r.action);
    State sheet = everything(Item::Menu);
    sheet.diskChangeAllowed = false;
    // Comparing with the name test covers both directions in one line: About must be on, and the
    // others must be off.
    for (const std::string& a : menuActions)
        EXPECT_EQ(QVActionRules::isEnabled(a, sheet), a == "showAboutPanel:") << a;

    for (Item item : {Item::Menu, Item::Toolbar, Item::StatusBar}) {
        // `diskChangeAllowed` stays true, so a refusal cannot be put down to a sheet. The lists
        // are asked for all three kinds of item, including pairs without a row in the table, such
        // as destroyPartition: in a menu.
        State busy = everything(item);
        busy.committing = true;
        for (const char* a : {"createPartition:", "destroyPartition:", "delete:", "commitChanges:", "revert:",
                              "wipePartition:", "undo:", "redo:", "ejectSelectedDisk:", "toggleMountedForSelectedDisk:",
                              "changePartitionScheme:", "writeMBRBootCode:", "cloneVolume:"})
            EXPECT_FALSE(QVActionRules::isEnabled(a, busy)) << a;
        // These must survive a commit in each kind of item, so a blanket refusal while
        // `committing` is set would fail here.
        for (const char* a : {"toggleInspector:", "toggleOperationsPanel:", "showAboutPanel:"})
            EXPECT_TRUE(QVActionRules::isEnabled(a, busy)) << a;
    }
}

}  // namespace
