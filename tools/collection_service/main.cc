// The local collection service: prints the port it listens on, then serves
// until it is stopped or reaches its bounds, printing one line for each batch
// it accepts (its file name, its bundle count and its event names), so that a
// person sees events arrive. See CollectionService.h.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/collection_service/CollectionService.h"

namespace {

// Every buffer of an upload (its body, its inflated batch, the blocks of its
// decode, 16 MiB at most each) comes from one of two heaps shared by the
// connection threads, and what it frees stays in its heap, up to 32 MiB at
// each heap's top, for the next upload to use again: memory the process
// takes from the system anew costs a page fault for every page it touches,
// which on a virtual machine cost most of an upload's time (a 10 MiB batch
// took about ten times as long with its buffers mapped afresh each time).
// The decode budget bounds what the uploads hold at once, their bodies
// among it, and the heaps, being few and shared, hold no more than that at
// its highest and give back what lies free at their top past 32 MiB each,
// and all they hold free but the second heap's top once the uploads are
// over (CollectionService.cc): malloc_trim leaves the top of every heap but
// the main one, which goes back only when its own threads free more. So
// what stays once a load is over is at most that one top, 32 MiB, and the
// service is back within 64 MB of where it began (with four heaps, three
// such tops were left full, 70 MB above the start). Two heaps serve the
// uploads as fast as four did, and faster for gzip batches, whose buffers
// are fewer and larger than the threads' other allocations.
constexpr int kMappedAllocationBytes = 32 << 20;
constexpr int kHeaps = 2;
constexpr int kKeptFreeBytes = 32 << 20;

constexpr const char* kUsage =
    "usage: collection_service [--port N] [--record DIR] [--batch-log FILE] [--config-dir DIR]\n"
    "                          [--experiments FILE] [--tls CERT KEY] [--psm-double PROGRAM]\n"
    "                          [--attribution FILE] [--capture DIR] [--head-deadline S] [--max-seconds S]\n"
    "                          [--max-requests N] [--stop-when-stdin-closes]\n"
    "       collection_service --help\n"
    "\n"
    "A local stand-in for every server the analytics library talks to, on 127.0.0.1 only. It prints the\n"
    "port it listens on, then one line per upload batch it accepts.\n"
    "\n"
    "  --port N               the port (default 0: a free one, printed first)\n"
    "  --record DIR           write each accepted batch to DIR as batch-NNNNNN.pb, numbered on after the\n"
    "                         highest there; a second service on DIR is refused while this one runs\n"
    "  --batch-log FILE       the line for each batch goes to the end of FILE instead of standard output\n"
    "  --config-dir DIR       answer the configuration request of app ID X with DIR/X.pb (404 without it)\n"
    "  --experiments FILE     answer the experiments request with FILE (gzip-compressed); without it the\n"
    "                         answer is empty: no experiments\n"
    "  --tls CERT KEY         serve https with this certificate and key (PEM) instead of http\n"
    "  --psm-double PROGRAM   the private-set-membership double that answers the attribution queries\n"
    "                         (build/ci/tools/psm_double); without it those queries get 503\n"
    "  --attribution FILE     the attribution scenario (JSON) those queries, the on-device measurement,\n"
    "                         the deferred deep link, the conversion values and the search-ads API answer from\n"
    "  --capture DIR          also write every request (but /control/ ones) to DIR as request-NNNNNN.http\n"
    "  --head-deadline S      seconds a request's head has to arrive whole, and its body before it must\n"
    "                         keep 64 KiB/s on average (default 10)\n"
    "  --max-seconds S        stop after S seconds (default 600)\n"
    "  --max-requests N       stop after N requests, answering the last with 503 (default 100000)\n"
    "  --stop-when-stdin-closes\n"
    "                         stop when standard input reaches its end (a parent holding a pipe)\n"
    "  --help                 print this and exit\n"
    "\n"
    "POST /control/fail?status=S&count=N, /control/slow?seconds=S&count=N, /control/drop?count=N,\n"
    "/control/limit?bytes=N and /control/reset switch failures of the next answers on and off\n"
    "(tools/collection_service/CollectionService.h).\n";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // What an upload frees stays in the few heaps shared by the connection
  // threads, for the next to use again (see above).
  ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  ::mallopt(M_ARENA_MAX, kHeaps);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string message;
  auto options = CollectionServiceOptions::parse(argc, argv, &message);
  if (!options) {
    std::fprintf(stderr, "%s\n(collection_service --help describes every option)\n", message.c_str());
    return 2;
  }
  CollectionService service(*options);
  int port = service.bind(&message);
  if (port < 0) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  service.run();
  return 0;
}
