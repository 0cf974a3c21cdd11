#include "platform/ui/web/WebHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "platform/ui/ActivityViewController.h"
#include "platform/ui/DocumentPickerViewController.h"
#include "platform/ui/ImagePickerController.h"
#include "Flood.h"
#include "platform/ui/NavigationController.h"
#include "platform/http/ConnectionAdmission.h"
#include "platform/ui/web/WebPresenter.h"
#include "tests/Loopback.h"
#include "tests/platform/TestTmp.h"
#include "tests/platform/http/HeadDeliveries.h"
#include "tests/platform/http/MalformedHeads.h"

namespace platform {
namespace {

using Json = nlohmann::json;
using test::connectWithoutWaiting;
using test::Flood;

// A screen with one control of each kind the host checks values for.
class ControlsScreen : public ViewController {
 public:
  explicit ControlsScreen(std::shared_ptr<UIEnvironment> environment) : ViewController(std::move(environment)) {
    for (const char* name : {"grid.tap", "grid.scroll", "slider", "field", "tap", "off", "hiddenTap"}) {
      registerAction(name, [this, name](const Object& value) { received.emplace_back(name, value); });
    }
  }
  ViewNode snapshot() const override {
    ViewNode node = screenNode("controls");
    ViewNode& grid = node.add(ViewNode("grid", "grid"));
    grid.action = "grid.tap";
    grid.properties = {{"rows", "3"}, {"columns", "2"}};
    grid.add(ViewNode("viewport", "viewport")).action = "grid.scroll";
    grid.add(ViewNode("cell", "2,1"));
    grid.add(ViewNode("cell", "3,0"));  // a cell the grid does not have
    ViewNode& slider = node.add(ViewNode("slider", "slider"));
    slider.action = "slider";
    slider.minimum = 10;
    slider.maximum = 20;
    node.add(ViewNode("textField", "field")).action = "field";
    node.add(ViewNode("button", "tap")).action = "tap";
    ViewNode& off = node.add(ViewNode("button", "off"));
    off.action = "off";
    off.enabled = false;
    ViewNode& hidden = node.add(ViewNode("button", "hidden"));
    hidden.action = "hiddenTap";
    hidden.hidden = true;
    return node;
  }
  std::vector<std::pair<std::string, Object>> received;
};

class RecordingImageDelegate : public ImagePickerControllerDelegate {
 public:
  void imagePickerControllerDidFinishPickingMedia(ImagePickerController&, const PickedMediaInfo& info) override {
    picked.push_back(info);
  }
  void imagePickerControllerDidCancel(ImagePickerController&) override {}
  std::vector<PickedMediaInfo> picked;
};

class RecordingDocumentDelegate : public DocumentPickerDelegate {
 public:
  void documentPicker(DocumentPickerViewController&, const std::vector<std::filesystem::path>& urls) override {
    picked.push_back(urls);
    for (const auto& url : urls) {
      std::ifstream in(url);
      contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      stillThere.push_back(std::filesystem::exists(url));
    }
  }
  std::vector<std::string> contents;  // read when handed over
  std::vector<bool> stillThere;
  void documentPickerWasCancelled(DocumentPickerViewController&) override { ++cancelled; }
  std::vector<std::vector<std::filesystem::path>> picked;
  int cancelled = 0;
};

class WebHostTest : public ::testing::Test {
 protected:
  WebHostTest() {
    environment = std::make_shared<UIEnvironment>();
    environment->presenter = std::make_shared<WebPresenter>();
    root = std::make_shared<ControlsScreen>(environment);
    root->loadViewIfNeeded();
    mainQueue->drain();  // this thread runs the main queue
    std::filesystem::create_directories(tmp.path() / "photos");
    std::filesystem::create_directories(tmp.path() / "images");
    WebHost::Configuration configuration;
    configuration.mainQueue = mainQueue;
    configuration.notificationCenter = notifications;
    configuration.rootController = [this]() -> std::shared_ptr<ViewController> {
      if (shown) return shown;
      return root;
    };
    configuration.pageDirectory = tmp.path();
    configuration.photosDirectory = tmp.path() / "photos";
    configuration.imagesDirectory = tmp.path() / "images";
    configuration.inboxDirectory = tmp.path() / "Inbox";
    configuration.token = "secret";
    host = std::make_unique<WebHost>(configuration);
  }

  WebHost::Request request(std::string method, std::string path, std::string body = {}) {
    WebHost::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.headers = {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "secret"}};
    return request;
  }
  WebHost::Response act(const Json& body) { return host->handle(request("POST", "/api/action", body.dump())); }
  Json tree() { return Json::parse(host->handle(request("GET", "/api/tree")).body); }
  // Why an action was answered without being done ("" when it was done).
  static std::string refusal(const WebHost::Response& response) {
    if (response.status != 200) return "status " + std::to_string(response.status);
    return Json::parse(response.body).value("refused", "");
  }
  // An action as the page sends it, on the tree as it is now: a tap or
  // change on the node that `path` names on `screen` (the front one by default).
  WebHost::Response tapNode(const std::vector<std::string>& path, const Json& value = nullptr,
                            const std::string& event = {}, std::shared_ptr<ViewController> screen = nullptr) {
    Json shown = tree();
    Json body = {{"version", shown["version"]},
                 {"screen", screen ? Json(screen->identity()) : shown["screens"].back()["id"]},
                 {"node", path}, {"value", value}};
    if (!event.empty()) body["event"] = event;
    return act(body);
  }
  // One of the controls the page draws for the front screen itself.
  WebHost::Response screenAction(const std::string& action, const Json& value = nullptr) {
    Json shown = tree();
    return act({{"version", shown["version"]}, {"screen", shown["screens"].back()["id"]}, {"action", action},
                {"value", value}});
  }

  // GETs `path` with each name of `cases`: its status, and for a 200 the file.
  void expectServedByName(const std::string& path, const std::vector<std::pair<std::string, int>>& cases,
                          const std::string& contentType, const std::string& bytes) {
    for (const auto& [name, status] : cases) {
      WebHost::Request r = request("GET", path);
      r.query["name"] = name;
      WebHost::Response response = host->handle(r);
      EXPECT_EQ(response.status, status) << name;
      if (status == 200) {
        EXPECT_EQ(response.contentType, contentType);
        EXPECT_EQ(response.body, bytes);
      }
    }
  }

  tabulo_test::TestTmp tmp;
  std::shared_ptr<MainQueue> mainQueue = MainQueue::create();
  std::shared_ptr<NotificationCenter> notifications = NotificationCenter::create();
  std::shared_ptr<UIEnvironment> environment;
  std::shared_ptr<ControlsScreen> root;
  std::shared_ptr<ViewController> shown;  // replaces `root` as the window's root when set
  std::unique_ptr<WebHost> host;
};

TEST_F(WebHostTest, RefusesForeignHostsOriginsAndMissingTokens) {
  struct Case {
    const char* what;
    std::string method;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    int status;
  } cases[] = {
      {"token in the header", "GET", {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "secret"}}, {}, 200},
      {"token in the query", "GET", {{"host", "127.0.0.1:0"}}, {{"token", "secret"}}, 200},
      {"no token", "GET", {{"host", "127.0.0.1:0"}}, {}, 403},
      {"wrong token", "GET", {{"host", "127.0.0.1:0"}}, {{"token", "secreT"}}, 403},
      {"longer token", "GET", {{"host", "127.0.0.1:0"}}, {{"token", "secret2"}}, 403},
      {"other host name", "GET", {{"host", "attacker.example:0"}, {"x-tabulo-token", "secret"}}, {}, 421},
      {"localhost", "GET", {{"host", "localhost:0"}, {"x-tabulo-token", "secret"}}, {}, 421},
      {"no host", "GET", {{"x-tabulo-token", "secret"}}, {}, 421},
      {"foreign origin", "POST",
       {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "secret"}, {"origin", "http://attacker.example"}}, {}, 403},
      {"own origin", "POST", {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "secret"}, {"origin", "http://127.0.0.1:0"}},
       {}, 200},
  };
  const Json tap = {{"version", tree()["version"]}, {"screen", root->identity()}, {"node", {"tap"}}};
  for (const Case& c : cases) {
    WebHost::Request r = c.method == "GET" ? request("GET", "/api/tree") : request("POST", "/api/action", tap.dump());
    r.headers = c.headers;
    r.query = c.query;
    WebHost::Response response = host->handle(r);
    EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
    EXPECT_EQ(response.headers.count("Access-Control-Allow-Origin"), 0u) << c.what;
  }
  EXPECT_EQ(root->received.size(), 1u) << "only the own origin's tap arrives";

  // A person who opens the page at a wrong address reads what to do, not JSON.
  for (const auto& [what, headers, status, words] :
       std::vector<std::tuple<const char*, std::map<std::string, std::string>, int, const char*>>{
           {"no token", {{"host", "127.0.0.1:0"}}, 403, "Open the address Tabulo printed when it started"},
           {"localhost", {{"host", "localhost:0"}, {"x-tabulo-token", "secret"}}, 421, "answers only at http://127.0.0.1:0/"},
       }) {
    WebHost::Request r = request("GET", "/");
    r.headers = headers;
    WebHost::Response response = host->handle(r);
    EXPECT_EQ(response.status, status) << what;
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8") << what;
    EXPECT_NE(response.body.find(words), std::string::npos) << what << ": " << response.body;
  }
}

// The privacy page is served from the page directory beside the app's page,
// with the token like everything else.
TEST_F(WebHostTest, ServesThePrivacyPageWithTheToken) {
  std::ofstream(tmp.path() / "privacy.html") << "<p>what Tabulo records</p>";
  WebHost::Request withToken = request("GET", "/privacy.html");
  WebHost::Response served = host->handle(withToken);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(served.body, "<p>what Tabulo records</p>");
  WebHost::Request withoutToken = withToken;
  withoutToken.headers.erase("x-tabulo-token");
  WebHost::Response refused = host->handle(withoutToken);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Open the address Tabulo printed"), std::string::npos) << refused.body;
  EXPECT_EQ(host->handle(request("POST", "/privacy.html")).status, 404);
}

TEST_F(WebHostTest, TreeHoldsTheRootAndThePresentedChain) {
  auto sheet = std::make_shared<ActivityViewController>(environment, std::vector<std::filesystem::path>{"/x/a.csv"});
  root->present(sheet, true);
  Json shown = tree();
  ASSERT_EQ(shown["screens"].size(), 2u);
  EXPECT_EQ(shown["screens"][0]["id"], root->identity());
  EXPECT_EQ(shown["screens"][0]["node"]["id"], "controls");
  EXPECT_EQ(shown["screens"][1]["id"], sheet->identity());
  EXPECT_EQ(shown["screens"][1]["class"], "UIActivityViewController");
  EXPECT_EQ(shown["screens"][1]["node"]["kind"], "shareSheet");
  EXPECT_EQ(shown["uploadLimit"], WebHost::bodyLimit("POST", "/api/upload"));
  // The screen behind the sheet takes no taps while the sheet is up.
  EXPECT_EQ(refusal(tapNode({"tap"}, nullptr, {}, root)), "covered");
  EXPECT_TRUE(root->received.empty());
}

TEST_F(WebHostTest, TheWayBackIsLabelledByTheScreenBelowAfterALayout) {
  auto navigation = std::make_shared<NavigationController>(environment);
  auto below = std::make_shared<ControlsScreen>(environment);
  navigation->setRoot(below);
  navigation->pushViewController(std::make_shared<ControlsScreen>(environment), false);
  shown = navigation;
  const auto plain = BarButtonItem::Style::plain;
  struct Case {
    const char* what;
    std::shared_ptr<BarButtonItem> backItem;
    std::optional<std::string> title;
    std::string label;
  } cases[] = {
      {"the title below", nullptr, "List", "List"},
      {"no title below", nullptr, std::nullopt, "Back"},
      {"a back item without a title: the chevron alone", BarButtonItem::withTitle("", plain, nullptr), "List", ""},
      {"a back item's own title", BarButtonItem::withTitle("Done", plain, nullptr), "List", "Done"},
  };
  int layouts = 0;
  NavigationController::setViewWillLayoutSubviewsMethod([&](NavigationController&) { ++layouts; });
  for (const Case& c : cases) {
    below->navigationItem().title = c.title;
    below->navigationItem().backBarButtonItem = c.backItem;
    Json tree = Json::parse(host->handle(request("GET", "/api/tree")).body);
    EXPECT_EQ(tree["screens"][0]["back"], c.label) << c.what;
  }
  NavigationController::setViewWillLayoutSubviewsMethod(nullptr);
  EXPECT_EQ(layouts, 4) << "the host lays the stack out before each drawing";
  EXPECT_EQ(refusal(screenAction("navigation.back")), "");
  EXPECT_EQ(navigation->viewControllers().size(), 1u);
  EXPECT_FALSE(tree()["screens"][0].contains("back"));
  EXPECT_EQ(refusal(screenAction("navigation.back")), "gone") << "no way back from the root";
}

TEST_F(WebHostTest, ActionsAreCheckedAgainstTheNodeThatShowsThem) {
  using Path = std::vector<std::string>;
  // Done; a bad request; or refused, answered with the tree as it is and why.
  const std::string done, bad = "status 400", gone = "gone", disabled = "disabled";
  struct Case {
    const char* what;
    Path node;
    Json value;
    std::string outcome;
    const char* received;  // the action the screen got, when done
  } cases[] = {
      {"grid cell", {"grid", "2,1"}, nullptr, done, "grid.tap"},
      {"grid cell past the end", {"grid", "3,0"}, nullptr, bad, nullptr},
      {"grid cell without a place", {"grid", "viewport,1"}, nullptr, gone, nullptr},
      {"grid at a place", {"grid"}, {{"row", 2}, {"section", 1}}, done, "grid.tap"},
      {"grid row past the end", {"grid"}, {{"row", 3}, {"section", 0}}, bad, nullptr},
      {"grid negative", {"grid"}, {{"row", -1}, {"section", 0}}, bad, nullptr},
      {"grid fractional", {"grid"}, {{"row", 1.5}, {"section", 0}}, bad, nullptr},
      {"grid without value", {"grid"}, nullptr, bad, nullptr},
      {"grid view", {"grid", "viewport"}, {{"x", 0}, {"y", 120.5}, {"width", 800}, {"height", 600}}, done, "grid.scroll"},
      {"grid view without a size", {"grid", "viewport"}, {{"x", 0}, {"y", 0}}, bad, nullptr},
      {"grid view left of the grid", {"grid", "viewport"}, {{"x", -1}, {"y", 0}, {"width", 800}, {"height", 600}}, bad,
       nullptr},
      {"grid view of no height", {"grid", "viewport"}, {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 0}}, bad, nullptr},
      {"slider in range", {"slider"}, 15, done, "slider"},
      {"slider below", {"slider"}, 9.5, bad, nullptr},
      {"slider text", {"slider"}, "15", bad, nullptr},
      {"text field", {"field"}, "Hello", done, "field"},
      {"text field number", {"field"}, 3, bad, nullptr},
      {"disabled button", {"off"}, nullptr, disabled, nullptr},
      {"hidden button", {"hidden"}, nullptr, gone, nullptr},
      {"no such node", {"selfDestruct"}, nullptr, gone, nullptr},
      {"a path past the leaves", {"grid", "viewport", "x"}, nullptr, gone, nullptr},
      {"the screen's own node", {}, nullptr, bad, nullptr},
      {"too deep", {"tap"}, Json::parse("[[[[[[[[[[1]]]]]]]]]]"), bad, nullptr},
  };
  for (const Case& c : cases) {
    root->received.clear();
    WebHost::Response response = tapNode(c.node, c.value);
    EXPECT_EQ(refusal(response), c.outcome) << c.what << ": " << response.body;
    ASSERT_EQ(root->received.size(), c.received ? 1u : 0u) << c.what;
    if (c.received) {
      EXPECT_EQ(root->received[0].first, c.received) << c.what;
    }
    if (c.outcome != bad) {
      EXPECT_TRUE(Json::parse(response.body).contains("screens")) << "the answer redraws the page";
    }
  }
  root->received.clear();
  ASSERT_EQ(refusal(tapNode({"grid", "2,1"})), "");
  EXPECT_EQ(root->received.at(0).second.find("row")->intValue(), 2);
  EXPECT_EQ(root->received.at(0).second.find("section")->intValue(), 1);

  root->received.clear();
  const Json version = tree()["version"];
  const uint64_t screen = root->identity();
  for (const auto& [what, body] : std::vector<std::pair<const char*, std::string>>{
           {"not JSON", "{\"screen\":0,"},
           {"no version", Json{{"screen", screen}, {"node", {"tap"}}}.dump()},
           {"no screen", Json{{"version", version}, {"node", {"tap"}}}.dump()},
           {"negative screen", Json{{"version", version}, {"screen", -1}, {"node", {"tap"}}}.dump()},
           {"neither node nor action", Json{{"version", version}, {"screen", screen}}.dump()},
           {"both node and action", Json{{"version", version}, {"screen", screen}, {"node", {"tap"}}, {"action", "tap"}}.dump()},
           {"a path of numbers", Json{{"version", version}, {"screen", screen}, {"node", {5}}}.dump()},
           {"a path too long", Json{{"version", version}, {"screen", screen}, {"node", std::vector<std::string>(65, "a")}}.dump()},
           {"an unknown event", Json{{"version", version}, {"screen", screen}, {"node", {"tap"}}, {"event", "boom"}}.dump()},
           {"an unknown screen action", Json{{"version", version}, {"screen", screen}, {"action", "selfDestruct"}}.dump()},
           {"an id not UTF-8", "{\"version\":" + version.dump() + ",\"screen\":" + std::to_string(screen) +
                                   ",\"node\":[\"\xff\"]}"},
       }) {
    EXPECT_EQ(host->handle(request("POST", "/api/action", body)).status, 400) << what;
  }
  EXPECT_TRUE(root->received.empty());
  WebHost::Request tooLarge = request("POST", "/api/action");
  tooLarge.bodyTooLarge = true;
  EXPECT_EQ(host->handle(tooLarge).status, 413);
}

// A list of documents whose rows are named after the documents: a row opens
// its document by its place now ("row.N"), and the list deletes by offsets.
class DocumentsScreen : public ViewController {
 public:
  DocumentsScreen(std::shared_ptr<UIEnvironment> environment, std::vector<std::string> initial)
      : ViewController(std::move(environment)), titles(std::move(initial)) {
    registerAction("delete", [this](const Object& value) {
      std::vector<int64_t> offsets;
      for (const Object& offset : *value.arrayValue()) offsets.push_back(*offset.intValue());
      deletions.push_back(offsets);
      for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) titles.erase(titles.begin() + *it);
    });
    registerAction("title", [this](const Object& value) { typed = *value.stringValue(); });
    registerAction("done", [this](const Object&) { ++returns; });
  }
  bool performAction(const std::string& name, const Object& value) override {
    if (name.starts_with("row.")) {
      opened.push_back(titles.at(std::stoul(name.substr(4))));
      return true;
    }
    return ViewController::performAction(name, value);
  }
  ViewNode snapshot() const override {
    ViewNode node = screenNode("documents");
    ViewNode& list = node.add(ViewNode("list", "files"));
    list.action = "delete";
    for (size_t i = 0; i < titles.size(); ++i) list.add(ViewNode("fileCell", titles[i])).action = "row." + std::to_string(i);
    ViewNode& field = node.add(ViewNode("textField", "title"));
    field.action = "title";
    field.properties["returnAction"] = "done";
    return node;
  }
  std::vector<std::string> titles;
  std::vector<std::vector<int64_t>> deletions;
  std::vector<std::string> opened;
  std::string typed;
  int returns = 0;
};

// What a person saw is what they act on: a click repeated before the page
// redrew, and a second tab left behind by the first, act on nothing or on
// the document they showed, never on another one.
TEST_F(WebHostTest, StaleAndRepeatedActionsAreRefusedUnchanged) {
  auto documents = std::make_shared<DocumentsScreen>(
      environment, std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"});
  shown = documents;
  const Json drawn = tree();
  auto deleteRow = [&](const Json& seen, const std::string& title) {
    return act({{"version", seen["version"]}, {"screen", documents->identity()}, {"node", {"files", title}},
                {"event", "delete"}});
  };
  auto openRow = [&](const Json& seen, const std::string& title) {
    return act({{"version", seen["version"]}, {"screen", documents->identity()}, {"node", {"files", title}}});
  };

  // A double-click on Alpha's delete: the first deletes Alpha, at its offset.
  WebHost::Response first = deleteRow(drawn, "Alpha");
  ASSERT_EQ(refusal(first), "") << first.body;
  EXPECT_EQ(documents->deletions, (std::vector<std::vector<int64_t>>{{0}}));
  // The second, sent with the tree the first answered, finds Alpha gone; sent
  // with the tree both were drawn from, it is stale. Either way nothing changes.
  const Json afterFirst = Json::parse(first.body);
  for (const auto& [what, seen, reason] : std::vector<std::tuple<const char*, Json, const char*>>{
           {"the answered tree", afterFirst, "gone"}, {"the tree first drawn", drawn, "stale"}}) {
    WebHost::Response again = deleteRow(seen, "Alpha");
    EXPECT_EQ(refusal(again), reason) << what;
    const Json refused = Json::parse(again.body);
    EXPECT_EQ(refused["version"], afterFirst["version"]) << what << ": the refusal changed nothing";
    EXPECT_EQ(refused["screens"], afterFirst["screens"]) << what;
  }
  EXPECT_EQ(documents->titles, (std::vector<std::string>{"Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}));

  // Two tabs on the same tree: tab 1 deletes Bravo; tab 2, not yet redrawn,
  // deletes Charlie and opens Echo: refused, with the tree as it is now.
  const Json tabs = tree();
  ASSERT_EQ(refusal(deleteRow(tabs, "Bravo")), "");
  EXPECT_EQ(refusal(deleteRow(tabs, "Charlie")), "stale");
  EXPECT_EQ(refusal(openRow(tabs, "Echo")), "stale");
  EXPECT_EQ(documents->titles, (std::vector<std::string>{"Charlie", "Delta", "Echo", "Foxtrot"}));
  EXPECT_TRUE(documents->opened.empty());

  // Redrawn, tab 2 acts on what it shows: the row's current place is used.
  const Json redrawn = tree();
  ASSERT_EQ(refusal(openRow(redrawn, "Echo")), "");
  EXPECT_EQ(documents->opened, std::vector<std::string>{"Echo"});
  ASSERT_EQ(refusal(deleteRow(redrawn, "Delta")), "");
  EXPECT_EQ(documents->deletions.back(), std::vector<int64_t>{1});
  EXPECT_EQ(documents->titles, (std::vector<std::string>{"Charlie", "Echo", "Foxtrot"}));

  // The version follows what is shown, not the requests: unchanged screens
  // keep it; a change the page has not fetched yet still makes it stale.
  const Json still = tree();
  EXPECT_EQ(tree()["version"], still["version"]);
  documents->titles.push_back("Golf");
  EXPECT_EQ(refusal(openRow(still, "Echo")), "stale");
  EXPECT_EQ(documents->opened.size(), 1u);

  // Return in a text field sends the field's own Return action.
  ASSERT_EQ(refusal(tapNode({"title"}, "Note")), "");
  ASSERT_EQ(refusal(tapNode({"title"}, nullptr, "return")), "");
  EXPECT_EQ(documents->typed, "Note");
  EXPECT_EQ(documents->returns, 1);
  EXPECT_EQ(tapNode({"files", "Echo"}, nullptr, "return").status, 400) << "a row takes no Return";
  EXPECT_EQ(tapNode({"title"}, nullptr, "delete").status, 400) << "a field is no list's row";

  // Another screen in the same place of the chain is another screen: what
  // names the one before reaches nothing, on the current tree too.
  shown = std::make_shared<DocumentsScreen>(environment, documents->titles);
  EXPECT_EQ(refusal(openRow(tree(), "Echo")), "gone");
  EXPECT_EQ(std::dynamic_pointer_cast<DocumentsScreen>(shown)->opened.size(), 0u);
}

TEST_F(WebHostTest, ATextReachesItsScreenWholeAsFarAsTheActionBodyCarriesIt) {
  // A screen judges the texts it takes: long ones are handed over, also when
  // the page escapes every byte (a control character is 6 bytes of JSON).
  const Json version = tree()["version"];
  for (const std::string& text : {std::string(70'000, 'x'), std::string(1u << 20, '\x01')}) {
    root->received.clear();
    const std::string body =
        Json{{"version", version}, {"screen", root->identity()}, {"node", {"field"}}, {"value", text}}.dump();
    WebHost::Response response = host->handle(request("POST", "/api/action", body));
    ASSERT_EQ(response.status, 200) << body.size();
    ASSERT_EQ(root->received.size(), 1u);
    EXPECT_EQ(*root->received[0].second.stringValue(), text);
  }
  // Beyond the action's limit the request is refused before it reaches the screen.
  root->received.clear();
  const std::string tooLarge =
      Json{{"version", version}, {"screen", root->identity()}, {"node", {"field"}},
           {"value", std::string(WebHost::kMaximumActionBodySize, 'x')}}.dump();
  EXPECT_EQ(host->handle(request("POST", "/api/action", tooLarge)).status, 413);
  EXPECT_TRUE(root->received.empty());
}

TEST_F(WebHostTest, PhotosAreServedByPlainNameOnly) {
  std::ofstream(tmp.path() / "photos" / "cell 1.jpg") << "\xff\xd8\xff photo";
  std::ofstream(tmp.path() / "secret.jpg") << "outside";
  std::filesystem::create_symlink(tmp.path() / "secret.jpg", tmp.path() / "photos" / "link.jpg");
  expectServedByName("/api/photo",
                     {{"cell 1.jpg", 200}, {"../secret.jpg", 400}, {"..", 400}, {".hidden.jpg", 400},
                      {"photos/cell 1.jpg", 400}, {"cell 1.txt", 400}, {"missing.jpg", 404}, {"link.jpg", 404},
                      {"", 400}},
                     "image/jpeg", "\xff\xd8\xff photo");
}

TEST_F(WebHostTest, TheAppsPicturesAreServedByNameAsPNG) {
  const std::string png = "\x89PNG\r\n\x1a\n picture";
  std::ofstream(tmp.path() / "images" / "intro1.png") << png;
  std::ofstream(tmp.path() / "images" / "intro-2_b.png") << png;
  std::ofstream(tmp.path() / "photos" / "cell.png") << png;
  std::filesystem::create_symlink(tmp.path() / "photos" / "cell.png", tmp.path() / "images" / "link.png");
  expectServedByName("/api/image",
                     {{"intro1", 200}, {"intro-2_b", 200}, {"intro1.png", 400}, {"../photos/cell", 400}, {"", 400},
                      {"missing", 404}, {"link", 404}, {std::string(65, 'a'), 400}, {"caf\xC3\xA9", 400}},
                     "image/png", png);
  // Like every address, only with the token.
  WebHost::Request anonymous = request("GET", "/api/image");
  anonymous.headers.erase("x-tabulo-token");
  anonymous.query["name"] = "intro1";
  EXPECT_EQ(host->handle(anonymous).status, 403);
}

TEST_F(WebHostTest, ImagePickerTakesJPEGAndPNGBytesOnly) {
  auto delegate = std::make_shared<RecordingImageDelegate>();
  auto picker = std::make_shared<ImagePickerController>(environment);
  picker->delegate = delegate;
  root->present(picker, true);
  WebHost::Request upload = request("POST", "/api/upload", "GIF89a....");
  upload.query = {{"screen", std::to_string(picker->identity())}, {"name", "x.gif"}};
  EXPECT_EQ(host->handle(upload).status, 415);
  EXPECT_TRUE(delegate->picked.empty());
  upload.body = std::string("\x89PNG\r\n\x1a\n rest", 13);
  EXPECT_EQ(host->handle(upload).status, 200);
  ASSERT_EQ(delegate->picked.size(), 1u);
  const auto& image = std::get<EncodedImage>(delegate->picked[0].at(kImagePickerControllerOriginalImage));
  EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), upload.body);
  upload.query["screen"] = std::to_string(root->identity());
  EXPECT_EQ(host->handle(upload).status, 409) << "the root screen takes no file";
  upload.query["screen"] = "999999999";
  EXPECT_EQ(host->handle(upload).status, 404) << "no such screen";
}

// The picked name reaches the app as the file's name, whatever it holds:
// each copy lies in a directory of its own, so nothing in the name is
// dangerous and two files of the same name do not meet.
TEST_F(WebHostTest, DocumentPickerGetsACopyInTheInboxUnderThePickedNameRemovedOnceTaken) {
  auto delegate = std::make_shared<RecordingDocumentDelegate>();
  auto picker = std::make_shared<DocumentPickerViewController>(
      environment, std::vector<std::string>{"public.comma-separated-values-text"},
      DocumentPickerViewController::Mode::import);
  picker->setDelegate(delegate);
  root->present(picker, true);
  const std::string longStem(200, 'x');
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "\xC3\xA9";  // 300 bytes of "é"
    return text;
  }();
  const std::pair<std::string, std::string> names[] = {
      {"Sales & Marketing.csv", "Sales & Marketing.csv"},
      {"Sales & Marketing.csv", "Sales & Marketing.csv"},  // the same name again
      {"R\xC3\xA9sum\xC3\xA9 [final] {v2}; it's \"$(x)\".csv", "R\xC3\xA9sum\xC3\xA9 [final] {v2}; it's \"$(x)\".csv"},
      {".hidden.csv", ".hidden.csv"},
      {"../../.bashrc/Data;rm.csv", "Data;rm.csv"},
      {std::string("a\0b.csv", 7), "a_b.csv"},
      {"", "Document"},
      {"..", "Document"},
      {"dir/", "Document"},
      {longStem + longStem + ".csv", std::string(251, 'x') + ".csv"},
      {accents + ".csv", accents.substr(0, 250) + ".csv"},  // cut between characters
  };
  WebHost::Request upload = request("POST", "/api/upload", "a,b\n1,2\n");
  std::set<std::filesystem::path> folders;
  for (const auto& [given, written] : names) {
    upload.query = {{"screen", std::to_string(picker->identity())}, {"name", given}};
    ASSERT_EQ(host->handle(upload).status, 200) << given;
    const std::filesystem::path& picked = delegate->picked.back().at(0);
    EXPECT_EQ(picked.filename().string(), written);
    EXPECT_EQ(picked.parent_path().parent_path(), tmp.path() / "Inbox");
    EXPECT_TRUE(folders.insert(picked.parent_path()).second) << "a directory of its own";
    EXPECT_EQ(delegate->contents.back(), "a,b\n1,2\n");
    EXPECT_TRUE(delegate->stillThere.back());
    EXPECT_FALSE(std::filesystem::exists(picked.parent_path())) << "removed once the picker has it";
  }
  EXPECT_EQ(delegate->picked.size(), std::size(names));
  EXPECT_EQ(refusal(screenAction("documentPicker.cancel")), "");
  EXPECT_EQ(delegate->cancelled, 1);

  // Copies an earlier run left behind go when the host starts.
  std::filesystem::create_directories(tmp.path() / "Inbox" / "upload-left");
  std::ofstream(tmp.path() / "Inbox" / "upload-left" / "left over.csv") << "from an earlier run";
  std::ofstream(tmp.path() / "Inbox" / "left over.csv") << "from an earlier run";
  ASSERT_TRUE(host->start());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "Inbox"));
  host->stop();
}

TEST_F(WebHostTest, ShareSheetFilesDownloadByIndex) {
  std::ofstream(tmp.path() / "Résumé.csv") << "a,b\n";
  auto sheet = std::make_shared<ActivityViewController>(
      environment, std::vector<std::filesystem::path>{tmp.path() / "Résumé.csv", tmp.path() / "gone.pdf"});
  bool completed = false;
  sheet->completionWithItemsHandler = [&](const std::optional<std::string>&, bool done, const std::vector<Object>&,
                                          const std::optional<Error>&) { completed = done; };
  root->present(sheet, true);
  WebHost::Request download = request("GET", "/api/download");
  download.query = {{"screen", std::to_string(sheet->identity())}, {"item", "0"}};
  WebHost::Response response = host->handle(download);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "a,b\n");
  EXPECT_EQ(response.contentType, "text/csv");
  EXPECT_EQ(response.headers["Content-Disposition"],
            "attachment; filename=\"R__sum__.csv\"; filename*=UTF-8''R%C3%A9sum%C3%A9.csv");
  for (const char* item : {"1", "2", "-1", "0x0", ""}) {
    download.query["item"] = item;
    EXPECT_EQ(host->handle(download).status, 404) << item;
  }
  EXPECT_EQ(screenAction("share.complete", 5).status, 400);
  EXPECT_EQ(refusal(screenAction("share.complete", "download")), "");
  EXPECT_TRUE(completed);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(WebHostTest, VisibilityChangesPostTheLifeCycleNotificationsOncePerChange) {
  std::vector<std::string> posted;
  auto active = notifications->addObserver(kApplicationDidBecomeActiveNotification, nullptr,
                                           [&](const Notification&) { posted.push_back("active"); });
  auto resign = notifications->addObserver(kApplicationWillResignActiveNotification, nullptr,
                                           [&](const Notification&) { posted.push_back("inactive"); });
  for (const char* state : {"active", "active", "inactive", "active"}) {
    EXPECT_EQ(host->handle(request("POST", "/api/lifecycle", Json{{"state", state}}.dump())).status, 200);
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"active", "inactive", "active"}));
  EXPECT_EQ(host->handle(request("POST", "/api/lifecycle", R"({"state":"asleep"})")).status, 400);
  EXPECT_EQ(host->handle(request("POST", "/api/lifecycle", "[]")).status, 400);
}

// Links the page can open reach it to be opened; of the others the page is
// told the scheme, to say that nothing opened. Each reaches it once, and at
// most 16 of each wait for it.
TEST_F(WebHostTest, OpenedWebAndMailLinksReachThePageOnce) {
  auto opener = std::make_shared<WebURLOpener>();
  WebHost::Configuration configuration;
  configuration.mainQueue = mainQueue;
  configuration.rootController = [this] { return root; };
  configuration.urlOpener = opener;
  configuration.token = "secret";
  WebHost withOpener(configuration);
  std::vector<bool> answers;
  for (const char* url : {"https://example.com/a", "mailto:x@example.com", "/privacy.html", "javascript:alert(1)",
                          "file:///etc/passwd", "https://example.com/a b", "//example.com/a", "privacy.html",
                          "ITMS-Apps://apps.example/developer/id1", "x\xff:y", "a\"b:c"}) {
    opener->openURL(url, [&](bool opened) { answers.push_back(opened); });
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false, false}));
  Json tree = Json::parse(withOpener.handle(request("GET", "/api/tree")).body);
  EXPECT_EQ(tree["open"], Json::parse(R"(["https://example.com/a","mailto:x@example.com","/privacy.html"])"));
  EXPECT_EQ(tree["cannotOpen"], Json::parse(R"(["javascript","file","https","","","itms-apps","",""])"));
  Json again = Json::parse(withOpener.handle(request("GET", "/api/tree")).body);
  EXPECT_FALSE(again.contains("open"));
  EXPECT_FALSE(again.contains("cannotOpen"));

  for (int i = 0; i < 20; ++i) {
    opener->openURL("https://example.com/" + std::to_string(i), nullptr);
    opener->openURL("itms-apps://apps.example/" + std::to_string(i), nullptr);
  }
  tree = Json::parse(withOpener.handle(request("GET", "/api/tree")).body);
  EXPECT_EQ(tree["open"].size(), 16u);
  EXPECT_EQ(tree["open"].back(), "https://example.com/15");
  EXPECT_EQ(tree["cannotOpen"].size(), 16u);
}

// The real server on a loopback port: a request waits for the main loop, and
// stopping the host ends the wait instead of hanging.
TEST_F(WebHostTest, ServesOverLoopbackAndStopsWhileARequestWaits) {
  auto other = MainQueue::create();  // a main loop nobody runs
  WebHost::Configuration configuration;
  configuration.mainQueue = other;
  configuration.rootController = [this] { return root; };
  configuration.token = "secret";
  WebHost server(configuration);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=secret");

  std::string reply;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string text = "GET /api/tree?token=secret HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
      (void)::write(fd, text.data(), text.size());
      char buffer[4096];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    finished = true;
  });
  // Run the main loop's side until the request's block has arrived and run.
  while (!finished && other->drain() == 0) std::this_thread::yield();
  client.join();
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"controls\""), std::string::npos);

  // Nobody runs the main loop now: stopping ends the request's wait (or the
  // connection, when it comes before the request is read).
  reply.clear();
  std::thread waiting([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string text = "GET /api/tree?token=secret HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
      (void)::write(fd, text.data(), text.size());
      char buffer[4096];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
  });
  server.stop();
  waiting.join();
  EXPECT_TRUE(reply.empty() || reply.find("503") != std::string::npos) << reply;
}

// A client socket on the loopback port, with a receive time-out so that no
// read waits for ever.
int connectTo(uint16_t port) { return tabulo::test::connectToLoopback(port, 10); }

void sendAll(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server has answered and closed
    sent += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes the connection.
std::string readAll(int fd) {
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  return reply;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Whether the server ends each of `sockets` (end of stream or reset) within
// `seconds`, reading and dropping whatever it sends first.
bool allEndedWithin(const std::vector<int>& sockets, double seconds) {
  std::vector<pollfd> waiting;
  for (int fd : sockets) waiting.push_back(pollfd{fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0) return false;
    for (size_t i = waiting.size(); i-- > 0;) {
      if (!waiting[i].revents) continue;
      char buffer[4096];
      if (::recv(waiting[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) waiting.erase(waiting.begin() + i);
    }
  }
  return true;
}

class WebHostServerTest : public WebHostTest {
 protected:
  void startServer(double headerDeadline, std::shared_ptr<Clock> clock = nullptr) {
    WebHost::Configuration configuration;
    configuration.mainQueue = mainQueue;
    configuration.rootController = [this]() -> std::shared_ptr<ViewController> { return root; };
    configuration.pageDirectory = tmp.path();
    configuration.inboxDirectory = tmp.path() / "Inbox";
    configuration.token = "secret";
    configuration.headerDeadline = headerDeadline;
    configuration.clock = std::move(clock);
    server = std::make_unique<WebHost>(configuration);
    ASSERT_TRUE(server->start());
    if (mainLoop.joinable()) return;  // a server started again
    // The main loop's side runs on a thread of its own while the test talks to the server.
    mainLoop = std::thread([this] {
      while (!stopLoop) {
        if (mainQueue->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void TearDown() override {
    if (server) server->stop();
    stopLoop = true;
    if (mainLoop.joinable()) mainLoop.join();
  }
  std::string hostHeader() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }
  // An ordinary request of the page's, answered 200 within the sockets' receive time-out.
  bool pageRequestSucceeds() {
    int fd = connectTo(server->port());
    if (fd < 0) return false;
    sendAll(fd, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
    const bool answered = readAll(fd).find(" 200 ") != std::string::npos;
    ::close(fd);
    return answered;
  }

  std::unique_ptr<WebHost> server;
  std::thread mainLoop;
  std::atomic<bool> stopLoop{false};
};

TEST_F(WebHostServerTest, RequestsRefusedByTheirHeadersAreAnsweredBeforeTheirBodies) {
  startServer(5);
  constexpr size_t kAnnounced = 20u << 20;
  const std::string body(1u << 20, 'x');  // what each client tries to send before reading the answer
  const long before = residentKilobytes();
  struct Kind {
    std::string headers;
    const char* status;
  };
  const Kind kinds[] = {
      {"POST /api/upload?screen=0 HTTP/1.1\r\n" + hostHeader(), " 403 "},  // no token
      {"POST /api/upload?screen=0&token=secret HTTP/1.1\r\nHost: attacker.example\r\n", " 421 "},
      {"POST /api/action?token=secret HTTP/1.1\r\n" + hostHeader(), " 413 "},  // over the route's limit
  };
  std::vector<int> sockets;
  for (int i = 0; i < 60; ++i) {
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    const Kind& kind = kinds[i % 3];
    sendAll(fd, kind.headers + "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n");
    sockets.push_back(fd);
  }
  // The answers come though no body has been sent; what a client sends then is not read.
  for (size_t i = 0; i < sockets.size(); ++i) {
    const std::string reply = readAll(sockets[i]);
    EXPECT_NE(reply.find(kinds[i % 3].status), std::string::npos) << i << ": " << reply.substr(0, 80);
    sendAll(sockets[i], body);
    ::close(sockets[i]);
  }
  // Nothing of the 60 announced bodies was kept: the host's memory stays flat,
  // well under the 60 MiB the clients sent. It grows by under 2 MiB; the race
  // detector keeps some 16 MiB of its own for the connections' threads.
#if defined(__SANITIZE_THREAD__)
  constexpr long kFlatKilobytes = 32 * 1024;
#else
  constexpr long kFlatKilobytes = 16 * 1024;
#endif
  EXPECT_LT(residentKilobytes() - before, kFlatKilobytes);

  // A request within its limits still goes through.
  int fd = connectTo(server->port());
  sendAll(fd, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
  EXPECT_NE(readAll(fd).find(" 200 "), std::string::npos);
  ::close(fd);
}

TEST_F(WebHostServerTest, AConnectionThatTricklesItsHeadersIsClosedAtTheDeadline) {
  startServer(0.5);
  int slow = connectTo(server->port());
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET /api/tree?token=secret HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  // One header line every 100 ms keeps it busy, but not past the deadline.
  std::thread trickle([&] {
    for (int line = 0; line < 40; ++line) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0) return;
    }
  });
  // Meanwhile an ordinary request is answered.
  int fd = connectTo(server->port());
  sendAll(fd, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
  EXPECT_NE(readAll(fd).find(" 200 "), std::string::npos);
  ::close(fd);

  const std::string reply = readAll(slow);  // ends when the server closes it
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  trickle.join();
  ::close(slow);
  EXPECT_EQ(reply.find(" 200 "), std::string::npos);
  EXPECT_GE(seconds, 0.4);
  EXPECT_LT(seconds, 3.5) << "closed at its deadline, not after the trickle";
}

// With nothing else connected, a client whose request line comes in pieces
// 600 ms apart (whole only after its second of grace) is answered: the grace
// applies only while the waiting room is under pressure.
TEST_F(WebHostServerTest, ASlowRequestLineIsAnsweredWhenTheRoomIsEmpty) {
  startServer(5);
  const int fd = connectTo(server->port());
  ASSERT_GE(fd, 0);
  for (const char* piece : {"GET /api/tr", "ee?token=sec", "ret HTTP/1.1\r\n"}) {
    sendAll(fd, piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  sendAll(fd, hostHeader() + "Connection: close\r\n\r\n");
  EXPECT_NE(readAll(fd).find(" 200 "), std::string::npos);
  ::close(fd);
}

// Processes without the token, however many connections they open and however
// soon they open them again, leave the page the slots it needs.
TEST_F(WebHostServerTest, ClientsWithoutTheTokenCannotLockThePageOut) {
  auto clock = std::make_shared<ManualClock>();
  startServer(5, clock);
  // 64 clients that start a request without the token and connect again as
  // soon as the server cuts them.
  constexpr int kClients = 64;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable connected;
  int connections = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        int fd = connectTo(server->port());
        if (fd < 0) continue;
        {
          std::lock_guard lock(mutex);
          ++connections;
        }
        connected.notify_all();
        sendAll(fd, "GET /api/tree HTTP/1.1\r\n" + hostHeader());
        readAll(fd);  // until the server cuts it
        ::close(fd);
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(connected.wait_for(lock, std::chrono::seconds(30), [&] { return connections >= kClients; }));
  }
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    // Every other round, the header deadline cuts whoever waits; they are back at once.
    if (round % 2) clock->advance(5);
    answered += pageRequestSucceeds();
  }
  EXPECT_EQ(answered, 20);
  stop = true;
  server->stop();  // ends the clients' connections
  for (std::thread& client : clients) client.join();
}

// One reply on a kept-alive connection: its headers, then as many bytes of
// body as they announce.
std::string readReply(int fd) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const size_t end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const size_t at = reply.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(reply.substr(at + 16));
      if (reply.size() >= end + 4 + length) return reply;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return reply;
    reply.append(buffer, static_cast<size_t>(got));
  }
}

// Of the unauthenticated connections, one that sent a request's first line
// and holds its headers back goes for a newer one; a connection yet to send,
// however much older, is not among them: a page's connection, accepted some
// time before its request comes in, is not cut for newer ones that keep their
// headers back.
TEST_F(WebHostServerTest, AConnectionYetToSendOutlastsNewerOnesHoldingTheirHeadersBack) {
  startServer(5, std::make_shared<ManualClock>());
  const std::string pageRequest = "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "\r\n";
  // A connection of the page's, kept alive: it has shown the token and does not count.
  const int page = connectTo(server->port());
  ASSERT_GE(page, 0);
  sendAll(page, pageRequest);
  ASSERT_NE(readReply(page).find(" 200 "), std::string::npos);
  // A connection yet to send its request, then the whole allowance in
  // connections that send a first line and hold their headers back.
  const int waiting = connectTo(server->port());
  ASSERT_GE(waiting, 0);
  std::vector<int> holding;
  for (unsigned i = 0; i < WebHost::kUnauthenticatedConnectionLimit; ++i) {
    holding.push_back(connectTo(server->port()));
    ASSERT_GE(holding.back(), 0);
    sendAll(holding.back(), "GET /api/tree HTTP/1.1\r\n");
  }
  // Round trips on the page's connection: the server has read every line sent
  // before them. The room hands each connection over from a thread of its
  // own, which a loaded machine may hold back past one round trip; the clock
  // stands still, so waiting in real time changes no deadline.
  for (int trip = 0; trip < 3; ++trip) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendAll(page, pageRequest);
    ASSERT_NE(readReply(page).find(" 200 "), std::string::npos);
  }
  // One too many: the oldest of those holding back goes, and only it.
  const int last = connectTo(server->port());
  ASSERT_GE(last, 0);
  sendAll(last, "GET /api/tree HTTP/1.1\r\n");
  EXPECT_TRUE(allEndedWithin({holding.front()}, 5));
  EXPECT_FALSE(allEndedWithin({holding[1]}, 0.2));
  sendAll(waiting, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
  EXPECT_NE(readAll(waiting).find(" 200 "), std::string::npos);
  for (int fd : holding) ::close(fd);
  for (int fd : {page, waiting, last}) ::close(fd);
}

// How many of `sockets` the other side has ended by now.
size_t endedNow(const std::vector<int>& sockets) {
  std::vector<pollfd> polled;
  for (int fd : sockets) polled.push_back(pollfd{fd, POLLIN, 0});
  if (::poll(polled.data(), polled.size(), 0) <= 0) return 0;
  size_t ended = 0;
  for (const pollfd& socket : polled) {
    char byte;
    ended += socket.revents && ::recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  return ended;
}

// The host takes in every connection as it comes, and its room holds what a
// flood of silent connections from another process keeps open: none of 600
// is cut before its header deadline, a connection of the page's opened
// before them that writes a moment later is answered, and so is a new one
// opened after them, at once (the clock stands still: no grace ends).
TEST_F(WebHostServerTest, TheRoomHoldsAFloodOfSilentConnectionsAndThePageIsAnswered) {
  auto clock = std::make_shared<ManualClock>();
  startServer(5, clock);
  if (server->waitingRoom() <= 600) GTEST_SKIP() << "too few descriptors allowed for a room of 600";
  const int page = connectTo(server->port());
  ASSERT_GE(page, 0);
  std::vector<int> silent;
  for (int i = 0; i < 600; ++i) {
    silent.push_back(connectWithoutWaiting(server->port()));
    ASSERT_GE(silent.back(), 0);
  }
  sendAll(page, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
  EXPECT_NE(readAll(page).find(" 200 "), std::string::npos);
  EXPECT_TRUE(pageRequestSucceeds()) << "a new connection of the page's";
  EXPECT_EQ(endedNow(silent), 0u);
  // Each goes at its header deadline.
  clock->advance(5);
  EXPECT_TRUE(allEndedWithin(silent, 10));
  for (int fd : silent) ::close(fd);
  ::close(page);
}

// The room holds no more than its size: of a flood of more silent
// connections than that, those beyond it wait in the listen queue while the
// room's are in their first moments (the clock stands still), none closed;
// past those, the oldest go one for each newcomer (the page's as well, which
// is answered), and the rest stay.
TEST_F(WebHostServerTest, AFloodBeyondTheRoomWaitsItsTurnAndThenClosesTheOldest) {
  auto clock = std::make_shared<ManualClock>();
  startServer(5, clock);
  const size_t room = server->waitingRoom();
  constexpr size_t kBeyond = 64;
  rlimit allowed{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &allowed), 0);
  // Both ends of each connection are in this process.
  if (allowed.rlim_cur != RLIM_INFINITY && allowed.rlim_cur < 2 * (room + kBeyond) + 1024) {
    GTEST_SKIP() << "too few descriptors allowed for both ends of a room's flood";
  }
  std::vector<int> silent;
  for (size_t i = 0; i < room + kBeyond; ++i) {
    silent.push_back(connectWithoutWaiting(server->port()));
    ASSERT_GE(silent.back(), 0);
  }
  const std::vector<int> oldest(silent.begin(), silent.begin() + kBeyond);
  const std::vector<int> rest(silent.begin() + kBeyond, silent.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(endedNow(silent), 0u) << "those beyond the room wait in the listen queue";
  clock->advance(ConnectionAdmission::Limits().entry);
  EXPECT_TRUE(allEndedWithin(oldest, 10));
  EXPECT_TRUE(pageRequestSucceeds());
  EXPECT_TRUE(allEndedWithin({rest.front()}, 10)) << "the page's newcomer took the place of the next oldest";
  EXPECT_EQ(endedNow(rest), 1u);
  for (int fd : silent) ::close(fd);
}

// The host raises the soft limit on open files so that its room has its
// descriptors, to the hard limit when that is lower, and sizes the room by
// what it got.
TEST_F(WebHostServerTest, StartingRaisesTheDescriptorLimitForTheRoom) {
  EXPECT_EQ(WebHost::waitingRoomFor(0), WebHost::kSmallestWaitingRoom);
  EXPECT_EQ(WebHost::waitingRoomFor(1024), 1024 - WebHost::kServerConnectionLimit - WebHost::kDescriptorReserve);
  EXPECT_EQ(WebHost::waitingRoomFor(WebHost::kDescriptorsWanted), WebHost::kWaitingConnectionLimit);
  EXPECT_EQ(WebHost::waitingRoomFor(uint64_t{1} << 40), WebHost::kWaitingConnectionLimit);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 1024) GTEST_SKIP() << "a hard limit under 1024";
  rlimit lowered = before;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  startServer(5);
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  const uint64_t hard = before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max;
  EXPECT_EQ(raised.rlim_cur, std::min<uint64_t>(hard, WebHost::kDescriptorsWanted));
  EXPECT_EQ(raised.rlim_max, before.rlim_max);
  EXPECT_EQ(server->waitingRoom(), WebHost::waitingRoomFor(raised.rlim_cur));
  server->stop();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A process without the token opening silent connections from 8 threads as
// fast as it can (each waiting for its connect), again and again, does not
// shut the page out: a page whose
// new connection writes its request at once, 10 ms or 100 ms after it opens
// is answered.
TEST_F(WebHostServerTest, APageIsAnsweredUnderAFloodOfSilentConnections) {
  startServer(5);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0};
  std::vector<std::thread> flood;
  for (int thread = 0; thread < 8; ++thread) {
    flood.emplace_back([&] {
      std::vector<int> held;
      const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a bound, never reached
      while (!stop && std::chrono::steady_clock::now() < ends) {
        const int fd = connectTo(server->port());
        if (fd >= 0) {
          held.push_back(fd);
          ++opened;
        }
        // Those the server has closed are closed here too, and opened again.
        for (size_t i = held.size(); i-- > 0;) {
          char byte;
          const ssize_t got = ::recv(held[i], &byte, 1, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS &&
                           errno != ENOTCONN)) {
            ::close(held[i]);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
        if (held.size() > 64) {
          ::close(held.front());
          held.erase(held.begin());
        }
        std::this_thread::yield();
      }
      for (int fd : held) ::close(fd);
    });
  }
  // More opened than the waiting room holds (each thread closes its oldest past 64).
  while (opened < 2 * WebHost::kWaitingConnectionLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int delay : {0, 10, 100}) {
    int answered = 0;
    for (int round = 0; round < 20; ++round) {
      const int fd = connectTo(server->port());
      if (fd < 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      sendAll(fd, "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
      answered += readAll(fd).find(" 200 ") != std::string::npos;
      ::close(fd);
    }
    EXPECT_GE(answered, 19) << "writing " << delay << " ms after connecting";
  }
  stop = true;
  server->stop();  // ends the flood's connects that wait
  for (std::thread& thread : flood) thread.join();
}

// A request's body must arrive within its route's deadline, however it
// trickles; a larger route has longer, and the page is answered meanwhile.
TEST_F(WebHostServerTest, ABodyMustArriveWithinItsRoutesDeadline) {
  auto clock = std::make_shared<ManualClock>();
  startServer(5, clock);
  const double actionDeadline = server->bodyDeadline("POST", "/api/action");
  ASSERT_LT(actionDeadline + 2, server->bodyDeadline("POST", "/api/upload"));
  // 64 actions with the token whose 1 MB bodies come a byte at a time.
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /api/action?token=secret HTTP/1.1\r\n" + hostHeader() + "Content-Length: 1048576\r\n\r\n{");
    slow.push_back(fd);
  }
  // And an upload, whose body comes in two parts.
  int upload = connectTo(server->port());
  ASSERT_GE(upload, 0);
  sendAll(upload, "POST /api/upload?screen=" + std::to_string(root->identity()) + "&token=secret HTTP/1.1\r\n" +
                      hostHeader() +
                      "Content-Length: 4\r\nConnection: close\r\n\r\nab");
  EXPECT_TRUE(pageRequestSucceeds());
  // The upload's head goes through the host's relay to the server on threads
  // of their own, which a loaded machine may hold back past the page's round
  // trip; the clock stands still, so waiting in real time moves no deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  clock->advance(actionDeadline - 1);
  for (int fd : slow) sendAll(fd, " ");  // a byte now and then buys no time
  EXPECT_TRUE(pageRequestSucceeds());
  clock->advance(1.5);
  EXPECT_TRUE(allEndedWithin(slow, 10)) << "the actions are cut at their deadline";
  EXPECT_TRUE(pageRequestSucceeds());

  // The upload's deadline is still to come: its body is read to the end and answered.
  sendAll(upload, "cd");
  EXPECT_NE(readAll(upload).find(" 409 "), std::string::npos) << "the root screen takes no file";
  for (int fd : slow) ::close(fd);
  ::close(upload);
}

// What the server sends for `request` within `seconds`, and whether it then
// closed the connection.
struct RawReply {
  std::string text;
  bool closed = false;
};
RawReply rawExchange(uint16_t port, const std::string& request, double seconds = 3) {
  RawReply reply;
  int fd = connectTo(port);
  if (fd < 0) return reply;
  sendAll(fd, request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      reply.closed = true;
      break;
    }
    reply.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

std::string chunkedBody(const std::string& body, size_t piece = 16 * 1024) {
  std::string framed;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    framed += size + body.substr(at, n) + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// What a test of the framing sends: lifecycle posts, and how each is answered.
struct FramingCase {
  const char* name;
  std::string request;
  const char* status;
  bool closes;  // the server closes the connection after its answer
};

void expectAnswers(uint16_t port, const std::vector<FramingCase>& cases) {
  for (const FramingCase& c : cases) {
    const RawReply reply = rawExchange(port, c.request);
    EXPECT_EQ(reply.text.rfind("HTTP/1.1", 0), 0u) << c.name << ": " << reply.text;
    EXPECT_NE(reply.text.find(c.status), std::string::npos) << c.name << ": " << reply.text.substr(0, 80);
    EXPECT_EQ(reply.closed, c.closes) << c.name;
  }
}

const std::string kActiveState = R"({"state":"active"})";

// A request whose framing could be read two ways is refused and its
// connection closed, so that nothing after it is taken as another request;
// a transfer coding other than chunked is not implemented.
TEST_F(WebHostServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  startServer(5);
  const std::string post = "POST /api/lifecycle?token=secret HTTP/1.1\r\n" + hostHeader();
  const std::string length = "Content-Length: " + std::to_string(kActiveState.size()) + "\r\n";
  expectAnswers(
      server->port(),
      {
          {"framed by its length", post + length + "\r\n" + kActiveState, " 200 ", false},
          {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(kActiveState), " 200 ", false},
          {"two lengths", post + length + "Content-Length: 4\r\n\r\n" + kActiveState, " 400 ", true},
          {"chunked with a length",
           post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunkedBody(kActiveState), " 400 ", true},
          {"space before the colon", post + "Content-Length : 18\r\n\r\n" + kActiveState, " 400 ", true},
          {"two hosts", post + hostHeader() + length + "\r\n" + kActiveState, " 400 ", true},
          {"chunked in HTTP/1.0",
           "POST /api/lifecycle?token=secret HTTP/1.0\r\n" + hostHeader() + "Transfer-Encoding: chunked\r\n\r\n" +
               chunkedBody(kActiveState),
           " 400 ", true},
          {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n" + kActiveState, " 501 ", true},
          {"unknown coding before chunked",
           post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody(kActiveState), " 501 ", true},
          {"two Transfer-Encoding lines",
           post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(kActiveState),
           " 501 ", true},
          {"chunked with a space after it",
           post + "Transfer-Encoding: chunked \r\n\r\n" + chunkedBody(kActiveState), " 400 ", true},
          {"chunked with a tab after it",
           post + "Transfer-Encoding: chunked\t\r\n\r\n" + chunkedBody(kActiveState), " 400 ", true},
          // Folded lines (obs-fold): a continuation starts with white space.
          {"folded Transfer-Encoding",
           post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunkedBody(kActiveState), " 400 ", true},
          {"folded coding list", post + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + chunkedBody(kActiveState),
           " 400 ", true},
          {"folded Content-Length", post + "Content-Length:\r\n 18\r\n\r\n" + kActiveState, " 400 ", true},
          {"Content-Length folded into two", post + "Content-Length: 1\r\n 8\r\n\r\n" + kActiveState, " 400 ",
           true},
          {"framing folded into another field",
           post + "X-Note: a\r\n Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(kActiveState), " 400 ", true},
          // How the HTTP library records a fold of a framing field: refused
          // however the head came to be read so.
          {"a name that extends Content-Length", post + "Content-Lengthy: 18\r\n" + length + "\r\n" + kActiveState,
           " 400 ", true},
          {"a name that extends Transfer-Encoding",
           post + "Transfer-Encoding-x: chunked\r\n" + length + "\r\n" + kActiveState, " 400 ", true},
      });
  EXPECT_TRUE(pageRequestSucceeds());
}

// How many answers `reply` holds: status lines at its start or right after
// an answer's end (a head, then as many bytes as its Content-Length says).
size_t answerCount(const std::string& reply) {
  size_t count = 0;
  for (size_t at = 0; at < reply.size() && reply.compare(at, 7, "HTTP/1.") == 0; ++count) {
    const size_t headEnd = reply.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return count + 1;
    const size_t length = reply.find("\r\nContent-Length: ", at);
    const size_t bodyBytes = length != std::string::npos && length < headEnd ? std::stoul(reply.substr(length + 18)) : 0;
    at = headEnd + 4 + bodyBytes;
  }
  return count;
}

// The heads both servers refuse, delivered every way a head may come (whole,
// split, a byte at a time, kept alive after a request, pipelined behind one):
// each is answered once, with the same status in every delivery, the
// connection closed after it, and the request its body would carry, as a
// lenient reading of its head takes it (here one that would be answered 200),
// is never answered.
TEST_F(WebHostServerTest, HeadsThatCouldBeReadTwoWaysAreRefusedOnceAndNothingIsSmuggled) {
  startServer(5);
  const std::string smuggled = "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "\r\n";
  const std::string first = "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "\r\n";
  for (const tabulo::test::MalformedHead& c :
       tabulo::test::malformedHeads("POST /api/lifecycle?token=secret HTTP/1.1\r\n", hostHeader(), smuggled)) {
    for (const tabulo::test::Delivery delivery : tabulo::test::kDeliveries) {
      const tabulo::test::Delivered reply = tabulo::test::deliver(server->port(), first, c.request, delivery);
      std::vector<int> expected;
      if (tabulo::test::sendsOneFirst(delivery)) expected.push_back(200);
      expected.push_back(std::atoi(c.status));
      EXPECT_EQ(reply.statuses, expected) << c.name << ", " << tabulo::test::deliveryName(delivery) << ":\n"
                                          << reply.text;
      EXPECT_TRUE(reply.closed) << c.name << ", " << tabulo::test::deliveryName(delivery);
    }
  }
  // A sound head is served in every delivery, its body taken as framed.
  const std::string sound = "POST /api/lifecycle?token=secret HTTP/1.1\r\n" + hostHeader() +
                            "Connection: close\r\nContent-Length: " + std::to_string(kActiveState.size()) +
                            "\r\n\r\n" + kActiveState;
  for (const tabulo::test::Delivery delivery : tabulo::test::kDeliveries) {
    const tabulo::test::Delivered reply = tabulo::test::deliver(server->port(), first, sound, delivery);
    const std::vector<int> expected = tabulo::test::sendsOneFirst(delivery) ? std::vector<int>{200, 200}
                                                                            : std::vector<int>{200};
    EXPECT_EQ(reply.statuses, expected) << tabulo::test::deliveryName(delivery) << ":\n" << reply.text;
    EXPECT_TRUE(reply.closed) << tabulo::test::deliveryName(delivery);
  }
  EXPECT_TRUE(pageRequestSucceeds());
}

// What the host answers itself, before the HTTP library reads a byte of it,
// comes once and after the answers to the requests before it on the
// connection: a refused head behind a HEAD (answered without a body), a body
// whose chunks cannot be followed, a head too long, a chunked body past the
// largest upload (answered as soon as its size line says so).
TEST_F(WebHostServerTest, TheHostsOwnAnswersComeOnceAfterThoseBeforeThem) {
  startServer(5);
  const std::string tree = "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "\r\n";
  const std::string post = "POST /api/lifecycle?token=secret HTTP/1.1\r\n" + hostHeader();
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"a refused head behind a HEAD", "HEAD" + tree.substr(3) + post + "Content-Length: 1 8\r\n\r\n", {200, 400}},
      {"chunks that cannot be followed", chunked + chunkedBody(kActiveState) + chunked + "zz\r\n" + kActiveState,
       {200, 400}},
      {"a head past 16 KiB", tree + tree.substr(0, tree.size() - 2) + "X-Long: " + std::string(17 * 1024, 'a') +
                                 "\r\n\r\n",
       {200, 431}},
      {"a chunked upload past the largest", tree + "POST /api/upload?token=secret&screen=1 HTTP/1.1\r\n" +
                                                hostHeader() + "Transfer-Encoding: chunked\r\n\r\n1400001\r\n",
       {200, 413}},
  };
  for (const Case& c : cases) {
    const tabulo::test::Delivered reply =
        tabulo::test::deliver(server->port(), "", c.bytes, tabulo::test::Delivery::whole);
    const bool head = c.bytes.rfind("HEAD", 0) == 0;
    EXPECT_EQ(tabulo::test::answerStatuses(reply.text, head), c.statuses) << c.name << ":\n"
                                                                           << reply.text.substr(0, 2000);
    EXPECT_TRUE(reply.closed) << c.name;
  }
  EXPECT_TRUE(pageRequestSucceeds());
}

// A Content-Length that is not plain digits is answered with one answer, the
// host's own, whose body is as long as its head says: a client reading it
// finds nothing after it.
TEST_F(WebHostServerTest, ABadContentLengthIsAnsweredWithOneHead) {
  startServer(5);
  const std::string post = "POST /api/lifecycle?token=secret HTTP/1.1\r\n" + hostHeader();
  for (const char* length : {"+18", "-18", "18 ", "", "1 8", "0x10", "18, 18"}) {
    const RawReply reply = rawExchange(server->port(), post + "Content-Length: " + length + "\r\n\r\n" + kActiveState);
    EXPECT_EQ(answerCount(reply.text), 1u) << "'" << length << "': " << reply.text;
    EXPECT_NE(reply.text.find(" 400 "), std::string::npos) << "'" << length << "'";
    EXPECT_NE(reply.text.find("Content-Type: application/json"), std::string::npos) << "'" << length << "': " << reply.text;
    EXPECT_TRUE(reply.closed) << "'" << length << "'";
  }
}

// HEAD is answered as GET is, with the same head and no body.
TEST_F(WebHostServerTest, HeadIsAnsweredAsGetWithoutABody) {
  startServer(5);
  for (const char* path : {"/api/tree?token=secret", "/?token=secret", "/nowhere?token=secret", "/api/tree"}) {
    const RawReply get =
        rawExchange(server->port(), "GET " + std::string(path) + " HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
    const RawReply head =
        rawExchange(server->port(), "HEAD " + std::string(path) + " HTTP/1.1\r\n" + hostHeader() + "Connection: close\r\n\r\n");
    EXPECT_EQ(head.text.substr(0, 12), get.text.substr(0, 12)) << path;
    const size_t headEnd = head.text.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << path << ": " << head.text;
    EXPECT_EQ(headEnd + 4, head.text.size()) << path << ": no body";
    EXPECT_EQ(get.text.substr(0, get.text.find("\r\n\r\n")).find("Content-Length"),
              head.text.substr(0, headEnd).find("Content-Length")) << path;
  }
}

// A body past its route's limit is answered 413 however it is framed or its
// length written; an announced length is judged before any of the body.
TEST_F(WebHostServerTest, BodiesPastTheirLimitAre413HoweverFramed) {
  startServer(5);
  const std::string post = "POST /api/lifecycle?token=secret HTTP/1.1\r\n" + hostHeader();
  expectAnswers(server->port(),
                {
                    {"chunked past the limit",
                     post + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(std::string(1200 * 1024, ' ')), " 413 ",
                     true},
                    {"a zero-padded length past the limit, no body",
                     post + "Content-Length: 00000000000001200000\r\n\r\n", " 413 ", true},
                    {"a length past 64 bits, no body", post + "Content-Length: 123456789012345678901234\r\n\r\n",
                     " 413 ", true},
                    {"a zero-padded length within it",
                     post + "Content-Length: 000000000000000000018\r\n\r\n" + kActiveState, " 200 ", false},
                });
  EXPECT_TRUE(pageRequestSucceeds());
}

// Of `rounds` new connections of the page's, each writing its request at once
// as the page does (the token in a header), how many are answered 200 within
// a second, and the seconds each of the others took (10 for no answer).
struct PageRounds {
  int withinASecond = 0;
  std::vector<double> slower;
};
PageRounds pageRounds(uint16_t port, int rounds) {
  PageRounds result;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{2, 0};  // connect and each read
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      sendAll(fd, "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Tabulo-Token: secret\r\nAccept: */*\r\nConnection: close\r\n\r\n");
      reply = readAll(fd);
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool answered = reply.find(" 200 ") != std::string::npos;
    if (answered && seconds <= 1.0) {
      ++result.withinASecond;
    } else {
      result.slower.push_back(answered ? seconds : 10);
    }
  }
  return result;
}

std::ostream& operator<<(std::ostream& out, const PageRounds& rounds) {
  out << rounds.withinASecond << " within a second; the others took";
  for (double seconds : rounds.slower) out << " " << seconds << " s";
  return out;
}

// Connections of other processes that send nothing or less than a request's
// first line (a byte, half a line), and are opened again as soon as the host
// closes them, never keep a new connection of the page's waiting: it goes
// ahead of them. And the host stops at once with the flood still on.
TEST_F(WebHostServerTest, ThePageOvertakesFloodsThatSendLessThanARequestLine) {
  struct Case {
    const char* name;
    int senders;
    std::vector<std::string> sent;  // what the senders send, in turn
  };
  const Case cases[] = {
      {"32 one-byte senders", 32, {"G"}},
      {"200 one-byte senders", 200, {"G"}},
      {"200 half request lines", 200, {"GET /api/tr"}},
      {"100 silent and 100 one-byte senders", 200, {"", "G"}},
      {"200 silent senders", 200, {""}},
      {"600 silent senders", 600, {""}},
  };
  for (const Case& c : cases) {
    startServer(5);
    std::vector<std::string> bytes;
    for (int i = 0; i < c.senders; ++i) bytes.push_back(c.sent[static_cast<size_t>(i) % c.sent.size()]);
    Flood flood(server->port(), bytes);
    ASSERT_TRUE(flood.inPlace()) << c.name;
    const PageRounds rounds = pageRounds(server->port(), 20);
    EXPECT_GE(rounds.withinASecond, 19) << c.name << ": " << rounds;
    const auto stopping = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 2.0) << c.name;
  }
}

// The HTTP server is never handed more connections than it takes: with every
// place held by a connection that showed the token and stays open, one more
// of the page's is answered (the idlest of them closed for it), and the host
// still stops at once.
TEST_F(WebHostServerTest, AtTheConnectionLimitThePageIsAnsweredAndTheHostStops) {
  startServer(5);
  const std::string pageRequest = "GET /api/tree?token=secret HTTP/1.1\r\n" + hostHeader() + "\r\n";
  std::vector<int> kept;
  for (unsigned i = 0; i < WebHost::kConnectionLimit; ++i) {
    kept.push_back(connectTo(server->port()));
    ASSERT_GE(kept.back(), 0);
    sendAll(kept.back(), pageRequest);
    ASSERT_NE(readReply(kept.back()).find(" 200 "), std::string::npos) << i;
  }
  const PageRounds rounds = pageRounds(server->port(), 2);
  EXPECT_EQ(rounds.withinASecond, 2) << rounds;
  EXPECT_TRUE(allEndedWithin({kept.front()}, 1)) << "the idlest goes for the newcomer";
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [this] { server->stop(); });
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "stop() has not returned after 10 s\n");
    std::_Exit(1);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  for (int fd : kept) ::close(fd);
}

}  // namespace
}  // namespace platform
