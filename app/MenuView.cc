/*
 * Runs the document-list screen. It turns the view model's state into a ViewNode tree in
 * `snapshot`, sends the tree's named actions back to the view model, and handles the side effects
 * that state asks for in `update`: presenting and dismissing the document picker, and pushing the
 * editor or settings screens. `viewDidLoad` points the view model's `objectDidChange` at `update`,
 * which syncs the picker, pushes the editor once per selection, and then asks for a new snapshot.
 * Row taps arrive as "row.<index>" through `performAction`, not as registered actions. Setting a
 * published field directly fires no change callback, so such handlers call `update` themselves.
 */
#include "app/MenuView.h"

#include "app/DocumentLimits.h"
#include "app/FileCell.h"
#include "app/LazyNavigationView.h"
#include "app/SettingsView.h"
#include "app/SheetEditorView.h"
#include "app/UserSettings.h"
#include "platform/ui/NavigationController.h"

namespace tabulo {
namespace {

// The system grouped-table background, as 0–255 channels scaled to 0–1, for the whole menu screen.
const platform::ViewColor kGroupedBackground{242.0 / 255.0, 242.0 / 255.0, 247.0 / 255.0, 1};
// Grey dark enough to read at 4.7:1 on the grouped background (WCAG AA).
const platform::ViewColor kGrey{0.42, 0.42, 0.44, 1};

// The font is a single descriptor string, for example "system 28 black".
platform::ViewNode label(std::string id, std::string text, std::string font) {
  platform::ViewNode node("label", std::move(id));
  node.text = std::move(text);
  node.properties["font"] = std::move(font);
  return node;
}

}  // namespace

// Both factories are upcast to ViewController so Destinations can hold them as one type. The
// screen only reaches them through `destinations_`, so any pair with these signatures can replace
// them.
MenuView::Destinations MenuView::Destinations::standard() {
  return Destinations{
      [](const SpreadsheetFile& file, std::shared_ptr<platform::UIEnvironment> environment) {
        return std::static_pointer_cast<platform::ViewController>(SheetEditorView{file}.makeHost(environment));
      },
      [](std::shared_ptr<UserDefaults> userDefaults, std::shared_ptr<platform::UIEnvironment> environment) {
        // Settings gets its own view model, built from the environment's URL opener and the user
        // defaults passed in.
        auto viewModel = std::make_shared<SettingsViewModel>(environment->urlOpener, std::move(userDefaults));
        return std::static_pointer_cast<platform::ViewController>(
            std::make_shared<SettingsView>(environment, std::move(viewModel)));
      }};
}

MenuView::MenuView(std::shared_ptr<platform::UIEnvironment> environment,
                   std::shared_ptr<PopupCoordinator> popupCoordinator, std::shared_ptr<MenuViewModel> viewModel,
                   Destinations destinations)
    : ViewController(std::move(environment)),
      popupCoordinator_(std::move(popupCoordinator)),
      viewModel_(std::move(viewModel)),
      destinations_(std::move(destinations)) {}

void MenuView::viewDidLoad() {
  // shared_from_this requires the screen to be owned by a shared_ptr before `viewDidLoad` runs.
  std::weak_ptr<MenuView> weak = std::static_pointer_cast<MenuView>(shared_from_this());
  // The view model keeps this callback, so it captures the screen weakly. Once the screen is gone,
  // changes redraw nothing.
  viewModel_->objectDidChange = [weak] {
    if (auto self = weak.lock()) self->update();
  };

  navigationItem().title = "Tabulo";
  navigationItem().leftBarButtonItems = {platform::BarButtonItem::withImage(
      "settingsBtn", std::nullopt, platform::BarButtonItem::Style::plain, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Everything the lazy destination needs is copied out here, so the closure does not refer
        // to the screen.
        auto destinations = self->destinations_;
        auto environment = self->environment();
        auto userDefaults = self->viewModel_->services().userDefaults;
        LazyNavigationView<platform::ViewController> destination([destinations, environment, userDefaults] {
          return destinations.settings(userDefaults, environment);
        });
        self->pushDestination(destination.body());
      })};
  navigationItem().rightBarButtonItems = {
      platform::BarButtonItem::withImage("plus", std::nullopt, platform::BarButtonItem::Style::plain, [weak] {
        if (auto self = weak.lock()) {
          // Setting the flag fires no change callback, so `update` is called here to get a
          // snapshot that contains the alert.
          self->viewModel_->shouldShowNewFileAlert = true;
          self->update();
        }
      })};

  registerAction("import", [this](const platform::Object&) {
    viewModel_->shouldShowDocPicker = true;
    update();
  });
  registerAction("delete", [this](const platform::Object& value) {
    // A set drops duplicate offsets and keeps them in order. For example, a value of [2, -1, 2]
    // becomes {2}.
    std::set<size_t> offsets;
    auto add = [&offsets](const platform::Object& item) {
      // Items that are negative or have no integer value are dropped rather than cast.
      if (auto offset = item.intValue(); offset && *offset >= 0) offsets.insert(static_cast<size_t>(*offset));
    };
    if (const platform::Array* array = value.arrayValue()) {
      for (const auto& item : *array) add(item);
    } else {
      add(value);
    }
    // `deleteFiles` skips offsets past the list and writes nothing when none remain.
    viewModel_->deleteFiles(offsets);
  });
  registerAction("newFile.title", [this](const platform::Object& value) {
    const std::string* text = value.stringValue();
    // A value that is not a string clears the name, and `update` then disables OK.
    viewModel_->newFileName = text ? *text : "";
    update();
  });
  registerAction("newFile.ok", [this](const platform::Object&) {
    // The OK button is ignored unless the alert is showing and the last name seen was not empty,
    // the same rule the snapshot uses to enable the button.
    if (!viewModel_->shouldShowNewFileAlert || !isAlertButtonActive_) return;
    viewModel_->shouldShowNewFileAlert = false;
    viewModel_->createNewFile();
    update();
  });
  // Both alert buttons go through the view model, whose `changed` triggers `update`.
  registerAction("errorAlert.ok", [this](const platform::Object&) { viewModel_->dismissAlert(); });
  registerAction("errorAlert.startOver", [this](const platform::Object&) { viewModel_->startOver(); });
}

bool MenuView::performAction(const std::string& name, const platform::Object& value) {
  if (name.starts_with("row.")) {
    size_t offset = 0;
    const std::string digits = name.substr(4);
    // Only 1 to 9 decimal digits are accepted, so `stoul` cannot throw or overflow. For example,
    // "row.12" gives 12, while "row.", "row.-1" and "row.1234567890" are refused.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    offset = std::stoul(digits);
    // An index past the current list reports the action as unhandled instead of selecting
    // anything.
    if (offset >= viewModel_->tabulo.size()) return false;
    // Holds a strong reference while `selectFile` runs, because it synchronously calls `update`,
    // which may push the editor.
    auto self = shared_from_this();
    viewModel_->selectFile(offset);
    return true;
  }
  // Any other name goes to the actions registered in `viewDidLoad`.
  return ViewController::performAction(name, value);
}

void MenuView::viewWillAppear(bool) {
  // Back from the editor: the navigation link is no longer active.
  if (editorShown_) {
    editorShown_ = false;
    viewModel_->shouldShowCurrentFile = false;
  }
}

void MenuView::viewDidAppear(bool) {
  // This assignment must come before `onAppear`, which may present the introduction or the review
  // prompt through it.
  viewModel_->popupCoordinator = popupCoordinator_;
  viewModel_->onAppear();
}

std::shared_ptr<platform::DocumentPickerViewController> MenuView::presentedDocPicker() const { return picker_.lock(); }

void MenuView::pushDestination(std::shared_ptr<platform::ViewController> destination) {
  auto navigation = navigationController();
  // Does nothing when the screen is not inside a navigation controller.
  if (!navigation || !destination) return;
  navigation->pushViewController(destination, true);
}

void MenuView::update() {
  // The OK state is recomputed only when the name changes. An empty name disables the button.
  if (viewModel_->newFileName != lastNewFileName_) {
    lastNewFileName_ = viewModel_->newFileName;
    isAlertButtonActive_ = !lastNewFileName_.empty();
  }

  auto picker = picker_.lock();
  // `picker_` is weak, so it is null once the presented picker has been released. A new picker is
  // then built only while the flag is set.
  if (viewModel_->shouldShowDocPicker && !picker) {
    std::weak_ptr<MenuView> weak = std::static_pointer_cast<MenuView>(shared_from_this());
    DocPicker docPicker{{kCommaSeparatedTextType}, false,
                        [weak] {
                          if (auto self = weak.lock()) {
                            // Cancel and pick both clear the flag and call `update`, which reaches
                            // the dismiss branch below.
                            self->viewModel_->shouldShowDocPicker = false;
                            self->update();
                          }
                        },
                        [weak](const std::vector<std::filesystem::path>& urls) {
                          if (auto self = weak.lock()) {
                            self->viewModel_->shouldShowDocPicker = false;
                            self->update();
                            // The import runs after the picker has been told to dismiss, so any
                            // import alert is not shown under the sheet.
                            self->viewModel_->openFiles(urls);
                          }
                        }};
    // The coordinator is kept in a member for as long as the picker is shown, and released when it
    // is dismissed.
    pickerCoordinator_ = docPicker.makeCoordinator();
    auto controller = docPicker.makeUIViewController(environment(), pickerCoordinator_);
    // Where a person picks a file, what Tabulo takes: the page adds the
    // largest file it sends.
    controller->setMessage(storeCapacityText());
    controller->setModalPresentationStyle(platform::ModalPresentationStyle::pageSheet);
    picker_ = controller;
    present(controller, true);
  } else if (!viewModel_->shouldShowDocPicker && picker) {
    // The flag was cleared while a picker is still alive. The weak link is dropped first, and the
    // picker is dismissed only if it is still presented.
    picker_.reset();
    if (picker->presentingViewController()) picker->dismiss(true);
    pickerCoordinator_.reset();
  }

  // `editorShown_` keeps later updates from pushing the same editor again until `viewWillAppear`
  // resets it.
  if (viewModel_->shouldShowCurrentFile && viewModel_->selectedFile && !editorShown_ && navigationController()) {
    editorShown_ = true;
    auto destinations = destinations_;
    auto environment = this->environment();
    auto model = viewModel_;
    LazyNavigationView<platform::ViewController> destination([destinations, environment, model] {
      // `selectedFile` is read when the destination is built, through the shared view model, not
      // at the time of the tap.
      return destinations.editor(*model->selectedFile, environment);
    });
    pushDestination(destination.body());
  }
  setNeedsSnapshot();
}

platform::ViewNode MenuView::snapshot() const {
  platform::ViewNode node = screenNode("menu");
  node.backgroundColor = kGroupedBackground;
  platform::ViewNode& content = node.add(platform::ViewNode("stack", "content"));
  // An empty list shows two grey hint labels instead of the list. Both are limited to one line and
  // may shrink to half size.
  if (viewModel_->tabulo.empty()) {
    platform::ViewNode title = label("emptyTitle", "No Tabulo", "system 28 black");
    platform::ViewNode hint = label("emptyHint", "Tap the '+' button to create a new file", "system 16 medium");
    for (platform::ViewNode* text : {&title, &hint}) {
      text->textColor = kGrey;
      text->properties["lineLimit"] = "1";
      text->properties["minimumScaleFactor"] = "0.5";
      content.add(*text);
    }
  } else {
    platform::ViewNode& list = content.add(platform::ViewNode("list", "files"));
    // Deleting from the list sends the deleted offsets to the "delete" action.
    list.action = "delete";
    for (size_t i = 0; i < viewModel_->tabulo.size(); ++i) {
      platform::ViewNode row = FileCell::body(viewModel_->tabulo[i]);
      // The row index is the position in `tabulo` at snapshot time, which `performAction` checks
      // against the current list.
      row.action = "row." + std::to_string(i);
      list.add(std::move(row));
    }
  }
  platform::ViewNode import("button", "import");
  import.text = "Import .CSV";
  import.action = "import";
  import.textColor = platform::ViewColor::white();
  import.backgroundColor = platform::ViewColor{0, 122.0 / 255.0, 1, 1};
  import.properties["font"] = "system 20 heavy";
  import.properties["size"] = "310x50";
  import.properties["cornerRadius"] = "25";
  content.add(import);

  if (viewModel_->shouldShowNewFileAlert) {
    platform::ViewNode alert("alert", "newFileAlert");
    alert.text = "Create new Spreadsheet";
    alert.properties["message"] = "Give a title to the new file";
    platform::ViewNode field("textField", "title");
    field.text = viewModel_->newFileName;
    field.placeholder = "Title";
    field.action = "newFile.title";
    alert.add(field);
    platform::ViewNode ok("button", "ok");
    ok.text = "OK";
    ok.action = "newFile.ok";
    // The enabled state only mirrors `isAlertButtonActive_`; the "newFile.ok" handler checks it
    // again.
    ok.enabled = isAlertButtonActive_;
    alert.add(ok);
    node.add(alert);
  }
  if (viewModel_->alert) {
    platform::ViewNode alert("alert", "errorAlert");
    alert.text = viewModel_->alert->title;
    alert.properties["message"] = viewModel_->alert->message;
    platform::ViewNode ok("button", "ok");
    ok.text = "OK";
    ok.action = "errorAlert.ok";
    alert.add(ok);
    // "Start Over" is offered only for alerts that ask for it, such as unreadable storage that has
    // been kept.
    if (viewModel_->alert->offersStartOver) {
      platform::ViewNode startOver("button", "startOver");
      startOver.text = kStartOverActionTitle;
      startOver.action = "errorAlert.startOver";
      alert.add(startOver);
    }
    node.add(alert);
  }
  return node;
}

}  // namespace tabulo
