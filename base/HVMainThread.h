// Work "on the main thread". The application plugs in a dispatcher that runs
// blocks from its event loop; without one, blocks wait in a queue until
// someone (a test, a headless tool) calls drain() on the main thread. The
// queue lives as long as the process, so a thread may post at any time; after
// shutDown() posting does nothing.
#pragma once

#include <functional>
#include <thread>

namespace HVMainThread {

using Block = std::function<void()>;
using Dispatcher = std::function<void(Block)>;

// The thread that first called markCurrentThreadAsMain(), or, by default,
// the thread that loaded the program.
void markCurrentThreadAsMain();
bool isMainThread();

void setDispatcher(Dispatcher d);

// Runs the block on the main thread. Called on the main thread with
// waitUntilDone, it runs at once; otherwise it is queued. With waitUntilDone
// from another thread, returns after the block has run.
void perform(Block block, bool waitUntilDone = false);

// Runs every queued block (and blocks they queue) on the calling thread;
// answers how many ran.
size_t drain();

// Waits up to timeoutMs for a queued block, then drains; answers how many ran.
size_t drainWaiting(int timeoutMs);

// At quit, after the objects that post here have stopped their threads:
// queued blocks are dropped without running, the dispatcher is let go, and
// every later perform() returns at once without running its block (a
// waiting one too).
void shutDown();

}  // namespace HVMainThread
