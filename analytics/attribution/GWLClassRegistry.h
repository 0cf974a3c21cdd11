// GWLClassRegistry — classes that the library looks up by name at run time.
//
// The measurement engine finds optional components (the private-set-membership
// client classes, the on-device conversion service) by class name, so that an
// app that leaves them out simply has no such class. Here a "class" is a
// factory object of the interface `Class`; a component that is linked in
// registers its factory under its name through an explicit registration call
// of the library's composition root (a static library would drop a
// self-registering initialiser that nothing references). A name nobody
// registered is a missing class.
//
// One registry per interface; all are process-wide and safe on any thread.
//
//   GWLClassRegistry<GWLPrivateSetMembershipClientClass>::registerClass("ODCPrivateSetMembershipClient", factory);
//   auto found = GWLClassRegistry<GWLPrivateSetMembershipClientClass>::classNamed("ODCPrivateSetMembershipClient");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gwl_class_registry {
inline std::atomic<uint64_t> changes{0};
}  // namespace gwl_class_registry

// Moves on after every registration, removal and reset of any interface's
// classes: a reader that reads it, then looks classes up, and later finds
// the same count, has found what is still registered.
inline uint64_t GWLClassRegistryChangeCount() {
  return gwl_class_registry::changes.load(std::memory_order_acquire);
}

// A yes-or-no answer worked out from the registered classes (whether one is
// linked, what its shared instance is), kept until the registry changes. The
// answer must follow from the registrations alone: a registered class's
// shared instance and that instance's version are the linked code's own.
// Any thread.
class GWLRegistryKeptAnswer {
 public:
  template <class Compute>
  bool value(const Compute& compute) {
    const uint64_t changes = GWLClassRegistryChangeCount();
    const uint64_t kept = kept_.load(std::memory_order_acquire);
    if ((kept >> 1) == changes + 1) return (kept & 1) != 0;
    const bool answer = compute();
    kept_.store(((changes + 1) << 1) | (answer ? 1 : 0), std::memory_order_release);
    return answer;
  }

 private:
  // (count + 1) << 1 | answer; 0: nothing kept yet.
  std::atomic<uint64_t> kept_{0};
};

template <class Class>
class GWLClassRegistry {
 public:
  // Registers `factory` under `name`, replacing an earlier one; null removes it.
  static void registerClass(const std::string& name, std::shared_ptr<const Class> factory) {
    State& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (factory) {
      state.classes[name] = std::move(factory);
    } else {
      state.classes.erase(name);
    }
    gwl_class_registry::changes.fetch_add(1, std::memory_order_acq_rel);
  }

  // The factory registered under `name`, or null: no such class in the app.
  static std::shared_ptr<const Class> classNamed(const std::string& name) {
    State& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.classes.find(name);
    return it == state.classes.end() ? nullptr : it->second;
  }

  static bool classExists(const std::string& name) { return classNamed(name) != nullptr; }

  // Tests: forgets every registration of this interface.
  static void resetForTesting() {
    State& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.classes.clear();
    gwl_class_registry::changes.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Class>> classes;
  };
  static State& shared() {
    static State* state = new State;  // lives until exit: queue threads may still look up
    return *state;
  }
};
