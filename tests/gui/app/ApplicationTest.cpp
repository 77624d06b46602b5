// The application object's deferral of main-thread work: asked for inside an
// event it waits until the outermost event is done, in the order asked, also
// after a handler threw; asked outside any event it runs at once.
#include <gtest/gtest.h>

#include <QEvent>
#include <QTest>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/HVException.h"
#include "base/HVMainThread.h"
#include "gui/app/HVApplication.h"
#include "gui/app/HVSafePerform.h"

namespace {

// A number of its own from Qt's user range, so no event that Qt sends by itself can set off a
// handler.
const QEvent::Type kRun = static_cast<QEvent::Type>(QEvent::registerEventType());

// Runs the handler it is given for each of its events.
class Target : public QObject {
public:
    std::function<void()> handler;
    // Other events go on to QObject, so the object still behaves normally. An exception from the
    // handler is not caught here: it has to travel up into the application object, whose treatment
    // of it is under test.
    bool event(QEvent* e) override {
        if (e->type() != kRun) return QObject::event(e);
        if (handler) handler();
        return true;
    }
};

// Records what ran and in which order. The closure from `add` copies the text but points back at
// this object, so a Log must stay in place until the work it handed out has run.
struct Log {
    std::vector<std::string> lines;
    std::function<void()> add(const std::string& s) {
        return [this, s] { lines.push_back(s); };
    }
};

HVApplication& app() { return *HVApplication::sharedApplication(); }

// `sendEvent` delivers directly and returns once the event has been handled, which is why the
// event can live on the stack and why a line logged after `send` marks the end of the event. The
// handler is replaced on each call, so a target must not be sent to again from inside its own
// handler.
void send(Target& t, std::function<void()> handler) {
    t.handler = std::move(handler);
    QEvent e(kRun);
    QCoreApplication::sendEvent(&t, &e);
}

// `script` acts and logs; `expected` is the complete log in order, including lines from the
// exception handler, so an extra or misplaced line fails the case.
struct DeferralCase {
    const char* name;
    std::function<void(Target&, Log&)> script;
    std::vector<std::string> expected;
};

}  // namespace

class DeferralTest : public ::testing::TestWithParam<DeferralCase> {
protected:
    void SetUp() override {
        // Puts reported exceptions into the same log as the work, so that their order relative to
        // it can be checked too. The exception is thrown again because an `exception_ptr` gives no
        // other way to reach its text.
        HVApplication::setExceptionHandler([this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                log.lines.push_back(std::string("reported ") + x.what());
            }
        });
    }
    // The handler holds `this`, so it must be removed before the fixture is destroyed.
    void TearDown() override { HVApplication::setExceptionHandler({}); }
    Log log;
};

TEST_P(DeferralTest, RunsWhereTheRulesSay) {
    Target target;
    // Called straight from the test body, outside any event, so only the events a script sends
    // count.
    GetParam().script(target, log);
    EXPECT_EQ(log.lines, GetParam().expected);
    // Nothing may be left queued and the event nesting must be back at zero, after the throwing
    // cases as well; otherwise the next test would find its work deferred.
    EXPECT_EQ(app().deferredCount(), 0u);
    EXPECT_FALSE(app().isProcessingEvent());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DeferralTest,
    ::testing::Values(
        DeferralCase{"OutsideAnEventRunsAtOnce",
                     [](Target&, Log& l) {
                         app().performOnMainThread(l.add("work"));
                         l.lines.push_back("returned");
                     },
                     {"work", "returned"}},
        DeferralCase{"InsideAnEventRunsAfterTheHandlerInOrder",
                     [](Target& t, Log& l) {
                         // Two differently named calls are used on purpose: both must feed one
                         // queue, or "second" could overtake "first". "event done" coming last
                         // shows that the queue is emptied before `sendEvent` returns.
                         send(t, [&l] {
                             app().performOnMainThread(l.add("first"));
                             app().safelyPerformOnMainThread(l.add("second"));
                             l.lines.push_back("handler done");
                         });
                         l.lines.push_back("event done");
                     },
                     {"handler done", "first", "second", "event done"}},
        DeferralCase{"ANestedEventWaitsForTheOutermost",
                     [](Target& t, Log& l) {
                         // A second target is needed, since sending to `t` again would overwrite
                         // the handler that is still running. When the inner event ends the outer
                         // one is still open, so nothing runs yet; both pieces then run in the
                         // order asked, whatever depth they came from.
                         Target inner;
                         send(t, [&] {
                             app().performOnMainThread(l.add("outer work"));
                             send(inner, [&] { app().performOnMainThread(l.add("inner work")); });
                             l.lines.push_back("inner event done");
                         });
                     },
                     {"inner event done", "outer work", "inner work"}},
        DeferralCase{"AThrowingHandlerStillLetsTheWorkRunThenIsReported",
                     [](Target& t, Log& l) {
                         send(t, [&l] {
                             app().performOnMainThread(l.add("work"));
                             // The exception stops at the application object: the queued work runs
                             // first, then the report is made, and `send` returns normally so that
                             // "event done" is still logged.
                             throw std::out_of_range("vector::at");
                         });
                         l.lines.push_back("event done");
                     },
                     {"work", "reported vector::at", "event done"}},
        DeferralCase{"WorkAskedByDeferredWorkRunsAtOnce",
                     [](Target& t, Log& l) {
                         send(t, [&l] {
                             // By the time deferred work runs, the event counts as over, so a
                             // further request is carried out on the spot. "more work" therefore
                             // lands between the two lines of the work that asked for it and not
                             // after them.
                             app().performOnMainThread([&l] {
                                 l.lines.push_back("work");
                                 app().performOnMainThread(l.add("more work"));
                                 l.lines.push_back("work done");
                             });
                         });
                     },
                     {"work", "more work", "work done"}},
        DeferralCase{"ThrowingDeferredWorkIsReportedAndTheRestRuns",
                     [](Target& t, Log& l) {
                         send(t, [&l] {
                             // The report carries the second argument, "deferred". A failure in
                             // one piece of work must not drop those queued behind it.
                             app().performOnMainThread([] { throw HVException("Oops", "deferred"); });
                             app().performOnMainThread(l.add("after"));
                         });
                     },
                     {"reported deferred", "after"}}),
    [](const ::testing::TestParamInfo<DeferralCase>& info) { return std::string(info.param.name); });

TEST(HVApplication, SendEventRaisesAgainAfterTheDeferredWork) {
    Log log;
    // Here the exception must reach the caller instead of the handler. The return type is spelled
    // out because a body that only throws would otherwise be deduced as void.
    EXPECT_THROW(app().sendEvent([&]() -> bool {
        app().performOnMainThread(log.add("work"));
        throw std::runtime_error("handler");
    }),
                 std::runtime_error);
    // Checked after the throw has been caught, so the work must have run on the way out.
    EXPECT_EQ(log.lines, std::vector<std::string>{"work"});
}

TEST(HVApplication, WorkAskedFromAnotherThreadRunsOnTheMainThread) {
    std::thread::id ranOn;
    bool ran = false;
    std::thread worker([&] {
        HVSafePerform::onMainThread([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    // Joining first makes the check below certain: the worker has finished asking, and the main
    // thread has not been back to its event loop, so the work can only be waiting.
    worker.join();
    EXPECT_FALSE(ran) << "the worker does not wait, nor run it itself";
    // Waiting runs the event loop, which is what lets the queued work through. `ran` and `ranOn`
    // are then written on this same thread, so they need no lock.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(HVApplication, DelayedWorkRunsLaterFromTheEventLoop) {
    bool ran = false;
    // The call returns before the work has run, and only the event loop turning in the wait below
    // can bring it about. The wait is far longer than the delay to allow for a slow machine.
    HVSafePerform::afterDelay([&] { ran = true; }, 0.05);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
}
