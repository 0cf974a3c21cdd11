#include "tools/collection_service/CollectionService.h"

#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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
#include <string_view>
#include <thread>

#include "platform/compression/Gzip.h"
#include "platform/core/Log.h"
#include "platform/http/BodyFraming.h"
#include "tools/collection_service/AttributionRoutes.h"
#include "tools/collection_service/BatchDecoder.h"
#include "tools/collection_service/BatchParts.h"
#include "tools/collection_service/CalmLog.h"
#include "tools/collection_service/DecodeBudget.h"
#include "tools/collection_service/GuardedServer.h"
#include "tools/collection_service/RequestCapture.h"

namespace {

constexpr double kMaxSlowSeconds = 30;
constexpr size_t kMaxUploadBytes = 16 * 1024 * 1024;
// Connections the kernel queues for the service before it accepts them.
constexpr int kListenBacklog = 1024;
// What the uploads being inflated and decoded at once may take in all, and
// how long an upload may wait for memory, in all, before it is answered 503.
// An upload holds its body, its inflated batch and what its batch's longest
// part may take (partNeed, BatchDecoder.h: 8 MiB for the parts of the
// library's batches), so the largest batch the service takes (16 MB) fits
// with room to spare, and about a dozen of the library's 10 MiB batches are
// decoded side by side. An upload keeps its place in the line for half of
// the 60 s the library's client waits for an answer: one answered 503 goes
// to the end of the line when it comes again, behind all that came meanwhile.
constexpr size_t kDecodeBudgetBytes = 240 * 1024 * 1024;
constexpr std::chrono::milliseconds kDecodeWait{30000};
// The most of a batch in one of the parts it is decoded in (BatchParts.h),
// but for a part of one longer field: each within the wire layer's bound for
// its own length, so a batch whose records take far more than the bound is
// refused after its first part.
constexpr size_t kMostPartBytes = 64 * 1024;
// How often the service looks whether the uploads' memory lies free and no
// upload began since it last looked: then it gives the free memory of its
// heaps back to the system, and the log writes its counts (tidyEverySecond).
constexpr std::chrono::seconds kIdleLook{1};
// The most of a gzip batch inflated to look at its first part before the
// whole is (a first part that does not end within it is not looked at).
constexpr size_t kLookBytes = 256 * 1024;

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

// The recording an upload writes while its batch is decoded, named after the
// upload (the service's count of them).
constexpr std::string_view kRecordingPrefix = ".upload-";
constexpr std::string_view kRecordingSuffix = ".tmp";
std::filesystem::path recordingPath(const std::filesystem::path& directory, uint64_t upload) {
  return directory / (std::string(kRecordingPrefix) + std::to_string(upload) + std::string(kRecordingSuffix));
}

// Removes the recordings of uploads a service stopped at any moment left
// unfinished: none of them was answered as taken.
void removeUnfinishedRecordings(const std::filesystem::path& directory) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kRecordingPrefix) || !name.ends_with(kRecordingSuffix)) continue;
    std::error_code removeError;
    std::filesystem::remove(entry.path(), removeError);
  }
}

// Whether a request of a method that the server reads a body for names that
// body by neither Content-Length nor Transfer-Encoding: such a request has
// none (an empty body).
bool hasNoBodyFraming(const httplib::Request& request) {
  const bool bodyRead = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  return bodyRead && !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding");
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

// An accepted batch's encoding, written to a temporary file of the record
// directory piece by piece as its parts are decoded (the service never holds
// the whole of it), then put in place under its batch number; removed when
// the batch is not taken.
class BatchRecording {
 public:
  BatchRecording(const std::filesystem::path& directory, uint64_t upload)
      : temporary_(recordingPath(directory, upload)),
        out_(temporary_, std::ios::binary | std::ios::trunc) {}
  ~BatchRecording() {
    if (placed_) return;
    out_.close();
    std::error_code error;
    std::filesystem::remove(temporary_, error);
  }
  BatchRecording(const BatchRecording&) = delete;
  BatchRecording& operator=(const BatchRecording&) = delete;

  void write(std::span<const uint8_t> bytes) {
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Puts what was written in place at `path`: false when a write failed.
  bool place(const std::filesystem::path& path) {
    out_.close();
    if (out_.fail()) return false;
    std::error_code error;
    std::filesystem::rename(temporary_, path, error);
    placed_ = !error;
    return placed_;
  }

 private:
  std::filesystem::path temporary_;
  std::ofstream out_;
  bool placed_ = false;
};

// What a batch's decoder writes its encoding with: into `recording`, when there is one.
BatchDecoder::Writer writerInto(std::optional<BatchRecording>& recording) {
  return [&recording](std::span<const uint8_t> piece) {
    if (recording) recording->write(piece);
  };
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
  std::atomic<uint64_t> uploads{0};  // names each upload's recording while it is written
  int recordLock = -1;  // held for as long as the service records into its directory
  int port = 0;         // the port the service listens on, once bound
  socket_t listenSocket = -1;  // the socket it listens on, once made
  std::FILE* batchLog = nullptr;  // where the batch lines go; standard output when null
  // It keeps room for an upload that holds its body to ask for the rest: the
  // largest inflated batch and what a part of kMostPartBytes takes (see
  // DecodeBudget.h).
  DecodeBudget decodeBudget{kDecodeBudgetBytes, kMaxUploadBytes + partNeed(kMostPartBytes)};
  std::atomic<uint64_t> requests{0};
  // The process's log, one line per kind per second (CalmLog.h), and the sink it writes to.
  std::shared_ptr<CalmLogSink> calmLog;
  std::shared_ptr<platform::LogSink> logOut;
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
  class Upload;
  // Puts a recorded batch in place as the next batch-NNNNNN.pb: the file name,
  // or none when it could not be written.
  std::optional<std::string> placeBatch(BatchRecording& recording);
  // Until the service stops: stops it once standard input reaches its end.
  void watchStandardInput();
  // Until the service stops, once a second: writes the log's counts and
  // gives the heaps' free memory back to the system once the uploads are over.
  void tidyEverySecond();
  void requestStop();
  // The line a person watching the service sees for each accepted batch.
  void printAcceptedBatch(const std::string& line);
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
  // A refusal logs a line (the wire layer's, for a batch it cannot decode):
  // a sender refused again and again is counted, not repeated.
  state_->logOut = platform::log::sink();
  state_->calmLog = std::make_shared<CalmLogSink>(state_->logOut);
  platform::log::setSink(state_->calmLog);
}

CollectionService::~CollectionService() {
  stop();
  state_->calmLog->flush(CalmLogSink::Clock::now(), true);
  platform::log::setSink(state_->logOut);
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
  removeUnfinishedRecordings(*options.recordDirectory);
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
  // The listening socket, kept to widen its queue once it listens.
  server->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listenSocket = sock;
  });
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

// One upload to /a, from its head to its answer. Each step either goes on
// or ends the upload with its outcome, which the route answers; every buffer
// a step holds is counted in the decode budget before it is allocated.
//
// The upload first reserves, in its turn (DecodeBudget.h) and before a byte
// of its body is read, its body whole as its head states it (the cap when it
// states none) and, for a plain batch, what a part of kMostPartBytes takes to
// decode. Holding its body, it reserves the rest, in its turn before the
// uploads that hold nothing yet: its batch (a gzip body and its inflated
// batch are held at once) and what the batch's longest part may take; the
// parts are decoded one at a time. A plain batch's parts are known at once.
// A gzip batch reserves for a part of at most kMostPartBytes and keeps its
// turn: it looks at its batch's first part with what that needs, so that a
// batch whose records take far more than its bytes is refused there, then
// inflates the whole and asks, still first in line, for what a longer part
// needs.
class CollectionService::State::Upload {
 public:
  enum class Outcome {
    taken,         // 204
    busy,          // 503: its turn did not come in time
    gaveWay,       // 503: it inflates past its stated size while others wait
    bodyTooLarge,  // 413: past the cap
    overLimit,     // 413: past the limit set
    unreadable,    // 400
    damagedGzip,   // 400
    undecodable,   // 400
    neverFits,     // 400: its records need more memory than the budget
    notRecorded,   // 500: its recording could not be written
  };

  Upload(State& service, const httplib::Request& request, const httplib::Response& response,
         const httplib::ContentReader& reader)
      : service_(service),
        request_(request),
        response_(response),
        reader_(reader),
        gzip_(contentCoding(request) == "gzip"),
        share_(service.decodeBudget.open(DecodeBudget::Clock::now() + kDecodeWait)) {}

  [[nodiscard]] Outcome run() {
    outcome_ = steps();
    return outcome_;
  }
  // The body the capture notes for the request, as the upload ended with it
  // (empty when refused for what its body holds).
  std::string noted() const {
    switch (outcome_) {
      case Outcome::taken:
      case Outcome::overLimit:
      case Outcome::notRecorded:
        return std::string(body_.begin(), body_.end());
      case Outcome::busy:
      case Outcome::unreadable:
        return sent_;
      default:
        return std::string();
    }
  }

 private:
  using Step = std::optional<Outcome>;  // none: the upload goes on

  Outcome steps() {
    if (Step ended = readBody()) return *ended;
    if (Step ended = gzip_ ? inflate() : cutPlain()) return *ended;
    if (overLimit()) return Outcome::overLimit;
    return decodeAndRecord();
  }

  // The batch is longer than the limit set for uploads (none: 0).
  bool overLimit() const {
    std::lock_guard<std::mutex> lock(service_.mutex);
    return service_.uploadLimit > 0 && body_.size() > service_.uploadLimit;
  }

  Step readBody() {
    const size_t stated = static_cast<size_t>(
        std::min<uint64_t>(statedLength(request_).value_or(kMaxUploadBytes), kMaxUploadBytes));
    bodyCharge_ = stated;
    firstNeed_ = gzip_ ? 0 : partNeed(std::min(stated, kMostPartBytes));
    if (!share_.reserve(bodyCharge_ + firstNeed_) || share_.take(bodyCharge_, bodyCharge_) != bodyCharge_) {
      // Its turn did not come in time: the body is read and dropped, so that
      // the answer reaches the sender whole, and the sender tries again.
      (void)readAsSent(request_, reader_, [](const char*, size_t) { return true; });
      return Outcome::busy;
    }
    sent_.reserve(stated);
    bool tooLarge = false;
    const bool read = readAsSent(request_, reader_, [&](const char* data, size_t length) {
      if (length > stated - sent_.size()) {
        tooLarge = true;
        return false;
      }
      sent_.append(data, length);
      return true;
    });
    // The server answers 413 itself, or marks it, for a body it finds larger than the cap as it reads.
    if (tooLarge || (!read && response_.status == 413)) return Outcome::bodyTooLarge;
    if (!read) return Outcome::unreadable;
    body_ = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent_.data()), sent_.size());
    return std::nullopt;
  }

  // A plain batch's parts, and what its longest needs beyond what was reserved.
  Step cutPlain() {
    // Its first part is judged before the whole body is cut, as a gzip
    // batch's start is: one whose first records can never fit is refused
    // without a pass over the rest.
    // (A batch over the limit set is answered so, whatever its records.)
    if (!overLimit()) {
      if (Step ended = judgeFirstPart(body_)) return ended;
    }
    parts_ = batch_parts::allParts(body_, kMostPartBytes);
    if (!parts_) return Outcome::undecodable;
    const size_t need = std::min(partNeed(longestPart()), service_.decodeBudget.total() - bodyCharge_);
    if (need > firstNeed_) {
      if (!share_.reserve(need - firstNeed_)) return refused();
    } else {
      share_.release(need);
    }
    return std::nullopt;
  }

  Step inflate() {
    // The inflated size a gzip body's trailer states, at most the cap: the
    // inflate itself finds a body that states it wrongly (400) or inflates
    // past the cap (413).
    const std::optional<size_t> stated = platform::gzipStatedSize(body_);
    if (!stated) return Outcome::damagedGzip;
    const size_t inflatedSize = std::min(*stated, kMaxUploadBytes);
    firstNeed_ = partNeed(std::min(inflatedSize, kMostPartBytes));
    if (!share_.reserve(inflatedSize + firstNeed_, true)) return refused();
    if (inflatedSize > kLookBytes) {
      if (Step ended = lookAtStart()) return ended;
    }
    // The batch inflated whole, its buffers drawn from the share.
    size_t held = 0;  // the most the inflated batch's buffers held at once
    platform::Error error;
    std::optional<std::vector<uint8_t>> out = platform::gunzip(body_, kMaxUploadBytes, [&](size_t bytes) {
      if (bytes > held && share_.take(bytes - held, bytes - held) == 0) return false;
      held = std::max(held, bytes);
      return true;
    }, &error);
    if (!out) {
      if (error.code == platform::kGzipErrorRefused) return gaveWay();
      return error.code == platform::kGzipErrorTooLarge ? Outcome::bodyTooLarge : Outcome::damagedGzip;
    }
    inflated_ = std::move(*out);
    share_.giveBack(held - inflated_.capacity());
    std::string().swap(sent_);
    share_.giveBack(bodyCharge_);
    body_ = inflated_;
    parts_ = batch_parts::allParts(inflated_, kMostPartBytes);
    if (!parts_) return Outcome::undecodable;
    // What the body and the rest of the inflated batch's estimate held go
    // back; a longer part's need is asked for as the first in line, at most
    // the whole budget (a part that needs more is refused as it decodes).
    share_.release(firstNeed_);
    const size_t need = std::min(partNeed(longestPart()), service_.decodeBudget.total() - inflated_.capacity());
    if (need > firstNeed_) {
      if (!share_.reserve(need - firstNeed_)) return refused();
    } else {
      share_.endTurn();
      share_.release(need);
    }
    return std::nullopt;
  }

  // The first part of a gzip batch's start, judged when it ends there and is
  // no longer than a part is without a longer field.
  Step lookAtStart() {
    if (share_.take(kLookBytes, kLookBytes) == 0) return gaveWay();
    platform::Error error;
    std::optional<std::vector<uint8_t>> start = platform::gunzipPrefix(body_, kLookBytes, &error);
    if (!start) return Outcome::damagedGzip;
    if (Step ended = judgeFirstPart(*start)) return ended;
    std::vector<uint8_t>().swap(*start);
    share_.giveBack(kLookBytes);
    return std::nullopt;
  }

  // The first part of `start` (a batch, or the start of one), judged when it
  // ends there and is no longer than a part is without a longer field; its
  // need is the first one reserved.
  Step judgeFirstPart(std::span<const uint8_t> start) {
    batch_parts::Parts startParts(start, kMostPartBytes);
    const std::optional<std::span<const uint8_t>> first = startParts.next();
    if (first && startParts.rest() > 0 && first->size() <= kMostPartBytes) {
      const BatchDecoder::Outcome judged = BatchDecoder(share_, nullptr).judge(*first);
      if (judged == BatchDecoder::Outcome::undecodable) return Outcome::undecodable;
      if (judged == BatchDecoder::Outcome::tooLarge) return Outcome::neverFits;
    }
    return std::nullopt;
  }

  Outcome decodeAndRecord() {
    std::optional<BatchRecording> recording;
    if (service_.options.recordDirectory) recording.emplace(*service_.options.recordDirectory, ++service_.uploads);
    BatchDecoder decoder(share_, writerInto(recording));
    const BatchDecoder::Outcome outcome = decoder.decode(*parts_);
    if (outcome == BatchDecoder::Outcome::tooLarge) return Outcome::neverFits;
    if (outcome != BatchDecoder::Outcome::decoded) return Outcome::undecodable;
    std::string fileName = "(not recorded)";
    if (recording) {
      std::optional<std::string> placed = service_.placeBatch(*recording);
      if (!placed) return Outcome::notRecorded;
      fileName = *placed;
    }
    service_.printAcceptedBatch(decoder.summary().line(fileName));
    return Outcome::taken;
  }

  // A reservation refused: one that can never fit is refused for good, one
  // whose turn did not come in time is put off.
  Outcome refused() const {
    return share_.refusal() == DecodeBudget::Refusal::tooLarge ? Outcome::neverFits : Outcome::busy;
  }
  // A body of several gzip members inflates past what its last trailer
  // states, and others wait for what is free.
  static Outcome gaveWay() {
    platform::log::write(platform::LogLevel::Warning, "collection_service", "upload", "",
                         "an upload gave way to those waiting (it inflates past its stated size)");
    return Outcome::gaveWay;
  }
  size_t longestPart() const {
    size_t longest = 0;
    for (const std::span<const uint8_t> part : *parts_) longest = std::max(longest, part.size());
    return longest;
  }

 private:
  State& service_;
  const httplib::Request& request_;
  const httplib::Response& response_;  // its status, as the HTTP library sets it while it reads the body
  const httplib::ContentReader& reader_;
  const bool gzip_;
  DecodeBudget::Share share_;
  size_t bodyCharge_ = 0;
  size_t firstNeed_ = 0;  // reserved for the first part's decode
  std::string sent_;      // the body as sent
  std::vector<uint8_t> inflated_;
  std::span<const uint8_t> body_;  // the batch: the body as sent, or inflated
  std::optional<std::vector<std::span<const uint8_t>>> parts_;
  Outcome outcome_ = Outcome::busy;
};

void CollectionService::State::installUploadRoute() {
  server->Post("/a", [this](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    Upload upload(*this, request, response, reader);
    const Upload::Outcome outcome = upload.run();
    if (capture) capture->noteBody(request, upload.noted());
    const auto answer = [&](int status, const char* words) {
      response.status = status;
      if (words) response.set_content(words, "text/plain");
    };
    switch (outcome) {
      case Upload::Outcome::taken:
        return answer(204, nullptr);
      case Upload::Outcome::busy:
      case Upload::Outcome::gaveWay:
        response.set_header("Retry-After", "1");
        return answer(503, "the service is decoding other batches; try again\n");
      case Upload::Outcome::bodyTooLarge:
        return answer(413, "batch larger than 16 MB\n");
      case Upload::Outcome::overLimit:
        return answer(413, "batch larger than the limit set\n");
      case Upload::Outcome::unreadable:
        return answer(400, "unreadable body\n");
      case Upload::Outcome::damagedGzip:
        return answer(400, "damaged gzip body (it must be whole, up to its trailer)\n");
      case Upload::Outcome::undecodable:
        return answer(400, "undecodable batch\n");
      case Upload::Outcome::neverFits:
        return answer(400, "batch too large to decode: its records need more memory than the service has\n");
      case Upload::Outcome::notRecorded:
        return answer(500, nullptr);
    }
  });
}

// One line per accepted batch on standard output, after the port line (or in
// the batch log):
//   batch-000001.pb: 1 bundle, 5 events: _f _s _vs developer_tapped _e
// (at most 40 names; the rest are counted: BatchDecoder.h).
void CollectionService::State::printAcceptedBatch(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  std::FILE* out = batchLog ? batchLog : stdout;
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

std::optional<std::string> CollectionService::State::placeBatch(BatchRecording& recording) {
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = ++batches;
  }
  char name[32];
  std::snprintf(name, sizeof name, "batch-%06llu.pb", static_cast<unsigned long long>(number));
  if (!recording.place(*options.recordDirectory / name)) return std::nullopt;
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
  } else if (server->bind_to_port("127.0.0.1", options.port)) {
    port = options.port;
  } else {
    *message = "cannot bind to 127.0.0.1:" + std::to_string(options.port);
    return -1;
  }
  // The HTTP library listens with a queue of 5 connections yet to be
  // accepted: beside a burst of senders it overflows, and a connection that
  // finds it full is reset or stalls until its client gives up. Listening
  // again on the bound socket sets the queue's length.
  if (listenSocket < 0 || ::listen(listenSocket, kListenBacklog) != 0) {
    *message = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return -1;
  }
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
  std::thread idleWatch([&s] { s.tidyEverySecond(); });
  s.server->listen_after_bind();
  stop();
  watchdog.join();
  idleWatch.join();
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

// While uploads come, the memory they free stays in the heaps for the next
// ones (main.cc): taking it from the system afresh costs a page fault for
// each page. Once no upload holds memory and none began for kIdleLook, the
// heaps' free pages go back to the system, once for each such pause, but
// for what lies at the top of the heap beside the main one (up to 32 MiB,
// main.cc), which malloc_trim leaves: the first upload after it pays those
// page faults again.
void CollectionService::State::tidyEverySecond() {
  uint64_t lastSeen = decodeBudget.opened();
  uint64_t givenBackAt = lastSeen;
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopRequested) {
    stopped.wait_for(lock, kIdleLook);
    calmLog->flush();
    if (stopRequested) return;
    const uint64_t opened = decodeBudget.opened();
    if (opened == lastSeen && opened != givenBackAt && decodeBudget.used() == 0) {
      givenBackAt = opened;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
    lastSeen = opened;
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
