// platform::Queue, SerialQueue and MainQueue — serial dispatch queues.
//
// A SerialQueue runs its blocks in FIFO order on one thread of its own.
// `sync` from the queue's own thread runs the block inline and logs a line
// instead of deadlocking. `sync` on an idle serial queue (nothing posted,
// nothing running) runs the block on the calling thread while the queue
// counts as current there: `isCurrent()` answers true, the queue's own
// thread takes no block until it is done, and MainQueue::isMainThread()
// answers false, as it would on the queue's thread. Order is kept: a block
// posted meanwhile runs after it. A busy queue gets the block posted and the
// caller waits, as before. `after` runs a block on the queue once a delay has
// passed on the given clock (see Timer.h).
//
// A ConcurrentQueue runs its blocks on a few threads of its own, in FIFO
// order of starting but side by side; the process-wide one of default
// priority (`globalDefault`) stands for the platform's global queue.
//
// The MainQueue is the queue of the app's main loop: it has no thread; the
// thread that calls `run()` (the host's loop) or `drain()` (tests) runs its
// blocks and counts as the main thread. Its `sync` from another thread
// always posts and waits: the main thread's blocks run on the main thread.
//
// HandOffCounter counts, while it lives, the blocks that pass from one
// thread to another: every async post (timers' included) and every sync that
// had to wait for another thread, by queue label. A sync that runs inline is
// no hand-off.
//
// Blocks must not throw: an exception escaping a block is caught and logged.
//
// Queues are owned by std::shared_ptr. Destroying a SerialQueue runs the
// blocks already posted and then ends its thread; when the last owner goes
// away on the queue's own thread (inside one of its blocks), the thread
// finishes the remaining blocks on its own instead of waiting for itself.
#pragma once

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Clock;

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // A block may hold what cannot be copied (it is moved, run once, then released).
  using Block = absl::AnyInvocable<void()>;
  virtual ~Queue() = default;

  virtual void async(Block block) = 0;
  // Runs `block` on the queue and waits for it. Called on the queue's own
  // thread, runs the block at once and logs a warning instead of deadlocking.
  virtual void sync(Block block) = 0;
  // Whether the calling thread is the one running this queue's blocks.
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
  // How many blocks were posted with async (or by a timer) so far.
  virtual uint64_t postedCount() const = 0;

  // Runs `block` on this queue once `seconds` of `clock` uptime have passed.
  void after(const std::shared_ptr<Clock>& clock, double seconds, Block block);
};

class SerialQueue : public Queue {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue() override;  // runs the blocks already posted, then stops the thread

  void async(Block block) override;
  void sync(Block block) override;
  bool isCurrent() const override;
  const std::string& label() const override;

  // Blocks until every block posted before this call has run (tests). On the
  // queue's own thread it returns at once.
  void flush();
  uint64_t postedCount() const override;

  struct State;

 private:
  explicit SerialQueue(std::string label);
  std::shared_ptr<State> state_;
};

class ConcurrentQueue : public Queue {
 public:
  // The process-wide queue of default priority (four threads), never destroyed.
  static std::shared_ptr<ConcurrentQueue> globalDefault();
  // A queue of its own with `threads` threads (at least one).
  static std::shared_ptr<ConcurrentQueue> create(std::string label, size_t threads);
  ~ConcurrentQueue() override;  // runs the blocks already posted, then stops the threads

  void async(Block block) override;
  void sync(Block block) override;
  // Whether the calling thread is one of this queue's threads.
  bool isCurrent() const override;
  const std::string& label() const override;
  uint64_t postedCount() const override;

  // Blocks until no block is waiting or running (tests). On one of the
  // queue's own threads it returns at once.
  void waitUntilIdle();

  struct State;

 private:
  ConcurrentQueue(std::string label, size_t threads);
  std::shared_ptr<State> state_;
};

// Waits until `queues` are quiet (tests): runs out each in turn (a serial
// queue is flushed, a concurrent one waited for until idle, a main queue
// drained on the calling thread, which becomes the main thread) until a
// whole pass saw no block posted to any of them, so that blocks which post
// to one another, in any order and to any depth, have all run. Work that
// arrives from elsewhere (a socket, a timer of a clock that moves) is the
// caller's to wait for.
void settleQueues(const std::vector<std::shared_ptr<Queue>>& queues);

// Counts hand-offs between threads while it lives (tests and benchmarks).
// At most one counter exists at a time; a second one counts nothing.
class HandOffCounter {
 public:
  struct Counts {
    uint64_t posted = 0;  // blocks posted with async (or by a timer)
    uint64_t waited = 0;  // sync calls that posted their block and waited for it
    uint64_t total() const { return posted + waited; }
  };

  HandOffCounter();
  ~HandOffCounter();
  HandOffCounter(const HandOffCounter&) = delete;
  HandOffCounter& operator=(const HandOffCounter&) = delete;

  // What was counted so far, by queue label.
  std::map<std::string, Counts> byLabel() const;
  Counts total() const;
  // Starts again from zero.
  void reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class MainQueue : public Queue {
 public:
  // The process-wide main queue.
  static std::shared_ptr<MainQueue> shared();
  // A separate main queue, for tests that want one of their own.
  static std::shared_ptr<MainQueue> create();
  // Whether the calling thread is the main thread (the one running run() or drain()).
  static bool isMainThread();

  void async(Block block) override;
  // From another thread: waits until the main loop has run the block (so some
  // thread must be running run() or drain()).
  void sync(Block block) override;
  // Same answer as isMainThread().
  bool isCurrent() const override;
  const std::string& label() const override;
  uint64_t postedCount() const override;

  // Runs blocks as they arrive until stop() is called; the calling thread
  // becomes the main thread. A stop() that comes before run() makes the next
  // run() return at once; blocks still queued stay for the next run or drain.
  void run();
  // Ends run() after the block it is running; safe from any thread.
  void stop();
  // Runs every block that is queued, including blocks those blocks post, and
  // answers how many ran (tests). The calling thread becomes the main thread.
  size_t drain();

  struct State;

 private:
  MainQueue();
  std::shared_ptr<State> state_;
};

}  // namespace platform
