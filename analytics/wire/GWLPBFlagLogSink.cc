/*
 * Keeps one process-wide flag log sink behind a mutex. current() hands out a shared reference to
 * it, and install() swaps it; passing null brings back the system sink. The system sink maps each
 * numeric level to a platform log level and writes the message under a formatted message code.
 */
#include "analytics/wire/GWLPBFlagLogSink.h"

#include <mutex>

#include "platform/core/Log.h"

namespace {

// Serialises reads and replacements of the installed sink pointer.
std::mutex sinkMutex;

// Never destroyed: a flag read on another thread may log while the process exits.
std::shared_ptr<GWLPBFlagLogSink>& installedSink() {
  static auto* sink = new std::shared_ptr<GWLPBFlagLogSink>(std::make_shared<GWLPBFlagSystemLogSink>());
  return *sink;
}

// Levels 0 to 2 become Error, 6 becomes Notice, and 7 and 8 become Debug; every other value,
// negative ones included, falls back to Warning.
platform::LogLevel systemLevel(int64_t level) {
  if (level >= 0 && level <= 2) return platform::LogLevel::Error;
  if (level == 6) return platform::LogLevel::Notice;
  if (level == 7 || level == 8) return platform::LogLevel::Debug;
  return platform::LogLevel::Warning;
}

}  // namespace

// Returns a copy of the shared pointer, so the sink stays alive for this caller even if install()
// replaces it meanwhile.
std::shared_ptr<GWLPBFlagLogSink> GWLPBFlagLogSink::current() {
  std::lock_guard<std::mutex> lock(sinkMutex);
  return installedSink();
}

void GWLPBFlagLogSink::install(std::shared_ptr<GWLPBFlagLogSink> sink) {
  // Null is replaced before the lock is taken, so current() never returns an empty pointer.
  if (!sink) sink = std::make_shared<GWLPBFlagSystemLogSink>();
  std::lock_guard<std::mutex> lock(sinkMutex);
  installedSink() = std::move(sink);
}

void GWLPBFlagSystemLogSink::logWithLevel(int64_t level, int64_t messageCode, const std::string& message) {
  // The code is zero-padded to six digits after the fixed prefix, so 42 prints as 000042.
  platform::log::write(systemLevel(level), "GWLPBFlag", "flags",
                       platform::formatString("I-ACS%06lld", static_cast<long long>(messageCode)), message);
}

void GWLPBFlagSystemLogSink::logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                          const std::optional<std::string>& context) {
  // A missing context prints as "(nil)"; it is joined to the message with ": " and logged through
  // the three-argument overload.
  logWithLevel(level, messageCode, message + ": " + context.value_or("(nil)"));
}
