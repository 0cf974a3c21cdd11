#include "platform/storage/SettingsFileWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PropertyList.h"

namespace platform {
namespace {

Error settingsFileError(int64_t code, std::string description) {
  return Error(kSettingsFileErrorDomain, code, std::move(description));
}

}  // namespace

std::shared_ptr<SettingsFileWriter> SettingsFileWriter::create(Options options, WriteContent writeContent) {
  return std::make_shared<SettingsFileWriter>(std::move(options), std::move(writeContent));
}

SettingsFileWriter::SettingsFileWriter(Options options, WriteContent writeContent)
    : path_(std::move(options.path)),
      clock_(std::move(options.clock)),
      queue_(std::move(options.queue)),
      writeDelay_(options.writeDelay),
      reports_(std::move(options.reports)),
      writeContent_(std::move(writeContent)) {}

SettingsFileWriter::~SettingsFileWriter() { close(); }

Dictionary SettingsFileWriter::load(Unreadable unreadable) {
  removeAtomicWriteLeftovers(path_);
  Error error;
  std::optional<Object> read = PropertyList::readFile(path_, &error);
  if (read && read->isDictionary()) return std::move(*read->mutableDictionary());
  if (!read && error.domain == kPOSIXErrorDomain && error.code == ENOENT) return {};  // no file yet
  if (read) error = settingsFileError(kNoDictionary, path_ + " holds no dictionary");

  std::optional<std::string> copy;
  bool setAside = false;
  {
    MutexLock lock(mutex_);
    loadError_ = error;
    if (unreadable == Unreadable::kSetAside) {
      Error moveError;
      setAside = moveAside(&copy, &moveError);
      setAside_ = setAside;
      setAsidePath_ = copy;
    }
  }
  if (!setAside) {
    if (reports_.unreadableFileKept) reports_.unreadableFileKept(error);
  } else if (copy && reports_.unreadableFileSetAside) {
    reports_.unreadableFileSetAside(*copy);
  }
  return {};
}

bool SettingsFileWriter::moveAside(std::optional<std::string>* copy, Error* error) {
  for (int n = 1; n <= kMaximumSetAsideCopies; ++n) {
    std::string target = path_ + ".corrupt-" + std::to_string(n);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;  // an earlier copy: never replaced
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      if (errno == ENOENT) return true;  // nothing left to keep
      setError(error, settingsFileError(kCorruptFileKept,
                                        posixError(errno, "cannot move the unreadable " + path_ +
                                                              " aside; not overwriting it")
                                            .description));
      return false;
    }
    *copy = std::move(target);
    return true;
  }
  setError(error, settingsFileError(kCorruptFileKept, "too many kept copies of " + path_ + "; not overwriting it"));
  return false;
}

void SettingsFileWriter::changed() {
  MutexLock lock(mutex_);
  ++version_;
  armForChange();
}

void SettingsFileWriter::scheduleWrite() {
  MutexLock lock(mutex_);
  if (!pendingWrite_ && timersAllowed()) arm(writeDelay_, false);
}

bool SettingsFileWriter::timersAllowed() const { return !closed_ && clock_ && queue_; }

void SettingsFileWriter::armForChange() {
  if (!timersAllowed()) return;
  if (pendingWrite_) {
    // The write is due a fixed delay after the first unsaved change; later
    // changes ride along instead of pushing it back. While writes fail, a
    // change brings a later retry forward: it is tried again at every change.
    if (!pendingIsRetry_ || writeDelay_ >= kRetryInterval) return;
    pendingWrite_->cancel();
    pendingWrite_.reset();
  }
  arm(writeDelay_, false);
}

void SettingsFileWriter::arm(double delay, bool retry) {
  const uint64_t timer = ++pendingTimer_;
  std::weak_ptr<SettingsFileWriter> weak = weak_from_this();
  pendingIsRetry_ = retry;
  pendingWrite_ = Timer::schedule(clock_, queue_, delay, [weak, timer] {
    if (auto self = weak.lock()) self->writeFromTimer(timer);
  });
}

void SettingsFileWriter::writeFromTimer(uint64_t timer) {
  {
    MutexLock lock(mutex_);
    // Fired: a change from now on arms a write of its own.
    if (pendingTimer_ == timer) pendingWrite_.reset();
  }
  // A failure is reported and retried by the write itself; a kept unreadable
  // file refuses it by design, and the load said so.
  (void)write();
}

bool SettingsFileWriter::write(Error* error) {
  MutexLock writeLock(writeMutex_);
  uint64_t version;
  std::shared_ptr<Timer> pending;
  {
    MutexLock lock(mutex_);
    if (version_ == writtenVersion_) return true;
    if (closed_) return false;
    if (loadError_ && !setAside_) {
      setError(error, settingsFileError(kUnreadableFileKept, path_ + " could not be read and is kept; it is not written over"));
      return false;
    }
    // Every change counted so far is in the content the store copies next.
    version = version_;
    pending.swap(pendingWrite_);
  }
  if (pending) pending->cancel();  // this write does its work

  Error local;
  const bool ok = writeContent_(path_, &local);
  bool began = false, recovered = false;
  uint64_t failures = 0;
  {
    MutexLock lock(mutex_);
    if (ok) {
      writtenVersion_ = version;
      recovered = writeFailing_;
      failures = failedWrites_;
      writeFailing_ = false;
      failedWrites_ = 0;
    } else {
      began = !writeFailing_;
      writeFailing_ = true;
      ++failedWrites_;
      // Still pending: tried again shortly, unless a change armed a write.
      if (!pendingWrite_ && timersAllowed()) arm(kRetryInterval, true);
    }
  }
  if (began && reports_.writeFailed) reports_.writeFailed(local);
  if (recovered && reports_.writeRecovered) reports_.writeRecovered(failures);
  if (ok) return true;
  setError(error, local);
  return false;
}

void SettingsFileWriter::close() {
  MutexLock writeLock(writeMutex_);  // a write under way finishes first
  MutexLock lock(mutex_);
  closed_ = true;
  if (pendingWrite_) pendingWrite_->cancel();
  pendingWrite_.reset();
}

uint64_t SettingsFileWriter::version() const {
  MutexLock lock(mutex_);
  return version_;
}

bool SettingsFileWriter::isWriteFailing() const {
  MutexLock lock(mutex_);
  return writeFailing_;
}

std::optional<Error> SettingsFileWriter::loadError() const {
  MutexLock lock(mutex_);
  return loadError_;
}

bool SettingsFileWriter::isKeepingUnreadableFile() const {
  MutexLock lock(mutex_);
  return loadError_.has_value() && !setAside_;
}

bool SettingsFileWriter::setAsideUnreadableFile(Error* error) {
  std::optional<std::string> copy;
  {
    MutexLock lock(mutex_);
    if (!loadError_ || setAside_) return true;
    Error local;
    if (!moveAside(&copy, &local)) {
      setError(error, local);
      return false;
    }
    setAside_ = true;
    setAsidePath_ = copy;
    // The content replaces the file that was set aside, changed or not.
    ++version_;
    armForChange();
  }
  if (copy && reports_.unreadableFileSetAside) reports_.unreadableFileSetAside(*copy);
  return true;
}

std::optional<std::string> SettingsFileWriter::setAsidePath() const {
  MutexLock lock(mutex_);
  return setAsidePath_;
}

}  // namespace platform
