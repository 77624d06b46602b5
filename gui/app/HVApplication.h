// The application object. Work asked for on the main thread while an event
// is being dispatched waits until the outermost event is done, then runs in
// the order asked (also after an event whose handler threw); asked outside
// any event it runs at once. notify() is the dispatch of every event: it
// keeps exceptions from crossing Qt's event loop and hands them to the
// exception handler (by default a line on standard error).
#pragma once

#include <QApplication>

#include <deque>
#include <exception>
#include <functional>

class HVApplication : public QApplication {
    Q_OBJECT
public:
    using Perform = std::function<void()>;
    using ExceptionHandler = std::function<void(std::exception_ptr)>;

    HVApplication(int& argc, char** argv);
    ~HVApplication() override;

    // The application object when it is an HVApplication, else null.
    static HVApplication* sharedApplication();

    bool notify(QObject* receiver, QEvent* event) override;

    // One event's dispatch (sendEvent): `dispatch` delivers it. A nested
    // call only delivers. The outermost runs the deferred work after the
    // delivery, also when it threw, and then throws again what it caught.
    bool sendEvent(const std::function<bool()>& dispatch);

    bool isProcessingEvent() const { return processingEvent_; }
    size_t deferredCount() const { return performQueue_.size(); }

    // Runs now, or after the outermost event while one is dispatched.
    // Main thread only.
    void performOnMainThread(Perform perform);
    // From any thread: has the main thread run performOnMainThread; waits
    // until it ran exactly when called on the main thread.
    void safelyPerformOnMainThread(Perform perform);
    // performOnMainThread after the delay, from the main thread's event loop.
    void safelyPerformAfterDelay(Perform perform, double seconds);

    // Where exceptions that escaped an event handler or deferred work go.
    static void setExceptionHandler(ExceptionHandler handler);
    static void reportException(std::exception_ptr e);

private:
    void runDeferred();

    bool processingEvent_ = false;
    std::deque<Perform> performQueue_;
};
