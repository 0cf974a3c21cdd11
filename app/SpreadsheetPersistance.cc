/*
 * Reads and changes the app's documents, stored as one JSON array under a single user-defaults
 * key, and remembers the last value it decoded or wrote in known_ so later reads and changes can
 * skip decoding. Every single-document change goes through change(), which refuses while the
 * storage is kept unread and then tries splice(). splice() copies each kept document's byte span
 * from the stored array and appends the newly encoded one. When the stored value is not the
 * remembered one, change() falls back to read(), filtering and write(), which encodes everything.
 * Both paths end in store(), which sets the data, refreshes known_ and synchronizes.
 */
#include "app/SpreadsheetPersistance.h"

#include <algorithm>
#include <string_view>

#include "app/PreferencesUserDefaults.h"
#include "app/SpreadsheetFileJSON.h"

namespace tabulo {
namespace {

// A linear search; removal costs the number of documents times the number of uuids to remove.
bool contains(const std::vector<std::string>& uuids, std::string_view uuid) {
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

// Callers pass nullptr by default, so every reason is dropped unless an error string was asked
// for.
void setStorageReason(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
}

std::vector<std::string> uuidsOf(const std::vector<SpreadsheetFile>& files) {
  std::vector<std::string> uuids;
  uuids.reserve(files.size());
  for (const SpreadsheetFile& file : files) uuids.push_back(file.uuid);
  return uuids;
}

}  // namespace

SpreadsheetPersistance::SpreadsheetPersistance(std::shared_ptr<UserDefaults> userDefaults,
                                               std::shared_ptr<platform::Clock> clock)
    : userDefaults_(std::move(userDefaults)), clock_(std::move(clock)) {}

SpreadsheetPersistance& SpreadsheetPersistance::shared() {
  static SpreadsheetPersistance instance(PreferencesUserDefaults::standard(), platform::Clock::system());
  return instance;
}

// Pointer identity is checked first, so the common case needs no byte comparison. Equal contents
// also count, so a value reloaded with the same bytes still reuses the remembered spans.
bool SpreadsheetPersistance::isKnown(const std::shared_ptr<const platform::Object>& value) const {
  if (!known_ || !value) return false;
  return known_->value == value || *known_->value == *value;
}

SpreadsheetPersistance::Stored SpreadsheetPersistance::read() const {
  Stored stored;
  // A failure of the whole storage is reported before the key is looked up, so value stays null.
  // Both change paths refuse through storageWritable before they reach write() in this state.
  if (std::optional<std::string> kept = userDefaults_->unreadableStorage()) {
    stored.contents.unreadable = true;
    stored.contents.storageKept = true;
    stored.contents.reason = *kept;
    stored.contents.keptFile = userDefaults_->unreadableStorageFile().value_or("");
    return stored;
  }
  stored.value = userDefaults_->sharedObjectForKey(storageKey);
  // Nothing stored reads as an empty, readable list.
  if (!stored.value) return stored;
  // Remembered documents are answered only when they were kept. The first read of a value decodes
  // them and hands them out without keeping a copy.
  const bool readBefore = isKnown(stored.value);
  if (readBefore && known_->files) {
    stored.contents.files = *known_->files;
    return stored;
  }
  const platform::Bytes* bytes = stored.value->bytesValue();
  if (!bytes) {
    stored.contents.unreadable = true;
    stored.contents.reason = "the stored value is not data";
    return stored;
  }
  // A view over the stored bytes, valid while stored.value holds them.
  std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string reason;
  std::vector<SpreadsheetFileJSON::Span> spans;
  if (auto files = SpreadsheetFileJSON::decodeArray(json, &reason, &spans)) {
    // The decoder's spans give each document's byte range in json, in the same order as its uuids.
    // splice() relies on that index alignment.
    known_ = Known{stored.value, uuidsOf(*files), std::move(spans), std::nullopt};
    // Read a second time: the documents are kept for the reads to come.
    if (readBefore) known_->files = *files;
    stored.contents.files = std::move(*files);
  } else {
    // known_ is left as it was, and stored.value stays set so that write() can back the
    // undecodable value up.
    stored.contents.unreadable = true;
    stored.contents.reason = std::move(reason);
  }
  return stored;
}

SpreadsheetPersistance::StoredFiles SpreadsheetPersistance::readFiles() const { return read().contents; }

std::vector<SpreadsheetFile> SpreadsheetPersistance::loadFiles() const { return read().contents.files; }

bool SpreadsheetPersistance::storageWritable(std::string* error) const {
  if (!userDefaults_->unreadableStorage()) return true;
  setStorageReason(error,
                   "the stored documents could not be read; they are kept as they are and nothing is stored "
                   "until they are set aside");
  return false;
}

bool SpreadsheetPersistance::store(platform::Bytes json, Known known, std::string* error) {
  std::string reason;
  // When setData fails, known_ is untouched and still describes the unchanged stored value.
  if (!userDefaults_->setData(std::move(json), storageKey, &reason)) {
    setStorageReason(error, reason.empty() ? "the documents could not be stored" : reason);
    return false;
  }
  // The remembered value is whatever the defaults now hand out for the key, so later isKnown
  // checks compare against that rather than against the bytes passed in.
  known.value = userDefaults_->sharedObjectForKey(storageKey);
  if (known.value) {
    known_ = std::move(known);
  } else {
    // Nothing could be read back, so the cache is dropped and the next read decodes afresh.
    known_.reset();
  }
  // By this point the data is set and known_ is updated, even though false is answered.
  if (!userDefaults_->synchronize()) {
    setStorageReason(error, "the documents could not be written to disk; check that it has room, then try again");
    return false;
  }
  return true;
}

bool SpreadsheetPersistance::write(std::vector<SpreadsheetFile> files, const Stored& before, std::string* error) {
  // This is set before encoding, so a failed full write also records full.
  lastWritePath_ = WritePath::full;
  std::vector<SpreadsheetFileJSON::Span> spans;
  std::string reason;
  std::optional<platform::Bytes> json = SpreadsheetFileJSON::encodeArrayData(files, &reason, &spans);
  if (!json) {
    setStorageReason(error, "the documents cannot be encoded: " + reason);
    return false;
  }
  // The backup goes to the first absent numbered key. For example, if ".1" and ".2" exist, n
  // reaches 3 and ".3" is used.
  if (before.contents.unreadable) {
    for (uint64_t n = 1;; ++n) {
      std::string backupKey = backupKeyPrefix + std::to_string(n);
      if (!userDefaults_->sharedObjectForKey(backupKey)) {
        // Without its backup the unreadable value is not written over.
        if (!userDefaults_->setObject(*before.value, backupKey, &reason)) {
          setStorageReason(error, "the unreadable documents could not be kept: " + reason);
          return false;
        }
        break;
      }
    }
  }
  std::vector<std::string> uuids = uuidsOf(files);
  // value is null here because store() fills it in. The documents are kept, since this write made
  // them.
  return store(std::move(*json), Known{nullptr, std::move(uuids), std::move(spans), std::move(files)}, error);
}

std::optional<bool> SpreadsheetPersistance::splice(const std::vector<std::string>& uuids,
                                                   std::optional<SpreadsheetFile>& added, std::string* error) {
  std::shared_ptr<const platform::Object> value = userDefaults_->sharedObjectForKey(storageKey);
  // Splicing needs the stored value to match the remembered one and to hold bytes. nullopt sends
  // the caller to the full path with nothing written and lastWritePath_ unchanged.
  if (!value || !isKnown(value) || !value->bytesValue()) return std::nullopt;
  const platform::Bytes& bytes = *value->bytesValue();
  const std::vector<SpreadsheetFileJSON::Span>& spans = known_->spans;

  // This is set only after the checks, so only attempts that really splice record splice.
  lastWritePath_ = WritePath::splice;
  std::optional<std::string> piece;
  if (added) {
    std::string reason;
    // Only the added document is encoded. An encoding failure answers false rather than nullopt,
    // so change() does not retry by the full path.
    piece = SpreadsheetFileJSON::encode(*added, &reason);
    if (!piece) {
      setStorageReason(error, "the document cannot be encoded: " + reason);
      return false;
    }
  }
  platform::Bytes spliced;
  // The old size plus the piece and one comma is an upper bound, because removed spans only shrink
  // the result.
  spliced.reserve(bytes.size() + (piece ? piece->size() + 1 : 0));
  Known next;
  spliced.push_back('[');
  // A comma goes before every element but the first: a size above 1 means something follows '['.
  // Spans are in the new buffer's offsets; a first 10-byte element gets {1,11}, the comma lands at
  // 11, and the next span starts at 12.
  auto append = [&](const uint8_t* begin, size_t size, const std::string& uuid) {
    if (spliced.size() > 1) spliced.push_back(',');
    next.spans.push_back({spliced.size(), spliced.size() + size});
    next.uuids.push_back(uuid);
    spliced.insert(spliced.end(), begin, begin + size);
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    // Kept documents are copied byte for byte. Index i of spans and known_->uuids names the same
    // document.
    if (contains(uuids, known_->uuids[i])) continue;
    append(bytes.data() + spans[i].begin, spans[i].end - spans[i].begin, known_->uuids[i]);
  }
  if (piece) append(reinterpret_cast<const uint8_t*>(piece->data()), piece->size(), added->uuid);
  spliced.push_back(']');

  // The files are moved out before the reset. If they were never kept, next.files stays empty, and
  // the next read of the value decodes and keeps them.
  next.files = std::move(known_->files);
  // Because of this reset, a failed setData in store() leaves no cache, and the next change takes
  // the full path.
  known_.reset();
  if (next.files) {
    // The same filter and append as the spliced text, so the kept documents match it.
    std::erase_if(*next.files, [&](const SpreadsheetFile& kept) { return contains(uuids, kept.uuid); });
    if (added) next.files->push_back(std::move(*added));
  }
  return store(std::move(spliced), std::move(next), error);
}

bool SpreadsheetPersistance::change(const std::vector<std::string>& uuids, std::optional<SpreadsheetFile> added,
                                    std::string* error) {
  if (!storageWritable(error)) return false;
  // A value means splice answered, true or false. Only nullopt falls through to the full path.
  if (std::optional<bool> spliced = splice(uuids, added, error)) return *spliced;
  Stored stored = read();
  std::vector<SpreadsheetFile> files = std::move(stored.contents.files);
  std::erase_if(files, [&](const SpreadsheetFile& kept) { return contains(uuids, kept.uuid); });
  // Every document with a listed uuid goes, and the added one goes last. Saving the first of three
  // documents makes it the third.
  if (added) files.push_back(std::move(*added));
  return write(std::move(files), stored, error);
}

bool SpreadsheetPersistance::saveFiles(const std::vector<SpreadsheetFile>& files, std::string* error) {
  if (!storageWritable(error)) return false;
  // read() is passed as before, so an undecodable stored value is backed up before it is written
  // over.
  return write(files, read(), error);
}

bool SpreadsheetPersistance::addFile(const SpreadsheetFile& file, std::string* error) {
  return change({}, file, error);
}

bool SpreadsheetPersistance::createFile(const std::string& title, std::string* error) {
  return change({}, SpreadsheetFile(title, *clock_), error);
}

bool SpreadsheetPersistance::removeFile(const SpreadsheetFile& file, std::string* error) {
  return change({file.uuid}, std::nullopt, error);
}

bool SpreadsheetPersistance::removeFiles(const std::vector<std::string>& uuids, std::string* error) {
  return change(uuids, std::nullopt, error);
}

bool SpreadsheetPersistance::saveFile(const SpreadsheetFile& file, std::string* error) {
  SpreadsheetFile copy = file;
  // change() removes the old entry with this uuid and appends the stamped copy at the end.
  copy.creationDate = referenceDateNow(*clock_);
  return change({file.uuid}, std::move(copy), error);
}

bool SpreadsheetPersistance::setAsideUnreadableStorage() {
  // The cache is dropped first, so the next read looks up the storage afresh.
  known_.reset();
  return userDefaults_->setAsideUnreadableStorage();
}

}  // namespace tabulo
