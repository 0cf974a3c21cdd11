#include "tools/collection_service/CollectionService.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANOMessageBase.h"
#include "platform/compression/Gzip.h"
#include "platform/http/BodyFraming.h"
#include "platform/text/Utf8.h"
#include "tools/collection_service/AttributionRoutes.h"
#include "tools/collection_service/BatchParts.h"
#include "tools/collection_service/DecodeBudget.h"
#include "tools/collection_service/GuardedServer.h"
#include "tools/collection_service/RequestCapture.h"

namespace {

constexpr double kMaxSlowSeconds = 30;
constexpr size_t kMaxUploadBytes = 16 * 1024 * 1024;
// What the uploads being inflated and decoded at once may take in all, and
// how long an upload may wait for memory, in all, before it is answered 503.
// The largest batch the service takes (16 MB of the library's bundles, whose
// records take about 12 bytes for each byte of the batch, decoded in parts
// that each leave up to a mebibyte of their last block unused) needs about
// 225 MiB with its body. An upload keeps its place in the line for half of
// the 60 s the library's client waits for an answer: one answered 503 goes
// to the end of the line when it comes again, behind all that came meanwhile.
constexpr size_t kDecodeBudgetBytes = 240 * 1024 * 1024;
constexpr std::chrono::milliseconds kDecodeWait{30000};
// The first of the parts an upload's batch is decoded in (BatchParts.h),
// each within the wire layer's bound for its own length: a batch whose
// records take far more than the bound is refused after its first part,
// having taken at most 4 MiB of records.
constexpr size_t kFirstDecodePartBytes = 64 * 1024;
// The most of a gzip batch inflated to look at its first part before the
// whole is (a first part that does not end within it is not looked at).
constexpr size_t kLookBytes = 256 * 1024;

// The most the decode of a batch of `bytes` may take: the wire layer's bound
// for each of its parts.
size_t decodeBound(size_t bytes) {
  return bytes * NANODecodeMemoryPerByte + batch_parts::mostParts(bytes, kFirstDecodePartBytes) * NANODecodeMemoryFixed;
}

// Appends to a body as its bytes come: its buffer doubles as it fills, never
// past `stated` (the length its head states, or the cap) unless more comes.
void appendWithin(std::string& body, const char* data, size_t length, size_t stated) {
  const size_t needed = body.size() + length;
  if (needed > body.capacity()) body.reserve(std::max(needed, std::min(2 * body.capacity(), stated)));
  body.append(data, length);
}

std::optional<std::vector<uint8_t>> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string entityTag(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

std::string httpDate(std::filesystem::file_time_type time) {
  auto system = std::chrono::time_point_cast<std::chrono::seconds>(
      time - std::filesystem::file_time_type::clock::now() + std::chrono::system_clock::now());
  std::time_t seconds = std::chrono::system_clock::to_time_t(system);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// An app identifier usable as a file name: no path separators, not hidden.
bool isSafeFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() < 200;
}

// The highest number among the batch-NNNNNN.pb files already in `directory`.
uint64_t highestRecordedBatch(const std::filesystem::path& directory) {
  uint64_t highest = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 10 || name.rfind("batch-", 0) != 0 || name.substr(name.size() - 3) != ".pb") continue;
    const std::string digits = name.substr(6, name.size() - 9);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    highest = std::max<uint64_t>(highest, std::stoull(digits));
  }
  return highest;
}

// Whether a request of a method that the server reads a body for names that
// body by neither Content-Length nor Transfer-Encoding: such a request has
// none (an empty body).
bool hasNoBodyFraming(const httplib::Request& request) {
  const bool bodyRead = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  return bodyRead && !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding");
}

// Characters that reorder or break the text around them where it is shown:
// the bidirectional marks, embeddings, overrides and isolates, and the line
// and paragraph separators.
bool isLayoutControl(uint32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// `text` as one line a terminal shows as it is: a backslash, control
// characters (C0, DEL, C1), layout controls and bytes that are not UTF-8 are
// written as \\, \n, \r, \t, \xHH or \uHHHH (\u0085, \u202e), so that a name
// from an upload can neither start a line of its own, nor make the rest of
// its line read in another order, nor send the terminal a command.
std::string printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const platform::utf8::Decoded step = platform::utf8::decode(text, i);
    char escaped[12];
    if (!step.valid) {
      for (size_t j = i; j < i + step.length; ++j) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[j]));
        out += escaped;
      }
    } else if (step.codePoint == '\\') {
      out += "\\\\";
    } else if (step.codePoint == '\n') {
      out += "\\n";
    } else if (step.codePoint == '\r') {
      out += "\\r";
    } else if (step.codePoint == '\t') {
      out += "\\t";
    } else if (step.codePoint < 0x20 || step.codePoint == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(step.codePoint));
      out += escaped;
    } else if ((step.codePoint >= 0x80 && step.codePoint < 0xa0) || isLayoutControl(step.codePoint)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(step.codePoint));
      out += escaped;
    } else {
      out.append(text, i, step.length);
    }
    i += step.length;
  }
  return out;
}

// The request's content coding, in lower case: empty when it names none (or "identity").
std::string contentCoding(const httplib::Request& request) {
  std::string coding = request.get_header_value("Content-Encoding");
  std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return std::tolower(c); });
  return coding == "identity" ? std::string() : coding;
}

// Whether the service takes the request's content coding: none, or one gzip
// for an upload, which its route undoes itself within the decode budget. The
// HTTP library would inflate any other body whole, with no bound.
bool isTakenCoding(const httplib::Request& request) {
  const std::string coding = contentCoding(request);
  return coding.empty() || (coding == "gzip" && request.path == "/a" &&
                            request.get_header_value_count("Content-Encoding") == 1);
}

// Reads a request's body as it was sent, its content coding left in place
// (the HTTP library undoes a gzip coding as it reads, without a bound).
bool readAsSent(const httplib::Request& request, const httplib::ContentReader& reader,
                const httplib::ContentReceiver& receiver) {
  // The request is the server's own object, only handed on as const; the
  // coding field goes for the read and comes back for what follows.
  auto& headers = const_cast<httplib::Headers&>(request.headers);
  std::vector<std::string> codings;
  const auto [first, last] = headers.equal_range("Content-Encoding");
  for (auto it = first; it != last; ++it) codings.push_back(it->second);
  headers.erase(first, last);
  const bool read = reader(receiver);
  for (std::string& coding : codings) headers.emplace("Content-Encoding", std::move(coding));
  return read;
}

// A decode's blocks, drawn from its upload's share of the decode budget.
class ShareSource final : public NANOMemorySource {
 public:
  explicit ShareSource(DecodeBudget::Share& share) : share_(share) {}
  size_t take(size_t least, size_t most) override { return share_.take(least, most); }

 private:
  DecodeBudget::Share& share_;
};

using GWLPBMeasurementBatchPart = std::shared_ptr<GWLPBMeasurementBatch>;

// A batch's records, decoded part by part (BatchParts.h), each part within
// the wire layer's bound for its length and from the upload's share; none
// when a part does not decode (share.refusal() says whether the share had no
// more to give). `decoded` holds the records of the parts already decoded
// (the first, when the upload looked at it first). After each part the share
// keeps what the rest may take and gives the budget back what it reserved
// beyond that.
std::optional<std::vector<GWLPBMeasurementBatchPart>> decodeInParts(std::span<const uint8_t> body,
                                                                    DecodeBudget::Share& share,
                                                                    std::vector<GWLPBMeasurementBatchPart> decoded) {
  batch_parts::Parts parts(body, kFirstDecodePartBytes);
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (!parts.next()) return std::nullopt;
  }
  ShareSource source(share);
  while (parts.rest() > 0 || decoded.empty()) {
    const std::optional<std::span<const uint8_t>> part = parts.next();
    if (!part) return std::nullopt;
    GWLPBMeasurementBatchPart batch =
        GWLPBMeasurementBatch::initWithBuffer(*part, NANODecodeMemoryBound(part->size()), &source);
    if (!batch) return std::nullopt;
    decoded.push_back(std::move(batch));
    share.release(parts.rest() > 0 ? decodeBound(parts.rest()) : 0);
  }
  return decoded;
}

// What an upload learns from the first part of its batch, looked at before
// it reserves memory for the whole: that part's records, or that the batch
// is refused there (its records need more than the wire layer's bound), or
// nothing (the part did not end within what was inflated for the look).
struct FirstLook {
  enum class Outcome { decoded, refused, unknown } outcome = Outcome::unknown;
  GWLPBMeasurementBatchPart part;
};

// Decodes the first part of `content` (the start of the batch, or all of it
// when `whole`), its memory reserved as the first in line.
FirstLook lookAtFirstPart(std::span<const uint8_t> content, bool whole, DecodeBudget::Share& share) {
  FirstLook look;
  batch_parts::Parts parts(content, kFirstDecodePartBytes);
  const std::optional<std::span<const uint8_t>> part = parts.next();
  if (!part || (!whole && parts.rest() == 0)) {
    // A field cut by the end of what was inflated for the look, or the
    // whole content not a run of fields.
    if (whole) look.outcome = FirstLook::Outcome::refused;
    return look;
  }
  if (!share.reserve(NANODecodeMemoryBound(part->size()), true)) return look;
  ShareSource source(share);
  look.part = GWLPBMeasurementBatch::initWithBuffer(*part, NANODecodeMemoryBound(part->size()), &source);
  look.outcome = look.part ? FirstLook::Outcome::decoded : FirstLook::Outcome::refused;
  return look;
}

// The batch's encoding: its parts' one after another, as the batch's own
// fields follow each other.
std::optional<std::vector<uint8_t>> encodeParts(const std::vector<GWLPBMeasurementBatchPart>& parts) {
  std::vector<uint8_t> encoded;
  for (const GWLPBMeasurementBatchPart& part : parts) {
    std::optional<std::vector<uint8_t>> bytes = part->protoBuffer();
    if (!bytes) return std::nullopt;
    if (encoded.empty()) {
      encoded = std::move(*bytes);
    } else {
      encoded.insert(encoded.end(), bytes->begin(), bytes->end());
    }
  }
  return encoded;
}

// The length a request's head states for its body, when it states one.
std::optional<uint64_t> statedLength(const httplib::Request& request) {
  std::vector<std::string> lengths;
  const auto [first, last] = request.headers.equal_range("Content-Length");
  for (auto it = first; it != last; ++it) lengths.push_back(it->second);
  return platform::BodyFraming::statedLength(lengths);
}

// How many requests a failure switch applies to: the "count" parameter, 1 when absent, within 0 to 1000.
int switchCount(const httplib::Request& request) {
  int n = request.has_param("count") ? std::atoi(request.get_param_value("count").c_str()) : 1;
  return std::clamp(n, 0, 1000);
}

}  // namespace

struct CollectionService::State {
  CollectionServiceOptions options;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<AttributionRoutes> attribution;
  std::unique_ptr<RequestCapture> capture;
  std::mutex mutex;  // guards the failure switches and the batch counter
  int failStatus = 0;
  int failCount = 0;
  double slowSeconds = 0;
  int slowCount = 0;
  int dropCount = 0;
  size_t uploadLimit = 0;  // 0: none below the cap
  uint64_t batches = 0;
  int recordLock = -1;  // held for as long as the service records into its directory
  int port = 0;         // the port the service listens on, once bound
  std::FILE* batchLog = nullptr;  // where the batch lines go; standard output when null
  DecodeBudget decodeBudget{kDecodeBudgetBytes};
  std::atomic<uint64_t> requests{0};
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopRequested = false;

  // The steps of `bind`, in order, with one function per route.
  bool lockRecordDirectory(std::string* message);
  bool openBatchLog(std::string* message);
  bool startAttribution(std::string* message);
  bool makeServer(std::string* message);
  void installFailureSwitches(CollectionService& service);
  // Whether a request to a control path may come from where its Origin says.
  bool isOwnOrigin(const httplib::Request& request) const;
  void installFailRoute();
  void installSlowRoute();
  void installDropRoute();
  void installLimitRoute();
  void installResetRoute();
  void installUploadRoute();
  // The file name the batch was recorded under, or none when it could not be written.
  std::optional<std::string> recordBatch(const std::vector<uint8_t>& encoded);
  // Until the service stops: stops it once standard input reaches its end.
  void watchStandardInput();
  void requestStop();
  // The line a person watching the service sees for each accepted batch.
  void printAcceptedBatch(const std::string& fileName, const std::vector<GWLPBMeasurementBatchPart>& batch);
  void installConfigRoute();
  void installExperimentsRoute();
  void installAttributionAndCapture();
  int listen(std::string* message);
};

std::optional<CollectionServiceOptions> CollectionServiceOptions::parse(int argc, char** argv, std::string* message) {
  CollectionServiceOptions options;
  auto need = [&](int i, int count) {
    if (i + count < argc) return true;
    *message = std::string("missing value after ") + argv[i];
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    try {
      if (arg == "--port" && need(i, 1)) {
        options.port = std::stoi(argv[++i]);
        if (options.port < 0 || options.port > 65535) throw std::out_of_range("port");
      } else if (arg == "--record" && need(i, 1)) {
        options.recordDirectory = argv[++i];
      } else if (arg == "--config-dir" && need(i, 1)) {
        options.configDirectory = argv[++i];
      } else if (arg == "--experiments" && need(i, 1)) {
        options.experimentsFile = argv[++i];
      } else if (arg == "--tls" && need(i, 2)) {
        options.certificateFile = argv[++i];
        options.keyFile = argv[++i];
      } else if (arg == "--psm-double" && need(i, 1)) {
        options.psmDoubleProgram = argv[++i];
      } else if (arg == "--attribution" && need(i, 1)) {
        options.attributionFile = argv[++i];
      } else if (arg == "--capture" && need(i, 1)) {
        options.captureDirectory = argv[++i];
      } else if (arg == "--batch-log" && need(i, 1)) {
        options.batchLogFile = argv[++i];
      } else if (arg == "--stop-when-stdin-closes") {
        options.stopWhenStdinCloses = true;
      } else if (arg == "--max-seconds" && need(i, 1)) {
        options.maxSeconds = std::stod(argv[++i]);
        if (!(options.maxSeconds > 0)) throw std::out_of_range("seconds");
      } else if (arg == "--head-deadline" && need(i, 1)) {
        options.headDeadline = std::stod(argv[++i]);
        if (!(options.headDeadline > 0)) throw std::out_of_range("seconds");
      } else if (arg == "--max-requests" && need(i, 1)) {
        options.maxRequests = std::stoull(argv[++i]);
      } else {
        if (message->empty()) {
          *message = "usage: collection_service [--port N] [--record DIR] [--config-dir DIR] [--experiments FILE]"
                     " [--tls CERT KEY] [--psm-double PROGRAM] [--attribution FILE] [--capture DIR]"
                     " [--batch-log FILE] [--head-deadline S] [--max-seconds S] [--max-requests N]"
                     " [--stop-when-stdin-closes]";
        }
        return std::nullopt;
      }
    } catch (const std::exception&) {
      *message = "bad value for " + arg;
      return std::nullopt;
    }
  }
  return options;
}

CollectionService::CollectionService(CollectionServiceOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

CollectionService::~CollectionService() {
  stop();
  if (state_->recordLock >= 0) ::close(state_->recordLock);
  if (state_->batchLog) std::fclose(state_->batchLog);
}

int CollectionService::bind(std::string* message) {
  State& s = *state_;
  if (!s.lockRecordDirectory(message) || !s.openBatchLog(message) || !s.startAttribution(message) ||
      !s.makeServer(message)) {
    return -1;
  }
  s.installFailureSwitches(*this);
  s.installFailRoute();
  s.installSlowRoute();
  s.installDropRoute();
  s.installLimitRoute();
  s.installResetRoute();
  s.installUploadRoute();
  s.installConfigRoute();
  s.installExperimentsRoute();
  s.installAttributionAndCapture();
  return s.listen(message);
}

// One service per record directory; numbering goes on after the batches already there.
bool CollectionService::State::lockRecordDirectory(std::string* message) {
  if (!options.recordDirectory) return true;
  std::error_code madeError;
  std::filesystem::create_directories(*options.recordDirectory, madeError);
  recordLock = ::open(options.recordDirectory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (recordLock < 0) {
    *message = "cannot record into " + options.recordDirectory->string() + ": " +
               (madeError ? madeError.message() : std::string(std::strerror(errno)));
    return false;
  }
  if (::flock(recordLock, LOCK_EX | LOCK_NB) != 0) {
    *message = "another collection service records into " + options.recordDirectory->string();
    return false;
  }
  batches = highestRecordedBatch(*options.recordDirectory);
  return true;
}

bool CollectionService::State::openBatchLog(std::string* message) {
  if (!options.batchLogFile) return true;
  batchLog = std::fopen(options.batchLogFile->c_str(), "ae");
  if (!batchLog) {
    *message = "cannot write to " + options.batchLogFile->string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The PSM double starts before the server, so that it inherits no socket of the server.
bool CollectionService::State::startAttribution(std::string* message) {
  auto path = [](const std::optional<std::filesystem::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  attribution = AttributionRoutes::create(path(options.psmDoubleProgram), path(options.attributionFile), message);
  return attribution != nullptr;
}

bool CollectionService::State::makeServer(std::string* message) {
  if (options.certificateFile) {
    auto tlsServer = std::make_unique<httplib::SSLServer>(options.certificateFile->c_str(), options.keyFile->c_str());
    if (!tlsServer->is_valid()) {
      *message = "cannot load the certificate or key";
      return false;
    }
    server = std::move(tlsServer);
  } else {
    server = std::make_unique<GuardedServer>(options.headDeadline);
  }
  server->set_payload_max_length(kMaxUploadBytes);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  server->set_keep_alive_max_count(100);
  return true;
}

// Failure switches apply before routing, to every path but the control ones.
void CollectionService::State::installFailureSwitches(CollectionService& service) {
  server->set_pre_routing_handler([this, &service](const httplib::Request& request, httplib::Response& response) {
    if (capture) capture->noteBody(request, std::nullopt);  // nothing left over from an earlier request
    if (requests.fetch_add(1) + 1 > options.maxRequests) {
      response.status = 503;
      std::thread([&service] { service.stop(); }).detach();
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hasNoBodyFraming(request)) {
      // The server would read such a body to the connection's end, so a POST
      // without a body would wait for the read time-out and fail. The request
      // is the server's own object (only handed on as const): stating the
      // empty length makes it read none.
      const_cast<httplib::Request&>(request).set_header("Content-Length", "0");
    }
    // The control paths decide what the service records and answers, and
    // an upload is recorded: a page of another web origin that the person's
    // browser runs must reach neither (a browser names the page's origin in
    // every cross-origin POST; the library's uploads name none).
    const bool control = request.path.rfind("/control/", 0) == 0;
    if ((control || request.path == "/a") && !isOwnOrigin(request)) {
      response.status = 403;
      response.set_content("requests from another web origin are refused\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!isTakenCoding(request)) {
      response.status = 415;
      response.set_content("content coding not accepted: only an upload to /a may be gzip-compressed\n",
                           "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (control) return httplib::Server::HandlerResponse::Unhandled;
    double slow = 0;
    int status = 0;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (slowCount > 0) {
        --slowCount;
        slow = slowSeconds;
      }
      if (dropCount > 0) {
        --dropCount;
        drop = true;
      } else if (failCount > 0) {
        --failCount;
        status = failStatus;
      }
    }
    if (slow > 0) std::this_thread::sleep_for(std::chrono::duration<double>(slow));
    if (drop) {
      response.status = 200;
      // The header promises a body that never comes: the connection closes.
      response.set_content_provider(
          64, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return false; });
      return httplib::Server::HandlerResponse::Handled;
    }
    if (status) {
      response.status = status;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// No Origin (a program, not a web page), or a page the service itself serves:
// its scheme, a loopback name and its port.
bool CollectionService::State::isOwnOrigin(const httplib::Request& request) const {
  if (!request.has_header("Origin")) return true;
  std::string origin = request.get_header_value("Origin");
  std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string scheme = options.certificateFile ? "https://" : "http://";
  const std::string suffix = ":" + std::to_string(port);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (origin == scheme + host + suffix) return true;
  }
  return false;
}

void CollectionService::State::installFailRoute() {
  server->Post("/control/fail", [this](const httplib::Request& request, httplib::Response& response) {
    int status = std::atoi(request.get_param_value("status").c_str());
    if (status < 100 || status > 599) {
      response.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    failStatus = status;
    failCount = switchCount(request);
    response.status = 204;
  });
}

void CollectionService::State::installSlowRoute() {
  server->Post("/control/slow", [this](const httplib::Request& request, httplib::Response& response) {
    double seconds = std::atof(request.get_param_value("seconds").c_str());
    std::lock_guard<std::mutex> lock(mutex);
    slowSeconds = std::clamp(seconds, 0.0, kMaxSlowSeconds);
    slowCount = switchCount(request);
    response.status = 204;
  });
}

void CollectionService::State::installDropRoute() {
  server->Post("/control/drop", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    dropCount = switchCount(request);
    response.status = 204;
  });
}

void CollectionService::State::installLimitRoute() {
  server->Post("/control/limit", [this](const httplib::Request& request, httplib::Response& response) {
    const long long bytes = std::atoll(request.get_param_value("bytes").c_str());
    if (bytes < 1) {
      response.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    uploadLimit = static_cast<size_t>(bytes);
    response.status = 204;
  });
}

void CollectionService::State::installResetRoute() {
  server->Post("/control/reset", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    failCount = slowCount = dropCount = 0;
    uploadLimit = 0;
    response.status = 204;
  });
}

void CollectionService::State::installUploadRoute() {
  server->Post("/a", [this](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    auto answer = [&](int status, const char* words) {
      response.status = status;
      response.set_content(words, "text/plain");
    };
    std::string sent;
    // The body's buffer grows with the bytes that have come, never past the
    // length the head states (nor the cap): a head alone costs nothing.
    const size_t stated = static_cast<size_t>(std::min<uint64_t>(statedLength(request).value_or(kMaxUploadBytes),
                                                                 kMaxUploadBytes));
    bool tooLarge = false;
    const bool read = readAsSent(request, reader, [&](const char* data, size_t length) {
      if (length > kMaxUploadBytes - sent.size()) {
        tooLarge = true;
        return false;
      }
      appendWithin(sent, data, length, stated);
      return true;
    });
    // The server answers 413 itself, or marks it, for a body it finds larger than the cap as it reads.
    if (tooLarge || (!read && response.status == 413)) {
      if (capture) capture->noteBody(request, std::string());
      return answer(413, "batch larger than 16 MB\n");
    }
    if (!read) {
      if (capture) capture->noteBody(request, sent);
      return answer(400, "unreadable body\n");
    }
    const auto sentBytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
    const bool gzip = contentCoding(request) == "gzip";
    // The inflated size a gzip body's trailer states, at most the cap: the
    // inflate itself finds a body that states it wrongly (400) or inflates
    // past the cap (413).
    std::optional<size_t> inflatedSize = gzip ? platform::gzipStatedSize(sentBytes) : sent.size();
    if (!inflatedSize) {
      if (capture) capture->noteBody(request, std::string());
      return answer(400, "damaged gzip body (it must be whole, up to its trailer)\n");
    }
    inflatedSize = std::min(*inflatedSize, kMaxUploadBytes);
    // The upload reserves the most its work may take, in its turn (see
    // DecodeBudget.h): a plain body is the batch; a gzip body and its
    // inflated batch are held at once, then the batch and its records. When
    // that is more than the whole budget, the decode has what is left. First,
    // as the first in line, it looks at the first part of its batch with
    // what that needs alone: a batch whose records take far more than its
    // bytes is refused there, without the memory the whole would reserve.
    const size_t bodyCharge = sent.capacity();
    const size_t lookBytes = gzip ? std::min(*inflatedSize, kLookBytes) : 0;
    const size_t need = lookBytes + std::max(gzip ? bodyCharge + *inflatedSize : 0,
                                             (gzip ? *inflatedSize : bodyCharge) + decodeBound(*inflatedSize));
    DecodeBudget::Share share = decodeBudget.open(DecodeBudget::Clock::now() + kDecodeWait);
    const auto busy = [&] {
      response.set_header("Retry-After", "1");
      answer(503, "the service is decoding other batches; try again\n");
    };
    if (!share.reserve(bodyCharge + lookBytes, true)) {
      if (capture) capture->noteBody(request, sent);
      return busy();
    }
    share.take(bodyCharge + lookBytes, bodyCharge + lookBytes);
    // A gzip body inflated whole, its buffers drawn from the share: 0, or
    // the status of the answer it must have.
    std::vector<uint8_t> inflated;
    const auto inflateWhole = [&]() -> int {
      size_t held = 0;  // the most the inflated batch's buffers held at once
      platform::Error error;
      std::optional<std::vector<uint8_t>> out = platform::gunzip(sentBytes, kMaxUploadBytes, [&](size_t bytes) {
        if (bytes > held && share.take(bytes - held, bytes - held) == 0) return false;
        held = std::max(held, bytes);
        return true;
      }, &error);
      if (!out) {
        if (error.code == platform::kGzipErrorRefused) return 503;
        return error.code == platform::kGzipErrorTooLarge ? 413 : 400;
      }
      inflated = std::move(*out);
      share.giveBack(held - inflated.capacity());
      return 0;
    };
    const auto inflateFailed = [&](int status) {
      if (capture) capture->noteBody(request, std::string());
      if (status == 503) {
        // A body of several gzip members inflates past what its last
        // trailer states, and others wait for what is free.
        std::fprintf(stderr, "collection service: an upload gave way to those waiting (it inflates past its "
                             "stated size)\n");
        return busy();
      }
      if (status == 413) return answer(413, "batch larger than 16 MB\n");
      return answer(400, "damaged gzip body (it must be whole, up to its trailer)\n");
    };
    // A gzip batch no longer than the look is inflated whole for it; of a
    // longer one, only its start.
    std::vector<uint8_t> looked;
    if (gzip && *inflatedSize <= kLookBytes) {
      share.giveBack(lookBytes);  // the inflate takes its buffers as it goes
      if (const int status = inflateWhole()) return inflateFailed(status);
    } else if (gzip) {
      platform::Error error;
      std::optional<std::vector<uint8_t>> prefix = platform::gunzipPrefix(sentBytes, lookBytes, &error);
      if (!prefix) return inflateFailed(400);
      looked = std::move(*prefix);
    }
    const std::span<const uint8_t> start = !gzip ? sentBytes : inflated.empty() ? std::span<const uint8_t>(looked)
                                                                                  : std::span<const uint8_t>(inflated);
    FirstLook look = lookAtFirstPart(start, !gzip || !inflated.empty() || looked.size() == *inflatedSize, share);
    if (look.outcome == FirstLook::Outcome::refused) {
      if (capture) capture->noteBody(request, std::string());
      return answer(400, "undecodable batch\n");
    }
    if (share.refusal() == DecodeBudget::Refusal::waitEnded) {
      if (capture) capture->noteBody(request, sent);
      return busy();
    }
    if (!looked.empty()) {
      std::vector<uint8_t>().swap(looked);
      share.giveBack(lookBytes);
    }
    if (!share.reserve(std::min(need, decodeBudget.total()) - std::min(share.bytes(), need))) {
      if (capture) capture->noteBody(request, sent);
      return busy();
    }
    if (gzip && inflated.empty() && *inflatedSize > 0) {
      if (const int status = inflateWhole()) return inflateFailed(status);
    }
    std::span<const uint8_t> body = sentBytes;
    if (gzip) {
      std::string().swap(sent);
      share.giveBack(bodyCharge);
      body = inflated;
    }
    if (capture) capture->noteBody(request, std::string(body.begin(), body.end()));
    size_t limit;
    {
      std::lock_guard<std::mutex> lock(mutex);
      limit = uploadLimit;
    }
    if (limit > 0 && body.size() > limit) return answer(413, "batch larger than the limit set\n");
    std::vector<GWLPBMeasurementBatchPart> first;
    if (look.part) first.push_back(std::move(look.part));
    std::optional<std::vector<GWLPBMeasurementBatchPart>> batch = decodeInParts(body, share, std::move(first));
    // The records hold copies of what they keep: the body goes, and what it
    // took serves the batch's encoding, of about its size.
    const size_t bodyHeld = gzip ? inflated.capacity() : bodyCharge;
    std::string().swap(sent);
    std::vector<uint8_t>().swap(inflated);
    share.giveBack(bodyHeld);
    std::optional<std::vector<uint8_t>> encoded = batch ? encodeParts(*batch) : std::nullopt;
    if (!batch || !encoded) {
      if (share.refusal() == DecodeBudget::Refusal::noRoom) {
        // Its records need more than the reservation it could have: more
        // than the whole budget, whoever else uploads.
        return answer(400, "batch too large to decode: its records need more memory than the service has\n");
      }
      return answer(400, "undecodable batch\n");
    }
    std::string fileName = "(not recorded)";
    if (options.recordDirectory) {
      std::optional<std::string> recorded = recordBatch(*encoded);
      if (!recorded) {
        response.status = 500;
        return;
      }
      fileName = *recorded;
    }
    printAcceptedBatch(fileName, *batch);
    response.status = 204;
  });
}

// One line per accepted batch on standard output, after the port line (or in
// the batch log):
//   batch-000001.pb: 1 bundle, 5 events: _f _s _vs developer_tapped _e
// (at most kPrintedEventNames names; the rest are counted).
void CollectionService::State::printAcceptedBatch(const std::string& fileName,
                                                  const std::vector<GWLPBMeasurementBatchPart>& batch) {
  constexpr size_t kPrintedEventNames = 40;
  // Read from the decoded records as they are: the message accessors would
  // copy every bundle and every event.
  const auto items = [](const NANOMessageInfo* record, int index) {
    const NANOArray* list = record ? record->fields[static_cast<size_t>(index)].array() : nullptr;
    return list ? list->itemSpan() : std::span<NANOSlot>();
  };
  std::string names;
  size_t bundles = 0;
  size_t events = 0;
  for (const GWLPBMeasurementBatchPart& part : batch) {
    for (const NANOSlot& bundle : items(part->messageInfo(), GWLPBMeasurementBatch::Field::bundles)) {
      ++bundles;
      for (const NANOSlot& event : items(bundle.message(), GWLPBMeasurementBundle::Field::events)) {
        if (++events > kPrintedEventNames) continue;
        const NANOMessageInfo* record = event.message();
        const NANOBytes* name = record ? record->fields[GWLPBEvent::Field::name].bytes() : nullptr;
        names += " " + (name ? printable(std::string(name->view())) : std::string("?"));
      }
    }
  }
  if (events > kPrintedEventNames) names += " (and " + std::to_string(events - kPrintedEventNames) + " more)";
  std::lock_guard<std::mutex> lock(mutex);
  std::FILE* out = batchLog ? batchLog : stdout;
  std::fprintf(out, "%s: %zu bundle%s, %zu event%s:%s\n", fileName.c_str(), bundles, bundles == 1 ? "" : "s", events,
               events == 1 ? "" : "s", names.c_str());
  std::fflush(out);
}

// Writes a batch as the next batch-NNNNNN.pb of the record directory (a temporary file renamed in place).
std::optional<std::string> CollectionService::State::recordBatch(const std::vector<uint8_t>& encoded) {
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = ++batches;
  }
  char name[32];
  std::snprintf(name, sizeof name, "batch-%06llu.pb", static_cast<unsigned long long>(number));
  std::filesystem::path path = *options.recordDirectory / name;
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    if (!out) return std::nullopt;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::nullopt;
  return std::string(name);
}

void CollectionService::State::installConfigRoute() {
  server->Get(R"(/config/app/([^/?]+))", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string appID = request.matches[1];
    if (!options.configDirectory || !isSafeFileName(appID)) {
      response.status = 404;
      return;
    }
    std::filesystem::path path = *options.configDirectory / (appID + ".pb");
    std::error_code error;
    auto modified = std::filesystem::last_write_time(path, error);
    auto bytes = error ? std::nullopt : readFile(path);
    if (!bytes) {
      response.status = 404;
      return;
    }
    const std::string tag = entityTag(*bytes);
    const std::string date = httpDate(modified);
    response.set_header("ETag", tag);
    response.set_header("Last-Modified", date);
    const bool tagMatches = request.has_header("If-None-Match") && request.get_header_value("If-None-Match") == tag;
    const bool dateMatches = !request.has_header("If-None-Match") && request.has_header("If-Modified-Since") &&
                             request.get_header_value("If-Modified-Since") == date;
    if (tagMatches || dateMatches) {
      response.status = 304;
      return;
    }
    response.status = 200;
    response.set_content(std::string(bytes->begin(), bytes->end()), "application/x-protobuf");
  });
}

void CollectionService::State::installExperimentsRoute() {
  server->Post("/sdk-exp", [this](const httplib::Request&, httplib::Response& response) {
    // Without a file the answer is the empty message, "no experiments", as an
    // app without experiments gets; a file named but unreadable is a 404.
    auto bytes = options.experimentsFile ? readFile(*options.experimentsFile) : std::vector<uint8_t>();
    auto compressed = bytes ? platform::gzip(*bytes) : std::nullopt;
    if (!compressed) {
      response.status = 404;
      return;
    }
    response.status = 200;
    response.set_header("Content-Encoding", "gzip");
    response.set_content(std::string(compressed->begin(), compressed->end()), "application/x-protobuf");
  });
}

// The attribution services' routes and, when asked for, the capture of every request.
void CollectionService::State::installAttributionAndCapture() {
  attribution->install(*server);
  if (options.captureDirectory) {
    capture = std::make_unique<RequestCapture>(*options.captureDirectory);
    capture->install(*server);
  }
}

int CollectionService::State::listen(std::string* message) {
  if (options.port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      *message = "cannot bind to 127.0.0.1";
      return -1;
    }
    return port;
  }
  if (!server->bind_to_port("127.0.0.1", options.port)) {
    *message = "cannot bind to 127.0.0.1:" + std::to_string(options.port);
    return -1;
  }
  port = options.port;
  return port;
}

void CollectionService::run() {
  State& s = *state_;
  if (!s.server) return;
  std::thread watchdog([&s] {
    std::unique_lock<std::mutex> lock(s.stopMutex);
    s.stopped.wait_for(lock, std::chrono::duration<double>(s.options.maxSeconds), [&s] { return s.stopRequested; });
    s.server->stop();
  });
  std::thread stdinWatch;
  if (s.options.stopWhenStdinCloses) stdinWatch = std::thread([&s] { s.watchStandardInput(); });
  s.server->listen_after_bind();
  stop();
  watchdog.join();
  if (stdinWatch.joinable()) stdinWatch.join();
}

void CollectionService::State::watchStandardInput() {
  auto stopping = [this] {
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopRequested;
  };
  while (!stopping()) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 200);
    if (polled < 0 && errno == EINTR) continue;
    bool ended = polled < 0 || (polled > 0 && (ready.revents & (POLLERR | POLLNVAL)));
    if (!ended && polled > 0) {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      ended = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
    }
    if (ended) return requestStop();
  }
}

void CollectionService::stop() { state_->requestStop(); }

void CollectionService::State::requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = true;
  }
  stopped.notify_all();
}
