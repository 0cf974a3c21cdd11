/*
 * Routes the library's reports two ways: loggable levels go to the console logger, and monitorable
 * levels update a sampled health record kept in the monitor's own user-defaults suite. All mutable
 * report state lives on one serial monitor queue. create posts start-up as the queue's first
 * block; start-up migrates the sample out of the shared preferences, loads it, decides from the
 * store-install flag whether debug switches are allowed, and applies launch arguments.
 * logWithLevel filters by level on the caller's thread, then posts console writes and sample
 * updates to the queue. Dispatching and clearing the sample run synchronously on it.
 */
#include "analytics/foundation/core/GWLMonitor.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitorLaunchArguments.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "platform/core/Log.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"

namespace {

// Logger levels handed to platform::HVUSetLoggerLevel: the debug switches raise it to
// kFrameworkLevelDebug, and turning them off drops it back to kFrameworkLevelNotice.
constexpr int kFrameworkLevelNotice = 5;
constexpr int kFrameworkLevelDebug = 7;

// Codes of the two reports that setSVTPDebugModeEnabled logs when switching.
constexpr int64_t kSVTPDebugModeOnCode = 24006;
constexpr const char* kSVTPDebugModeOnMessage = "SVTP debug mode is on";
constexpr int64_t kSVTPDebugModeOffCode = 24007;
constexpr const char* kSVTPDebugModeOffMessage = "SVTP debug mode is off";

// Exact, case-sensitive match against one whole launch argument.
bool contains(const std::vector<std::string>& arguments, const char* argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Case-insensitive substring test, so "GWLFoo" and "xgwl" both match.
bool containsGWLIgnoringCase(const std::string& text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("gwl") != std::string::npos;
}

// The decimal text of a range bound: `magnitude` with a minus sign when negative.
std::string signedText(bool negative, uint64_t magnitude) {
  // signedText(true, 999) gives "-999"; callers pass only the magnitude, so the sign is never
  // doubled.
  return (negative ? "-" : "") + std::to_string(magnitude);
}

// The default randomBelow: a uniform value below `bound` from the platform's secure random source.
uint64_t secureRandomBelow(uint64_t bound) { return platform::SecureRandom::sharedInstance().uniform(bound); }

}  // namespace

GWLMonitor::Dependencies GWLMonitor::Dependencies::system() {
  // The production wiring. installedFromAppStore is decided once here, so this monitor never sees
  // a later change to the receipt.
  Dependencies dependencies;
  dependencies.monitorUserDefaults = std::make_shared<GWLUserDefaults>(kGWLMonitorSuiteName);
  dependencies.sharedUserDefaults = GWLUserDefaults::sharedUserDefaults();
  dependencies.clock = platform::Clock::system();
  dependencies.randomBelow = secureRandomBelow;
  dependencies.installedFromAppStore = GWLAEU::isFAS();
  dependencies.launchArguments = platform::AppEnvironment::shared()->arguments();
  dependencies.hasClass = GWLAEU::classExists;
  return dependencies;
}

std::shared_ptr<GWLMonitor> GWLMonitor::create(int64_t libraryVersion) {
  // The overload below ignores its first argument, so the 6 has no effect.
  return create(6, std::make_shared<GWLASLLogger>(), libraryVersion, Dependencies::system());
}

std::shared_ptr<GWLMonitor> GWLMonitor::create(int64_t /*logLevel*/, std::shared_ptr<GWLASLLogger> logger,
                                               int64_t libraryVersion, Dependencies dependencies) {
  std::shared_ptr<GWLMonitor> monitor(new GWLMonitor(std::move(logger), libraryVersion, std::move(dependencies)));
  std::weak_ptr<GWLMonitor> weakMonitor = monitor;
  // The start-up block is posted before the pointer is returned, so it runs before any block a
  // caller can post. It holds only a weak pointer: a monitor released before the block runs is not
  // kept alive, and start-up is skipped.
  monitor->monitorQueue_->async([weakMonitor] {
    if (auto strongMonitor = weakMonitor.lock()) strongMonitor->startUpOnMonitorQueue();
  });
  return monitor;
}

GWLMonitor::GWLMonitor(std::shared_ptr<GWLASLLogger> logger, int64_t libraryVersion, Dependencies dependencies)
    : logger_(logger ? std::move(logger) : std::make_shared<GWLASLLogger>()),
      monitorQueue_(platform::SerialQueue::create("GWLMonitorQueue")),
      libraryVersion_(libraryVersion),
      dependencies_(std::move(dependencies)) {
  // Only the clock and randomBelow get defaults. The user-defaults suites and hasClass may stay
  // empty, and each use checks them first.
  if (!dependencies_.clock) dependencies_.clock = platform::Clock::system();
  if (!dependencies_.randomBelow) dependencies_.randomBelow = secureRandomBelow;
}

GWLMonitor::~GWLMonitor() = default;

double GWLMonitor::now() const { return dependencies_.clock->now(); }

void GWLMonitor::flush() { monitorQueue_->flush(); }

std::string GWLMonitor::logTag() const {
  // The tag is set from any thread but read on the monitor queue whenever a console line is
  // written, so it is guarded by the mutex.
  platform::MutexLock lock(logTagMutex_);
  return logTag_;
}

void GWLMonitor::setLogTag(const std::string& tag) {
  platform::MutexLock lock(logTagMutex_);
  logTag_ = tag;
}

// ---- start-up ----

void GWLMonitor::startUpOnMonitorQueue() {
  // Migration comes before the load so that the load finds the sample in the monitor suite.
  // isDebugModeAllowed_ is stored before the launch arguments are applied because the debug and
  // verbose setters check it; an App Store install never applies them. startedUp_ is set last so
  // that awaitStartUp skips the queue only once everything is done.
  migrateMonitorDataOnMonitorQueue();
  loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  isDebugModeAllowed_.store(!dependencies_.installedFromAppStore);
  if (isDebugModeAllowed_.load()) processLaunchArgumentsOnMonitorQueue();
  startedUp_.store(true);
}

void GWLMonitor::awaitStartUp() {
  // The start-up block is the first one posted to the serial queue: any
  // block run after it finds it done.
  if (!startedUp_.load()) monitorQueue_->sync([] {});
}

// A state machine kept in the monitor suite. State 0 copies the shared sample into the monitor
// suite unless one is already there, then moves to 1. State 1 removes the shared copy and moves to
// 2. State 2 does nothing. A fresh install passes through 0 and 1 in one call, because falling
// through from 0 to 1 needs only a successful synchronize.
void GWLMonitor::migrateMonitorDataOnMonitorQueue() {
  auto& monitorDefaults = dependencies_.monitorUserDefaults;
  auto& sharedDefaults = dependencies_.sharedUserDefaults;
  // Without both suites the state is left as it is, and the move waits for a launch that has them.
  if (!monitorDefaults || !sharedDefaults) return;
  int64_t state = monitorDefaults->integerForKey(kGWLMonitorMigrationStateKey);
  if (state == 0) {
    auto former = sharedDefaults->arrayForKey(kGWLMonitorHealthMonitorKey);
    if (former && !monitorDefaults->objectForKey(kGWLMonitorHealthMonitorKey)) {
      monitorDefaults->setObject(*former, kGWLMonitorHealthMonitorKey);
    }
    monitorDefaults->setInteger(1, kGWLMonitorMigrationStateKey);
    // The shared copy goes only once the monitor suite holds the sample on
    // disk: a failed write keeps the old copy where it is, and a later launch
    // starts the move again (the copy and state 1 are written together by the
    // next synchronize that succeeds).
    if (!monitorDefaults->synchronize()) return;
    state = 1;
  }
  if (state == 1) {
    sharedDefaults->removeObjectForKey(kGWLMonitorHealthMonitorKey);
    // Either failed write loses nothing: the monitor suite already holds the
    // sample. At worst a stale copy stays in the shared preferences, or state 1
    // stays and a later launch removes the shared copy again.
    (void)sharedDefaults->synchronize();
    monitorDefaults->setInteger(2, kGWLMonitorMigrationStateKey);
    (void)monitorDefaults->synchronize();
  }
}

void GWLMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  std::optional<platform::Object> stored;
  if (dependencies_.monitorUserDefaults) stored = dependencies_.monitorUserDefaults->objectForKey(kGWLMonitorHealthMonitorKey);
  // The in-memory sample is replaced outright by what the suite holds, or built from nothing when
  // the key is missing.
  monitoringSampledData_ = GWLMonitoringSampledData(stored);
}

void GWLMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  if (!dependencies_.monitorUserDefaults) return;
  auto data = monitoringSampledData_.sampledData();
  // With no sample left, an empty platform::Object is written under the key instead of the key
  // being removed.
  dependencies_.monitorUserDefaults->setObject(data ? platform::Object(*data) : platform::Object(),
                                               kGWLMonitorHealthMonitorKey);
  synchronizeToDiskOnMonitorQueue();
}

void GWLMonitor::synchronizeToDiskOnMonitorQueue() {
  // The sample is a health statistic: a failed write keeps it in memory for the next one.
  if (dependencies_.monitorUserDefaults) (void)dependencies_.monitorUserDefaults->synchronize();
}

void GWLMonitor::processLaunchArgumentsOnMonitorQueue() {
  const auto& arguments = dependencies_.launchArguments;
  // deferToCVNLogger_ needs one of the CVN debug arguments and a CVNConfiguration component. It is
  // set first so that the level changes below already leave the logger level alone.
  const bool cvnDebugArgument =
      contains(arguments, kCVNDebugDisabledArgument) || contains(arguments, kCVNDebugEnabledArgument);
  deferToCVNLogger_.store(cvnDebugArgument && dependencies_.hasClass && dependencies_.hasClass("CVNConfiguration"));

  auto& sharedDefaults = dependencies_.sharedUserDefaults;
  // A disabling argument wins over the stored flag and over every enabling argument. When no
  // disabling argument, enabling argument or stored flag is present, nothing is called, and
  // debugModeEnabled_ keeps its prior value.
  if (contains(arguments, kGWLAnalyticsDebugDisabledArgument) ||
      contains(arguments, kCVNAnalyticsDebugDisabledArgument) || contains(arguments, kCVNDebugDisabledArgument)) {
    setDebugModeEnabled(false);
  } else if ((sharedDefaults && sharedDefaults->boolForKey(kGWLMonitorDebugModeKey)) ||
             contains(arguments, kGWLAnalyticsDebugEnabledArgument) ||
             contains(arguments, kCVNAnalyticsDebugEnabledArgument) || contains(arguments, kCVNDebugEnabledArgument)) {
    setDebugModeEnabled(true);
  }

  // Verbose logging follows the same precedence with its own arguments and stored key; the CVN
  // debug arguments do not touch it.
  if (contains(arguments, kGWLAnalyticsVerboseLoggingDisabledArgument) ||
      contains(arguments, kCVNAnalyticsVerboseLoggingDisabledArgument)) {
    setVerboseLoggingEnabled(false);
  } else if ((sharedDefaults && sharedDefaults->boolForKey(kGWLMonitorVerboseLoggingKey)) ||
             contains(arguments, kGWLAnalyticsVerboseLoggingEnabledArgument) ||
             contains(arguments, kCVNAnalyticsVerboseLoggingEnabledArgument)) {
    setVerboseLoggingEnabled(true);
  }
}

// ---- switches ----

void GWLMonitor::setFrameworkLevel(int level) {
  // While deferring to the CVN logger, the switches still change their flags and stored keys; only
  // the platform logger level is left untouched.
  if (!deferToCVNLogger_.load()) platform::HVUSetLoggerLevel(level);
}

void GWLMonitor::setDebugModeEnabled(bool enabled) {
  auto& sharedDefaults = dependencies_.sharedUserDefaults;
  // Asking to enable while debug mode is not allowed takes the disabling branch: the level drops
  // to notice and the stored flag is removed.
  if (enabled && isDebugModeAllowed()) {
    setFrameworkLevel(kFrameworkLevelDebug);
    if (sharedDefaults) sharedDefaults->setBool(true, kGWLMonitorDebugModeKey);
    debugModeEnabled_.store(true);
  } else {
    setFrameworkLevel(kFrameworkLevelNotice);
    if (sharedDefaults) sharedDefaults->removeObjectForKey(kGWLMonitorDebugModeKey);
    debugModeEnabled_.store(false);
  }
}

void GWLMonitor::setVerboseLoggingEnabled(bool enabled) {
  auto& sharedDefaults = dependencies_.sharedUserDefaults;
  if (enabled && isDebugModeAllowed()) {
    setFrameworkLevel(kFrameworkLevelDebug);
    if (sharedDefaults) sharedDefaults->setBool(true, kGWLMonitorVerboseLoggingKey);
    verboseLoggingEnabled_.store(true);
  } else {
    // Turning verbose off keeps the debug level while debug mode is still on, so one switch does
    // not undo the other.
    setFrameworkLevel(debugModeEnabled_.load() ? kFrameworkLevelDebug : kFrameworkLevelNotice);
    if (sharedDefaults) sharedDefaults->removeObjectForKey(kGWLMonitorVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

void GWLMonitor::setSVTPDebugModeEnabled(bool enabled) {
  // Unlike setDebugModeEnabled, this neither checks isDebugModeAllowed nor stores a flag. It
  // writes the same debugModeEnabled_, so it also changes the level that
  // setVerboseLoggingEnabled(false) falls back to.
  setFrameworkLevel(enabled ? kFrameworkLevelDebug : kFrameworkLevelNotice);
  if (enabled) {
    logWithLevel(kGWLLevelDebug, kSVTPDebugModeOnCode, kSVTPDebugModeOnMessage);
  } else {
    logWithLevel(kGWLLevelDebug, kSVTPDebugModeOffCode, kSVTPDebugModeOffMessage);
  }
  debugModeEnabled_.store(enabled);
}

// ---- level table ----

bool GWLMonitor::isSilentLevel(int64_t level) {
  // Any level outside kGWLLevelError through kGWLLevelVerbose counts as silent, so it never
  // reaches the console.
  return level == kGWLLevelErrorSilent || level == kGWLLevelWarningSilent || level < kGWLLevelError ||
         level > kGWLLevelVerbose;
}

bool GWLMonitor::isMonitorableLevel(int64_t level) {
  // Out-of-range levels count as monitorable too, so they still feed the sample.
  return level == kGWLLevelErrorSampled || level == kGWLLevelErrorSilent || level == kGWLLevelWarningSampled ||
         level == kGWLLevelWarningSilent || level < kGWLLevelError || level > kGWLLevelVerbose;
}

bool GWLMonitor::isLoggableLevel(int64_t level) const {
  // A level must pass the platform logger's current threshold and must not be silent.
  return platform::HVUIsLoggableLevel(GWLASLLogger::HVULoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
}

// ---- reporting ----

void GWLMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::optional<std::string>& message) {
  // The shorter overloads only wrap their contexts in a vector for the overload that does the
  // work.
  logWithLevel(level, messageCode, message, std::vector<GWLLogContext>{});
}

void GWLMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::optional<std::string>& message,
                              const GWLLogContext& context) {
  logWithLevel(level, messageCode, message, std::vector<GWLLogContext>{context});
}

void GWLMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::optional<std::string>& message,
                              const GWLLogContext& context1, const GWLLogContext& context2) {
  logWithLevel(level, messageCode, message, std::vector<GWLLogContext>{context1, context2});
}

void GWLMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::optional<std::string>& message,
                              const GWLLogContext& context1, const GWLLogContext& context2,
                              const GWLLogContext& context3) {
  logWithLevel(level, messageCode, message, std::vector<GWLLogContext>{context1, context2, context3});
}

bool GWLMonitor::wouldReport(int64_t level) const {
  // A level that is neither loggable nor monitorable is dropped, and any level from
  // kGWLLevelVerbose up also needs verbose logging on. An out-of-range level above
  // kGWLLevelVerbose is monitorable, yet it is still dropped while verbose logging is off.
  if (!isLoggableLevel(level) && !isMonitorableLevel(level)) return false;
  return level < kGWLLevelVerbose || isVerboseLoggingEnabled();
}

void GWLMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::optional<std::string>& message,
                              const std::vector<GWLLogContext>& contexts) {
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!wouldReport(level)) return;

  // The console text is built on the caller's thread. encodeContexts() decides whether contexts
  // appear as descriptions or in the reduced form the sample uses.
  if (loggable) logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts()), level);

  if (monitorable) {
    // The sample's context has no spaces, and each error's non-empty gwl_monitorContext is
    // appended at the end. A string, the integer 150 and an error of domain D give
    // "-,100...999,D", followed by a comma and that error's monitor context when it has one.
    std::string encodedContext = encodedStringWithContextArray(contexts, false);
    std::string errorContexts;
    for (const auto& context : contexts) {
      const platform::Error* error = context.error();
      if (!error) continue;
      std::string monitorContext = gwl_monitorContext(*error);
      if (monitorContext.empty()) continue;
      if (!errorContexts.empty()) errorContexts += ",";
      errorContexts += monitorContext;
    }
    if (!errorContexts.empty()) encodedContext += "," + errorContexts;
    insertOrUpdateMonitoringDataWithMessage(message, encodedContext, level);
  }
}

void GWLMonitor::logToConsole(int64_t messageCode, const std::string& text, int64_t level) {
  // The tag is read when the block runs, so a setLogTag made between the call and the write
  // already applies.
  std::weak_ptr<GWLMonitor> weakSelf = weak_from_this();
  monitorQueue_->async([weakSelf, messageCode, text, level] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->logger_->logMessage(text, self->logTag(), messageCode, level);
  });
}

void GWLMonitor::insertOrUpdateMonitoringDataWithMessage(const std::optional<std::string>& message,
                                                         const std::string& encodedContext, int64_t level) {
  // The key is built on the caller's thread. Each update on the queue is saved and synchronized to
  // disk at once.
  std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  std::weak_ptr<GWLMonitor> weakSelf = weak_from_this();
  monitorQueue_->async([weakSelf, key, encodedContext] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->monitoringSampledData_.insertOrUpdateSampledDataWithKey(key, encodedContext, self->now(),
                                                                  self->dependencies_.randomBelow);
    self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

std::optional<std::string> GWLMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> text;
  // Runs synchronously on the monitor queue, so the text reflects every update posted before this
  // call. The sample is saved only when something is handed out.
  monitorQueue_->sync([&] {
    text = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp, now());
    if (text) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return text;
}

void GWLMonitor::clearMonitoringData() {
  // Removes the debug flag and the shared sample from the shared preferences and the sample from
  // the monitor suite, then reloads so that memory matches the suite. The verbose flag and the
  // migration state are kept.
  monitorQueue_->sync([&] {
    if (auto& sharedDefaults = dependencies_.sharedUserDefaults) {
      sharedDefaults->removeObjectForKey(kGWLMonitorDebugModeKey);
      sharedDefaults->removeObjectForKey(kGWLMonitorHealthMonitorKey);
    }
    if (auto& monitorDefaults = dependencies_.monitorUserDefaults) {
      monitorDefaults->removeObjectForKey(kGWLMonitorHealthMonitorKey);
    }
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

// ---- texts ----

std::string GWLMonitor::stringWithLogMessage(const std::optional<std::string>& message, int64_t /*level*/,
                                             const std::vector<GWLLogContext>& contexts, bool encodeContexts) {
  // A missing message and an empty one get different placeholders, so the two stay distinguishable
  // in the console.
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : *message;
  if (contexts.empty()) return text;
  if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
  std::string joined;
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) joined += ", ";
    const GWLLogContext& context = contexts[i];
    // An exception is prefixed with the last library frame from its call stack when one is found.
    if (const GWLException* exception = context.exception()) {
      auto symbol = lastGWLSymbolFromException(exception);
      joined += symbol && !symbol->empty() ? *symbol + ": " + exception->description() : exception->description();
    } else {
      joined += context.description();
    }
  }
  return text + ": " + joined;
}

std::string GWLMonitor::encodedStringWithContextArray(const std::vector<GWLLogContext>& contexts, bool insertSpaces) {
  std::string joined;
  for (size_t i = 0; i < contexts.size(); ++i) {
    // The separator is ", " for the console and "," for the sample.
    if (i > 0) joined += insertSpaces ? ", " : ",";
    joined += encodedStringWithContextObject(contexts[i]);
  }
  return joined;
}

std::string GWLMonitor::encodedStringWithContextObject(const GWLLogContext& context) {
  switch (context.kind()) {
    // In the encoded form a string's contents are dropped: a string becomes "-", a null becomes
    // empty and an unlisted kind becomes "?".
    case GWLLogContext::Kind::Null: return "";
    case GWLLogContext::Kind::String: return "-";
    case GWLLogContext::Kind::Integer:
    case GWLLogContext::Kind::Double: {
      // The order of magnitude, in integers only: 12345 gives 10000...99999
      // and -150 gives -999...-100. The magnitude is taken as unsigned so the
      // most negative value has one too, and the upper bound 10p-1 of the
      // largest decade still fits in 64 unsigned bits.
      const int64_t value = context.int64Value();
      const bool negative = value < 0;
      const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      // Up to two digits the value itself is kept, so -42 gives "-42".
      if (magnitude <= 99) return std::to_string(value);
      uint64_t power = 1;
      while (power <= magnitude / 10) power *= 10;
      const uint64_t upper = power * 10 - 1;  // power <= 10^19 / 10, so no overflow
      if (negative) return signedText(true, upper) + "..." + signedText(true, power);
      return signedText(false, power) + "..." + signedText(false, upper);
    }
    case GWLLogContext::Kind::Exception: {
      auto symbol = lastGWLSymbolFromException(context.exception());
      return symbol && !symbol->empty() ? *symbol : "-";
    }
    case GWLLogContext::Kind::Error: {
      const platform::Error* error = context.error();
      // An error with an empty domain reads "-".
      return error->domain.empty() ? "-" : error->domain;
    }
    case GWLLogContext::Kind::Other: return "?";
  }
  // Reached only for a kind outside the listed cases.
  return "?";
}

std::optional<std::string> GWLMonitor::lastGWLSymbolFromException(const GWLException* exception) {
  if (!exception) return std::nullopt;
  const auto& symbols = exception->callStackSymbols();
  // With at most one frame there is nothing to scan, and the exception's name is returned. The
  // scan starts at index 2, skipping the first two frames.
  if (symbols.size() <= 1) return exception->name();
  for (size_t i = 2; i < symbols.size(); ++i) {
    std::istringstream stream(symbols[i]);
    std::vector<std::string> parts;
    for (std::string part; stream >> part;) parts.push_back(part);
    // A frame needs at least five whitespace-separated fields. Field 3 is taken, and field 4 is
    // appended unless it is "+": "3 App 0x10 GWLFoo bar + 12" gives "GWLFoo bar".
    if (parts.size() < 5) continue;
    std::string candidate = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    // The first frame from index 2 whose symbol mentions gwl in any case wins; with none, the
    // exception's name is returned.
    if (containsGWLIgnoringCase(candidate)) return candidate;
  }
  return exception->name();
}

std::string GWLMonitor::monitoringDataKeyWithMessage(const std::optional<std::string>& message, int64_t level,
                                                     int64_t libraryVersion) {
  char classLetter = '?';
  // Sampled and silent errors share E, warnings share W, and every other level gets ?. Level
  // kGWLLevelErrorSampled, version 1200 and message "Upload failed" give "1E_1200:Upload failed",
  // and a missing message reads "(null)".
  if (level == kGWLLevelErrorSampled || level == kGWLLevelErrorSilent) classLetter = 'E';
  if (level == kGWLLevelWarningSampled || level == kGWLLevelWarningSilent) classLetter = 'W';
  return std::string("1") + classLetter + "_" + std::to_string(libraryVersion) + ":" + message.value_or("(null)");
}
