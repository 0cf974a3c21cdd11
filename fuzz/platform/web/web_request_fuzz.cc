// Requests from a browser page through the browser host: any body and query
// on every address gives an answer with a known status, and never a crash; a
// request refused from its headers gets that same refusal as its answer. An
// upload goes to a document picker, which must get the body as one file
// under a usable name in a directory of its own inside the inbox, and the
// inbox must be empty again afterwards.
// First byte: which address; then the query value of `screen`, a newline,
// the value of `name`/`item`, a newline, and the body. The screen is the
// process's first controller (identity 1) and never changes, so its tree
// keeps version 1: the seeds' actions name both. The document picker that an
// upload finds in front is the second controller (identity 2).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/ActivityViewController.h"
#include "platform/ui/DocumentPickerViewController.h"
#include "platform/ui/web/WebHost.h"
#include "platform/ui/web/WebPresenter.h"
#include "fuzz/ScratchDirectory.h"

namespace {

using namespace platform;

class Screen : public ViewController {
 public:
  explicit Screen(std::shared_ptr<UIEnvironment> environment) : ViewController(std::move(environment)) {
    registerAction("grid.tap", [](const Object&) {});
    registerAction("grid.scroll", [](const Object&) {});
    registerAction("slider", [](const Object&) {});
    registerAction("field", [](const Object&) {});
    registerAction("delete", [](const Object&) {});
    registerAction("return", [](const Object&) {});
  }
  ViewNode snapshot() const override {
    ViewNode node = screenNode("screen");
    ViewNode& grid = node.add(ViewNode("grid", "grid"));
    grid.action = "grid.tap";
    grid.properties = {{"rows", "4"}, {"columns", "3"}};
    grid.add(ViewNode("viewport", "viewport")).action = "grid.scroll";
    grid.add(ViewNode("cell", "1,1"));
    grid.add(ViewNode("cell", "3,2"));
    ViewNode& list = node.add(ViewNode("list", "list"));
    list.action = "delete";
    list.add(ViewNode("fileCell", "a"));
    list.add(ViewNode("fileCell", "b"));
    ViewNode& slider = node.add(ViewNode("slider", "slider"));
    slider.action = "slider";
    slider.minimum = 0;
    slider.maximum = 1;
    ViewNode& field = node.add(ViewNode("textField", "field"));
    field.action = "field";
    field.properties["returnAction"] = "return";
    return node;
  }
};

// Checks what an upload hands over: one file, named as a file may be, in a
// directory of its own inside the inbox, holding the body.
class UploadCheck : public DocumentPickerDelegate {
 public:
  void documentPicker(DocumentPickerViewController&, const std::vector<std::filesystem::path>& urls) override {
    if (urls.size() != 1) std::abort();
    const std::string name = urls[0].filename().string();
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
      std::abort();
    }
    if (urls[0].parent_path().parent_path() != inbox) std::abort();
    std::error_code failed;
    if (std::filesystem::file_size(urls[0], failed) != expectedSize || failed) std::abort();
    ++picked;
  }
  void documentPickerWasCancelled(DocumentPickerViewController&) override {}
  std::filesystem::path inbox;
  uintmax_t expectedSize = 0;
  int picked = 0;
};

struct Fixture {
  Fixture() {
    auto environment = std::make_shared<UIEnvironment>();
    environment->presenter = std::make_shared<WebPresenter>();
    root = std::make_shared<Screen>(environment);
    picker = std::make_shared<DocumentPickerViewController>(
        environment, std::vector<std::string>{"public.comma-separated-values-text"},
        DocumentPickerViewController::Mode::import);
    picker->setDelegate(uploads);
    queue->drain();
    const auto base = fuzz_support::processScratchDirectory("web_request_fuzz");
    uploads->inbox = base / "Inbox";
    WebHost::Configuration configuration;
    configuration.mainQueue = queue;
    configuration.rootController = [this] { return root; };
    configuration.pageDirectory = base;
    configuration.photosDirectory = base;
    configuration.inboxDirectory = base / "Inbox";
    configuration.token = "t";
    host = std::make_unique<WebHost>(configuration);
  }
  std::shared_ptr<MainQueue> queue = MainQueue::create();
  std::shared_ptr<Screen> root;
  std::shared_ptr<UploadCheck> uploads = std::make_shared<UploadCheck>();
  std::shared_ptr<DocumentPickerViewController> picker;  // in front for uploads only
  std::unique_ptr<WebHost> host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  static const char* const paths[][2] = {{"GET", "/api/tree"},     {"POST", "/api/action"}, {"POST", "/api/upload"},
                                         {"GET", "/api/download"}, {"GET", "/api/photo"},   {"POST", "/api/lifecycle"},
                                         {"GET", "/nowhere"}};
  const auto& [method, path] = paths[data[0] % 7];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  WebHost::Request request;
  request.method = method;
  request.path = path;
  request.headers = {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "t"}};
  const size_t first = rest.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : rest.find('\n', first + 1);
  if (second != std::string::npos) {
    request.query["screen"] = rest.substr(0, first);
    request.query["name"] = request.query["item"] = rest.substr(first + 1, second - first - 1);
    request.body = rest.substr(second + 1);
  } else {
    request.body = rest;
  }
  const bool upload = std::string(path) == "/api/upload";
  if (upload && !fixture.root->presentedViewController()) fixture.root->present(fixture.picker, false);
  if (!upload && fixture.root->presentedViewController()) fixture.root->dismiss(false);
  fixture.uploads->expectedSize = request.body.size();
  const int picked = fixture.uploads->picked;
  // What the headers alone decide must agree with the whole answer.
  std::optional<WebHost::Response> early = fixture.host->refusal(request, request.body.size());
  WebHost::Response response = fixture.host->handle(request);
  if (early && early->status != response.status) std::abort();
  // Whatever its name, a document reaches the picker.
  if (upload && request.query["screen"] == std::to_string(fixture.picker->identity()) && (response.status != 200 || fixture.uploads->picked != picked + 1)) {
    std::abort();
  }
  std::error_code failed;
  if (upload && !std::filesystem::is_empty(fixture.uploads->inbox, failed) && !failed) std::abort();
  switch (response.status) {
    case 200: case 400: case 404: case 409: case 413: case 415: case 500: break;
    default: std::abort();
  }
  return 0;
}
