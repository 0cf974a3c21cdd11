// GWLEventBacklog — the bound on events waiting between the app's call and
// the worker queue's write.
//
// Each event call holds a ticket from the moment the entry class takes it
// until the engine is done with it (the worker queue has written it, or it
// was dropped on the way); the ticket goes with the call and is given back
// when the call is destroyed. At most `limit` of the app's tickets are out at
// once. A call of the app's that finds none free waits up to `wait` seconds for
// room (the worker gives tickets back as it writes); one that still finds
// none is not taken: the event is counted as lost, and the count is handed
// to the next call that gets a ticket (`takeLost`) so that it can be
// reported once. Events the library logs itself (`admitAlways`) are counted
// but never refused or kept waiting, and leave the app's room alone: they
// may come from the worker queue, which would otherwise wait for room only it
// can make (past the day's limit of public events the writer logs an error
// event for each event it writes: counted against the app's bound, those
// would keep it full until they were written).
//
// A waiting caller is woken when room is worth taking, not for every ticket
// given back: once the app's tickets out have fallen to `resumeAt()` (a sixteenth
// of the bound free), or, should the worker write slowly, at the first look
// after `patience` seconds that finds any room. Waking the caller for each
// event would make both threads hand the processor back and forth once per
// event.
//
// When the backlog empties after having held `trimAfter` events or more,
// the memory the burst took is given back to the system (malloc_trim), on
// the thread that gave back the last ticket.
//
// Threading: any thread. The count is atomic; the mutex guards only the wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/util/Mutex.h"

class GWLEventBacklog : public std::enable_shared_from_this<GWLEventBacklog> {
 public:
  // The most events waiting between the caller and the worker's write.
  static constexpr int64_t kGWLMaxWaitingEvents = 10000;
  // How long a caller waits for room before its event is counted as lost.
  static constexpr double kGWLBacklogWaitSeconds = 0.25;
  // How many waiting events make the memory of a drained burst worth giving back.
  static constexpr int64_t kGWLTrimAfterEvents = 1000;
  // How long a waiting caller holds out for a sixteenth of the bound before
  // it takes whatever room there is (and between its looks after that).
  static constexpr double kGWLBacklogPatienceSeconds = 0.01;

  struct Limits {
    int64_t limit = kGWLMaxWaitingEvents;
    double wait = kGWLBacklogWaitSeconds;
    int64_t trimAfter = kGWLTrimAfterEvents;
    double patience = kGWLBacklogPatienceSeconds;
  };

  // Held by one event call; gives its place back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : backlog_(std::move(other.backlog_)), app_(other.app_) {}
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

   private:
    friend class GWLEventBacklog;
    Ticket(std::shared_ptr<GWLEventBacklog> backlog, bool app) : backlog_(std::move(backlog)), app_(app) {}
    void release();
    std::shared_ptr<GWLEventBacklog> backlog_;
    bool app_ = false;  // one of the app's, within the bound
  };

  static std::shared_ptr<GWLEventBacklog> create(Limits limits);
  static std::shared_ptr<GWLEventBacklog> create() { return create(Limits{}); }

  // For the app's own calls: a ticket, waiting up to the limits' wait for
  // room; nullopt (the event counted as lost) when none came.
  [[nodiscard]] std::optional<Ticket> admit();
  // For an app's call that the library answers with events of its own (the
  // error event of an invalid name, the screen view a screen_view call
  // becomes): waits, as admit() does, while the backlog as a whole (the app's
  // tickets and the library's) is at the bound, so that a flood of such calls
  // is held to it too; false, the call counted as lost, when no room came.
  // The library's events then take their tickets with admitAlways.
  [[nodiscard]] bool awaitRoomForAppsCall();
  // For the library's own events: a ticket at once, whatever the count.
  [[nodiscard]] Ticket admitAlways();
  // The events lost since the last call, and none from then on.
  int64_t takeLost();

  // The tickets out now (the app's and the library's), the app's alone, and
  // the most out at once since the last call of resetPeak (tests, benchmarks).
  int64_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  int64_t appWaiting() const { return appWaiting_.load(std::memory_order_relaxed); }
  int64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // The calls that found the bound reached and waited (tests, benchmarks).
  int64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  // The count of tickets out at which a waiting caller is woken.
  int64_t resumeAt() const { return resumeAt_; }
  void resetPeak() { peak_.store(waiting(), std::memory_order_relaxed); }
  const Limits& limits() const { return limits_; }
  // Replaces what is done to give memory back (tests); malloc_trim when empty.
  void setTrimForTesting(std::function<void()> trim) { trim_ = std::move(trim); }

 private:
  explicit GWLEventBacklog(Limits limits);
  void taken();
  void notePeaks(int64_t now);
  void givenBack(bool app);
  // Waits up to the limits' wait for `out` to leave room (see admit); true
  // when it did.
  bool waitForRoom(const std::atomic<int64_t>& out);

  const Limits limits_;
  const int64_t resumeAt_;
  std::function<void()> trim_;
  std::atomic<int64_t> waiting_{0};
  // The app's tickets out: what the bound is held to.
  std::atomic<int64_t> appWaiting_{0};
  std::atomic<int64_t> peak_{0};
  // The most out at once since the memory was last given back.
  std::atomic<int64_t> peakSinceTrim_{0};
  std::atomic<int64_t> lost_{0};
  std::atomic<int64_t> waits_{0};
  // The callers in the wait now.
  std::atomic<int64_t> waiters_{0};
  platform::Mutex mutex_;
  std::condition_variable_any room_;
};
