/*
 * Tests SettingsFileWriter through a small Store that keeps a dictionary under a mutex, calls
 * changed() after each edit, and gives the writer a callback that snapshots the dictionary and
 * writes it as a binary property list. A ManualClock and a SerialQueue make time move only when a
 * test calls advance(), which also runs whatever the queue then holds, so delayed writes and
 * retries happen at known moments. Per-test atomic-write hooks and faults count attempts on the
 * settings path, inject errno failures or stop a write before its rename, and TearDown clears
 * both. Every writer report is recorded as a string and compared exactly.
 */
#include "platform/storage/SettingsFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/TestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PropertyList.h"

namespace platform {
namespace {

// The smallest store: a dictionary under a mutex, mirrored to its file by a
// writer, with every report written down.
class Store {
 public:
  Store(std::string path, std::shared_ptr<Clock> clock, std::shared_ptr<Queue> queue, double writeDelay) {
    SettingsFileWriter::Reports reports;
    // Each report becomes a short string so that tests can compare the whole sequence with one
    // vector, and also see how often a report came.
    reports.writeFailed = [this](const Error& failure) { note("failed " + std::to_string(failure.code)); };
    reports.writeRecovered = [this](uint64_t failedWrites) { note("recovered after " + std::to_string(failedWrites)); };
    reports.unreadableFileKept = [this](const Error& reason) { note("kept: " + reason.description); };
    reports.unreadableFileSetAside = [this](const std::string& copy) { note("set aside as " + copy); };
    writer = SettingsFileWriter::create({std::move(path), std::move(clock), std::move(queue), writeDelay,
                                         std::move(reports)},
                                        [this](const std::string& target, Error* error) {
                                          // The content is copied under the store's mutex and
                                          // written after the lock is released, so the mutex is
                                          // held only for the copy and never during the file I/O.
                                          Dictionary copy;
                                          {
                                            MutexLock lock(mutex);
                                            copy = content;
                                          }
                                          return PropertyList::writeFile(target, Object(std::move(copy)),
                                                                         PropertyListFormat::Binary, error);
                                        });
  }
  // The writer's callbacks capture this, so close() runs in the body while the dictionary and
  // report list still exist; the last test shows nothing is written after close.
  ~Store() { writer->close(); }

  void load(SettingsFileWriter::Unreadable unreadable) {
    // The writer's load applies the Unreadable policy, which may set the file aside or keep it and
    // report either; the lock is taken only to install the result.
    Dictionary read = writer->load(unreadable);
    MutexLock lock(mutex);
    content = std::move(read);
  }
  void set(const std::string& key, Object value) {
    MutexLock lock(mutex);
    content[key] = std::move(value);
    // changed() comes after the edit, so any write it schedules copies content that already holds
    // the new value.
    writer->changed();
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(reportsMutex);
    // Returns a copy, so a test can inspect it while callbacks on the queue keep appending.
    return reported;
  }

  std::shared_ptr<SettingsFileWriter> writer;

 private:
  void note(std::string report) {
    std::lock_guard lock(reportsMutex);
    reported.push_back(std::move(report));
  }

  Mutex mutex;
  Dictionary content ABSL_GUARDED_BY(mutex);
  std::mutex reportsMutex;
  std::vector<std::string> reported;
};

class SettingsFileWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setAtomicWriteHookForTesting(nullptr);
    setAtomicWriteFaultForTesting(nullptr);
  }

  // Defaults are a 0.1 s delay and the kKeep policy, which leaves an unreadable file in place.
  std::unique_ptr<Store> open(double writeDelay = 0.1,
                              SettingsFileWriter::Unreadable unreadable = SettingsFileWriter::Unreadable::kKeep) {
    auto store = std::make_unique<Store>(path, clock, queue, writeDelay);
    store->load(unreadable);
    return store;
  }
  void advance(double seconds) {
    clock->advance(seconds);
    // Flushing after moving the clock runs every write that has fallen due before the next
    // expectation is checked.
    queue->flush();
  }
  // Counts the writes of the file and the attempts that `fault` (errno, 0: none) fails.
  void countWrites(std::function<int()> fault = [] { return 0; }) {
    setAtomicWriteFaultForTesting([this, fault](const std::string& target) {
      // Writes to any other target, such as temporary or set-aside files, are neither counted nor
      // failed.
      if (target != path) return 0;
      ++attempts;
      // A nonzero errno makes the attempt fail with that error; 0 lets the write go ahead.
      return fault();
    });
  }
  std::optional<Object> onDisk() const { return PropertyList::readFile(path); }
  std::optional<Object> onDisk(const std::string& key) const {
    auto file = onDisk();
    // An empty result covers both a missing or unreadable file and a file without the key.
    const Object* value = file ? file->find(key) : nullptr;
    return value ? std::optional<Object>(*value) : std::nullopt;
  }

  testing::ScratchDirectory scratch;
  std::string path = scratch / "settings.plist";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue = SerialQueue::create("settings-file-test");
  // Atomic because the fault hook can run on the queue's thread while the test thread reads it.
  std::atomic<int> attempts{0};
};

TEST_F(SettingsFileWriterTest, ABurstOfChangesMakesOneWriteTheDelayAfterTheFirst) {
  for (double delay : {0.1, 1.0}) {
    SCOPED_TRACE(delay);
    std::filesystem::remove(path);
    attempts = 0;
    countWrites();
    auto store = open(delay);
    for (int i = 0; i < 10; ++i) {
      store->set("k" + std::to_string(i), i);
      // The first change is at 0 and ten steps of 0.08 reach 0.8 of the delay, so the due write is
      // timed from the first change, not from the last at 0.72.
      advance(delay * 0.08);
    }
    EXPECT_EQ(attempts, 0) << "0.8 of the delay after the first change";
    // Now at 1.1 of the delay after the first change, but only 0.38 after the last, so the single
    // write proves the timer was not pushed back by later changes.
    advance(delay * 0.3);
    EXPECT_EQ(attempts, 1);
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->dictionaryValue()->size(), 10u) << "the one write holds all ten";
    advance(5);
    EXPECT_EQ(attempts, 1);

    // write() writes at once, and the delayed write then finds nothing new.
    EXPECT_TRUE(store->writer->write());
    EXPECT_EQ(attempts, 1) << "nothing pending: nothing written";
    store->set("k0", "changed");
    EXPECT_TRUE(store->writer->write());
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(onDisk("k0"), Object("changed"));
    // The explicit write consumed the change from the set above, so its delayed write finds
    // nothing to do.
    advance(delay);
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(store->reports().empty());
  }
}

// A full disk or an I/O error: the change stays pending and is tried again at
// least once a second, and at each change when the store's delay is shorter;
// reported once when the failures begin and once when a write succeeds again.
TEST_F(SettingsFileWriterTest, AFailedWriteStaysPendingAndIsTriedAgainUntilItIsOnDisk) {
  struct Case {
    int injected;
    double delay;
    int attemptsAfterAChange;  // by 0.1 s after the change
  };
  // With a 0.1 s delay a change is attempted 0.1 s after it happens; with 1.0 s it waits, and the
  // retry interval is what brings attempt five.
  for (const Case& c : {Case{ENOSPC, 0.1, 1}, Case{EIO, 0.1, 1}, Case{ENOSPC, 1.0, 0}}) {
    SCOPED_TRACE(std::to_string(c.injected) + " " + std::to_string(c.delay));
    std::filesystem::remove(path);
    attempts = 0;
    std::atomic<bool> failing{true};
    countWrites([&] { return failing ? c.injected : 0; });
    auto store = open(c.delay);

    store->set("consent", false);
    advance(c.delay);
    // Attempt 1 is the delayed write; the three retry intervals below make 4.
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(store->writer->isWriteFailing());
    for (int second = 0; second < 3; ++second) advance(SettingsFileWriter::kRetryInterval);
    EXPECT_EQ(attempts, 4) << "once a second while nothing changes";

    advance(SettingsFileWriter::kRetryInterval / 2);
    store->set("collection", 2);
    advance(0.1);
    EXPECT_EQ(attempts, 4 + c.attemptsAfterAChange) << "a change is tried after the store's delay";
    advance(SettingsFileWriter::kRetryInterval / 2);
    EXPECT_EQ(attempts, 5) << "and the retry still comes within the second";

    Error error;
    // Attempt 6 fails as well and returns the injected errno, yet the reports still hold a single
    // "failed" entry.
    EXPECT_FALSE(store->writer->write(&error));
    EXPECT_EQ(error.code, c.injected);
    EXPECT_EQ(store->reports(), std::vector<std::string>{"failed " + std::to_string(c.injected)});
    EXPECT_FALSE(std::filesystem::exists(path));

    failing = false;
    // Attempt 7 succeeds; the six failed attempts before it (1 delayed, 3 retries, 1 after the
    // change, 1 explicit) give "recovered after 6".
    advance(SettingsFileWriter::kRetryInterval);
    EXPECT_FALSE(store->writer->isWriteFailing());
    EXPECT_EQ(onDisk(), Object(Dictionary{{"collection", 2}, {"consent", false}}));
    EXPECT_EQ(store->reports(),
              (std::vector<std::string>{"failed " + std::to_string(c.injected), "recovered after 6"}));
    const int settled = attempts;
    advance(5);
    EXPECT_EQ(attempts, settled) << "nothing more once it is on disk";
  }
}

TEST_F(SettingsFileWriterTest, AWriteKilledBeforeItsRenameLeavesTheOldFileAndTheNextLoadClearsItsLeftover) {
  auto store = open();
  store->set("stage", "old");
  ASSERT_TRUE(store->writer->write());
  const std::string before = testing::readFile(path);

  store->set("stage", "new");
  // The hook returning false stops the atomic write after its temporary file is made but before it
  // replaces the settings file.
  setAtomicWriteHookForTesting([](const std::string&) { return false; });  // dies before the rename
  EXPECT_FALSE(store->writer->write());
  setAtomicWriteHookForTesting(nullptr);
  EXPECT_EQ(testing::readFile(path), before);
  // Only the file name is compared because the directory iterator yields full paths, and the
  // temporary files share this prefix.
  const std::string prefix = std::filesystem::path(atomicWriteTemporaryPrefix(path)).filename().string();
  const auto leftovers = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      n += entry.path().filename().string().starts_with(prefix);
    }
    return n;
  };
  EXPECT_EQ(leftovers(), 1);

  auto next = open();
  // Loading through a new writer removes the leftover temporary file without treating it as a load
  // error.
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(onDisk("stage"), Object("old"));
  EXPECT_FALSE(next->writer->loadError());
  // The first writer still counts the "new" change as pending, since its write never reached the
  // rename.
  EXPECT_TRUE(store->writer->write()) << "still pending, written now";
  EXPECT_EQ(onDisk("stage"), Object("new"));
}

// A file that cannot be read is never written over: set aside at once (an
// earlier copy is never replaced), or kept, refusing writes without a failure
// reported, until it is set aside on request.
TEST_F(SettingsFileWriterTest, AnUnreadableFileIsSetAsideOrKeptButNeverWrittenOver) {
  // One file is not a property list at all; the other parses but its root is an array, not a
  // dictionary.
  const std::string cases[] = {"not a property list", "<?xml version=\"1.0\"?><plist><array/></plist>"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    std::filesystem::remove_all(scratch.path());
    std::filesystem::create_directory(scratch.path());
    // An existing .corrupt-1 forces the set-aside copy onto the next free number, 2, and must stay
    // unchanged.
    testing::writeFile(path + ".corrupt-1", "an earlier copy");
    testing::writeFile(path, bytes);

    auto fresh = open(0.1, SettingsFileWriter::Unreadable::kSetAside);
    EXPECT_TRUE(fresh->writer->loadError());
    EXPECT_FALSE(fresh->writer->isKeepingUnreadableFile());
    EXPECT_EQ(fresh->writer->setAsidePath(), path + ".corrupt-2");
    EXPECT_EQ(testing::readFile(path + ".corrupt-1"), "an earlier copy");
    EXPECT_EQ(testing::readFile(path + ".corrupt-2"), bytes);
    EXPECT_EQ(fresh->reports(), std::vector<std::string>{"set aside as " + path + ".corrupt-2"});
    fresh->set("k", "fresh");
    EXPECT_TRUE(fresh->writer->write());
    EXPECT_EQ(onDisk(), Object(Dictionary{{"k", "fresh"}}));
    fresh.reset();

    // The unreadable bytes are put back so the keep policy can be tried on the same input.
    testing::writeFile(path, bytes);
    auto keeping = open(0.1, SettingsFileWriter::Unreadable::kKeep);
    ASSERT_EQ(keeping->reports().size(), 1u);
    EXPECT_TRUE(keeping->reports()[0].starts_with("kept: ")) << keeping->reports()[0];
    EXPECT_TRUE(keeping->writer->isKeepingUnreadableFile());
    keeping->set("k", "kept");
    Error error;
    EXPECT_FALSE(keeping->writer->write(&error));
    EXPECT_EQ(error.domain, kSettingsFileErrorDomain);
    // A kept file refuses writes with this code in the settings-file domain, not an errno, and it
    // is reported once as kept rather than as a failed write.
    EXPECT_EQ(error.code, SettingsFileWriter::kUnreadableFileKept);
    advance(2);  // the delayed write is refused too, and no retry follows
    EXPECT_EQ(testing::readFile(path), bytes);
    EXPECT_EQ(keeping->reports().size(), 1u) << "a kept file is no failed write";
    EXPECT_FALSE(keeping->writer->isWriteFailing());

    // The file is moved to .corrupt-3 because 1 and 2 are taken; the pending content then needs no
    // further change to be written.
    ASSERT_TRUE(keeping->writer->setAsideUnreadableFile());
    EXPECT_EQ(keeping->writer->setAsidePath(), path + ".corrupt-3");
    EXPECT_EQ(keeping->reports().back(), "set aside as " + path + ".corrupt-3");
    advance(0.1);  // the content replaces the file set aside without another change
    EXPECT_EQ(onDisk(), Object(Dictionary{{"k", "kept"}}));
    // With nothing left to set aside, the call still succeeds.
    EXPECT_TRUE(keeping->writer->setAsideUnreadableFile()) << "nothing left to set aside";
  }
}

TEST_F(SettingsFileWriterTest, AnUnreadableFileThatCannotBeMovedAsideIsKept) {
  for (int n = 1; n <= SettingsFileWriter::kMaximumSetAsideCopies; ++n) {
    // Every numbered copy name up to the maximum is taken, so setting aside has nowhere to go and
    // the writer keeps the file instead.
    testing::writeFile(path + ".corrupt-" + std::to_string(n), "");
  }
  testing::writeFile(path, "damaged");
  auto store = open(0.1, SettingsFileWriter::Unreadable::kSetAside);
  EXPECT_TRUE(store->writer->isKeepingUnreadableFile());
  ASSERT_EQ(store->reports().size(), 1u);
  EXPECT_TRUE(store->reports()[0].starts_with("kept: ")) << store->reports()[0];
  Error error;
  EXPECT_FALSE(store->writer->setAsideUnreadableFile(&error));
  // This failure uses kCorruptFileKept, not the kUnreadableFileKept code a refused write gives.
  EXPECT_EQ(error.code, SettingsFileWriter::kCorruptFileKept);
  store->set("k", 1);
  EXPECT_FALSE(store->writer->write());
  EXPECT_EQ(testing::readFile(path), "damaged");
}

// The store's destructor closes the writer: a write under way ends first (it
// copies the store's content), and nothing is written afterwards.
TEST_F(SettingsFileWriterTest, CloseWaitsForTheWriteUnderWayAndEndsTheDelayedOnes) {
  auto store = open();
  std::mutex mutex;
  std::condition_variable changed;
  bool inWrite = false, release = false;
  std::atomic<bool> writeEnded{false}, endedBeforeClose{false};
  // The hook blocks inside the write until the test releases it, so close() can be started while a
  // write is under way.
  setAtomicWriteHookForTesting([&](const std::string&) {
    std::unique_lock lock(mutex);
    inWrite = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    writeEnded = true;  // the rest of the write (the rename) follows under the writer's lock
    return true;
  });
  store->set("k", 1);
  std::thread writer([&] { EXPECT_TRUE(store->writer->write()); });
  {
    std::unique_lock lock(mutex);
    // Waits until the writer thread is inside the write before starting the closer.
    changed.wait(lock, [&] { return inWrite; });
  }
  std::thread closer([&] {
    store->writer->close();
    // Records, when close() returns, whether the blocked write had already finished.
    endedBeforeClose = writeEnded.load();
  });
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  writer.join();
  closer.join();
  EXPECT_TRUE(endedBeforeClose);
  setAtomicWriteHookForTesting(nullptr);

  countWrites();
  // After close, a change schedules nothing, no attempt reaches the file system, write() fails,
  // and the file keeps the value written before close.
  store->set("k", 2);
  advance(5);
  EXPECT_FALSE(store->writer->write());
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(onDisk(), Object(Dictionary{{"k", 1}}));
}

}  // namespace
}  // namespace platform
