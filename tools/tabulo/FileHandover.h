// FileHandover — a file handed to the Tabulo process that already holds a
// data directory, as a phone hands a file to an app that is open.
//
// A second `tabulo FILE` on a data directory in use cannot open it; instead
// it copies FILE into the running process's hand-over folder,
// DIR/tmp/Handover, and waits for the running host to take it:
//   1. the copy is made in a folder of its own, ".incoming-XXXXXX" (mode 0700),
//      under FILE's own name (the imported document's title comes from it);
//   2. the folder is renamed to "file-XXXXXX": complete, in one step;
//   3. the running host looks into the hand-over folder a few times a second
//      (`takeHandedOverFiles`), moves each "file-*" folder into its inbox and
//      opens the file in it as it opens the file named on its command line;
//   4. the host answers what became of the file (added to the document list,
//      or refused and why) in "verdict-XXXXXX" beside the folder, written
//      under another name and renamed into place, so it is read whole;
//   5. the second process sees its folder gone, waits for the verdict, reads
//      and removes it, and says what the app did; when the file is not taken
//      in time, it renames the folder away (a rename the host can no longer
//      win) and removes it, and says why and how to import the file. The
//      whole wait, taking and answer, is bounded by kHandoverWaitSeconds.
// Only what the data directory's owner can write is looked at: the folders
// are made 0700 inside the data directory, and the host takes only real
// folders (no symbolic link) holding one regular file.
//
// Nothing here goes over a network or a socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tabulo_host {

// DIR/tmp/Handover.
std::filesystem::path handoverDirectory(const std::filesystem::path& dataDirectory);

// How long the second process waits for the running host to take a file and
// answer what became of it.
inline constexpr double kHandoverWaitSeconds = 10;
// How often the running host looks for handed-over files.
inline constexpr double kHandoverPollSeconds = 0.2;
// The largest file handed over: what the import could store at most.
inline constexpr uintmax_t kHandoverMaximumBytes = 64u << 20;

// What the running host did with a handed-over file.
struct HandoverVerdict {
  enum class Outcome {
    added,             // added to the document list, which is in view
    addedBehindScreen, // added to the list; the screen in view (a document, Settings) stays open, and
                       // `detail` names it
    pending,           // kept until the document list next appears, which then imports it
    refused,           // not imported; `detail` says why, as the app showed it
  };
  Outcome outcome = Outcome::refused;
  std::string detail;  // one line

  // The verdict's file contents: the outcome's word, then the reason.
  std::string encode() const;
  // None for anything else than what encode() writes.
  static std::optional<HandoverVerdict> decode(const std::string& text);
};

// The line the second process prints for `verdict`, `running` naming the app
// that took `file` ("the Tabulo already running on DIR"): where the file
// went, and for a file added behind another screen, which screen to go back
// from to see it; for a refusal, the reason (printed as an error).
std::string handedOverLine(const std::string& file, const std::string& running, const HandoverVerdict& verdict);

// The second process: hands `file` to the process holding `dataDirectory`
// and waits (within `waitSeconds` in all) for its verdict. None, with
// nothing left behind but a verdict still to come, and the reason in
// `message` (one line, without a "tabulo: " prefix), when the file could not
// be handed over or no verdict came in time.
[[nodiscard]] std::optional<HandoverVerdict> handOverFile(const std::filesystem::path& dataDirectory,
                                                          const std::filesystem::path& file, double waitSeconds,
                                                          std::string* message);

// A hand-over the running host took: its file in the inbox, and what names
// its verdict.
struct HandedOverFile {
  std::filesystem::path file;
  std::string id;
};

// The running host: takes every complete hand-over, moving it into `inbox`,
// and answers them in the order they were found. Removes verdicts left
// unread for longer than a hand-over waits.
std::vector<HandedOverFile> takeHandedOverFiles(const std::filesystem::path& dataDirectory,
                                                const std::filesystem::path& inbox);

// The running host: answers the hand-over `id` with `verdict`. False when it
// could not be written (the second process then says it had no answer).
bool answerHandover(const std::filesystem::path& dataDirectory, const std::string& id,
                    const HandoverVerdict& verdict);

// The running host at start: removes what an earlier run left in the
// hand-over folder and makes it (0700).
void prepareHandoverDirectory(const std::filesystem::path& dataDirectory);

}  // namespace tabulo_host
