#include "analytics/measurement/state/GWLStateInForce.h"

#include "analytics/foundation/config/GWLRemoteConfig.h"

GWLStateInForce::GWLStateInForce() : published_(std::make_shared<const Snapshot>()) {}

std::shared_ptr<GWLRemoteConfig> GWLStateInForce::config() const {
  std::shared_ptr<GWLRemoteConfig> config = engineConfig();
  if (!config) return GWLRemoteConfig::defaultInstance();
  return config;
}

void GWLStateInForce::publish(const std::function<void(Snapshot&)>& change) {
  auto next = std::make_shared<Snapshot>(*snapshot());
  change(*next);
  // The replaced snapshot is released unlocked: its components' destructors
  // may read the state again.
  published_.set(std::move(next));
}
