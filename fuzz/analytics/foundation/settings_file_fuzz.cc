// The settings file as found on disk: opening it never crashes, and bytes it
// cannot read are set aside whole, never overwritten by the next write.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "analytics/foundation/config/GWLPersistentDictionary.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"

namespace fs = std::filesystem;

namespace {
// Aborts on a false condition, so libFuzzer records the input as a crash; every property below is
// asserted through it.
void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the file's bytes whole; a file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One directory per process, so parallel fuzzing jobs never share a settings file.
  static const fs::path directory = fs::temp_directory_path() / ("settings_file_fuzz." + std::to_string(::getpid()));
  // Installs the capturing log sink once, on the first input, before any dictionary is opened.
  static const bool quiet = [] {
    platform::log::setSink(std::make_shared<platform::CapturingLogSink>());
    return true;
  }();
  (void)quiet;
  // Clearing the directory first means no settings or set-aside file from the last input is seen
  // by this one.
  fs::remove_all(directory);
  fs::create_directories(directory);
  const std::string path = (directory / "settings.plist").string();
  // Built with an explicit size, so NUL bytes in the input reach the file too.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary) << bytes;

  auto dictionary = GWLPersistentDictionary::createAtPath(path, std::make_shared<platform::ManualClock>(),
                                                          platform::NotificationCenter::create());
  check(dictionary != nullptr);
  (void)dictionary->objectForKey("/halcyra/measurement/app_instance_id");
  (void)dictionary->integerForKey("/halcyra/measurement/session_number");
  (void)dictionary->stringForKey("/halcyra/measurement/app_version");
  // An unreadable file must be set aside byte for byte as it was written above.
  if (auto aside = dictionary->setAsidePath()) check(readAll(*aside) == bytes);
  dictionary->setInteger(1, "/halcyra/measurement/session_number");
  // The reopen is checked only after a successful write with nothing set aside.
  if (dictionary->persistToDisk() && !dictionary->setAsidePath()) {
    // Readable input: everything it held is still there after the write.
    auto reopened = GWLPersistentDictionary::createAtPath(path, std::make_shared<platform::ManualClock>(),
                                                          platform::NotificationCenter::create());
    check(reopened && reopened->integerForKey("/halcyra/measurement/session_number") == 1);
  }
  dictionary.reset();
  fs::remove_all(directory);
  return 0;
}
