/*
 * Hands a file from a second process to the running host through a shared folder, where each stage
 * of a hand-over is a name prefix and each change of stage is one rename. The second process
 * copies the file into a hidden folder, publishes it as "file-" plus its id, polls until the
 * folder is gone, then polls for a verdict file; at the deadline it withdraws the folder by
 * renaming it first. The host renames each ready folder into its inbox, refuses folders without
 * exactly one regular file, and answers by writing a draft and renaming it into place.
 * prepareHandoverDirectory clears the folder at host start.
 */
#include "tools/tabulo/FileHandover.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dispatch/Clock.h"

namespace tabulo_host {

namespace fs = std::filesystem;

namespace {

// The suffix mkdtemp fills in is shared by a hand-over's folder and its verdict, and is the id the
// host answers with; names that start with a dot are never taken by the host.
constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kReadyPrefix = "file-";
constexpr const char* kWithdrawnPrefix = ".withdrawn-";
constexpr const char* kTakenPrefix = "handover-";
constexpr const char* kVerdictPrefix = "verdict-";
constexpr const char* kVerdictDraftPrefix = ".verdict-draft-";
// A verdict is a word and a line: anything longer is no verdict.
constexpr size_t kMaximumVerdictBytes = 8192;

// encode and decode both read this table, so a word here is written and read alike; encode returns
// an empty string for an outcome not listed.
constexpr std::pair<HandoverVerdict::Outcome, const char*> kOutcomeWords[] = {
    {HandoverVerdict::Outcome::added, "added"},
    {HandoverVerdict::Outcome::addedBehindScreen, "added-behind-screen"},
    {HandoverVerdict::Outcome::pending, "pending"},
    {HandoverVerdict::Outcome::refused, "refused"},
};

// The verdict file's contents, read without following a symbolic link; none
// while there is none (or it is no regular file of a verdict's size).
std::optional<std::string> readVerdictFile(const fs::path& path) {
  // With O_NOFOLLOW a symbolic link at the verdict's name fails to open and counts as no verdict
  // yet, so the waiter goes on polling.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  // A file that is not regular or is too large gives an empty string, which decode refuses, so the
  // waiter reports an unreadable answer instead of waiting out its deadline.
  if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<size_t>(info.st_size) <= kMaximumVerdictBytes) {
    // One byte more than a verdict may hold, so a file that grew after fstat shows as too long:
    // filled reaching 8193 returns an empty string.
    text.resize(kMaximumVerdictBytes + 1);
    size_t filled = 0;
    ssize_t got = 0;
    while (filled < text.size() && (got = ::read(descriptor, text.data() + filled, text.size() - filled)) > 0) {
      filled += static_cast<size_t>(got);
    }
    // After a read error the text is emptied, and an empty string is returned in every failing
    // case.
    text.resize(got < 0 ? 0 : filled);
    ::close(descriptor);
    if (got < 0 || filled > kMaximumVerdictBytes) return std::string();
    return text;
  }
  ::close(descriptor);
  return std::string();
}

// rfind from position 0 can only match at the start, so "afile-x" does not start with "file-".
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Makes `directory` (and its parents) and narrows it to its owner.
bool makePrivateDirectory(const fs::path& directory, std::string* message) {
  std::error_code failed;
  fs::create_directories(directory, failed);
  // chmod runs even when the directory already existed, narrowing it to 0700; parents made on the
  // way keep their default mode.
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
  // Every entry counts, links and folders included: a folder holding one regular file and one
  // symbolic link has two entries and yields an empty path.
  for (const auto& entry : fs::directory_iterator(folder, failed)) {
    ++entries;
    if (entry.is_regular_file(failed) && !entry.is_symlink(failed)) found = entry.path();
  }
  return entries == 1 ? found : fs::path();
}

// A verdict's detail as one printable line: control characters become spaces.
std::string oneLine(std::string text) {
  for (char& c : text) {
    // Only bytes below 0x20 and DEL change; bytes from 0x80 up are kept, so UTF-8 text passes
    // through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace

std::string HandoverVerdict::encode() const {
  for (const auto& [outcome, word] : kOutcomeWords) {
    // The detail is flattened so the text holds exactly two newlines, which decode requires; an
    // empty detail gives "added\n\n".
    if (outcome == this->outcome) return std::string(word) + "\n" + oneLine(detail) + "\n";
  }
  return {};
}

std::optional<HandoverVerdict> HandoverVerdict::decode(const std::string& text) {
  // For "refused\nno room\n" the word is "refused" and the detail "no room"; "added\n" has no
  // second newline and is refused.
  const size_t wordEnd = text.find('\n');
  if (wordEnd == std::string::npos) return std::nullopt;
  const std::string word = text.substr(0, wordEnd);
  std::string detail = text.substr(wordEnd + 1);
  if (detail.empty() || detail.back() != '\n') return std::nullopt;
  detail.pop_back();
  // A second newline inside the detail means more than two lines, which encode never writes.
  if (detail.find('\n') != std::string::npos) return std::nullopt;
  for (const auto& [outcome, known] : kOutcomeWords) {
    if (word == known) return HandoverVerdict{outcome, oneLine(detail)};
  }
  return std::nullopt;
}

std::string handedOverLine(const std::string& file, const std::string& running, const HandoverVerdict& verdict) {
  const std::string handed = "Handed " + file + " to " + running + ": ";
  switch (verdict.outcome) {
    case HandoverVerdict::Outcome::added:
      return handed + "added to its document list.";
    case HandoverVerdict::Outcome::addedBehindScreen:
      // An app that named no screen is answered without one.
      return handed + "added to its document list, which shows it once you go back to the list" +
             (verdict.detail.empty() ? std::string(".") : " from " + verdict.detail + ".");
    case HandoverVerdict::Outcome::pending:
      return handed + "it is imported when its document list next appears.";
    case HandoverVerdict::Outcome::refused:
      // A refusal leaves the switch for the line that names the reason.
      break;
  }
  return running + " refused " + file + ": " + verdict.detail;
}

fs::path handoverDirectory(const fs::path& dataDirectory) { return dataDirectory / "tmp" / "Handover"; }

std::optional<HandoverVerdict> handOverFile(const fs::path& dataDirectory, const fs::path& file, double waitSeconds,
                                           std::string* message) {
  std::error_code failed;
  // fs::status follows symbolic links, so a link to a regular file passes and its target is what
  // gets copied.
  const auto status = fs::status(file, failed);
  if (failed || !fs::exists(status)) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() + ": no such file";
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() + ": not a file";
    return std::nullopt;
  }
  const uintmax_t size = fs::file_size(file, failed);
  if (failed || size > kHandoverMaximumBytes) {
    *message = "cannot hand " + file.string() + " to the Tabulo using " + dataDirectory.string() +
               ": larger than the 64 MiB a document store holds";
    return std::nullopt;
  }

  const fs::path directory = handoverDirectory(dataDirectory);
  if (!makePrivateDirectory(directory, message)) return std::nullopt;
  std::string incoming = (directory / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so `incoming` then holds the real name
  // whose suffix becomes the id.
  if (!::mkdtemp(incoming.data())) {
    *message = "cannot make a place in " + directory.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string suffix = fs::path(incoming).filename().string().substr(std::strlen(kIncomingPrefix));
  const fs::path ready = directory / (kReadyPrefix + suffix);
  const fs::path withdrawn = directory / (kWithdrawnPrefix + suffix);
  const fs::path verdictFile = directory / (kVerdictPrefix + suffix);
  // The copy keeps the file's own name, which the host's import takes its title from; only the
  // rename after it makes the folder visible as ready.
  fs::copy_file(file, fs::path(incoming) / file.filename(), failed);
  if (failed || ::rename(incoming.c_str(), ready.c_str()) != 0) {
    *message = "cannot copy " + file.string() + " into " + directory.string() + ": " +
               (failed ? failed.message() : std::strerror(errno));
    // On failure no "file-" folder ever existed, so removing the hidden one leaves nothing for the
    // host.
    fs::remove_all(incoming, failed);
    return std::nullopt;
  }

  const std::shared_ptr<platform::Clock> clock = platform::Clock::system();
  // One deadline bounds both the taking and the verdict: with 10 s allowed and the folder taken
  // after 3 s, the verdict has about 7 s left.
  const double deadline = clock->uptime() + waitSeconds;
  const std::string waited = std::to_string(static_cast<int>(waitSeconds)) + " s";
  // The host's verdict, once it took the folder; read whole (it is renamed
  // into place) and removed.
  auto awaitVerdict = [&]() -> std::optional<HandoverVerdict> {
    // do-while looks for the verdict at least once even when the deadline has already passed, as
    // when the host took the folder at the last moment.
    do {
      if (std::optional<std::string> text = readVerdictFile(verdictFile)) {
        // The verdict is removed before it is decoded, so a malformed one is not left behind
        // either.
        fs::remove(verdictFile, failed);
        if (auto verdict = HandoverVerdict::decode(*text)) return verdict;
        *message = "the Tabulo using " + dataDirectory.string() + " took " + file.string() +
                   " but its answer could not be read";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (clock->uptime() < deadline);
    *message = "the Tabulo using " + dataDirectory.string() + " took " + file.string() +
               " but did not say within " + waited + " whether it imported it; look at its document list";
    return std::nullopt;
  };
  while (clock->uptime() < deadline) {
    // The ready folder gone means the host renamed it into its inbox, so only the verdict is left
    // to wait for.
    if (!fs::exists(ready, failed)) return awaitVerdict();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Withdrawn in one step: either this rename or the host's wins.
  if (::rename(ready.c_str(), withdrawn.c_str()) != 0) {
    // ENOENT means the host's rename came first and holds the file; the verdict gets its one look.
    if (errno == ENOENT) return awaitVerdict();
    *message = "cannot withdraw " + ready.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // The host scans only "file-" names, so a withdrawn folder is never taken.
  fs::remove_all(withdrawn, failed);
  *message = "the Tabulo using " + dataDirectory.string() + " did not take " + file.string() + " within " +
             waited;
  return std::nullopt;
}

std::vector<HandedOverFile> takeHandedOverFiles(const fs::path& dataDirectory, const fs::path& inbox) {
  std::vector<HandedOverFile> files;
  std::error_code failed;
  const fs::path directory = handoverDirectory(dataDirectory);
  std::vector<fs::path> ready;
  // A verdict not written since twice the wait, 20 s with the 10 s default, has no reader left.
  const auto unreadSince = fs::file_time_type::clock::now() -
                           std::chrono::duration_cast<fs::file_time_type::duration>(
                               std::chrono::duration<double>(2 * kHandoverWaitSeconds));
  for (const auto& entry : fs::directory_iterator(directory, failed)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows links, so the symbolic link check is what keeps a link to a folder out.
    if (startsWith(name, kReadyPrefix) && entry.is_directory(failed) && !entry.is_symlink(failed)) {
      ready.push_back(entry.path());
    } else if ((startsWith(name, kVerdictPrefix) || startsWith(name, kVerdictDraftPrefix)) &&
               entry.symlink_status(failed).type() == fs::file_type::regular) {
      // Nobody waits for a verdict this old any more.
      if (entry.last_write_time(failed) < unreadSince) fs::remove(entry.path(), failed);
    }
  }
  // The inbox is made only when there is something to move into it.
  if (ready.empty()) return files;
  std::string message;
  if (!makePrivateDirectory(inbox, &message)) {
    std::fprintf(stderr, "tabulo: %s\n", message.c_str());
    return files;
  }
  for (const fs::path& folder : ready) {
    const std::string id = folder.filename().string().substr(std::strlen(kReadyPrefix));
    const fs::path taken = inbox / (kTakenPrefix + id);
    // A failed rename means the second process withdrew this folder first; it is skipped without
    // an answer.
    if (::rename(folder.c_str(), taken.c_str()) != 0) continue;  // withdrawn meanwhile
    const fs::path file = onlyRegularFile(taken);
    if (file.empty()) {
      fs::remove_all(taken, failed);
      (void)answerHandover(dataDirectory, id,
                           {HandoverVerdict::Outcome::refused, "the hand-over held no single regular file"});
      continue;
    }
    files.push_back({file, id});
  }
  return files;
}

bool answerHandover(const fs::path& dataDirectory, const std::string& id, const HandoverVerdict& verdict) {
  // The id names a folder this host took: nothing with a path in it.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return false;
  const fs::path directory = handoverDirectory(dataDirectory);
  const fs::path draft = directory / (kVerdictDraftPrefix + id);
  const fs::path final = directory / (kVerdictPrefix + id);
  const std::string text = verdict.encode();
  // O_TRUNC overwrites a draft left over for the same id, O_NOFOLLOW refuses a link at its name,
  // and 0600 keeps it to the owner.
  const int descriptor = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(descriptor, text.data() + written, text.size() - written);
    // A write of zero bytes or an error stops the loop; the short count then discards the draft.
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
  const bool closed = ::close(descriptor) == 0;
  std::error_code failed;
  // The rename happens only after a complete write and close, so a reader sees the verdict whole
  // or not at all.
  if (written != text.size() || !closed || ::rename(draft.c_str(), final.c_str()) != 0) {
    fs::remove(draft, failed);
    return false;
  }
  return true;
}

void prepareHandoverDirectory(const fs::path& dataDirectory) {
  std::error_code failed;
  const fs::path directory = handoverDirectory(dataDirectory);
  // Removes folders and verdicts an earlier run left, including hand-overs it never answered.
  fs::remove_all(directory, failed);
  std::string message;
  if (!makePrivateDirectory(directory, &message)) std::fprintf(stderr, "tabulo: %s\n", message.c_str());
}

}  // namespace tabulo_host
