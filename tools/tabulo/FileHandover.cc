#include "tools/tabulo/FileHandover.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace tabulo_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kReadyPrefix = "file-";
constexpr const char* kWithdrawnPrefix = ".withdrawn-";
constexpr const char* kTakenPrefix = "handover-";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Makes `directory` (and its parents) and narrows it to its owner.
bool makePrivateDirectory(const fs::path& directory, std::string* message) {
  std::error_code failed;
  fs::create_directories(directory, failed);
  if (failed || ::chmod(directory.c_str(), 0700) != 0) {
    *message = "cannot make " + directory.string() + ": " + (failed ? failed.message() : std::strerror(errno));
    return false;
  }
  return true;
}

// The one regular file in `folder`, or an empty path.
fs::path onlyRegularFile(const fs::path& folder) {
  std::error_code failed;
  fs::path found;
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(folder, failed)) {
    ++entries;
    if (entry.is_regular_file(failed) && !entry.is_symlink(failed)) found = entry.path();
  }
  return entries == 1 ? found : fs::path();
}

}  // namespace

fs::path handoverDirectory(const fs::path& dataDirectory) { return dataDirectory / "tmp" / "Handover"; }

bool handOverFile(const fs::path& dataDirectory, const fs::path& file, double waitSeconds, std::string* message) {
  std::error_code failed;
  const auto status = fs::status(file, failed);
  if (failed || !fs::exists(status)) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() + ": no such file";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() + ": not a file";
    return false;
  }
  const uintmax_t size = fs::file_size(file, failed);
  if (failed || size > kHandoverMaximumBytes) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() +
               ": larger than the 64 MiB a document store holds";
    return false;
  }

  const fs::path directory = handoverDirectory(dataDirectory);
  if (!makePrivateDirectory(directory, message)) return false;
  std::string incoming = (directory / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(incoming.data())) {
    *message = "cannot make a place in " + directory.string() + ": " + std::strerror(errno);
    return false;
  }
  const std::string suffix = fs::path(incoming).filename().string().substr(std::strlen(kIncomingPrefix));
  const fs::path ready = directory / (kReadyPrefix + suffix);
  const fs::path withdrawn = directory / (kWithdrawnPrefix + suffix);
  fs::copy_file(file, fs::path(incoming) / file.filename(), failed);
  if (failed || ::rename(incoming.c_str(), ready.c_str()) != 0) {
    *message = "cannot copy " + file.string() + " into " + directory.string() + ": " +
               (failed ? failed.message() : std::strerror(errno));
    fs::remove_all(incoming, failed);
    return false;
  }

  const std::shared_ptr<platform::Clock> clock = platform::Clock::system();
  const double deadline = clock->uptime() + waitSeconds;
  while (clock->uptime() < deadline) {
    if (!fs::exists(ready, failed)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Withdrawn in one step: either this rename or the host's wins.
  if (::rename(ready.c_str(), withdrawn.c_str()) != 0) {
    if (errno == ENOENT) return true;
    *message = "cannot withdraw " + ready.string() + ": " + std::strerror(errno);
    return false;
  }
  fs::remove_all(withdrawn, failed);
  *message = "the Tabulo using " + dataDirectory.string() + " did not take " + file.string() + " within " +
             std::to_string(static_cast<int>(waitSeconds)) + " s";
  return false;
}

std::vector<fs::path> takeHandedOverFiles(const fs::path& dataDirectory, const fs::path& inbox) {
  std::vector<fs::path> files;
  std::error_code failed;
  const fs::path directory = handoverDirectory(dataDirectory);
  std::vector<fs::path> ready;
  for (const auto& entry : fs::directory_iterator(directory, failed)) {
    const std::string name = entry.path().filename().string();
    if (startsWith(name, kReadyPrefix) && entry.is_directory(failed) && !entry.is_symlink(failed)) {
      ready.push_back(entry.path());
    }
  }
  if (ready.empty()) return files;
  std::string message;
  if (!makePrivateDirectory(inbox, &message)) {
    std::fprintf(stderr, "tabulo: %s\n", message.c_str());
    return files;
  }
  for (const fs::path& folder : ready) {
    const fs::path taken = inbox / (kTakenPrefix + folder.filename().string().substr(std::strlen(kReadyPrefix)));
    if (::rename(folder.c_str(), taken.c_str()) != 0) continue;  // withdrawn meanwhile
    const fs::path file = onlyRegularFile(taken);
    if (file.empty()) {
      fs::remove_all(taken, failed);
      continue;
    }
    files.push_back(file);
  }
  return files;
}

void prepareHandoverDirectory(const fs::path& dataDirectory) {
  std::error_code failed;
  const fs::path directory = handoverDirectory(dataDirectory);
  fs::remove_all(directory, failed);
  std::string message;
  if (!makePrivateDirectory(directory, &message)) std::fprintf(stderr, "tabulo: %s\n", message.c_str());
}

}  // namespace tabulo_host
