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
//   4. the second process sees its folder gone and says so; when it is not
//      taken in time, it renames the folder away (a rename the host can no
//      longer win) and removes it, and says why and how to import the file.
// Only what the data directory's owner can write is looked at: the folders
// are made 0700 inside the data directory, and the host takes only real
// folders (no symbolic link) holding one regular file.
//
// Nothing here goes over a network or a socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tabulo_host {

// DIR/tmp/Handover.
std::filesystem::path handoverDirectory(const std::filesystem::path& dataDirectory);

// How long the second process waits for the running host to take a file.
inline constexpr double kHandoverWaitSeconds = 5;
// How often the running host looks for handed-over files.
inline constexpr double kHandoverPollSeconds = 0.2;
// The largest file handed over: what the import could store at most.
inline constexpr uintmax_t kHandoverMaximumBytes = 64u << 20;

// The second process: hands `file` to the process holding `dataDirectory`.
// True once the host took it; otherwise false, nothing left behind, and the
// reason in `message` (one line, without a "tabulo: " prefix).
[[nodiscard]] bool handOverFile(const std::filesystem::path& dataDirectory, const std::filesystem::path& file,
                                double waitSeconds, std::string* message);

// The running host: takes every complete hand-over, moving it into `inbox`,
// and answers the files' paths there in the order they were found.
std::vector<std::filesystem::path> takeHandedOverFiles(const std::filesystem::path& dataDirectory,
                                                       const std::filesystem::path& inbox);

// The running host at start: removes what an earlier run left in the
// hand-over folder and makes it (0700).
void prepareHandoverDirectory(const std::filesystem::path& dataDirectory);

}  // namespace tabulo_host
