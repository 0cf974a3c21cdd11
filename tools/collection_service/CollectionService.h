// CollectionService — a local stand-in for the analytics collection servers,
// for tests and for trying the library by hand. It listens on 127.0.0.1 only.
//
//   POST /a                     an upload batch (gzip content coding accepted,
//                               inflated up to 16 MB, 413 beyond; the gzip data
//                               whole, up to its trailer and nothing after, else
//                               400); decoded as a measurement batch, recorded, 204
//
// With --record DIR each batch is written to DIR as batch-NNNNNN.pb, numbered
// on after the highest number already there; a second service on the same
// directory is refused while the first runs.
//   GET  /config/app/<app id>   <config dir>/<app id>.pb with an entity tag and a
//                               modification date; 304 when If-None-Match or
//                               If-Modified-Since says the caller has it; 404 when absent
//   POST /sdk-exp               the experiments answer file (--experiments FILE), gzip-compressed;
//                               without one the empty answer (no experiments); 404 when the file
//                               cannot be read
//   POST /adconv/app/psm, POST /muf/psm/groupids
//                               private-set-membership queries, answered by the PSM
//                               double (--psm-double PROGRAM) with the members of the
//                               attribution scenario (--attribution FILE); see AttributionRoutes.h
//   GET /odm/config, POST /odm/psm, POST /odm/validate
//                               the on-device measurement endpoint, from the same
//                               scenario and double; see OdmRoutes.h
//   GET /adconv/app/deeplink    the deferred deep link lookup, from the same scenario;
//                               see DeepLinkRoutes.h
//   POST /skan                  the conversion-value endpoint, from the same scenario;
//                               see SkanRoutes.h
//   POST /api/v1/               the search-ads attribution API, from the same scenario;
//                               see SearchAdsRoutes.h
//
// With --capture DIR every request is also written to DIR (see RequestCapture.h).
//
// The line printed for each accepted batch goes to standard output, or with
// --batch-log FILE to the end of FILE instead (created when missing), so that
// a person can follow the batches there while the service runs in the
// background.
//
// Failures on request, for the next `count` answers of the paths above:
//   POST /control/fail?status=503&count=1   answer with that status
//   POST /control/slow?seconds=2&count=1    wait that long (at most 30 s) first
//   POST /control/drop?count=1              send the header, then close the connection
//   POST /control/limit?bytes=N             413 for every upload batch larger than N bytes
//                                           (inflated), until reset
//   POST /control/reset                     no more failures, no limit
// A request to a /control/ path or to /a that names a web origin (Origin)
// other than the service's own (its scheme, 127.0.0.1, localhost or [::1], its
// port) is refused (403): a page the person's browser runs elsewhere can
// neither switch failures on or off nor have a batch recorded. The library's
// uploads name no origin.
//
// Every request head must be complete within --head-deadline seconds (10 by
// default) and hold at most 100 header lines and 64 KiB (431 beyond); it is
// read whole and judged (platform/http/RequestHead.h: 400, 501 for a transfer
// coding other than chunked, 505 for another version, the connection closed)
// before the HTTP library parses it; a body has as long, then must keep
// 64 KiB/s on average; a body over 16 MB is 413 and one the server cannot
// follow (a chunk size line over 4 KiB) 400, as soon as it passes the limit;
// an answer given before the body was read ends the connection; up to 64
// connections are served at once, and a kept-alive one gives way between its
// requests to one that waits (see GuardedServer.h; with --tls the HTTP
// library's own reading and read time-out apply instead); up to 1,024
// connections wait in the kernel's queue to be accepted. A body's buffer grows
// as its bytes come, never past its stated length. Only an upload may have a
// content coding, gzip (415 otherwise). The uploads being inflated and decoded
// at once share a budget of 240 MiB, reserved first come, first served, whole
// (DecodeBudget.h): each upload looks at its batch's first part as the first in
// line and then reserves the most the rest may take; every batch of the
// library's up to the 16 MB cap fits it; one whose records need more than the
// wire layer's bound for a part, or than the whole budget, is 400 whoever else
// uploads, and one that waits 30 s in all is 503 with Retry-After. Event names in the batch
// lines are escaped: a backslash, control characters, bidirectional controls,
// line separators and bytes that are not UTF-8 appear as \\, \n, \xHH,
// \u202e and the like, so each batch is one line read in its own order.
//
// A POST without Content-Length or Transfer-Encoding has an empty body, as
// HTTP/1.1 reads it.
//
// The service stops by itself after `maxSeconds` or `maxRequests`, and with
// --stop-when-stdin-closes as soon as its standard input reaches its end: a
// parent that holds the other end of a pipe stops the service by closing it,
// or by ending in whatever way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct CollectionServiceOptions {
  int port = 0;  // 0: a free port
  std::optional<std::filesystem::path> recordDirectory;
  std::optional<std::filesystem::path> configDirectory;
  std::optional<std::filesystem::path> experimentsFile;
  std::optional<std::filesystem::path> certificateFile;
  std::optional<std::filesystem::path> keyFile;
  std::optional<std::filesystem::path> psmDoubleProgram;
  std::optional<std::filesystem::path> attributionFile;
  std::optional<std::filesystem::path> captureDirectory;
  std::optional<std::filesystem::path> batchLogFile;
  bool stopWhenStdinCloses = false;
  double headDeadline = 10;  // seconds for a whole request head, and a body's grace (--head-deadline)
  double maxSeconds = 600;
  uint64_t maxRequests = 100000;

  // Reads the command line; nullopt and a message on a bad one.
  static std::optional<CollectionServiceOptions> parse(int argc, char** argv, std::string* message);
};

class CollectionService {
 public:
  explicit CollectionService(CollectionServiceOptions options);
  ~CollectionService();

  // Binds to 127.0.0.1; answers the port, or -1 with a message.
  int bind(std::string* message);
  // Serves until stopped, or the time or request bound is reached.
  void run();
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
