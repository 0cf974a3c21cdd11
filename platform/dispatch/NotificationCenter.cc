/*
 * Keeps observer registrations by notification name under one mutex. post takes a snapshot of the
 * matching registrations under the lock, then delivers outside it: directly on the posting thread,
 * or as an async block on the registration's queue. Each registration shares an atomic active flag
 * with its ObserverToken. Resetting the token clears the flag, so deliveries already queued skip
 * the observer, and removes the registration if the center can still be reached. nameById maps ids
 * back to names so that removal does not scan every list.
 */
#include "platform/dispatch/NotificationCenter.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

namespace platform {
namespace {

// Copied into post's snapshots. The shared_ptrs make each copy cheap and keep the observer and its
// flag alive while a delivery waits in a queue.
struct Registration {
  uint64_t id = 0;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<const NotificationCenter::Observer> observer;
  std::shared_ptr<std::atomic<bool>> active;
  bool filtersSender = false;
  std::weak_ptr<const void> sender;  // when `filtersSender`: the only poster observed
};

// Whether `registration` observes what `sender` posts.
bool observes(const Registration& registration, const NotificationSender& sender) {
  if (!registration.filtersSender) return true;
  if (!sender || registration.sender.expired()) return false;
  // The two owner_before checks are both false only when both pointers share one control block.
  // The test compares ownership, not addresses, and a registration whose sender has expired
  // observes nothing more.
  return !registration.sender.owner_before(sender) && !sender.owner_before(registration.sender);
}

void callObserver(const NotificationCenter::Observer& observer, const std::atomic<bool>& active,
                  const Notification& notification) {
  // The flag is read at call time, so a token reset after the post but before a queued block runs
  // still suppresses the call. Exceptions are logged and swallowed, so one observer cannot stop
  // the rest of the deliveries or unwind into the queue.
  if (!active.load()) return;
  try {
    observer(notification);
  } catch (const std::exception& e) {
    log::write(LogLevel::Error, "platform", "notifications", "",
               "Exception escaped an observer of " + notification.name + ": " + e.what());
  } catch (...) {
    log::write(LogLevel::Error, "platform", "notifications", "",
               "Exception escaped an observer of " + notification.name);
  }
}

}  // namespace

struct NotificationCenter::State {
  std::mutex mutex;
  uint64_t nextId = 1;
  std::unordered_map<std::string, std::vector<Registration>> byName;
  std::unordered_map<uint64_t, std::string> nameById;
  std::function<void(const std::string&)> observerAddedHook;
};

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)), active_(std::move(other.active_)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = std::move(other.center_);
    id_ = std::exchange(other.id_, 0);
    active_ = std::move(other.active_);
  }
  return *this;
}

void ObserverToken::reset() {
  // The flag is cleared before anything else, so deliveries stop even when the center is gone and
  // the weak lock fails.
  if (active_) active_->store(false);
  if (id_ != 0) {
    if (auto center = center_.lock()) center->removeObserver(id_);
  }
  center_.reset();
  active_.reset();
  id_ = 0;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

std::shared_ptr<NotificationCenter> NotificationCenter::create() { return std::make_shared<NotificationCenter>(); }

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still post while the process exits.
  static const auto* center = new std::shared_ptr<NotificationCenter>(create());
  return *center;
}

ObserverToken NotificationCenter::addObserver(const std::string& name, std::shared_ptr<Queue> queue,
                                              Observer observer) {
  // A null sender leaves filtersSender false, so this registration observes every poster of
  // `name`.
  return addObserver(name, nullptr, std::move(queue), std::move(observer));
}

ObserverToken NotificationCenter::addObserver(const std::string& name, const NotificationSender& sender,
                                              std::shared_ptr<Queue> queue, Observer observer) {
  Registration registration;
  registration.filtersSender = sender != nullptr;
  registration.sender = sender;
  registration.queue = std::move(queue);
  registration.observer = std::make_shared<const Observer>(std::move(observer));
  registration.active = std::make_shared<std::atomic<bool>>(true);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(state_->mutex);
    // Ids start at 1 because a token treats 0 as having no registration.
    registration.id = state_->nextId++;
    state_->nameById.emplace(registration.id, name);
    state_->byName[name].push_back(registration);
    hook = state_->observerAddedHook;
  }
  // The hook runs outside the lock, so it may call back into the center.
  if (hook) hook(name);
  return ObserverToken(weak_from_this(), registration.id, registration.active);
}

void NotificationCenter::setObserverAddedHookForTesting(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->observerAddedHook = std::move(hook);
}

void NotificationCenter::post(const std::string& name, Dictionary userInfo, NotificationSender sender) {
  std::vector<Registration> observers;
  std::vector<Registration> kept;
  std::vector<Registration> dropped;  // released outside the lock
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->byName.find(name);
    if (found == state_->byName.end()) return;
    // Registrations whose token was reset while the center could not be
    // reached (a center not owned by a shared_ptr) are dropped here.
    auto& registrations = found->second;
    // For example, with three registrations where the second is inactive, the list becomes the
    // first and third. If all three are inactive, the name is erased.
    for (auto& registration : registrations) {
      if (registration.active->load()) {
        kept.push_back(registration);
        if (observes(registration, sender)) observers.push_back(registration);
      } else {
        state_->nameById.erase(registration.id);
        dropped.push_back(std::move(registration));
      }
    }
    if (!dropped.empty()) registrations = kept;
    if (registrations.empty()) state_->byName.erase(found);
  }
  if (observers.empty()) return;
  // One Notification is shared by every delivery of this post. Deliveries follow registration
  // order.
  auto notification = std::make_shared<const Notification>(Notification{name, std::move(userInfo), std::move(sender)});
  for (const Registration& registration : observers) {
    if (registration.queue) {
      // The posted block leaves the queue out: a queue must not own itself.
      registration.queue->async([observer = registration.observer, active = registration.active, notification] {
        callObserver(*observer, *active, *notification);
      });
    } else {
      callObserver(*registration.observer, *registration.active, *notification);
    }
  }
}

void NotificationCenter::removeObserver(uint64_t id) {
  // This is declared before the lock_guard, so it is destroyed after the unlock. Releasing the
  // observer then never runs under the mutex.
  Registration removed;  // released outside the lock
  std::lock_guard lock(state_->mutex);
  auto name = state_->nameById.find(id);
  // The id is gone when it was already removed, or dropped by post after its token was reset.
  if (name == state_->nameById.end()) return;
  auto list = state_->byName.find(name->second);
  if (list != state_->byName.end()) {
    auto& registrations = list->second;
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
      if (it->id == id) {
        it->active->store(false);
        removed = std::move(*it);
        registrations.erase(it);
        break;
      }
    }
    if (registrations.empty()) state_->byName.erase(list);
  }
  state_->nameById.erase(name);
}

}  // namespace platform
