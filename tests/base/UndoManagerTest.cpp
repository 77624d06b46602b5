#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/HVException.h"
#include "base/HVNotificationCenter.h"
#include "base/HVUndoManager.h"

namespace {

// A queue whose edits register their exact inverses with the current
// manager, and requests made one undo step through a temporary manager.
struct Queue {
    std::vector<int> items;
    HVUndoManager* manager;

    explicit Queue(HVUndoManager* m) : manager(m) {}
    void insert(int x, size_t i) {
        items.insert(items.begin() + long(i), x);
        manager->registerUndo(this, [this, i] { removeAt(i); });
    }
    void add(int x) { insert(x, items.size()); }
    void removeAt(size_t i) {
        const int x = items.at(i);
        items.erase(items.begin() + long(i));
        manager->registerUndo(this, [this, x, i] { insert(x, i); });
    }
    // Adds every value as one undo step; a value < 0 makes the request fail
    // after its edits, which must then leave no trace.
    bool request(const std::vector<int>& values) {
        auto temp = std::make_shared<HVUndoManager>();
        HVUndoManager* real = manager;
        manager = temp.get();
        bool ok = true;
        for (int v : values) {
            add(v);
            if (v < 0) ok = false;
        }
        if (!ok) {
            temp->undoAll();
            manager = real;
            return false;
        }
        manager = real;
        real->registerUndo(this, [temp] { temp->undoAll(); });
        return true;
    }
};

using V = std::vector<int>;

TEST(HVUndoManager, RequestsAreOneStepAndInversesBecomeRedo) {
    HVUndoManager um;
    Queue q(&um);
    struct Step {
        const char* what;
        std::function<void()> act;
        V want;
        bool canUndo, canRedo;
    };
    const std::vector<Step> steps = {
        {"request 1 2 3", [&] { EXPECT_TRUE(q.request({1, 2, 3})); }, V{1, 2, 3}, true, false},
        {"request 4 5", [&] { EXPECT_TRUE(q.request({4, 5})); }, V{1, 2, 3, 4, 5}, true, false},
        {"undo the second", [&] { um.undo(); }, V{1, 2, 3}, true, true},
        {"undo the first", [&] { um.undo(); }, V{}, false, true},
        {"undo with nothing left", [&] { um.undo(); }, V{}, false, true},
        {"redo the first", [&] { um.redo(); }, V{1, 2, 3}, true, true},
        {"redo the second", [&] { um.redo(); }, V{1, 2, 3, 4, 5}, true, false},
        {"undo after redo", [&] { um.undo(); }, V{1, 2, 3}, true, true},
        {"failed request leaves nothing", [&] { EXPECT_FALSE(q.request({7, -1, 8})); }, V{1, 2, 3}, true, true},
        {"a plain edit drops the redo steps", [&] { q.removeAt(0); }, V{2, 3}, true, false},
        {"undo the plain edit", [&] { um.undo(); }, V{1, 2, 3}, true, true},
        {"undo the first request again", [&] { um.undo(); }, V{}, false, true},
        {"redo twice", [&] { um.redo(); um.redo(); }, V{2, 3}, true, false},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(q.items, s.want) << s.what;
        EXPECT_EQ(um.canUndo(), s.canUndo) << s.what;
        EXPECT_EQ(um.canRedo(), s.canRedo) << s.what;
    }
}

TEST(HVUndoManager, GroupingNestingAndOrder) {
    HVUndoManager um;
    std::string log;
    um.beginUndoGrouping();
    um.registerUndo([&] { log += "a"; });
    um.beginUndoGrouping();
    um.registerUndo([&] { log += "b"; });
    um.endUndoGrouping();
    EXPECT_EQ(um.groupingLevel(), 1);
    EXPECT_FALSE(um.canUndo());  // still being recorded
    EXPECT_THROW(um.undo(), HVException);
    um.registerUndo([&] { log += "c"; });
    um.endUndoGrouping();
    um.registerUndo([&] { log += "d"; });  // outside a group: a step of its own
    um.undo();
    EXPECT_EQ(log, "d");
    um.undo();
    EXPECT_EQ(log, "dcba");  // newest first, nested group folded in
    EXPECT_FALSE(um.canUndo());
    EXPECT_FALSE(um.canRedo());  // the actions registered no inverses
    EXPECT_THROW(um.endUndoGrouping(), HVException);
    // An empty group is no step.
    um.beginUndoGrouping();
    um.endUndoGrouping();
    EXPECT_FALSE(um.canUndo());
}

TEST(HVUndoManager, DisableTargetsNamesAndClearing) {
    HVUndoManager um;
    int a = 0, b = 0;
    um.disableUndoRegistration();
    um.disableUndoRegistration();
    um.registerUndo([] {});
    um.enableUndoRegistration();
    um.registerUndo([] {});
    EXPECT_FALSE(um.canUndo());
    um.enableUndoRegistration();
    EXPECT_TRUE(um.isUndoRegistrationEnabled());
    EXPECT_THROW(um.enableUndoRegistration(), HVException);

    um.beginUndoGrouping();
    um.registerUndo(&a, [&] { a++; });
    um.registerUndo(&b, [&] { b++; });
    um.setActionName("Resize");
    um.endUndoGrouping();
    um.registerUndo(&a, [&] { a++; });
    um.setActionName("Rename");
    EXPECT_EQ(um.undoActionName(), "Rename");
    um.removeAllActionsWithTarget(&a);  // the Rename step empties and goes
    EXPECT_EQ(um.undoActionName(), "Resize");
    um.undo();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(um.canUndo());

    // The redo step keeps the name of the step it undoes.
    Queue q(&um);
    q.add(1);
    um.setActionName("Create");
    um.undo();
    EXPECT_EQ(um.redoActionName(), "Create");
    um.removeAllActions();
    EXPECT_FALSE(um.canRedo());
    EXPECT_EQ(um.redoActionName(), "");
}

TEST(HVUndoManager, NotificationsAndThrowingActions) {
    HVUndoManager um, other;
    std::vector<std::string> seen;
    auto reg1 = HVObserverRegistration(
        HVNotificationCenter::defaultCenter(),
        HVNotificationCenter::defaultCenter().addObserver(HVUndoManagerDidUndoChangeNotification, &um,
                                                          [&](const HVNotification&) { seen.push_back("undo"); }));
    auto reg2 = HVObserverRegistration(
        HVNotificationCenter::defaultCenter(),
        HVNotificationCenter::defaultCenter().addObserver(HVUndoManagerDidRedoChangeNotification, &um,
                                                          [&](const HVNotification&) { seen.push_back("redo"); }));
    Queue q(&um);
    q.add(1);
    um.undo();
    um.redo();
    Queue q2(&other);
    q2.add(1);
    other.undo();  // not the observed manager
    EXPECT_EQ(seen, (std::vector<std::string>{"undo", "redo"}));

    // An action that throws leaves the manager usable; what it registered
    // before throwing becomes the redo step.
    HVUndoManager t;
    t.registerUndo([&] {
        t.registerUndo([] {});
        throw std::runtime_error("boom");
    });
    EXPECT_THROW(t.undo(), std::runtime_error);
    EXPECT_FALSE(t.isUndoing());
    EXPECT_TRUE(t.canRedo());
    // Undo from inside an undo is refused.
    t.removeAllActions();
    t.registerUndo([&] { t.undo(); });
    EXPECT_THROW(t.undo(), HVException);
}

}  // namespace
