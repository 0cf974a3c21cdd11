/*
 * Groups log records by a key built from their fields and their message with each number folded to
 * one mark. It writes the first record of each group at once and counts the rest. write and flush
 * both settle each group's due lines under the mutex, then pass them to the out sink after
 * releasing it.
 */
#include "tools/collection_service/CalmLog.h"

#include <cctype>
#include <vector>

std::string CalmLogSink::kindOf(const platform::LogRecord& record) {
  // NUL bytes between fields keep "ab" then "c" apart from "a" then "bc".
  std::string kind = record.subsystem + '\0' + record.category + '\0' + record.code + '\0' +
                     std::to_string(static_cast<int>(record.level)) + '\0';
  bool inNumber = false;
  for (const char c : record.message) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) kind += c;
    // Each run of digits becomes one '#', so "refused 12 of 345" and "refused 7 of 8" share a
    // kind.
    if (digit && !inNumber) kind += '#';
    inNumber = digit;
  }
  return kind;
}

void CalmLogSink::write(const platform::LogRecord& record, Clock::time_point now) {
  std::vector<platform::LogRecord> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [found, fresh] = kinds_.try_emplace(kindOf(record));
    Kind& kind = found->second;
    // Example: a first line at 0 s is written, and three more by 0.9 s are counted; a line at 1.2
    // s writes "(3 like it in 1 s)" with the last, then counts itself in a window ending at 2.2 s.
    if (!fresh && now >= kind.windowEnds) {
      // Its second ended unflushed: its count is the line of this second,
      // and this line is counted in the next; a kind that had none is new again.
      if (kind.counted > 0) {
        platform::LogRecord counted = kind.last;
        counted.message += " (" + std::to_string(kind.counted) + " like it in 1 s)";
        due.push_back(std::move(counted));
        kind.counted = 0;
        kind.windowEnds = now + kWindow;
      } else {
        fresh = true;
      }
    }
    if (fresh) {
      kind.windowEnds = now + kWindow;
      kind.counted = 0;
      due.push_back(record);
    } else {
      ++kind.counted;
      kind.last = record;
    }
  }
  // Written after the lock is released, so the out sink is never called with the mutex held.
  for (const platform::LogRecord& line : due) out_->write(line);
}

void CalmLogSink::flush(Clock::time_point now, bool all) {
  std::vector<platform::LogRecord> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& kind = it->second;
      // Without all, a kind whose window is still open is left alone.
      if (!all && now < kind.windowEnds) {
        ++it;
        continue;
      }
      // A kind with nothing counted is dropped, so its next line is written at once.
      if (kind.counted == 0) {
        it = kinds_.erase(it);
        continue;
      }
      platform::LogRecord counted = kind.last;
      counted.message += " (" + std::to_string(kind.counted) + " like it in 1 s)";
      due.push_back(std::move(counted));
      kind.counted = 0;
      // Counting goes on in a new window that starts now.
      kind.windowEnds = now + kWindow;
      ++it;
    }
  }
  for (const platform::LogRecord& line : due) out_->write(line);
}
