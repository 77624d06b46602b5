// Undo manager: stacks of undo steps, each a group of inverse actions.
// An action registered while undoing becomes part of the matching redo step;
// one registered while redoing becomes part of an undo step; one registered
// otherwise starts the history afresh past that point (the redo steps go).
// Registrations between beginUndoGrouping and the matching endUndoGrouping
// (nested groups fold into the outermost) form one step; a registration
// outside any group is a step of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Posted through HVNotificationCenter::defaultCenter() with the manager as object.
inline constexpr const char* HVUndoManagerDidUndoChangeNotification = "NSUndoManagerDidUndoChangeNotification";
inline constexpr const char* HVUndoManagerDidRedoChangeNotification = "NSUndoManagerDidRedoChangeNotification";

class HVUndoManager {
public:
    using Action = std::function<void()>;

    HVUndoManager() = default;
    HVUndoManager(const HVUndoManager&) = delete;
    HVUndoManager& operator=(const HVUndoManager&) = delete;

    // Records an inverse action; target (not owned, may be null) names the
    // object it acts on, for removeAllActionsWithTarget.
    void registerUndo(const void* target, Action action);
    void registerUndo(Action action) { registerUndo(nullptr, std::move(action)); }

    void beginUndoGrouping();
    void endUndoGrouping();  // raises NSInternalInconsistencyException without an open group
    int groupingLevel() const { return level_; }

    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    bool isUndoing() const { return mode_ == Undoing; }
    bool isRedoing() const { return mode_ == Redoing; }

    // Run the newest step's actions, newest first. Both raise
    // NSInternalInconsistencyException while a group is open or during
    // another undo or redo; with nothing to do they do nothing.
    void undo();
    void redo();
    // Undoes every recorded step, newest first, as one step of whichever
    // manager the inverse actions register with (a temporary manager that
    // stood in for one request is undone this way).
    void undoAll();

    void removeAllActions();
    void removeAllActionsWithTarget(const void* target);

    // Nesting counter: registration is off while it is above 0.
    void disableUndoRegistration() { disabled_++; }
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const { return disabled_ == 0; }

    // Names the step being recorded (or, outside a group, the newest undo step).
    void setActionName(const std::string& name);
    std::string undoActionName() const;
    std::string redoActionName() const;

private:
    struct Entry {
        const void* target;
        Action action;
    };
    struct Group {
        std::vector<Entry> actions;
        std::string name;
    };
    enum Mode { Normal, Undoing, Redoing };

    void run(std::vector<Group>& from, Mode mode, const char* notification);
    void closeGroup(Group&& g);

    std::vector<Group> undoStack_, redoStack_;
    Group open_;      // the group being recorded
    int level_ = 0;   // explicit nesting depth
    Mode mode_ = Normal;
    int disabled_ = 0;
};
