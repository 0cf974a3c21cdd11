#include "platform/dispatch/Queue.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/HandOffPool.h"
#include "platform/dispatch/Timer.h"

namespace platform {
namespace {

constexpr const char* kDispatchSubsystem = "platform";
constexpr const char* kDispatchCategory = "dispatch";

// The queue state whose blocks the calling thread is running, if any.
thread_local const void* tCurrentQueue = nullptr;
// Set on the thread that runs the main queue (run() or drain()).
thread_local bool tIsMainThread = false;

// Runs one block; an exception escaping it is logged, never rethrown.
void runGuarded(const std::string& label, Queue::Block& block) {
  try {
    block();
  } catch (const std::exception& e) {
    log::write(LogLevel::Error, kDispatchSubsystem, kDispatchCategory, "",
               "Exception escaped a block on queue " + label + ": " + e.what());
  } catch (...) {
    log::write(LogLevel::Error, kDispatchSubsystem, kDispatchCategory, "",
               "Exception escaped a block on queue " + label);
  }
}

// ---- hand-off counting (HandOffCounter) ----

enum class HandOff { kPosted, kWaited };

// The live counter, if any. `gCounting` lets the common case (no counter)
// cost one relaxed load.
std::atomic<bool> gCounting{false};
std::mutex gCounterMutex;
std::shared_ptr<HandOffCounter::State> gCounter;  // guarded by gCounterMutex

}  // namespace

struct HandOffCounter::State {
  std::mutex mutex;
  std::map<std::string, HandOffCounter::Counts> counts;
};

namespace {

void countHandOff(const std::string& label, HandOff kind) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  std::shared_ptr<HandOffCounter::State> counter;
  {
    std::lock_guard lock(gCounterMutex);
    counter = gCounter;
  }
  if (!counter) return;
  std::lock_guard lock(counter->mutex);
  HandOffCounter::Counts& counts = counter->counts[label];
  (kind == HandOff::kPosted ? counts.posted : counts.waited) += 1;
}

void logInlineSync(const std::string& label) {
  log::write(LogLevel::Warning, kDispatchSubsystem, kDispatchCategory, "",
             "sync called on queue " + label + " from its own thread; running the block inline");
}

// Marks the calling thread as running `queue` for the lifetime of the object.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const void* queue) : previous_(tCurrentQueue) { tCurrentQueue = queue; }
  ~CurrentQueueScope() { tCurrentQueue = previous_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const void* previous_;
};

// A serial queue's block run on a thread that is not the queue's own: the
// thread counts as the queue's and not as the main thread, as the queue's
// own thread would.
class BorrowedThreadScope {
 public:
  explicit BorrowedThreadScope(const void* queue) : current_(queue), wasMainThread_(tIsMainThread) {
    tIsMainThread = false;
  }
  ~BorrowedThreadScope() { tIsMainThread = wasMainThread_; }
  BorrowedThreadScope(const BorrowedThreadScope&) = delete;
  BorrowedThreadScope& operator=(const BorrowedThreadScope&) = delete;

 private:
  CurrentQueueScope current_;
  const bool wasMainThread_;
};

// Posts `block` through `post` and waits until it has run (or thrown).
template <typename Post>
void postAndWait(const std::string& label, Queue::Block block, Post post) {
  countHandOff(label, HandOff::kWaited);
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post([done, &label, block = std::move(block)]() mutable {
    runGuarded(label, block);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

// Where a queue's idle threads sleep: a futex word that a poster changes
// before waking them. A thread reads the word while it holds the queue's
// lock and sleeps only while it still reads the same, so a post that comes
// between its unlocking and its sleeping is never lost. Unlike a condition
// variable, a thread woken here takes the queue's lock afresh, so its
// unlocking wakes nobody when nobody waits for the lock (a condition variable
// marks the lock contended on every wake-up, one more system call per
// hand-off), and a post to a queue whose threads are all awake makes no
// system call at all.
class Wakeups {
 public:
  // The value to sleep on; read under the queue's lock.
  uint32_t current() const { return word_.load(std::memory_order_relaxed); }
  // Sleeps unless the word has changed since `seen`; may return spuriously.
  void sleep(uint32_t seen) {
    ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  // Changes the word under the queue's lock (so that a thread about to sleep
  // sees it), then wakes `count` sleepers once the lock is released.
  void change() { word_.fetch_add(1, std::memory_order_relaxed); }
  void wake(int count) { ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0); }

 private:
  std::atomic<uint32_t> word_{0};
};

// The threads of a SerialQueue (one) or a ConcurrentQueue (a few): they take
// the posted blocks in FIFO order, each runs one at a time. A thread with
// nothing to run sleeps on `wakeups`; a post wakes one only when one sleeps.
struct Workers {
  explicit Workers(std::string label) : label(std::move(label)) {}

  const std::string label;
  std::mutex mutex;
  Wakeups wakeups;
  std::condition_variable idle;
  // The posting thread allocates a chunk of the deque every so many blocks
  // and the queue's thread frees it: from the poster's pool, which gets it back.
  std::deque<Queue::Block, HandOffAllocator<Queue::Block>> blocks;
  size_t running = 0;
  // Threads asleep on `wakeups` (or about to be), how many of them a post
  // has woken that have not yet taken the lock again, and callers waiting on
  // `idle`; guarded by `mutex`.
  size_t sleeping = 0;
  size_t woken = 0;
  size_t idleWaiters = 0;
  // A serial queue's block runs on a caller's thread (sync on an idle
  // queue): the queue's own thread takes no block meanwhile.
  bool borrowed = false;
  bool stopping = false;
  std::atomic<uint64_t> posted{0};  // blocks posted with post()
  std::vector<std::thread> threads;

  void post(Queue::Block block) {
    posted.fetch_add(1, std::memory_order_relaxed);
    countHandOff(label, HandOff::kPosted);
    enqueue(std::move(block));
  }

  void enqueue(Queue::Block block) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      blocks.push_back(std::move(block));
      wake = wakeOneLocked();
    }
    if (wake) wakeups.wake(1);
  }

  // Whether a sleeping thread must be woken for a block that can run now;
  // changes the word if so. Called with `mutex` held. A thread already woken
  // and not yet running takes this block too when it gets the lock, so the
  // posts that come before it runs (all of a burst, on a busy core) make no
  // further system call. The count only ever errs low (a thread that comes
  // back without a wake-up takes one off), which costs a wake-up, never a block.
  bool wakeOneLocked() {
    if (sleeping <= woken || borrowed) return false;
    ++woken;
    wakeups.change();
    return true;
  }

  // `self` keeps the state alive while a detached thread finishes.
  static void start(const std::shared_ptr<Workers>& self, size_t count) {
    for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
      self->threads.emplace_back([self] { loop(self); });
      // The label's end names the thread in a debugger, a profiler or top
      // (at most 15 characters; the end tells most labels apart).
      const std::string& label = self->label;
      const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
      pthread_setname_np(self->threads.back().native_handle(), name.c_str());
    }
  }

  static void loop(const std::shared_ptr<Workers>& self) {
    CurrentQueueScope scope(self.get());
    std::unique_lock lock(self->mutex);
    for (;;) {
      while (!(self->stopping && self->blocks.empty()) && (self->blocks.empty() || self->borrowed)) {
        const uint32_t seen = self->wakeups.current();
        ++self->sleeping;
        lock.unlock();
        self->wakeups.sleep(seen);
        lock.lock();
        --self->sleeping;
        if (self->woken != 0) --self->woken;
      }
      if (self->blocks.empty()) return;  // stopping, and nothing left to run
      Queue::Block block = std::move(self->blocks.front());
      self->blocks.pop_front();
      ++self->running;
      lock.unlock();
      runGuarded(self->label, block);
      block = nullptr;  // release what the block captured before taking the lock
      lock.lock();
      --self->running;
      if (self->idleWaiters != 0 && self->running == 0 && self->blocks.empty()) self->idle.notify_all();
    }
  }

  // Runs what was posted, then ends the threads. When the last owner lets go
  // inside one of the queue's own blocks, that thread cannot join itself: it
  // runs what is left and ends on its own, the state living until then.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      wakeups.change();
    }
    wakeups.wake(INT_MAX);
    for (std::thread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex);
    ++idleWaiters;
    idle.wait(lock, [&] { return running == 0 && !borrowed && blocks.empty(); });
    --idleWaiters;
  }

  // Takes the queue for the calling thread when nothing is posted or running.
  bool tryBorrow() {
    std::lock_guard lock(mutex);
    if (running != 0 || borrowed || !blocks.empty()) return false;
    borrowed = true;
    return true;
  }

  // Hands the queue back; blocks posted meanwhile run now.
  void giveBack() {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      borrowed = false;
      if (blocks.empty()) {
        if (idleWaiters != 0) idle.notify_all();
      } else {
        wake = wakeOneLocked();
      }
    }
    if (wake) wakeups.wake(1);
  }

  bool isCurrent() const { return tCurrentQueue == this; }
};

}  // namespace

void Queue::after(const std::shared_ptr<Clock>& clock, double seconds, Block block) {
  Timer::schedule(clock, shared_from_this(), seconds, std::move(block));
}

// ---------------------------------------------------------------------------
// SerialQueue

struct SerialQueue::State : Workers {
  using Workers::Workers;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  Workers::start(state_, 1);
}

SerialQueue::~SerialQueue() { state_->stop(); }

void SerialQueue::async(Block block) { state_->post(std::move(block)); }

void SerialQueue::sync(Block block) {
  if (isCurrent()) {
    logInlineSync(state_->label);
    runGuarded(state_->label, block);
    return;
  }
  if (state_->tryBorrow()) {
    {
      BorrowedThreadScope scope(state_.get());
      runGuarded(state_->label, block);
    }
    state_->giveBack();
    return;
  }
  postAndWait(state_->label, std::move(block), [this](Block b) { state_->enqueue(std::move(b)); });
}

bool SerialQueue::isCurrent() const { return state_->isCurrent(); }

uint64_t SerialQueue::postedCount() const { return state_->posted.load(std::memory_order_relaxed); }

void settleQueues(const std::vector<std::shared_ptr<Queue>>& queues) {
  // A block posted during a pass is counted before it can run, and the pass's
  // flushes wait for it (or the next pass does): a pass that saw no count
  // change began and ended with nothing left to run.
  const auto runOut = [](const std::shared_ptr<Queue>& queue) {
    if (auto serial = std::dynamic_pointer_cast<SerialQueue>(queue)) {
      serial->flush();
    } else if (auto concurrent = std::dynamic_pointer_cast<ConcurrentQueue>(queue)) {
      concurrent->waitUntilIdle();
    } else if (auto main = std::dynamic_pointer_cast<MainQueue>(queue)) {
      main->drain();
    }
  };
  for (;;) {
    uint64_t before = 0;
    for (const auto& queue : queues) before += queue->postedCount();
    for (const auto& queue : queues) runOut(queue);
    uint64_t after = 0;
    for (const auto& queue : queues) after += queue->postedCount();
    if (after == before) return;
  }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::flush() {
  if (isCurrent()) return;
  if (state_->tryBorrow()) {  // idle: nothing posted before this call is left
    state_->giveBack();
    return;
  }
  postAndWait(state_->label, [] {}, [this](Block b) { state_->enqueue(std::move(b)); });
}

// ---------------------------------------------------------------------------
// ConcurrentQueue

struct ConcurrentQueue::State : Workers {
  using Workers::Workers;
};

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::globalDefault() {
  // Never destroyed: blocks may still be posted while the process exits.
  static const auto* queue = new std::shared_ptr<ConcurrentQueue>(create("global.default", 4));
  return *queue;
}

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string label, size_t threads) {
  return std::shared_ptr<ConcurrentQueue>(new ConcurrentQueue(std::move(label), threads));
}

ConcurrentQueue::ConcurrentQueue(std::string label, size_t threads) : state_(std::make_shared<State>(std::move(label))) {
  Workers::start(state_, threads);
}

ConcurrentQueue::~ConcurrentQueue() { state_->stop(); }

void ConcurrentQueue::async(Block block) { state_->post(std::move(block)); }

void ConcurrentQueue::sync(Block block) {
  if (isCurrent()) {
    // Another thread of the queue could run it, but one that waits for its
    // own queue may be the last free one: run it here.
    runGuarded(state_->label, block);
    return;
  }
  postAndWait(state_->label, std::move(block), [this](Block b) { state_->enqueue(std::move(b)); });
}

bool ConcurrentQueue::isCurrent() const { return state_->isCurrent(); }

const std::string& ConcurrentQueue::label() const { return state_->label; }

uint64_t ConcurrentQueue::postedCount() const { return state_->posted.load(std::memory_order_relaxed); }

void ConcurrentQueue::waitUntilIdle() {
  if (!isCurrent()) state_->waitUntilIdle();
}

// ---------------------------------------------------------------------------
// MainQueue

struct MainQueue::State {
  const std::string label = "main";
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;
  bool stopRequested = false;
  std::atomic<uint64_t> posted{0};

  void enqueue(Block block) {
    {
      std::lock_guard lock(mutex);
      blocks.push_back(std::move(block));
    }
    cv.notify_all();
  }

  // Takes the next block, or an empty one when none is queued.
  Block take() {
    std::lock_guard lock(mutex);
    if (blocks.empty()) return nullptr;
    Block block = std::move(blocks.front());
    blocks.pop_front();
    return block;
  }
};

std::shared_ptr<MainQueue> MainQueue::shared() {
  // Never destroyed: other threads may still post to it while the process exits.
  static const auto* queue = new std::shared_ptr<MainQueue>(create());
  return *queue;
}

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

MainQueue::MainQueue() : state_(std::make_shared<State>()) {}

bool MainQueue::isMainThread() { return tIsMainThread; }

void MainQueue::async(Block block) {
  state_->posted.fetch_add(1, std::memory_order_relaxed);
  countHandOff(state_->label, HandOff::kPosted);
  state_->enqueue(std::move(block));
}

void MainQueue::sync(Block block) {
  if (isCurrent()) {
    logInlineSync(state_->label);
    runGuarded(state_->label, block);
    return;
  }
  postAndWait(state_->label, std::move(block), [this](Block b) { state_->enqueue(std::move(b)); });
}

bool MainQueue::isCurrent() const { return tIsMainThread; }

uint64_t MainQueue::postedCount() const { return state_->posted.load(std::memory_order_relaxed); }

const std::string& MainQueue::label() const { return state_->label; }

void MainQueue::run() {
  tIsMainThread = true;
  CurrentQueueScope scope(state_.get());
  std::unique_lock lock(state_->mutex);
  for (;;) {
    state_->cv.wait(lock, [&] { return state_->stopRequested || !state_->blocks.empty(); });
    if (state_->stopRequested) {
      state_->stopRequested = false;
      return;
    }
    Block block = std::move(state_->blocks.front());
    state_->blocks.pop_front();
    lock.unlock();
    runGuarded(state_->label, block);
    block = nullptr;
    lock.lock();
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
  }
  state_->cv.notify_all();
}

size_t MainQueue::drain() {
  tIsMainThread = true;
  CurrentQueueScope scope(state_.get());
  size_t ran = 0;
  while (Block block = state_->take()) {
    runGuarded(state_->label, block);
    ++ran;
  }
  return ran;
}

// ---------------------------------------------------------------------------
// HandOffCounter

HandOffCounter::HandOffCounter() : state_(std::make_shared<State>()) {
  std::lock_guard lock(gCounterMutex);
  if (gCounter) return;  // another counter is live: this one counts nothing
  gCounter = state_;
  gCounting.store(true, std::memory_order_relaxed);
}

HandOffCounter::~HandOffCounter() {
  std::lock_guard lock(gCounterMutex);
  if (gCounter != state_) return;
  gCounter.reset();
  gCounting.store(false, std::memory_order_relaxed);
}

std::map<std::string, HandOffCounter::Counts> HandOffCounter::byLabel() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

HandOffCounter::Counts HandOffCounter::total() const {
  Counts sum;
  for (const auto& [label, counts] : byLabel()) {
    sum.posted += counts.posted;
    sum.waited += counts.waited;
  }
  return sum;
}

void HandOffCounter::reset() {
  std::lock_guard lock(state_->mutex);
  state_->counts.clear();
}

}  // namespace platform
