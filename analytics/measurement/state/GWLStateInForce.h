// GWLStateInForce — what every part of the engine reads of the engine's
// state: the database, the configuration, the audience evaluator, the session
// reporter, the identity, the collection switch and the load time.
//
// One object, made with the engine and handed to each stage. Only the
// engine's life cycle changes it, on the worker queue: the components are
// published as one immutable snapshot, swapped whole, so a reader on any
// thread takes one pointer and sees a consistent set without waiting for the
// worker queue. The switch and the load time change on their own and are
// atomic.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "platform/util/Guarded.h"

class GWLAudienceEvaluating;
class GWLDatabase;
class GWLDatabaseRemoteConfigStore;
class GWLIdentity;
class GWLRemoteConfig;
class GWLSessionReporting;
class GWLTCFClient;

class GWLStateInForce {
 public:
  // The components the start makes; each is null until the start made it.
  struct Snapshot {
    std::shared_ptr<GWLIdentity> identity;
    std::shared_ptr<GWLDatabase> database;
    // The configuration keeps its store weakly: the engine's state owns it.
    std::shared_ptr<GWLDatabaseRemoteConfigStore> configStore;
    std::shared_ptr<GWLRemoteConfig> engineConfig;
    std::shared_ptr<GWLAudienceEvaluating> audience;
    std::shared_ptr<GWLSessionReporting> sessionReporter;
    std::shared_ptr<GWLTCFClient> tcfClient;
    // The platform app ID the persisted settings held at the last wipe-out.
    std::optional<std::string> previousQRXAppID;
  };

  GWLStateInForce();
  GWLStateInForce(const GWLStateInForce&) = delete;
  GWLStateInForce& operator=(const GWLStateInForce&) = delete;

  // Any thread.
  // The single components copy their pointer under the lock: they are read
  // several times for each event, and the snapshot's own copy would cost as
  // much again.
  std::shared_ptr<const Snapshot> snapshot() const { return published_.get(); }
  std::shared_ptr<GWLDatabase> database() const { return component(&Snapshot::database); }
  // The engine's own configuration: null before the start made it.
  std::shared_ptr<GWLRemoteConfig> engineConfig() const { return component(&Snapshot::engineConfig); }
  // The configuration in force: the engine's, else the default one. Never null.
  std::shared_ptr<GWLRemoteConfig> config() const;
  std::shared_ptr<GWLIdentity> identity() const { return component(&Snapshot::identity); }
  std::shared_ptr<GWLAudienceEvaluating> audience() const { return component(&Snapshot::audience); }
  std::shared_ptr<GWLSessionReporting> sessionReporter() const { return component(&Snapshot::sessionReporter); }
  bool isEnabled() const { return enabled_.load(); }
  double initTimestamp() const { return initTimestamp_.load(); }

  // The engine's life cycle only. `publish` copies the snapshot in force,
  // changes the copy and swaps it in; there is one writer, so no change is lost.
  void publish(const std::function<void(Snapshot&)>& change) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void setEnabled(bool enabled) { enabled_.store(enabled); }
  void setInitTimestamp(double timestamp) { initTimestamp_.store(timestamp); }

 private:
  template <typename T>
  std::shared_ptr<T> component(std::shared_ptr<T> Snapshot::*member) const {
    return published_.read([&](const std::shared_ptr<const Snapshot>& published) { return (*published).*member; });
  }

  // Never null; replaced whole (a replaced snapshot is released unlocked).
  platform::Guarded<std::shared_ptr<const Snapshot>> published_;
  std::atomic<bool> enabled_{false};
  std::atomic<double> initTimestamp_{0};
};
