// An app logging while the disk fills up (a size-limited layer under
// SQLite, no mount): every event the full disk keeps from being stored is
// reported lost by name, and events are stored again as soon as there is
// room, not only the few the room freed would hold as log.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/SizeLimitedDisk.h"

namespace measurement_test {
namespace {

class PipelineFullDiskTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // The engine starts again with its database on the disk.
    disk_ = std::make_unique<database_test::SizeLimitedDisk>(
        std::filesystem::path(GWLMeasurementDirectoryPath(kGWLDatabaseFileName)).parent_path(), INT64_MAX);
    start();
  }
  void TearDown() override {
    PipelineTest::TearDown();  // the engine and its connection go first
    disk_.reset();
  }
  // The messages of the "Data loss. Cannot record raw event" reports since the last call.
  std::vector<std::string> losses() {
    std::vector<std::string> messages;
    for (const auto& report : reports()) {
      if (report.code == 23071) messages.push_back(report.message);
    }
    return messages;
  }

  std::unique_ptr<database_test::SizeLimitedDisk> disk_;
};

TEST_F(PipelineFullDiskTest, EveryEventAFullDiskLosesIsReportedByNameAndStoringResumesWithRoom) {
  disk_->setLimit(disk_->used() + 96 * 1024);
  losses();
  std::vector<std::string> logged;
  for (int i = 0; i < 200 && disk_->refusedWrites() < 40; ++i) {
    logged.push_back("level_" + std::to_string(i));
    handle(event(logged.back()));
  }
  const std::vector<std::string> names = storedNames();
  const std::set<std::string> kept(names.begin(), names.end());
  const std::vector<std::string> lost = losses();
  size_t notStored = 0;
  for (const std::string& name : logged) {
    if (kept.count(name)) continue;
    ++notStored;
    bool named = false;
    for (const std::string& message : lost) named = named || message.ends_with(", " + name);
    EXPECT_TRUE(named) << name << " was lost without a word";
  }
  ASSERT_GT(notStored, 0u) << "the disk filled up";
  EXPECT_EQ(lost.size(), notStored) << "one report per lost event";
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front().rfind("Data loss. Cannot record raw event. Error: ", 0), 0u);

  disk_->setLimit(disk_->used() + 256 * 1024);  // room again
  for (int i = 0; i < 300; ++i) handle(event("after_" + std::to_string(i)));
  EXPECT_EQ(storedNames().size(), names.size() + 300);
  EXPECT_TRUE(losses().empty());
}

}  // namespace
}  // namespace measurement_test
