// The TCF keys as another component of the app may write them: values of any
// type, length and characters under every key the client reads, the Info
// dictionary switch and, at times, an old stored state. The client's step runs
// twice: nothing crashes, the second run reports and applies nothing, the
// state string is valid UTF-8 and stays the same, the stored copy equals it,
// and every parameter keeps its form. The snapshot's questions also run on the
// raw values, uncleaned.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/consent/GWLTCFDataGenerator.h"
#include "fuzz/analytics/foundation/QuietLibraryMonitor.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/PreferencesStore.h"
#include "platform/storage/PropertyList.h"
#include "platform/text/Utf8.h"
#include "fuzz/ScratchDirectory.h"

namespace {

using fuzz_support::check;
using platform::Object;

// The cap on repeated-pattern text: 2^18 = 262144 bytes.
constexpr size_t kLongestString = size_t{1} << 18;

// Reads the input front to back. Past the end every byte reads as 0, so a short input still yields
// values for every key.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // Big-endian: the first byte is the most significant. For example, bytes 01 02 and then the end
  // of input give 0x0102000000000000.
  uint64_t word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }
  std::string bytes(size_t length) {
    // The length is clamped to what remains. offset_ never passes size_, so the subtraction cannot
    // wrap.
    length = std::min(length, size_ - offset_);
    std::string text(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return text;
  }
  // The 8 bytes are taken as raw double bits, so NaN, infinities and subnormal values all occur.
  double real() {
    const uint64_t bits = word();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A value of any kind; absent for nullopt.
std::optional<Object> anyValue(Input& in) {
  switch (in.byte() % 12) {
    case 0: return std::nullopt;
    case 1: return Object(static_cast<bool>(in.byte() & 1));
    case 2: return Object(static_cast<int64_t>(in.word()));
    case 3: return Object(static_cast<int64_t>(in.byte()));
    case 4: return Object(in.real());
    case 5: return Object(in.bytes(in.byte()));
    case 6: {  // a pattern repeated, up to a quarter of a megabyte
      std::string pattern = in.bytes(in.byte() % 8 + 1);
      // The count is a big-endian 16-bit number times 4. For example, a 3-byte pattern with count
      // bytes 00 02 gives a count of 8, and the loop stops at 24 bytes. Whole patterns are
      // appended, and an empty pattern at the end of input adds nothing.
      const size_t count = (size_t{in.byte()} << 8 | in.byte()) * 4;
      std::string text;
      while (text.size() < std::min(kLongestString, pattern.size() * count)) text += pattern;
      return Object(text);
    }
    case 7: {  // characters of a chosen kind up to the library's entry, then anything
      static const char* const kPrefixes[] = {"1", "0", "x", "\xC3\xA9", "\xF0\x9F\x98\x80"};
      const char* prefix = kPrefixes[in.byte() % 5];
      // The prefix is repeated 754, 753 or 752 times, and up to 15 raw bytes follow.
      const int count = 754 - in.byte() % 3;
      std::string text;
      for (int i = 0; i < count; ++i) text += prefix;
      return Object(text + in.bytes(in.byte() % 16));
    }
    // A byte array whose length comes from one input byte, every byte 0x31.
    case 8: return Object(platform::Bytes(in.byte(), 0x31));
    case 9: return Object(platform::Date{in.real()});
    case 10: {
      platform::Array array;
      for (int i = in.byte() % 4; i > 0; --i) array.push_back(Object(in.bytes(in.byte() % 4)));
      return Object(array);
    }
    default: return Object(platform::Dictionary{{"k", Object(in.bytes(in.byte() % 4))}});
  }
}

// Records the parameters of every TCF-changed event, each of which must come from origin "auto",
// and counts the user-property sets. The mutex serializes the sink's own calls.
class CountingSink : public GWLAnalyticsConsentSink {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const platform::Dictionary& parameters) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == kGWLTCFChangedEventName) {
      check(origin == "auto");
      tcfEvents.push_back(parameters);
    }
  }
  void setUserPropertyString(const std::optional<std::string>&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++properties;
  }
  std::vector<platform::Dictionary> tcfEvents;
  int properties = 0;

 private:
  std::mutex mutex_;
};

std::shared_ptr<GWLUserDefaults> memorySuite(const std::string& name) {
  return std::make_shared<GWLUserDefaults>(platform::PreferencesStore::create(name, std::string(), nullptr, nullptr),
                                           name);
}

// True only for exactly five characters, where the first is `version` and the other four are drawn
// from `characters`. For example, "21345" passes for version '2' with "1345678", and "22345"
// fails.
bool isParameterText(const std::string& text, char version, const std::string& characters) {
  if (text.size() != 5 || text[0] != version) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return characters.find(c) != std::string::npos; });
}

// An event carries exactly three texts: a bundle of '1' plus four allowed characters, reasons of
// '2' plus four of 1 or 3 to 8, and a migration of two characters, each 0 or 1.
void checkEvent(const platform::Dictionary& parameters) {
  check(parameters.size() == 3);
  const std::string* bundle = parameters.at(kGWLTCFBundleParameter).stringValue();
  const std::string* reasons = parameters.at(kGWLTCFReasonsParameter).stringValue();
  const std::string* migration = parameters.at(kGWLTCFMigrationParameter).stringValue();
  check(bundle && isParameterText(*bundle, '1', kGWLTCFParameterCharacters));
  check(reasons && isParameterText(*reasons, '2', "1345678"));
  check(migration && migration->size() == 2 && std::string("01").find((*migration)[0]) != std::string::npos &&
        std::string("01").find((*migration)[1]) != std::string::npos);
}

// Every question of a snapshot made from the raw values answers in its range.
void askEverything(const GWLTCFData& data) {
  // The IDs -1, 0, 11 and 12 fall outside the ten purposes whose restriction keys are written, so
  // edge IDs are asked too.
  for (int64_t purpose = -1; purpose <= 12; ++purpose) {
    const int64_t basis = data.legalBasisCheckFromPurposeID(purpose);
    check(basis >= 0 && basis <= 3);
    const int64_t reason = data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose);
    check(reason == 1 || (reason >= 3 && reason <= 8));
    const int64_t restriction = data.publisherRestrictionForPurposeID(purpose);
    check(restriction >= 0 && restriction <= 3);
  }
  (void)data.isAdStoragePurposeGranted();
  (void)data.isAdPersonalizationPurposeGranted();
  (void)data.isAdUserDataPurposeGranted();
  (void)data.hasHalcyraInVendorLegitimateInterests();
}

// Only string values pass through. Absent values and values of any other type become nullopt.
std::optional<std::string> rawText(const std::optional<Object>& value) {
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

// Builds the Info file and both suites from the input, runs the client's step twice and compares
// the results. It then builds a snapshot straight from the raw values.
int testOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto consentState = std::make_shared<GWLConsentSettingsUtil>();
  // Header bits: 1 sets the DMA region, 2 stores an old state, 4 enables TCF data in the raw
  // snapshot.
  const uint8_t header = in.byte();

  // The path is fixed once per process, and the file is rewritten for each input.
  static const std::string infoPath = (fuzz_support::processScratchDirectory("tcf_fuzz") / "Info.plist").string();
  platform::Dictionary info;
  // A value no property list can hold (text with NUL) leaves the switch out.
  if (auto value = anyValue(in); value && platform::PropertyList::isValid(*value)) {
    info[kGWLTCFDataEnabledInfoKey] = *value;
  }
  // The file is written even when the switch is left out, so no earlier input's switch stays
  // behind.
  check(platform::PropertyList::writeFile(infoPath, Object(info), platform::PropertyListFormat::Binary));
  platform::AppEnvironment::Configuration configuration;
  configuration.infoDictionaryPath = infoPath;
  auto environment = platform::AppEnvironment::create(configuration);
  check(environment != nullptr);

  auto appDefaults = memorySuite("app");
  auto tcfSuite = memorySuite(kGWLTCFSuiteName);
  std::vector<std::string> keys = {kGWLTCFEnableAdvertiserConsentModeKey, kGWLTCFVendorConsentsKey,
                                   kGWLTCFVendorLegitimateInterestsKey,   kGWLTCFCmpSdkIDKey,
                                   kGWLTCFGdprAppliesKey,                 kGWLTCFPolicyVersionKey,
                                   kGWLTCFPurposeConsentsKey,             kGWLTCFPurposeLegitimateInterestsKey,
                                   kGWLTCFPurposeOneTreatmentKey,         kGWLTCFPublisherCCKey};
  for (int purpose = 1; purpose <= 10; ++purpose) {
    keys.push_back(kGWLTCFPublisherRestrictionsKey + std::to_string(purpose));
  }
  // Every key is recorded, absent values included, so the raw snapshot below sees exactly what the
  // client read.
  std::map<std::string, std::optional<Object>> written;
  for (const std::string& key : keys) {
    written[key] = anyValue(in);
    // Absent values are left out of the app defaults rather than stored.
    if (written[key]) appDefaults->setObject(*written[key], key);
  }
  // At times an earlier state: an old state string and copies of any kind.
  if (header & 2) {
    if (auto old = anyValue(in)) tcfSuite->setObject(*old, kGWLTCFStringRepresentationKey);
    if (auto old = anyValue(in)) tcfSuite->setObject(*old, kGWLTCFPublisherRestrictionsKey);
    if (auto old = anyValue(in)) tcfSuite->setObject(*old, kGWLTCFVendorConsentsKey);
    if (auto old = anyValue(in)) tcfSuite->setObject(*old, kGWLTCFDataEnabledInfoKey);
  }

  auto sink = std::make_shared<CountingSink>();
  GWLAnalyticsConsent::Dependencies consentDependencies;
  consentDependencies.defaults = memorySuite(kGWLAnalyticsSuiteName);
  // The remote configuration is always an empty pointer.
  consentDependencies.remoteConfig = [] { return std::shared_ptr<GWLRemoteConfig>(); };
  consentDependencies.settings = consentState;
  auto consent = std::make_shared<GWLAnalyticsConsent>(consentDependencies);
  consent->setSink(sink);
  GWLTCFClient::Dependencies dependencies;
  dependencies.consent = consent;
  dependencies.eventSink = sink;
  dependencies.appDefaults = appDefaults;
  dependencies.userDefaults = tcfSuite;
  dependencies.environment = environment;
  GWLTCFClient client(dependencies);
  client.setIsDMARegion(header & 1);

  // The first run may apply consent and report at most one change.
  client.setConsentFromTCFData();
  const std::string state = client.stringRepresentationFromTCFData();
  check(platform::utf8::isValid(state));
  check(state.rfind("_v_=2,isTCFDataEnabled=", 0) == 0);
  check(sink->tcfEvents.size() <= 1);
  for (const auto& event : sink->tcfEvents) checkEvent(event);
  // When there is data to read, the stored copy must match the current data. When there is none,
  // no event may have been reported.
  if (client.hasTCFDataToRead()) {
    check(client.persistedValuesEqualCurrentData());
  } else {
    check(sink->tcfEvents.empty());
  }
  // A user property may be set only by consent taking the TCF source.
  if (sink->properties > 0) check(consentState->consentSource() == kGWLConsentSourceTCF);
  const auto events = sink->tcfEvents.size();
  const int properties = sink->properties;

  // A second run over the same values must report and apply nothing new, and must keep the same
  // state string.
  client.setConsentFromTCFData();
  check(sink->tcfEvents.size() == events);
  check(sink->properties == properties);
  check(client.stringRepresentationFromTCFData() == state);
  check(client.previousConsent().size() == 3);

  // The same values, uncleaned, straight into a snapshot.
  GWLTCFDataGenerator generator;
  // Cleaning is bypassed: non-number values go through GWLTCFNumber::fromObject and non-string
  // values become nullopt.
  generator.isTCFDataEnabled = header & 4;
  generator.isAdvertiserConsentModeEnabled = GWLTCFNumber::fromObject(written[kGWLTCFEnableAdvertiserConsentModeKey]);
  generator.cmpSDKID = GWLTCFNumber::fromObject(written[kGWLTCFCmpSdkIDKey]);
  generator.vendorConsents = rawText(written[kGWLTCFVendorConsentsKey]);
  generator.vendorLegitimateInterests = rawText(written[kGWLTCFVendorLegitimateInterestsKey]);
  generator.gdprApplies = GWLTCFNumber::fromObject(written[kGWLTCFGdprAppliesKey]);
  generator.policyVersion = GWLTCFNumber::fromObject(written[kGWLTCFPolicyVersionKey]);
  generator.purposeConsents = rawText(written[kGWLTCFPurposeConsentsKey]);
  generator.purposeLegitimateInterests = rawText(written[kGWLTCFPurposeLegitimateInterestsKey]);
  GWLTCFData::Restrictions restrictions;
  for (int purpose = 1; purpose <= 10; ++purpose) {
    // Absent or non-string restrictions become empty text, so the list always holds ten entries.
    restrictions.push_back(rawText(written[kGWLTCFPublisherRestrictionsKey + std::to_string(purpose)]).value_or(""));
  }
  generator.publisherRestrictions = restrictions;
  generator.isPurposeOneTreatmentEnabled = GWLTCFNumber::fromObject(written[kGWLTCFPurposeOneTreatmentKey]);
  generator.publisherCC = rawText(written[kGWLTCFPublisherCCKey]);
  askEverything(generator.generateData());
  // The client's own snapshot, made from cleaned values, must answer in the same ranges.
  askEverything(*client.tcfData());
  return 0;
}

}  // namespace

// Each input runs under the quiet library monitor through runWithQuietLibraryMonitor.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::runWithQuietLibraryMonitor(testOneInput, data, size);
}
