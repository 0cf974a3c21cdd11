/*
 * Holds the document list's state and runs its operations against the app services. Every change
 * to the list goes to the document store, and `loadFiles` then reads the whole list back and calls
 * `changed`, which runs the screen's `objectDidChange`. Failures become an `alert`. An unreadable
 * store is reported once per run of unreadable loads, and only kept storage offers "Start Over".
 * Review prompt answers reach the model through a weak reference and run after the prompt has
 * closed.
 */
#include "app/MenuViewModel.h"

#include "app/AppConsole.h"
#include "app/BoxwellAnalytics.h"
#include "app/PopupCoordinator.h"
#include "app/TextEncoding.h"
#include "app/UserSettings.h"
#include "platform/text/PercentEncoding.h"
#include "platform/text/Utf8.h"

namespace tabulo {
namespace {

// The characters a URL query keeps as they are.
const platform::percent::AllowedSet& urlQueryAllowed() {
  // Unreserved characters plus the query delimiters are left as they are, so ":", "?", "=" and "@"
  // survive and spaces are encoded.
  static const platform::percent::AllowedSet set =
      platform::percent::AllowedSet::unreserved().adding("!$&'()*+,;=:@/?");
  return set;
}

// A file's name for a message: its bytes as UTF-8, else read as Windows-1252.
std::string displayName(const std::filesystem::path& url) {
  std::string name = url.filename().string();
  // A name that is not valid UTF-8 is converted as Windows-1252, so the alert text is always
  // UTF-8.
  return platform::utf8::isValid(name) ? name : windows1252ToUTF8(name);
}

}  // namespace

std::string supportMailLink() {
  std::string link = std::string("mailto:") + kSupportEmailAddress + "?subject=" + kSupportMailSubject;
  // The whole link is encoded at once, subject included.
  return platform::percent::encode(link, urlQueryAllowed());
}

std::shared_ptr<MenuViewModel> MenuViewModel::make(AppServices services) {
  return std::make_shared<MenuViewModel>(std::move(services));
}

MenuViewModel::MenuViewModel(AppServices services) : services_(std::move(services)) {}

void MenuViewModel::changed() {
  if (objectDidChange) objectDidChange();
}

void MenuViewModel::onAppear() {
  UserDefaults& defaults = *services_.userDefaults;
  // Storage that could not be read is no first launch: the introduction
  // waits for a launch that finds no storage at all.
  if (!defaults.boolForKey(UserSettings::didShowIntroKey) && !defaults.unreadableStorage()) {
    // The flag is stored before presenting, so a missing coordinator still counts the introduction
    // as shown.
    defaults.setBool(true, UserSettings::didShowIntroKey);
    if (popupCoordinator) popupCoordinator->present(Popup::intro(), kLightContentStatusBarStyle);
  } else if (auto url = AppFileOpener::takePendingURL()) {
    openFiles({*url});
  } else if (defaults.boolForKey(UserSettings::achievedSuccessKey)) {
    requestStoreReview();
  } else if (services_.counter->reached(defaults, kRelevantActionCountKey) &&
             !defaults.boolForKey(UserSettings::didRequestKey)) {
    askForReview();
  }
  AppFileOpener::setDelegate(weak_from_this());
  loadFiles();
}

void MenuViewModel::loadFiles() {
  SpreadsheetPersistance::StoredFiles stored = services_.store->readFiles();
  tabulo = std::move(stored.files);
  // `reportedUnreadableStore_` mirrors the previous load. A second unreadable load in a row shows
  // no alert, but a readable load in between allows the next one to alert again.
  if (stored.unreadable && !reportedUnreadableStore_) {
    if (stored.storageKept) {
      // The file once, in plain words; why it could not be read is the
      // console's to tell.
      const std::string where = stored.keptFile.empty() ? "" : " (" + stored.keptFile + ")";
      alert = Alert{kCannotReadDocumentsTitle,
                    "Your documents could not be read from the file that holds them" + where +
                        ". It is kept as it is, and nothing is stored until you choose Start Over, "
                        "which moves that file aside, keeping it, and starts again with no documents.",
                    true};
    } else {
      alert = Alert{kCannotReadDocumentsTitle,
                    "The stored documents could not be read (" + stored.reason +
                        "). They are not deleted: they are set aside when the list next changes."};
    }
  }
  reportedUnreadableStore_ = stored.unreadable;
  changed();
}

void MenuViewModel::reportStoreWrite(bool written, const std::string& reason) {
  // A successful write shows nothing. On failure, callers reload right after, and the reload calls
  // `changed`.
  if (written) return;
  alert = Alert{kCannotSaveDocumentsTitle, reason.empty() ? "The change could not be stored. Please try again."
                                                          : "The change could not be stored: " + reason + "."};
}

void MenuViewModel::createNewFile() {
  std::string reason;
  // The name is cleared whether the write succeeds or not.
  reportStoreWrite(services_.store->createFile(newFileName, &reason), reason);
  newFileName.clear();
  loadFiles();
}

void MenuViewModel::startOver() {
  alert.reset();
  // The old alert is cleared first. If setting aside fails, a new alert offers "Start Over" again.
  if (!services_.store->setAsideUnreadableStorage()) {
    alert = Alert{kCannotReadDocumentsTitle, "The stored documents could not be set aside. Please try again.", true};
    changed();
    return;
  }
  // Cleared so that an unreadable load after starting over is reported again.
  reportedUnreadableStore_ = false;
  // The person has seen the app: starting over shows no introduction.
  services_.userDefaults->setBool(true, UserSettings::didShowIntroKey);
  loadFiles();
  // Assigned after the reload, so this alert replaces any alert the reload set.
  if (std::optional<std::string> copy = services_.store->setAsideStorageFile()) {
    alert = Alert{kStartedOverTitle, "Tabulo starts again with no documents. The damaged file is kept at " + *copy +
                                         "; nothing was deleted."};
    changed();
  }
}

void MenuViewModel::openFiles(const std::vector<std::filesystem::path>& urls) {
  if (urls.empty()) return;
  std::string reason;
  const std::string name = displayName(urls.front());
  // Only the first URL is imported. A failed import shows its alert without reloading the list.
  std::optional<SpreadsheetFile> file = services_.io->importCSV(urls.front(), &reason);
  if (!file) {
    alert = Alert{kCannotImportFileTitle, name + ": " + reason};
    changed();
    return;
  }
  // A store failure sets the alert, and the reload that follows publishes it.
  if (!services_.store->addFile(*file, &reason)) alert = Alert{kCannotImportFileTitle, name + ": " + reason};
  loadFiles();
}

void MenuViewModel::deleteFiles(const std::set<size_t>& offsets) {
  std::vector<std::string> uuids;
  for (size_t offset : offsets) {
    // UUIDs are taken from the list as currently loaded, and offsets past its end are skipped.
    if (offset < tabulo.size()) uuids.push_back(tabulo[offset].uuid);
  }
  if (uuids.empty()) return;
  std::string reason;
  reportStoreWrite(services_.store->removeFiles(uuids, &reason), reason);
  loadFiles();
}

void MenuViewModel::selectFile(size_t offset) {
  if (offset >= tabulo.size()) return;
  // A copy, so later reloads of `tabulo` do not change the document being opened.
  selectedFile = tabulo[offset];
  shouldShowCurrentFile = true;
  changed();
}

void MenuViewModel::dismissAlert() {
  alert.reset();
  changed();
}

void MenuViewModel::askForReview() {
  UserDefaults& defaults = *services_.userDefaults;
  // The stored flag makes the prompt appear only once, across launches as well.
  if (defaults.boolForKey(UserSettings::didRequestKey)) return;
  defaults.setBool(true, UserSettings::didRequestKey);
  askAppFeedback();
}

// Wraps a static handler as a prompt action. The prompt holds only a weak reference, and pressing
// after the model is gone does nothing. The services are copied so the handler gets them after the
// dismissal finishes.
Popup::Action MenuViewModel::answer(void (*handler)(const std::weak_ptr<MenuViewModel>&, const AppServices&)) {
  std::weak_ptr<MenuViewModel> weak = weak_from_this();
  return [weak, handler] {
    std::shared_ptr<MenuViewModel> model = weak.lock();
    if (!model || !model->popupCoordinator) return;
    AppServices services = model->services_;
    // The handler runs once the prompt has closed.
    model->popupCoordinator->present(Popup::dismiss(), std::nullopt,
                                     [weak, services, handler] { handler(weak, services); });
  };
}

void MenuViewModel::askAppFeedback() {
  // On a pad, the app's own prompt is skipped and a store review is requested directly.
  if (services_.isPad && services_.isPad()) {
    requestStoreReview();
    return;
  }
  if (!popupCoordinator) return;
  popupCoordinator->present(
      Popup::feedbacks(kReviewPromptTitle, answer(&handlePositiveFeedback), answer(&handleNegativeFeedback)),
      kLightContentStatusBarStyle);
}

void MenuViewModel::requestStoreReview() {
  if (services_.requestStoreReview) services_.requestStoreReview();
}

void MenuViewModel::handlePositiveFeedback(const std::weak_ptr<MenuViewModel>& model, const AppServices& services) {
  BoxwellAnalytics::logEvent(*services.userDefaults, kPositiveReviewEvent);
  if (auto alive = model.lock()) alive->requestStoreReview();
  // Setting this flag makes later appearances request a store review from `onAppear`.
  services.userDefaults->setBool(true, UserSettings::achievedSuccessKey);
}

void MenuViewModel::handleNegativeFeedback(const std::weak_ptr<MenuViewModel>& model, const AppServices& services) {
  BoxwellAnalytics::logEvent(*services.userDefaults, kNegativeReviewEvent);
  // A negative answer clears the flag, so later appearances fall back to the counter check.
  services.userDefaults->setBool(false, UserSettings::achievedSuccessKey);
  if (auto alive = model.lock()) alive->openSupportMail();
}

void MenuViewModel::openSupportMail() {
  std::string link = supportMailLink();
  // When the mail link cannot be opened, a console line is printed instead. If `canOpenURL` is set
  // but `openURL` is not, nothing happens.
  if (services_.canOpenURL && services_.canOpenURL(link)) {
    if (services_.openURL) services_.openURL(link);
    return;
  }
  printLine(kFailedToOpenMailLine);
}

}  // namespace tabulo
