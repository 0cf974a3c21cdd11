#include "analytics/measurement/state/GWLStateInForce.h"

#include "analytics/foundation/config/GWLRemoteConfig.h"

GWLStateInForce::GWLStateInForce() : published_(std::make_shared<const Snapshot>()) {}

std::shared_ptr<GWLRemoteConfig> GWLStateInForce::config() const {
  auto config = engineConfig();
  return config ? config : GWLRemoteConfig::defaultInstance();
}

void GWLStateInForce::publish(const std::function<void(Snapshot&)>& change) {
  auto next = std::make_shared<Snapshot>(*published_.get());
  change(*next);
  published_.set(std::move(next));
}
