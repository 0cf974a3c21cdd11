// GWLEngineRef<Calls...> — one engine seen through the few call interfaces
// (GWLEngineCalls.h) a component uses, and nothing more. It shares the
// engine's ownership; null when there is no engine. Made from a shared
// pointer to anything that implements every one of `Calls` (the engine, or a
// test's engine), so a lookup that answers the engine answers a ref too.
//
//   using Engine = GWLEngineRef<GWLEngineStorageCalls, GWLEngineWriteCalls>;
//   if (Engine engine = lookup()) engine.storage()->database();
//
// Blocks posted for later keep a `Weak` and lock it when they run.
//
// Threads: a value type; copies may be used on any thread, as the calls allow.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "analytics/foundation/config/GWLEngineCalls.h"

template <class... Calls>
class GWLEngineRef {
  static_assert(sizeof...(Calls) > 0, "a ref names at least one interface");

  template <class C>
  static constexpr bool kHas = (std::is_same_v<C, Calls> || ...);

 public:
  GWLEngineRef() = default;
  GWLEngineRef(std::nullptr_t) {}  // NOLINT: null converts, as for a shared pointer
  template <class Engine>
    requires(std::is_convertible_v<Engine*, Calls*> && ...)
  GWLEngineRef(const std::shared_ptr<Engine>& engine)  // NOLINT: any engine converts
      : owner_(engine), calls_(static_cast<Calls*>(engine.get())...) {}

  explicit operator bool() const { return owner_ != nullptr; }

  // The engine as one of its interfaces; null when there is no engine.
  template <class C>
    requires kHas<C>
  C* get() const {
    return std::get<C*>(calls_);
  }
  template <class C>
    requires kHas<C>
  std::shared_ptr<C> share() const {
    return std::shared_ptr<C>(owner_, get<C>());
  }

  GWLEngineStorageCalls* storage() const requires kHas<GWLEngineStorageCalls> { return get<GWLEngineStorageCalls>(); }
  GWLEngineWriteCalls* writes() const requires kHas<GWLEngineWriteCalls> { return get<GWLEngineWriteCalls>(); }
  GWLEngineSettingsCalls* settings() const requires kHas<GWLEngineSettingsCalls> {
    return get<GWLEngineSettingsCalls>();
  }
  GWLEngineNetworkCalls* uploads() const requires kHas<GWLEngineNetworkCalls> { return get<GWLEngineNetworkCalls>(); }
  GWLEngineIdentityCalls* identity() const requires kHas<GWLEngineIdentityCalls> {
    return get<GWLEngineIdentityCalls>();
  }
  GWLEngineConsentCalls* consent() const requires kHas<GWLEngineConsentCalls> { return get<GWLEngineConsentCalls>(); }
  GWLEngineLoggingCalls* logging() const requires kHas<GWLEngineLoggingCalls> { return get<GWLEngineLoggingCalls>(); }

  // The ref without ownership, for blocks that must not keep the engine alive.
  class Weak {
   public:
    Weak() = default;
    Weak(const GWLEngineRef& ref) : owner_(ref.owner_), calls_(ref.calls_) {}  // NOLINT: as weak_ptr from shared_ptr
    // The engine while it lives; null once it is gone.
    GWLEngineRef lock() const {
      auto owner = owner_.lock();
      return owner ? GWLEngineRef(std::move(owner), calls_) : GWLEngineRef();
    }
    // Whether the engine is gone (or there was none).
    bool expired() const { return owner_.expired(); }

   private:
    std::weak_ptr<const void> owner_;
    std::tuple<Calls*...> calls_{};
  };

 private:
  GWLEngineRef(std::shared_ptr<const void> owner, std::tuple<Calls*...> calls)
      : owner_(std::move(owner)), calls_(calls) {}

  std::shared_ptr<const void> owner_;
  std::tuple<Calls*...> calls_{};
};
