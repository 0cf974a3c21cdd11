// Bundling of the engine (GWLMeasurement's `bundleRawEvents`) is the stage
// GWLBundler (bundling/GWLBundler.h, where its report texts, the order of a
// pass's steps and the plain functions it shares live); the engine makes it
// for each call and hands on to it (GWLMeasurementBundling.cc). Sampling, a
// step of each pass, is the stage GWLEventSampler.
#pragma once

#include "analytics/measurement/bundling/GWLBundler.h"
