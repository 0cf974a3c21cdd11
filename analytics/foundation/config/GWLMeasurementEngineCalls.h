// GWLMeasurementEngineCalls — every call the layers above the foundation
// (audiences, attribution) make back on the engine, which lives in the
// measurement layer above them: the small interfaces of GWLEngineCalls.h
// together. The engine implements them all (GWLMeasurementEngine derives from
// this class); each component is handed only the interfaces it uses, by
// whoever composes it (the library's load call, or the engine), never by
// looking the engine up itself.
//
// Threads: each call's interface says which thread it belongs to.
#pragma once

#include "analytics/foundation/config/GWLEngineCalls.h"

class GWLMeasurementEngineCalls : public GWLEngineStorageCalls,
                                  public GWLEngineWriteCalls,
                                  public GWLEngineSettingsCalls,
                                  public GWLEngineNetworkCalls,
                                  public GWLEngineIdentityCalls,
                                  public GWLEngineConsentCalls,
                                  public GWLEngineLoggingCalls {
 public:
  ~GWLMeasurementEngineCalls() override = default;
};
