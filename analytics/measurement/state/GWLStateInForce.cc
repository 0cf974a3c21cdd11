#include "analytics/measurement/state/GWLStateInForce.h"

#include "analytics/foundation/config/GWLRemoteConfig.h"

GWLStateInForce::GWLStateInForce() : published_(std::make_shared<const Snapshot>()) {}

std::shared_ptr<const GWLStateInForce::Snapshot> GWLStateInForce::snapshot() const {
  platform::MutexLock lock(mutex_);
  return published_;
}

std::shared_ptr<GWLRemoteConfig> GWLStateInForce::config() const {
  std::shared_ptr<GWLRemoteConfig> config = engineConfig();
  if (!config) return GWLRemoteConfig::defaultInstance();
  return config;
}

void GWLStateInForce::publish(const std::function<void(Snapshot&)>& change) {
  auto changed = std::make_shared<Snapshot>(*snapshot());
  change(*changed);
  std::shared_ptr<const Snapshot> next = std::move(changed);
  {
    platform::MutexLock lock(mutex_);
    std::swap(published_, next);
  }
  // `next` now holds the replaced snapshot and goes here, unlocked: its
  // components' destructors may read the state again.
}
