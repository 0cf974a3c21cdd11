// CalmLog — the collection service's log sink, which writes at most one line
// per kind of line per second, however many come.
//
// A sender that is refused again and again (a sender of compressed bombs is
// refused hundreds of times a second) would otherwise fill the log with the
// same line. Lines are of one kind when they have the same subsystem,
// category, level and code and their messages differ only in their numbers.
// The first line of a kind is written at once; those of its kind that follow
// within the next second are counted, and once that second is over (at the
// next flush) one line says how many more came, with the last of them:
//   NANO[codec] ERROR <ERROR> MeasurementBatch decoder failed: ... (699 like it in 1 s)
// and counting goes on for the second after it, so a steady stream of one
// kind gives one line a second. A kind that had none in its second is
// forgotten: its next line is written at once again.
//
// Threads: write and flush may be called on any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Log.h"

class CalmLogSink : public platform::LogSink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};

  explicit CalmLogSink(std::shared_ptr<platform::LogSink> out) : out_(std::move(out)) {}

  void write(const platform::LogRecord& record) override { write(record, Clock::now()); }
  void write(const platform::LogRecord& record, Clock::time_point now);
  // Writes the count of each kind whose second is over; to be called about
  // once a second (and when the service stops, with `all`: every count).
  void flush(Clock::time_point now = Clock::now(), bool all = false);

 private:
  struct Kind {
    Clock::time_point windowEnds;
    size_t counted = 0;
    platform::LogRecord last;
  };
  // What lines of one kind share: their fields and their message without its numbers.
  static std::string kindOf(const platform::LogRecord& record);

  const std::shared_ptr<platform::LogSink> out_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};
