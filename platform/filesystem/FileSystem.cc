/*
 * Gives the program one place for exported files, an outputs directory, and does the file work on
 * it: create the directory, delete a file. Every failure is logged or ignored, never thrown.
 */
#include "platform/filesystem/FileSystem.h"

#include <system_error>

#include "platform/core/Log.h"
#include "platform/storage/Paths.h"

namespace platform {

FileSystem::FileSystem(std::filesystem::path outputsDirectory) : outputs_(std::move(outputsDirectory)) {}

// Built once on first call, thread-safe as any function-local static; every later call returns the
// same object.
std::shared_ptr<FileSystem> FileSystem::shared() {
  // Never destroyed: an export on another thread may use it while the process exits.
  static const auto* instance = new std::shared_ptr<FileSystem>([] {
    if (std::shared_ptr<Paths> paths = Paths::current()) {
      return std::make_shared<FileSystem>(std::filesystem::path(paths->documentsDirectory()) / "Outputs");
    }
    // With neither a data directory nor a temporary directory from the system, exports fall back
    // to /tmp.
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    log::write(LogLevel::Warning, "platform", "filesystem", "",
               "No data directory is set; exports go to " + (temporary / "tabulo-outputs").string());
    return std::make_shared<FileSystem>(temporary / "tabulo-outputs");
  }());
  return *instance;
}

void FileSystem::createDirectoriesIfNeeded() const {
  // A failure is only logged, so a later write into outputs_ may still fail.
  std::error_code error;
  std::filesystem::create_directories(outputs_, error);
  if (error) {
    log::write(LogLevel::Error, "platform", "filesystem", "",
               "Cannot create the outputs directory " + outputs_.string() + ": " + error.message());
  }
}

void FileSystem::deleteFile(const std::filesystem::path& location) const {
  std::error_code error;
  // symlink_status looks at the link itself, so a symbolic link is removed rather than its target;
  // missing paths, directories and status errors are left alone.
  std::filesystem::file_status status = std::filesystem::symlink_status(location, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return;
  std::filesystem::remove(location, error);
}

}  // namespace platform
