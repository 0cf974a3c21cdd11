/*
 * Replaces files atomically and durably, and makes durable renames, creations and emptyings. Each
 * public write finds its target's directory, opens it once and passes it to writeFileAtomicallyAt.
 * That function creates a temporary file with a random name through the descriptor, then writes,
 * fsyncs, closes, renames it over the target and fsyncs the directory, in that order. A failure
 * before the rename removes the temporary file and, when asked, records the step it stopped at.
 * The test hooks and faults sit in function-local statics under one mutex, and each operation
 * reads them as it runs.
 */
#include "platform/storage/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// How many random temporary names are tried while each already exists (EEXIST); any other creation
// error stops the loop at once.
constexpr int kCreateAttempts = 16;

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<bool(const std::string&)>& hook() {
  static std::function<bool(const std::string&)> h;
  return h;
}

std::function<int(const std::string&)>& fault() {
  static std::function<int(const std::string&)> f;
  return f;
}

std::function<int(const std::string&)>& renameFault() {
  static std::function<int(const std::string&)> f;
  return f;
}

std::function<int(const std::string&)>& creationFault() {
  static std::function<int(const std::string&)> f;
  return f;
}

// Examples: "b.txt" gives ".", "/b" gives "/", "/a/b" gives "/a"; a trailing slash is refused
// before this, where the file name would be empty.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Avoids a doubled slash when the directory is the root: ("/", "x") gives "/x", ("/a", "x") gives
// "/a/x".
std::string joined(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

// The errno a test fault answers for `path` (0: none); the hook is read under
// its mutex and called outside it.
int injectedFault(std::function<int(const std::string&)>& (*slot)(), const std::string& path) {
  std::function<int(const std::string&)> f;
  {
    // Copying the function out lets a fault call the set…ForTesting functions without deadlocking
    // on this non-recursive mutex.
    std::lock_guard lock(hookMutex());
    f = slot();
  }
  return f ? f(path) : 0;
}

// Flushes the directory of `path`, so that a name just made there survives a crash.
bool flushDirectoryOf(const std::string& path, Error* error) {
  const std::string directory = directoryOf(path);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    setError(error, posixError(err, "cannot flush directory " + directory));
    return false;
  }
  ::close(fd);
  return true;
}

// Twelve random hex digits: a temporary name no other writer picks.
std::string randomSuffix() {
  std::random_device device;
  // Two draws are joined into 64 bits; the mask keeps the low 48, which print as exactly 12 hex
  // digits, leaving the last byte of the buffer for the terminator.
  const uint64_t value = (static_cast<uint64_t>(device()) << 32) | device();
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(value & 0xFFFF'FFFF'FFFFull));
  return text;
}

bool writeAll(int fd, std::span<const std::span<const uint8_t>> pieces) {
  for (std::span<const uint8_t> bytes : pieces) {
    size_t done = 0;
    // write may take only part of the bytes, so it loops; EINTR retries the same piece, and any
    // other error returns false with errno left for the caller's message.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

bool fail(const AtomicWriteOptions& options, AtomicWriteStep step, Error* error, Error failure) {
  if (options.failedStep) *options.failedStep = step;
  setError(error, std::move(failure));
  return false;
}

bool writeAtPath(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                 const AtomicWriteOptions& options, Error* error) {
  // An empty path or one ending in '/' has no file name, so it is refused at kCreate before
  // anything is touched.
  if (path.empty() || path.back() == '/') {
    return fail(options, AtomicWriteStep::kCreate, error, posixError(EINVAL, "cannot write to \"" + path + "\""));
  }
  const std::string directory = directoryOf(path);
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return fail(options, AtomicWriteStep::kCreate, error,
                posixError(errno, "cannot create a temporary file next to " + path));
  }
  // The directory descriptor stays owned here and is closed whatever the write answers.
  bool written = writeFileAtomicallyAt(dirFd, directory, fileNameOf(path), pieces, options, error);
  ::close(dirFd);
  return written;
}

}  // namespace

// Example: "/a/b.txt" gives "/a/.b.txt.tmp-"; its file-name part equals the default prefix
// writeFileAtomicallyAt builds when temporaryPrefix is empty.
std::string atomicWriteTemporaryPrefix(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + "." + fileNameOf(path) + ".tmp-";
}

void setAtomicWriteHookForTesting(std::function<bool(const std::string&)> h) {
  std::lock_guard lock(hookMutex());
  hook() = std::move(h);
}

void setAtomicWriteFaultForTesting(std::function<int(const std::string&)> f) {
  std::lock_guard lock(hookMutex());
  fault() = std::move(f);
}

void setDurableRenameFaultForTesting(std::function<int(const std::string&)> f) {
  std::lock_guard lock(hookMutex());
  renameFault() = std::move(f);
}

void setFileCreationFaultForTesting(std::function<int(const std::string&)> f) {
  std::lock_guard lock(hookMutex());
  creationFault() = std::move(f);
}

bool renameFileDurably(const std::string& from, const std::string& to, Error* error) {
  // The fault is keyed on the destination name; when it fires, nothing on disk changes.
  if (const int injected = injectedFault(renameFault, to); injected != 0) {
    setError(error, posixError(injected, "cannot rename " + from + " to " + to));
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    setError(error, posixError(errno, "cannot rename " + from + " to " + to));
    return false;
  }
  return flushDirectoryOf(to, error);
}

bool createEmptyFileDurably(const std::string& path, Error* error) {
  // The rename fault fails creations too; the creation fault is consulted only when the rename
  // fault answered 0.
  int injected = injectedFault(renameFault, path);
  if (injected == 0) injected = injectedFault(creationFault, path);
  if (injected != 0) {
    setError(error, posixError(injected, "cannot create " + path));
    return false;
  }
  // Without O_EXCL or O_TRUNC an existing file is opened and kept as it is; 0600 applies only to a
  // new one, and O_NOFOLLOW refuses a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    setError(error, posixError(errno, "cannot create " + path));
    return false;
  }
  ::close(fd);
  return flushDirectoryOf(path, error);
}

bool emptyFileDurably(const std::string& path, Error* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    setError(error, posixError(errno, "cannot open " + path));
    return false;
  }
  struct stat status {};
  // fstat on the open descriptor checks the very file that will be truncated.
  bool emptied = ::fstat(fd, &status) == 0;
  if (!emptied) {
    setError(error, posixError(errno, "cannot read the status of " + path));
  } else if (status.st_nlink != 1 || !S_ISREG(status.st_mode)) {
    // Another name shares the file: what it holds is that name's.
    setError(error, posixError(EMLINK, path + " is not the file's one name"));
    emptied = false;
  } else if (status.st_size > 0 && (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0)) {
    setError(error, posixError(errno, "cannot empty " + path));
    emptied = false;
  }
  ::close(fd);
  return emptied;
}

void removeAtomicWriteLeftovers(int directoryFd, const std::string& prefix) {
  // An empty prefix would match every name, so it removes nothing.
  if (prefix.empty()) return;
  // Opening "." gives a second descriptor that fdopendir and closedir own, so the caller's
  // directoryFd stays open.
  int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return;
  }
  // Names are collected first and unlinked only after the listing closes, so readdir never walks a
  // directory being changed; unlink failures are ignored.
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(d)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(d);
  for (const auto& name : leftovers) ::unlinkat(directoryFd, name.c_str(), 0);
}

void removeAtomicWriteLeftovers(const std::string& path) {
  int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  // Only the file-name part of the prefix is passed, since readdir yields bare names.
  removeAtomicWriteLeftovers(dirFd, fileNameOf(atomicWriteTemporaryPrefix(path)));
  ::close(dirFd);
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, Error* error, unsigned mode) {
  const std::span<const uint8_t> pieces[] = {bytes};
  return writeFileAtomically(path, std::span<const std::span<const uint8_t>>(pieces), error, mode);
}

bool writeFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> pieces, Error* error,
                         unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return writeAtPath(path, pieces, options, error);
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, const AtomicWriteOptions& options,
                         Error* error) {
  const std::span<const uint8_t> pieces[] = {bytes};
  return writeAtPath(path, std::span<const std::span<const uint8_t>>(pieces), options, error);
}

bool writeFileAtomicallyAt(int directoryFd, const std::string& directoryPath, const std::string& name,
                           std::span<const std::span<const uint8_t>> pieces, const AtomicWriteOptions& options,
                           Error* error) {
  const std::string target = joined(directoryPath, name);
  // The name must be one entry of the directory: a slash, "." or ".." would leave it or name a
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(options, AtomicWriteStep::kCreate, error, posixError(EINVAL, "cannot write to \"" + target + "\""));
  }
  const std::string prefix = options.temporaryPrefix.empty() ? "." + name + ".tmp-" : options.temporaryPrefix;
  // Leftovers are removed before this write's own temporary file exists, so it is never among
  // them.
  if (options.removeLeftovers) removeAtomicWriteLeftovers(directoryFd, prefix);

  // O_EXCL with O_NOFOLLOW: never opens what is already there, a link included.
  // The kernel applies the umask to the mode given here.
  std::string temporaryName;
  int fd = -1;
  // Each attempt draws a fresh suffix; the loop ends at success, at any error but EEXIST, or after
  // kCreateAttempts tries, and the last openat's errno is reported.
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    temporaryName = prefix + randomSuffix();
    fd = ::openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(options.mode & 07777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return fail(options, AtomicWriteStep::kCreate, error,
                posixError(errno, "cannot create a temporary file next to " + target));
  }
  const std::string temporary = joined(directoryPath, temporaryName);
  // errno is captured before close and unlinkat can overwrite it.
  auto abandon = [&](AtomicWriteStep step, const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(directoryFd, temporaryName.c_str(), 0);
    return fail(options, step, error, posixError(err, what));
  };
  // Needed because the kernel reduces the openat mode by the umask: with exactMode, 0644 stays
  // 0644 under a umask of 077.
  if (options.exactMode && ::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0) {
    return abandon(AtomicWriteStep::kSetMode, "cannot set the mode of " + temporary);
  }
  // The fault is keyed on the target, not the temporary file; its answer goes into errno so
  // abandon reports it.
  if (const int injected = injectedFault(fault, target); injected != 0) {
    errno = injected;
    return abandon(AtomicWriteStep::kWrite, "cannot write " + temporary);
  }
  if (!writeAll(fd, pieces)) return abandon(AtomicWriteStep::kWrite, "cannot write " + temporary);
  if (::fsync(fd) != 0) return abandon(AtomicWriteStep::kFlush, "cannot flush " + temporary);
  int closeResult = ::close(fd);
  // Cleared before the check, so abandon neither closes the descriptor twice nor skips the unlink.
  fd = -1;
  if (closeResult != 0) return abandon(AtomicWriteStep::kClose, "cannot close " + temporary);

  {
    std::function<bool(const std::string&)> h;
    {
      std::lock_guard lock(hookMutex());
      h = hook();
    }
    // A false answer skips abandon, so the temporary file stays behind and the target keeps its
    // old bytes, as after a crash.
    if (h && !h(temporary)) {
      return fail(options, AtomicWriteStep::kInterrupted, error,
                  posixError(EINTR, "write of " + target + " interrupted before its rename"));
    }
  }

  if (::renameat(directoryFd, temporaryName.c_str(), directoryFd, name.c_str()) != 0) {
    return abandon(AtomicWriteStep::kRename, "cannot rename " + temporary + " to " + target);
  }
  // The rename is durable only once the directory entry is on disk.
  if (::fsync(directoryFd) != 0) {
    // Not abandon: the rename is done, the temporary name is gone and the target already holds the
    // new bytes.
    return fail(options, AtomicWriteStep::kFlushDirectory, error,
                posixError(errno, "cannot flush directory " + directoryPath));
  }
  return true;
}

}  // namespace platform
