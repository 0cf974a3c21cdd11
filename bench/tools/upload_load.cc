// collection_upload_load — the local collection service under many senders
// of uploads at once, as a program to run by hand (docs/performance.md and
// the collection service's paragraph of docs/architecture.md have its
// figures).
//
// It starts the service given (under an address-space limit, as `ulimit -v`
// sets it), then for a while keeps up `--senders` senders of the library's
// gzip batches, each sending the sizes of `--sizes` in turn (the i-th
// sender beginning with the i-th size), its next batch as soon as its last was taken and retrying a batch after each
// 503 as its Retry-After says; beside them `--bombers` senders of 16 KB gzip
// bodies that inflate to 16 MiB of empty bundles, sending again as soon as
// each is answered. When the time is up the senders begin no new batch and
// finish the one they have while the bombers go on. It prints for each size
// the batches taken of those sent and the wait from a batch's first try to
// its 204 (median and longest), the most tries a batch took, what the bombs
// were answered, and the service's peak resident size and address space, and
// its resident size `--after-seconds` after the load ended. `--coding plain`
// sends the batches uncompressed.
//
//   collection_upload_load --service PROGRAM [--senders 8] [--sizes 1,5,10]
//       [--bombers 0] [--seconds 30] [--address-space-mib 2048] [--coding gzip|plain]
//       [--after-seconds 10]
// Exit status 0 when every batch begun was taken, 1 otherwise, 2 for a bad
// command line or a service that did not start.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/compression/Gzip.h"
#include "tests/tools/LibraryBatches.h"
#include "tests/tools/UploadLoad.h"
#include "bench/tools/ServiceChild.h"

namespace {

struct Options {
  std::string service;
  int senders = 8;
  std::vector<double> sizes = {1, 5, 10};
  int bombers = 0;
  double seconds = 30;
  long addressSpaceMiB = 2048;
  bool gzip = true;
  double afterSeconds = 10;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--service") {
      options.service = value;
    } else if (arg == "--senders") {
      options.senders = std::atoi(value.c_str());
    } else if (arg == "--bombers") {
      options.bombers = std::atoi(value.c_str());
    } else if (arg == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (arg == "--coding") {
      if (value != "gzip" && value != "plain") return false;
      options.gzip = value == "gzip";
    } else if (arg == "--after-seconds") {
      options.afterSeconds = std::atof(value.c_str());
    } else if (arg == "--address-space-mib") {
      options.addressSpaceMiB = std::atol(value.c_str());
    } else if (arg == "--sizes") {
      options.sizes.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) options.sizes.push_back(std::atof(item.c_str()));
    } else {
      return false;
    }
  }
  return !options.service.empty() && options.senders >= 0 && options.bombers >= 0 && !options.sizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: collection_upload_load --service PROGRAM [--senders 8] [--sizes 1,5,10] "
                         "[--bombers 0] [--seconds 30] [--address-space-mib 2048] [--coding gzip|plain] "
                         "[--after-seconds 10]\n");
    return 2;
  }
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> bodies;
  for (const double mebibytes : options.sizes) {
    const auto batch = tabulo::test::libraryBatch(static_cast<size_t>(mebibytes * (1 << 20)));
    bodies.push_back(std::make_shared<const std::vector<uint8_t>>(options.gzip ? *platform::gzip(batch) : batch));
  }
  const auto bomb = std::make_shared<const std::vector<uint8_t>>(
      *platform::gzip(tabulo::test::emptyItems(0x0A, 16 << 20), 9));
  tabulo::bench::ServiceChild service(options.service, options.addressSpaceMiB);
  if (service.port <= 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 2;
  }
  tabulo::test::UploadLoad load(service.port);
  if (options.bombers > 0) load.add(options.bombers, "bomb", bomb, true, false);
  std::vector<tabulo::test::UploadLoad::Batch> batches;
  for (size_t i = 0; i < options.sizes.size(); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "%g MiB", options.sizes[i]);
    batches.push_back({label, bodies[i]});
  }
  load.add(options.senders, batches, options.gzip, true);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  load.stop();
  const double rss = service.statusMB("VmHWM");
  const double space = service.statusMB("VmPeak");
  std::this_thread::sleep_for(std::chrono::duration<double>(options.afterSeconds));
  const double after = service.statusMB("VmRSS");
  bool allTaken = true;
  std::printf("%d %s senders (each sending the sizes in turn), %d bombers, %.0f s\n", options.senders,
              options.gzip ? "gzip" : "plain", options.bombers, options.seconds);
  for (const auto& tally : load.tallies()) {
    if (tally.label == "bomb") {
      std::printf("  bombs: %zu sent, %zu refused, %zu answered 503, %zu taken\n", tally.sent, tally.refused,
                  tally.busy, tally.taken);
      continue;
    }
    allTaken = allTaken && tally.taken == tally.sent;
    std::printf("  %-8s taken %zu/%zu, wait p50 %.2f s, max %.2f s, most tries %d, 503s %zu, refused %zu "
                "(other 5xx %zu, dropped %zu)\n",
                tally.label.c_str(), tally.taken, tally.sent, tabulo::test::quantile(tally.waits, 0.5),
                tabulo::test::quantile(tally.waits, 1.0), tally.mostTries, tally.busy, tally.refused, tally.failed,
                tally.dropped);
  }
  std::printf("  service: peak resident %.0f MB, peak address space %.0f MB, resident %.0f MB %.0f s after\n", rss,
              space, after, options.afterSeconds);
  return allTaken ? 0 : 1;
}
