// A small disk for SQLite, without mounting anything: a file-system layer
// (an SQLite VFS over the default one) that refuses, with SQLITE_FULL, a
// write to a file of one directory that would make the files there take
// more than a limit, as a full disk would. Files elsewhere, reads, locks and
// the shared-memory index pass through unchanged; the limit may be moved at
// any time (space freed). Its file syncs may be held back, as a slow disk's
// would be, until released, or slowed; they are counted.
//
// While an object lives its layer is SQLite's default, so every connection
// opened meanwhile (the store's own) goes through it; the default before it
// comes back when it goes. One at a time per process.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace database_test {

class SizeLimitedDisk {
 public:
  SizeLimitedDisk(std::filesystem::path directory, int64_t limitBytes)
      : directory_(std::move(directory)), limit_(limitBytes) {
    real_ = sqlite3_vfs_find(nullptr);
    std::memset(&vfs_, 0, sizeof vfs_);
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "size-limited-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = &SizeLimitedDisk::open;
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncDir) {
      return self(vfs)->real_->xDelete(self(vfs)->real_, name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* result) {
      return self(vfs)->real_->xAccess(self(vfs)->real_, name, flags, result);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
      return self(vfs)->real_->xFullPathname(self(vfs)->real_, name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* vfs, const char* name) { return self(vfs)->real_->xDlOpen(self(vfs)->real_, name); };
    vfs_.xDlError = [](sqlite3_vfs* vfs, int size, char* out) { self(vfs)->real_->xDlError(self(vfs)->real_, size, out); };
    vfs_.xDlSym = [](sqlite3_vfs* vfs, void* handle, const char* symbol) {
      return self(vfs)->real_->xDlSym(self(vfs)->real_, handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* vfs, void* handle) { self(vfs)->real_->xDlClose(self(vfs)->real_, handle); };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xRandomness(self(vfs)->real_, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) { return self(vfs)->real_->xSleep(self(vfs)->real_, micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* now) {
      return self(vfs)->real_->xCurrentTime(self(vfs)->real_, now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xGetLastError(self(vfs)->real_, size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* now) {
      return self(vfs)->real_->xCurrentTimeInt64(self(vfs)->real_, now);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SizeLimitedDisk() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  SizeLimitedDisk(const SizeLimitedDisk&) = delete;
  SizeLimitedDisk& operator=(const SizeLimitedDisk&) = delete;

  void setLimit(int64_t bytes) { limit_.store(bytes); }
  // The bytes the files of the directory take now.
  int64_t used() const {
    int64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
      if (entry.is_regular_file(ec)) total += static_cast<int64_t>(entry.file_size(ec));
    }
    return total;
  }
  // How many writes were refused.
  int64_t refusedWrites() const { return refused_.load(); }
  // From holdSyncs() until releaseSyncs(), a sync of a file in the directory
  // waits; heldSyncs() tells how many wait now.
  void holdSyncs() {
    std::lock_guard lock(syncs_);
    holding_ = true;
  }
  void releaseSyncs() {
    std::lock_guard lock(syncs_);
    holding_ = false;
    released_.notify_all();
  }
  int heldSyncs() {
    std::lock_guard lock(syncs_);
    return waiting_;
  }
  // Each sync of a file in the directory takes at least `delay`, as on a
  // slow disk; syncs() counts them.
  void setSyncDelay(std::chrono::microseconds delay) { syncDelay_.store(delay); }
  int64_t syncs() const { return syncCount_.load(); }

 private:
  struct File {
    sqlite3_file base;
    SizeLimitedDisk* disk;
    sqlite3_file* real;
    bool limited;  // in the directory
  };

  static SizeLimitedDisk* self(sqlite3_vfs* vfs) { return static_cast<SizeLimitedDisk*>(vfs->pAppData); }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real; }

  // Whether a file of `size` bytes may grow to `end`.
  bool mayGrow(sqlite3_int64 size, sqlite3_int64 end) {
    if (end <= size || used() + (end - size) <= limit_.load()) return true;
    refused_.fetch_add(1);
    return false;
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* outFlags) {
    SizeLimitedDisk* disk = self(vfs);
    File* f = file(out);
    f->disk = disk;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    std::error_code ec;
    f->limited = name && std::filesystem::equivalent(std::filesystem::path(name).parent_path(), disk->directory_, ec);
    const int result = disk->real_->xOpen(disk->real_, name, f->real, flags, outFlags);
    // SQLite closes a file whose methods are set, and only that one.
    f->base.pMethods = f->real->pMethods ? &disk->methods_ : nullptr;
    if (f->real->pMethods) disk->prepareMethods(f->real->pMethods);
    return result;
  }

  void prepareMethods(const sqlite3_io_methods* realMethods) {
    if (methods_.iVersion) return;
    methods_.iVersion = realMethods->iVersion < 3 ? realMethods->iVersion : 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int result = real(f)->pMethods->xClose(real(f));
      f->pMethods = nullptr;
      return result;
    };
    methods_.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), out, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      sqlite3_int64 size = 0;
      if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) return SQLITE_IOERR_WRITE;
      if (file(f)->limited && !file(f)->disk->mayGrow(size, offset + amount)) return SQLITE_FULL;
      return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      sqlite3_int64 current = 0;
      if (real(f)->pMethods->xFileSize(real(f), &current) != SQLITE_OK) return SQLITE_IOERR_TRUNCATE;
      if (file(f)->limited && !file(f)->disk->mayGrow(current, size)) return SQLITE_FULL;
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (file(f)->limited) file(f)->disk->beforeSync();
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); };
    methods_.xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* argument) {
      return real(f)->pMethods->xFileControl(real(f), op, argument);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
      return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
  }

  // Counts a sync of a file in the directory, holds it while syncs are held,
  // then slows it by the delay.
  void beforeSync() {
    syncCount_.fetch_add(1);
    {
      std::unique_lock lock(syncs_);
      ++waiting_;
      released_.wait(lock, [&] { return !holding_; });
      --waiting_;
    }
    if (const auto delay = syncDelay_.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  std::filesystem::path directory_;
  std::mutex syncs_;
  std::condition_variable released_;
  bool holding_ = false;
  int waiting_ = 0;
  std::atomic<std::chrono::microseconds> syncDelay_{std::chrono::microseconds(0)};
  std::atomic<int64_t> syncCount_{0};
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> refused_{0};
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_{};
};

}  // namespace database_test
