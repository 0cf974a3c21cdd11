// Opening a document in the editor and one tap on a cell, as the browser page
// does it (the host's answers to GET /api/tree and POST /api/action), for the
// default 5 by 5 grid, a document of 50,000 records of 5 fields and one of 100
// records of 1,000 fields: the milliseconds and the bytes of each answer. The
// page is handed the part of the grid it shows, so the sizes stay alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/ImageFetcher.h"
#include "app/SheetEditorView.h"
#include "app/SpreadsheetPersistance.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/web/WebHost.h"
#include "platform/ui/web/WebPresenter.h"

namespace tabulo {
namespace {

using Clock = std::chrono::steady_clock;

// An in-memory UserDefaults for SpreadsheetPersistance. Values live in a dictionary for the
// object's life and every setObject succeeds. registerDefaults keeps nothing, so a key never set
// comes back as nullopt. synchronize has nothing to flush.
class MemoryDefaults : public UserDefaults {
 public:
  std::optional<platform::Object> objectForKey(const std::string& key) const override {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  bool setObject(platform::Object value, const std::string& key, std::string*) override {
    values_[key] = std::move(value);
    return true;
  }
  void registerDefaults(const platform::Dictionary&) override {}
  bool synchronize() override { return true; }

 private:
  platform::Dictionary values_;
};

// The ids from `node` down to the node named `id`, as the page names a node.
bool pathTo(const platform::ViewNode& node, const std::string& id, nlohmann::json& path) {
  // Depth-first search. Each child's id is pushed before that child is tested or searched, and
  // popped again when neither it nor its subtree is `id`. On true, `path` holds the ids from just
  // below `node` down to the match; on false, it is left as it came in.
  for (const platform::ViewNode& child : node.children) {
    path.push_back(child.id);
    if (child.id == id || pathTo(child, id, path)) return true;
    path.erase(path.size() - 1);
  }
  return false;
}

enum class Shape { defaultGrid, tall, wide };

// The default grid, 50,000 records of 5 fields, or 100 records of 1,000 fields.
SpreadsheetFile document(Shape shape) {
  platform::ManualClock clock;
  if (shape == Shape::defaultGrid) return SpreadsheetFile("Default", clock);
  const size_t records = shape == Shape::tall ? 50'000 : 100;
  const size_t fields = shape == Shape::tall ? 5 : 1'000;
  // Each cell names its 1-based row and column: row index 2 and field index 0 give "r3c1". Every
  // cell's text therefore differs, and its length grows with the numbers.
  std::vector<std::vector<std::string>> rows(records, std::vector<std::string>(fields));
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < fields; ++c) rows[r][c] = "r" + std::to_string(r + 1) + "c" + std::to_string(c + 1);
  }
  return SpreadsheetFile("Large", rows, clock);
}

// Everything but the editor is built once, before the loop. Each iteration pushes a fresh editor,
// asks for the tree, taps one cell, then unwinds untimed back to the root. The WebHost is driven
// through handle() alone, with no socket.
void openAndTap(benchmark::State& state, Shape shape) {
  auto mainQueue = platform::MainQueue::create();
  auto environment = std::make_shared<platform::UIEnvironment>();
  environment->presenter = std::make_shared<platform::WebPresenter>();
  auto navigation = std::make_shared<platform::NavigationController>(environment);
  navigation->setRoot(std::make_shared<platform::ViewController>(environment));
  // The root goes through a whole appearance before anything is pushed over it, as it would when
  // shown on screen.
  navigation->beginAppearanceTransition(true, false);
  navigation->endAppearanceTransition();
  mainQueue->drain();  // this thread runs the main queue: requests are answered inline
  platform::WebHost::Configuration configuration;
  configuration.mainQueue = mainQueue;
  // The host's root is the navigation controller, not an editor, so it stays the same while each
  // iteration pushes and pops its own editor.
  configuration.rootController = [navigation]() -> std::shared_ptr<platform::ViewController> { return navigation; };
  configuration.token = "bench";
  platform::WebHost host(configuration);
  auto request = [](std::string method, std::string path, std::string body) {
    platform::WebHost::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    // Every request carries the token given in configuration.token, under the page's header name,
    // and a loopback Host field.
    r.headers = {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "bench"}};
    return r;
  };

  // Output files go to a directory of the benchmark's own, removed with everything in it once the
  // runs are done.
  const std::filesystem::path outputs = std::filesystem::temp_directory_path() / "tabulo-grid-bench";
  auto fileSystem = std::make_shared<platform::FileSystem>(outputs);
  auto clock = std::make_shared<platform::ManualClock>();
  SheetEditorViewController::Collaborators collaborators{
      std::make_shared<SpreadsheetPersistance>(std::make_shared<MemoryDefaults>(), clock),
      std::make_shared<TabuloIO>(fileSystem, clock), fileSystem, std::make_shared<ImageFetcher>()};
  const SpreadsheetFile file = document(shape);

  // The times are summed over iterations and divided by the iteration count at the end. The byte
  // counts keep only the last iteration's answers.
  double openMs = 0, tapMs = 0;
  size_t openBytes = 0, tapBytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The open time covers building and pushing the editor's host as well as serving the tree.
    navigation->pushViewController(SheetEditorView{file}.makeHost(environment, collaborators), false);
    platform::WebHost::Response opened = host.handle(request("GET", "/api/tree", ""));
    openMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    openBytes = opened.body.size();

    // The tapped node is addressed as the page addresses it: the ids down to spreadSheetView, then
    // the cell's own id.
    nlohmann::json cell = nlohmann::json::array();
    pathTo(navigation->snapshot(), "spreadSheetView", cell);
    cell.push_back("3,2");
    // The action is built from the version in the tree answer just served and the navigation's
    // current identity, as the page would send it after that answer.
    const std::string tap = nlohmann::json{{"version", nlohmann::json::parse(opened.body)["version"]},
                                           {"screen", navigation->identity()},
                                           {"node", cell}}
                                .dump();
    start = Clock::now();
    platform::WebHost::Response tapped = host.handle(request("POST", "/api/action", tap));
    tapMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    tapBytes = tapped.body.size();
    if (opened.status != 200 || tapped.status != 200) state.SkipWithError(tapped.body.c_str());

    // The benchmark's own timer is paused here; openMs and tapMs come from steady_clock and are
    // unaffected. Whatever sits on top is dismissed before the editor is popped, leaving only the
    // root for the next push.
    state.PauseTiming();
    navigation->topPresentedViewController()->dismiss(false);
    navigation->popViewController(false);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = openMs / n;
  state.counters["open_bytes"] = static_cast<double>(openBytes);
  state.counters["tap_ms"] = tapMs / n;
  state.counters["tap_bytes"] = static_cast<double>(tapBytes);
  std::filesystem::remove_all(outputs);
}

void BM_OpenAndTapDefaultGrid(benchmark::State& state) { openAndTap(state, Shape::defaultGrid); }
// Fixed iteration counts: 20 for the small grid, 5 for each large document.
BENCHMARK(BM_OpenAndTapDefaultGrid)->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_OpenAndTap50000By5(benchmark::State& state) { openAndTap(state, Shape::tall); }
BENCHMARK(BM_OpenAndTap50000By5)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_OpenAndTap100By1000(benchmark::State& state) { openAndTap(state, Shape::wide); }
BENCHMARK(BM_OpenAndTap100By1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tabulo
