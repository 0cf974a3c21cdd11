// A reset's steps that do nothing but say what they were asked, each
// answering as the test sets it: for the reset's progress on its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/measurement/state/GWLResetProgress.h"

class RecordingResetSteps : public GWLResetSteps {
 public:
  bool deleteOldDatabase(const std::optional<std::string>& madeBy, bool reportFailure) override {
    calls.push_back("delete, made by " + madeBy.value_or("none"));
    if (onDelete) onDelete();
    if (!deletes && reportFailure) ++failuresReported;
    return deletes;
  }
  GWLPersistedConfig* resetSettings() override { return settings.get(); }
  void settingsWillClear() override { calls.push_back("settings will clear"); }
  void resetInForce(GWLResetTicket, const std::optional<std::string>& appInstanceID, bool settingsCleared) override {
    calls.push_back("in force " + appInstanceID.value_or("none") + (settingsCleared ? ", cleared" : ""));
  }
  bool writeSettingsNow() override {
    calls.push_back("write settings");
    if (onWrite) onWrite();
    return settingsWritten;
  }
  bool newDatabaseMade() override {
    calls.push_back("database made");
    return databaseMade;
  }
  // What was asked since the last look.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  bool deletes = true;
  bool settingsWritten = true;
  bool databaseMade = true;
  int failuresReported = 0;      // the failed deletions the progress asked to report
  std::function<void()> onDelete;  // runs as the old files are deleted (a request made meanwhile)
  std::function<void()> onWrite;   // runs as the settings are written (a request made meanwhile)
  std::shared_ptr<GWLPersistedConfig> settings;
  std::vector<std::string> calls;
};
