/*
 * Records inverse actions as steps and replays them on request. A replay collects what its actions
 * register in open_ and pushes that onto the opposite stack, which is how undo produces redo and
 * the reverse. The mode and the nesting level together decide whether a registration joins open_
 * or becomes a step at once. Calls that do not fit the current state raise an exception before
 * anything is changed.
 */
#include "base/HVUndoManager.h"

#include <algorithm>
#include <utility>

#include "base/HVException.h"
#include "base/HVNotificationCenter.h"

namespace {

[[noreturn]] void inconsistency(const std::string& why) {
    throw HVException("NSInternalInconsistencyException", why);
}

}  // namespace

void HVUndoManager::closeGroup(Group&& g) {
    // Empty groups are dropped, so canUndo does not promise a step that does nothing.
    if (g.actions.empty()) return;
    if (mode_ == Undoing) {
        redoStack_.push_back(std::move(g));
    } else {
        undoStack_.push_back(std::move(g));
    }
}

void HVUndoManager::registerUndo(const void* target, Action action) {
    if (disabled_ > 0 || !action) return;
    // Only a fresh edit discards the redo steps; doing so during a redo would lose those still to
    // come.
    if (mode_ == Normal) redoStack_.clear();
    if (level_ > 0 || mode_ != Normal) {
        open_.actions.push_back({target, std::move(action)});
        return;
    }
    Group g;
    g.actions.push_back({target, std::move(action)});
    closeGroup(std::move(g));
}

void HVUndoManager::beginUndoGrouping() { level_++; }

void HVUndoManager::endUndoGrouping() {
    if (level_ == 0) inconsistency("endUndoGrouping called with no matching begin");
    // Only the outermost end makes a step: begin, A, begin, B, end, end gives one step of A and B.
    // During a replay the level is merely counted, as run() stores the group itself.
    if (--level_ == 0 && mode_ == Normal) closeGroup(std::exchange(open_, Group{}));
}

void HVUndoManager::enableUndoRegistration() {
    if (disabled_ == 0) inconsistency("enableUndoRegistration may only be invoked after disableUndoRegistration");
    disabled_--;
}

void HVUndoManager::run(std::vector<Group>& from, Mode mode, const char* notification) {
    if (level_ > 0) inconsistency("undo or redo called with an open undo group");
    if (mode_ != Normal) inconsistency("undo or redo called during undo or redo");
    if (from.empty()) return;
    // The step leaves its stack before it runs, so actions that alter the stacks cannot disturb
    // the loop over it.
    Group step = std::move(from.back());
    from.pop_back();

    mode_ = mode;
    open_ = Group{};
    open_.name = step.name;  // the matching step keeps the name
    // What the actions register becomes the matching step, even when one throws.
    auto finish = [this, mode] {
        // After a throw, this keeps what was registered so far; the step being replayed is not put
        // back.
        Group collected = std::exchange(open_, Group{});
        auto& to = mode == Undoing ? redoStack_ : undoStack_;
        if (!collected.actions.empty()) to.push_back(std::move(collected));
        mode_ = Normal;
    };
    try {
        // Later actions build on earlier ones, so they are reversed from the newest back.
        for (auto it = step.actions.rbegin(); it != step.actions.rend(); ++it) it->action();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    // Posted only after a replay without a throw, with the mode already Normal, so an observer may
    // itself call undo or redo.
    HVNotificationCenter::defaultCenter().post(notification, this);
}

void HVUndoManager::undo() { run(undoStack_, Undoing, HVUndoManagerDidUndoChangeNotification); }

void HVUndoManager::redo() { run(redoStack_, Redoing, HVUndoManagerDidRedoChangeNotification); }

void HVUndoManager::undoAll() {
    // run() makes the same checks, but only after the steps would have been folded together.
    if (level_ > 0) inconsistency("undo or redo called with an open undo group");
    if (mode_ != Normal) inconsistency("undo or redo called during undo or redo");
    if (undoStack_.empty()) return;
    // Fold every step into one, oldest first, then undo it.
    Group all;
    for (auto& g : undoStack_) {
        // The newest name that is not empty wins: "Add", "", "Move" gives "Move".
        if (!g.name.empty()) all.name = g.name;
        // Recorded order is kept because run() reverses it: steps [A, B] and [C] become A, B, C
        // and are undone as C, B, A.
        for (auto& e : g.actions) all.actions.push_back(std::move(e));
    }
    undoStack_.clear();
    undoStack_.push_back(std::move(all));
    undo();
}

void HVUndoManager::removeAllActions() {
    undoStack_.clear();
    redoStack_.clear();
    // The nesting level stays, so a group open now must still be ended.
    open_ = Group{};
}

void HVUndoManager::removeAllActionsWithTarget(const void* target) {
    auto strip = [target](std::vector<Group>& stack) {
        for (auto& g : stack)
            std::erase_if(g.actions, [target](const Entry& e) { return e.target == target; });
        // Steps left without actions go too, in keeping with closeGroup. A null target removes the
        // actions registered without one.
        std::erase_if(stack, [](const Group& g) { return g.actions.empty(); });
    };
    strip(undoStack_);
    strip(redoStack_);
    std::erase_if(open_.actions, [target](const Entry& e) { return e.target == target; });
}

void HVUndoManager::setActionName(const std::string& name) {
    // While recording or replaying, the name goes to the collected step and the last call wins.
    // Otherwise, with no undo step present, it is discarded.
    if (level_ > 0 || mode_ != Normal) {
        open_.name = name;
    } else if (!undoStack_.empty()) {
        undoStack_.back().name = name;
    }
}

std::string HVUndoManager::undoActionName() const {
    return undoStack_.empty() ? std::string() : undoStack_.back().name;
}

std::string HVUndoManager::redoActionName() const {
    return redoStack_.empty() ? std::string() : redoStack_.back().name;
}
