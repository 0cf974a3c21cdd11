/*
 * Builds an experiment, which is a 32-bit ID plus its flags keyed by flag name. The input is
 * either loosely typed objects (initWithExperimentID) or a decoded protobuf, and proto() turns the
 * experiment back into a protobuf. Bad input is logged at the silent error level through the
 * manager's monitor. addFlag stores each named flag under its name, so a later flag with the same
 * name replaces an earlier one.
 */
#include "analytics/foundation/experiments/GWLEExperiment.h"

#include <cmath>
#include <limits>

#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/experiments/GWLEMonitor.h"
#include "analytics/wire/NANO.h"

namespace {

constexpr int64_t kNilIDCode = 870000;
constexpr const char* kNilIDMessage = "Cannot create an experiment without ID";
constexpr int64_t kIDNotNumberCode = 870001;
constexpr const char* kIDNotNumberMessage = "Experiment ID must be a number. ID";
constexpr int64_t kInvalidFlagsCode = 870002;
constexpr const char* kInvalidFlagsMessage = "Cannot create an experiment with invalid flags";
constexpr int64_t kNonFlagCode = 870003;
constexpr const char* kNonFlagMessage = "Cannot add non-flag into the experiment. Flag";
constexpr int64_t kEmptyFlagCode = 870004;
constexpr const char* kEmptyFlagMessage = "Cannot add empty flag into an experiment. ID";
constexpr int64_t kFlagWithoutNameCode = 870006;
constexpr const char* kFlagWithoutNameMessage = "Cannot add a flag without name into an experiment. ID";
constexpr int64_t kLookupWithoutFlagNameCode = 870007;
constexpr const char* kLookupWithoutFlagNameMessage = "Cannot retrieve a flag without a flag name";

// The ID as a 32-bit integer: integers and integral doubles within range.
std::optional<int32_t> experimentIDOf(const platform::Object& object) {
  double value = 0;
  // Integers outside the 32-bit range are refused; for example, 3000000000 gives nullopt.
  if (auto i = object.intValue()) {
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(*i);
  }
  // Doubles must be finite, whole and in range: 7.0 gives 7, while 7.5, NaN or 3e9 give nullopt.
  if (auto d = object.doubleValue()) value = *d;
  else return std::nullopt;
  if (!std::isfinite(value) || std::trunc(value) != value || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// A null ID, a non-numeric ID or a missing flag list yields nullopt. An empty list yields an
// experiment with no flags.
std::optional<GWLEExperiment> GWLEExperiment::initWithExperimentID(const platform::Object& experimentID,
                                                                   const std::optional<Flags>& flags) {
  auto monitor = GWLEManager::monitor();
  if (experimentID.isNull()) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kNilIDCode, kNilIDMessage);
    return std::nullopt;
  }
  auto id = experimentIDOf(experimentID);
  if (!id) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kIDNotNumberCode, kIDNotNumberMessage, GWLLogContext(experimentID));
    return std::nullopt;
  }
  if (!flags) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kInvalidFlagsCode, kInvalidFlagsMessage, GWLLogContext());
    return std::nullopt;
  }
  GWLEExperiment experiment(*id);
  for (const auto& flag : *flags) {
    // A null entry rejects the whole experiment, while addFlag only skips it.
    if (!flag) {
      monitor->logWithLevel(kGWLLevelErrorSilent, kNonFlagCode, kNonFlagMessage, GWLLogContext());
      return std::nullopt;
    }
    // A flag without a name is logged and dropped by addFlag without failing the build.
    experiment.addFlag(flag);
  }
  return experiment;
}

GWLEExperiment GWLEExperiment::initWithProtobuf(const GWLPBExperiment& proto) {
  auto& message = const_cast<GWLPBExperiment&>(proto);
  // A message without experiment_id becomes ID 0, which GWLEDatabase::activateSnapshot routes to
  // the launched table.
  int32_t id = NANOHasField(message, GWLPBExperiment::Field::experiment_id)
                   ? NANOGetInt32(message, GWLPBExperiment::Field::experiment_id)
                   : 0;
  GWLEExperiment experiment(id);
  if (auto flags = NANOGetMessageArray<GWLPBFlag>(message, GWLPBExperiment::Field::flags)) {
    for (const auto& flag : *flags) experiment.addFlag(flag);
  }
  return experiment;
}

void GWLEExperiment::addFlag(const std::shared_ptr<const GWLPBFlag>& flag) {
  if (!flag) {
    GWLEManager::monitor()->logWithLevel(kGWLLevelErrorSilent, kEmptyFlagCode, kEmptyFlagMessage,
                                         GWLLogContext(experimentID_));
    return;
  }
  auto* message = const_cast<GWLPBFlag*>(flag.get());
  auto name = NANOHasField(message, GWLPBFlag::Field::name) ? NANOGetString(message, GWLPBFlag::Field::name)
                                                             : std::nullopt;
  if (!name) {
    GWLEManager::monitor()->logWithLevel(kGWLLevelErrorSilent, kFlagWithoutNameCode, kFlagWithoutNameMessage,
                                         GWLLogContext(experimentID_));
    return;
  }
  // A message built from the flag's messageInfo is stored instead of the caller's pointer. If that
  // build fails, nothing is stored and nothing is logged.
  auto copy = GWLPBFlag::initWithMessageInfo(flag->messageInfo());
  if (copy) flagsByName_[*name] = std::move(copy);
}

std::shared_ptr<const GWLPBFlag> GWLEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    GWLEManager::monitor()->logWithLevel(kGWLLevelErrorSilent, kLookupWithoutFlagNameCode,
                                         kLookupWithoutFlagNameMessage);
    return nullptr;
  }
  auto it = flagsByName_.find(name);
  return it == flagsByName_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const GWLPBFlag>> GWLEExperiment::flags() const {
  std::vector<std::shared_ptr<const GWLPBFlag>> result;
  result.reserve(flagsByName_.size());
  for (const auto& [name, flag] : flagsByName_) result.push_back(flag);
  return result;
}

std::shared_ptr<GWLPBExperiment> GWLEExperiment::proto() const {
  auto message = GWLPBExperiment::initWithMessageInfo();
  // The ID is always written, even when it is 0.
  NANOSetInt32(message, GWLPBExperiment::Field::experiment_id, experimentID_);
  std::vector<NANOValue> flags;
  flags.reserve(flagsByName_.size());
  // The stored flag messages are shared into the new message, not copied, so the result points at
  // the same flag objects the experiment holds.
  for (const auto& [name, flag] : flagsByName_) flags.emplace_back(std::shared_ptr<NANOMessageBase>(std::const_pointer_cast<GWLPBFlag>(flag)));
  NANOSetArray(message, GWLPBExperiment::Field::flags, flags);
  return message;
}
