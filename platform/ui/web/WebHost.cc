#include "platform/ui/web/WebHost.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/http/BodyFraming.h"
#include "platform/http/RequestHead.h"
#include "platform/ui/ActivityViewController.h"
#include "platform/ui/DocumentPickerViewController.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/web/RequestRelay.h"

namespace platform {
namespace {

using Json = nlohmann::json;
using Response = WebHost::Response;

constexpr size_t kMaximumActionName = 256;
constexpr size_t kMaximumPathLength = 64;
constexpr size_t kMaximumArray = 100000;
constexpr int kMaximumDepth = 6;
constexpr uintmax_t kMaximumDownload = 512ull * 1024 * 1024;

Response failure(int status, const std::string& message) {
  Response response;
  response.status = status;
  response.body = Json{{"error", message}}.dump();
  return response;
}

// A refusal of the page itself, for the person who opened it.
Response refusedPage(int status, const std::string& words) {
  Response response;
  response.status = status;
  response.contentType = "text/html; charset=utf-8";
  response.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tabulo</title></head>"
                  "<body style=\"font-family: sans-serif; max-width: 36em; margin: 3em auto\"><h1>Tabulo</h1><p>" +
                  words + "</p></body></html>";
  response.headers["Content-Security-Policy"] = "default-src 'none'; style-src 'unsafe-inline'";
  return response;
}

std::string randomToken() {
  unsigned char bytes[24];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<size_t>(got);
  }
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

std::string headerValue(const WebHost::Request& request, const std::string& name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : found->second;
}

std::optional<std::string> queryValue(const WebHost::Request& request, const std::string& name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

// A number written in decimal digits only, of at most `digits` of them.
std::optional<uint64_t> parseDigits(const std::optional<std::string>& text, size_t digits) {
  if (!text || text->empty() || text->size() > digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A non-negative index.
std::optional<size_t> parseIndex(const std::optional<std::string>& text) {
  auto value = parseDigits(text, 6);
  if (!value) return std::nullopt;
  return static_cast<size_t>(*value);
}

// A controller's identity.
std::optional<uint64_t> parseIdentity(const std::optional<std::string>& text) { return parseDigits(text, 18); }

// JSON from the page as the UI layer's value; nullopt when it is too deep,
// too long or not finite. Texts are as long as the body lets them be.
std::optional<Object> toObject(const Json& json, int depth = 0) {
  if (depth > kMaximumDepth) return std::nullopt;
  switch (json.type()) {
    case Json::value_t::null: return Object();
    case Json::value_t::boolean: return Object(json.get<bool>());
    case Json::value_t::number_integer: return Object(json.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t value = json.get<uint64_t>();
      if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return Object(static_cast<int64_t>(value));
    }
    case Json::value_t::number_float: {
      double value = json.get<double>();
      if (!std::isfinite(value)) return std::nullopt;
      return Object(value);
    }
    case Json::value_t::string: return Object(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (json.size() > kMaximumArray) return std::nullopt;
      Array array;
      for (const Json& element : json) {
        auto value = toObject(element, depth + 1);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return Object(std::move(array));
    }
    case Json::value_t::object: {
      Dictionary dictionary;
      for (const auto& [key, element] : json.items()) {
        auto value = toObject(element, depth + 1);
        if (!value) return std::nullopt;
        dictionary.emplace(key, std::move(*value));
      }
      return Object(std::move(dictionary));
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> intProperty(const ViewNode& node, const std::string& key) {
  auto found = node.properties.find(key);
  if (found == node.properties.end()) return std::nullopt;
  auto index = parseIndex(found->second);
  if (!index) return std::nullopt;
  return static_cast<int64_t>(*index);
}

bool inUnitRange(const Object* value) {
  if (!value) return true;
  auto number = value->numberValue();
  return number && *number >= 0 && *number <= 1;
}

// Whether `value` fits the node that carries the action; `message` says why not.
bool valueFits(const ViewNode& node, const Object& value, std::string& message) {
  if (node.kind == "grid") {
    const Object* row = value.find("row");
    const Object* section = value.find("section");
    auto rows = intProperty(node, "rows");
    auto columns = intProperty(node, "columns");
    if (!row || !section || !row->intValue() || !section->intValue() || !rows || !columns) {
      message = "a grid tap needs an integer row and section";
      return false;
    }
    if (*row->intValue() < 0 || *row->intValue() >= *rows || *section->intValue() < 0 ||
        *section->intValue() >= *columns) {
      message = "the cell is outside the grid";
      return false;
    }
    return true;
  }
  if (node.kind == "viewport") {
    // The part of a grid a page shows: an origin in the content, a size on screen.
    constexpr double kLargest = 1e9;
    for (const char* key : {"x", "y", "width", "height"}) {
      const Object* part = value.find(key);
      std::optional<double> number = part ? part->numberValue() : std::nullopt;
      const bool isSize = key[0] == 'w' || key[0] == 'h';
      if (!number || !std::isfinite(*number) || *number < (isSize ? 1 : 0) || *number > kLargest) {
        message = "a grid's view needs x and y from 0 and a width and height from 1";
        return false;
      }
    }
    return true;
  }
  if (node.kind == "slider") {
    auto number = value.numberValue();
    if (!number || (node.minimum && *number < *node.minimum) || (node.maximum && *number > *node.maximum)) {
      message = "the slider value is out of range";
      return false;
    }
    return true;
  }
  if (node.kind == "segmentedControl") {
    auto index = value.intValue();
    if (!index || *index < 0 || *index >= static_cast<int64_t>(node.children.size())) {
      message = "no such segment";
      return false;
    }
    return true;
  }
  if (node.kind == "textField") {
    if (!value.stringValue()) {
      message = "a text field takes a text";
      return false;
    }
    return true;
  }
  if (node.kind == "toggle") {
    if (!value.boolValue()) {
      message = "a switch takes true or false";
      return false;
    }
    return true;
  }
  if (node.kind == "colorPicker") {
    if (!value.dictionaryValue() || !value.find("red") || !value.find("green") || !value.find("blue") ||
        !inUnitRange(value.find("red")) || !inUnitRange(value.find("green")) || !inUnitRange(value.find("blue")) ||
        !inUnitRange(value.find("alpha"))) {
      message = "colour components run from 0 to 1";
      return false;
    }
    return true;
  }
  return true;
}

std::string lowerExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// A plain file name: letters, digits, space, dot, dash, underscore and
// characters beyond ASCII; no leading dot, no separators.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name == "..") return false;
  for (unsigned char c : name) {
    if (c >= 0x80 || std::isalnum(c) || c == ' ' || c == '.' || c == '-' || c == '_' || c == '(' || c == ')') continue;
    return false;
  }
  return true;
}

// The name of one of the app's pictures: letters, digits, '-' and '_'.
bool isImageName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return c < 0x80 && (std::isalnum(c) || c == '-' || c == '_'); });
}

// A file name made plain (for a download's header): other characters become '_'.
std::string plainFileName(const std::string& given) {
  std::string name = std::filesystem::path(given).filename().string();
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u >= 0x80 || std::isalnum(u) || c == ' ' || c == '.' || c == '-' || c == '_' || c == '(' || c == ')')) c = '_';
  }
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  if (name.size() > 200) name = name.substr(name.size() - 200);
  return name.empty() ? "Document" : name;
}

// The name an uploaded document is written under, in a directory of its own:
// the name the person picked, kept as it is so that the app sees the file as
// it was named. Only what no file name may hold is changed: a path is cut to
// its last component, NUL becomes '_', a name longer than a file name may be
// is shortened before its extension (at a character boundary), and an empty
// name, "." or ".." becomes "Document".
std::string uploadFileName(const std::string& given) {
  constexpr size_t kLongestName = 255;  // bytes, as Linux file systems allow
  std::string name = std::filesystem::path(given).filename().string();
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name.empty() || name == "." || name == "..") return "Document";
  if (name.size() > kLongestName) {
    std::string extension = std::filesystem::path(name).extension().string();
    if (extension.size() > kLongestName / 2) extension.clear();
    size_t cut = kLongestName - extension.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + extension;
  }
  return name;
}

std::optional<std::string> readFile(const std::filesystem::path& path, uintmax_t limit) {
  std::error_code failed;
  auto status = std::filesystem::symlink_status(path, failed);
  if (failed || !std::filesystem::is_regular_file(status)) return std::nullopt;
  auto size = std::filesystem::file_size(path, failed);
  if (failed || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

bool isJPEGOrPNG(const std::string& bytes) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      static_cast<unsigned char>(bytes[1]) == 0xd8 && static_cast<unsigned char>(bytes[2]) == 0xff) {
    return true;
  }
  return bytes.size() >= sizeof png && std::memcmp(bytes.data(), png, sizeof png) == 0;
}

std::string contentTypeFor(const std::filesystem::path& path) {
  std::string extension = lowerExtension(path);
  if (extension == ".pdf") return "application/pdf";
  if (extension == ".csv") return "text/csv";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  return "application/octet-stream";
}

std::string percentEncoded(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// ---- libmicrohttpd glue ----

struct Exchange {
  WebHost::Request request;
  size_t bodyLimit = 0;
  bool answered = false;  // a response was queued before the body was read
};

MHD_Result collectValue(void* context, MHD_ValueKind, const char* key, const char* value) {
  auto* target = static_cast<std::map<std::string, std::string>*>(context);
  if (key) {
    std::string name(key);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    target->emplace(std::move(name), value ? value : "");
  }
  return MHD_YES;
}

MHD_Result collectQuery(void* context, MHD_ValueKind, const char* key, const char* value) {
  auto* target = static_cast<std::map<std::string, std::string>*>(context);
  if (key) target->emplace(key, value ? value : "");
  return MHD_YES;
}

// The header fields of every answer: its type, what no browser may do with
// it, and the response's own.
std::vector<std::pair<std::string, std::string>> answerFields(const WebHost::Response& response) {
  std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", response.contentType},
                                                             {"Cache-Control", "no-store"},
                                                             {"X-Content-Type-Options", "nosniff"},
                                                             {"Referrer-Policy", "no-referrer"},
                                                             {"X-Frame-Options", "DENY"}};
  for (const auto& [name, value] : response.headers) fields.emplace_back(name, value);
  return fields;
}

MHD_Result queue(MHD_Connection* connection, const WebHost::Response& response) {
  MHD_Response* reply = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
  if (!reply) return MHD_NO;
  for (const auto& [name, value] : answerFields(response)) MHD_add_response_header(reply, name.c_str(), value.c_str());
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
  MHD_destroy_response(reply);
  return queued;
}

// A refusal of a head (RequestHead), answered with the connection closed after it.
WebHost::Response headRefusal(const RequestHead::Refusal& refusal) {
  WebHost::Response response = failure(refusal.status, refusal.reason);
  response.headers["Connection"] = "close";
  return response;
}

// The whole answer the relay gives a request it refuses itself (a head the
// head reader refuses, one too long, a length or body past the largest any
// route takes, a body that cannot be followed), with the connection closed
// after it.
std::string relayAnswer(int status, const std::string& statusLine, const std::string& reason) {
  const WebHost::Response response = headRefusal(RequestHead::Refusal{status, reason});
  std::string answer = "HTTP/1.1 " + statusLine + "\r\n";
  for (const auto& [name, value] : answerFields(response)) answer += name + ": " + value + "\r\n";
  return answer + "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
}

// The length the request announces for its body, if it announces one in
// digits, however many (leading zeros included); one past what 64 bits hold
// counts as the largest.
std::optional<uint64_t> declaredLength(const WebHost::Request& request) {
  auto found = request.headers.find("content-length");
  if (found == request.headers.end()) return std::nullopt;
  return BodyFraming::statedLength(std::span<const std::string>(&found->second, 1));
}

// Whether `name` starts with the framing field `framing` and goes on: how the
// HTTP library records a framing field folded onto a next line.
bool extendsName(std::string_view name, std::string_view framing) {
  return name.size() > framing.size() && strncasecmp(name.data(), framing.data(), framing.size()) == 0;
}

// The head as the HTTP library split it, judged again by the head reader's
// field rules (platform/http/RequestHead.h, shared with the collection
// service): the relay hands the library only heads the reader took, so this
// refuses nothing unless the library splits a head another way than the
// reader did. Then it is refused as the reader refuses a head: two Host
// fields, framing that could be read two ways (400), a transfer coding other
// than chunked alone (501), a name that is not a field name or that extends
// Content-Length or Transfer-Encoding (the library takes a folded line, one
// that starts with white space, as more of the field's name). The connection
// is closed after the answer, so that nothing the client sent next is read as
// another request.
std::optional<Response> framingFault(MHD_Connection* connection, const char* version) {
  std::vector<RequestHead::Field> fields;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* context, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::vector<RequestHead::Field>*>(context)->push_back({key ? key : "", value ? value : ""});
        return MHD_YES;
      },
      &fields);
  for (const RequestHead::Field& field : fields) {
    if (extendsName(field.name, "content-length") || extendsName(field.name, "transfer-encoding")) {
      return headRefusal({400, "a header line is folded or its name is not a field name"});
    }
  }
  const std::optional<RequestHead::Refusal> refusal = RequestHead::checkFields(version ? version : "", fields);
  if (!refusal) return std::nullopt;
  return headRefusal(*refusal);
}

MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* uploadData, size_t* uploadDataSize, void** connectionContext) {
  auto* host = static_cast<WebHost*>(context);
  auto* exchange = static_cast<Exchange*>(*connectionContext);
  if (!exchange) {
    // The headers have arrived: the connection met its deadline, its body's
    // deadline starts, and the request is checked before a byte of its body
    // is read.
    exchange = new Exchange();
    *connectionContext = exchange;
    exchange->request.method = method ? method : "";
    // HEAD is answered as GET is; the library sends the answer's head alone.
    if (exchange->request.method == "HEAD") exchange->request.method = "GET";
    exchange->request.path = url ? url : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectValue, &exchange->request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectQuery, &exchange->request.query);
    host->headersArrived(connection, exchange->request);
    exchange->bodyLimit = WebHost::bodyLimit(exchange->request.method, exchange->request.path);
    std::optional<WebHost::Response> refusal = framingFault(connection, version);
    if (!refusal) refusal = host->refusal(exchange->request, declaredLength(exchange->request));
    if (!refusal) return MHD_YES;
    // A refused request's body is never read: the connection ends with the
    // answer. So every request on a connection kept alive has shown the
    // token.
    refusal->headers["Connection"] = "close";
    exchange->answered = true;
    return queue(connection, *refusal);
  }
  WebHost::Request& request = exchange->request;
  if (*uploadDataSize > 0) {
    const size_t size = *uploadDataSize;
    *uploadDataSize = 0;
    // The rest of a refused body goes unread; a body that grew past its
    // limit (chunked: no length announced it) is read to its end within its
    // deadline and dropped, as no answer can be queued while it arrives.
    if (exchange->answered || request.bodyTooLarge) return MHD_YES;
    if (request.body.size() + size > exchange->bodyLimit) {
      request.body.clear();
      request.body.shrink_to_fit();
      request.bodyTooLarge = true;
      return MHD_YES;
    }
    request.body.append(uploadData, size);
    return MHD_YES;
  }
  if (exchange->answered) return MHD_YES;
  exchange->answered = true;
  host->bodyArrived(connection);
  if (request.bodyTooLarge) {
    WebHost::Response tooLarge = *host->refusal(request, std::nullopt);
    tooLarge.headers["Connection"] = "close";
    return queue(connection, tooLarge);
  }
  return queue(connection, host->handle(request));
}

void completed(void* context, MHD_Connection* connection, void** connectionContext, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*connectionContext);
  *connectionContext = nullptr;
  // A kept-alive connection has the same time again for its next request's headers.
  static_cast<WebHost*>(context)->awaitHeaders(connection);
}

// Called as soon as a request's first line is read, before its headers. The
// answer is the request's context, which answer() makes itself: none here.
void* firstLineRead(void* context, const char* /*uri*/, MHD_Connection* connection) {
  static_cast<WebHost*>(context)->requestLineRead(connection);
  return nullptr;
}

void connectionChanged(void* context, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code) {
  auto* host = static_cast<WebHost*>(context);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    host->connectionStarted(connection, socketContext);
  } else {
    host->connectionClosed(*socketContext);
    *socketContext = nullptr;
  }
}

}  // namespace

WebHost::WebHost(Configuration configuration)
    : configuration_(std::move(configuration)),
      clock_(configuration_.clock ? configuration_.clock : Clock::system()),
      token_(configuration_.token.empty() ? randomToken() : configuration_.token) {}

unsigned WebHost::waitingRoomFor(uint64_t descriptors) {
  const uint64_t others = kServerConnectionLimit + kDescriptorReserve;
  if (descriptors < others + kSmallestWaitingRoom) return kSmallestWaitingRoom;
  return static_cast<unsigned>(std::min<uint64_t>(kWaitingConnectionLimit, descriptors - others));
}

namespace {

// Raises the process's soft limit on open files to `wanted`, or to the hard
// limit when that is lower (a higher one is left as it is), and answers the
// soft limit then in force.
uint64_t raiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto allowed = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(value);
  };
  if (allowed(limit.rlim_cur) >= wanted) return allowed(limit.rlim_cur);
  const rlim_t raised = static_cast<rlim_t>(std::min(wanted, allowed(limit.rlim_max)));
  if (raised > limit.rlim_cur) {
    rlimit higher = limit;
    higher.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) limit = higher;
  }
  return allowed(limit.rlim_cur);
}

}  // namespace

void WebHost::clearInbox() {
  // Files a page uploaded that the app never took (the host stopped first).
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(configuration_.inboxDirectory, failed)) {
    // A link is removed, not followed.
    std::filesystem::remove_all(entry.path(), failed);
  }
}

WebHost::~WebHost() { stop(); }

bool WebHost::start(Error* error) {
  if (daemon_) return true;
  auto fail = [&](const std::string& why) {
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (relay_) relay_->stop();
    setError(error, Error(kPlatformErrorDomain, 1,
                          "cannot listen on 127.0.0.1:" + std::to_string(configuration_.port) + ": " + why));
    return false;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(configuration_.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  clearInbox();
  // The host accepts connections itself (the admission) and hands the server
  // each one once its first bytes say what it is.
  waitingRoom_ = waitingRoomFor(raiseDescriptorLimit(kDescriptorsWanted));
  ConnectionAdmission::Limits limits;
  limits.connections = kConnectionLimit;
  limits.tokenless = kUnauthenticatedConnectionLimit;
  limits.waiting = waitingRoom_;
  limits.grace = kConnectionGraceSeconds;
  limits.headerDeadline = configuration_.headerDeadline;
  // Each connection goes to the server through the relay, which reads every
  // head itself before the server has it.
  relay_ = std::make_unique<RequestRelay>(kMaximumBodySize, &relayAnswer,
                                          [this](uint64_t link) { relayReadLine(link); });
  if (!relay_->start()) return fail(std::strerror(errno));
  admission_ = ConnectionAdmission::create(clock_, token_, limits, [this](int fd, const sockaddr_in& peer) {
    // The server gets the relay's socket under the connection's own number.
    if (!relay_->take(fd)) return false;
    return MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == MHD_YES;
  });
  listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenSocket_ < 0) return fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenSocket_, kListenBacklog) != 0) {
    return fail(std::strerror(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::strerror(errno));
  }
  daemon_ = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr,
                             nullptr, &answer, this,
                             MHD_OPTION_NOTIFY_COMPLETED, &completed, this,
                             MHD_OPTION_NOTIFY_CONNECTION, &connectionChanged, this,
                             MHD_OPTION_URI_LOG_CALLBACK, &firstLineRead, this,
                             MHD_OPTION_CONNECTION_LIMIT, kServerConnectionLimit,
                             MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
                             // Strict about the protocol; framingFault refuses what this lets through.
                             MHD_OPTION_STRICT_FOR_CLIENT, 1,
                             MHD_OPTION_END);
  if (!daemon_) return fail("the HTTP server did not start");
  port_ = ntohs(address.sin_port);
  if (!admission_->start(listenSocket_)) return fail(std::strerror(errno));
  return true;
}

void WebHost::stop() {
  {
    std::lock_guard lock(waits_->mutex);
    waits_->stopping = true;
  }
  waits_->changed.notify_all();
  if (admission_) admission_->stop();
  if (listenSocket_ >= 0) ::close(listenSocket_);
  listenSocket_ = -1;
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  // After the server, whose last calls reach the relay.
  if (relay_) relay_->stop();
}

std::string WebHost::address() const {
  return "http://127.0.0.1:" + std::to_string(port_.load()) + "/?token=" + token_;
}

bool WebHost::runOnMain(const std::function<void()>& block) {
  if (configuration_.mainQueue->isCurrent()) {
    block();
    return true;
  }
  // 0: waiting to run, 1: running, 2: done, 3: given up (the host stopped
  // before the main loop reached the block, which then does nothing).
  auto waits = waits_;
  auto state = std::make_shared<int>(0);
  {
    std::lock_guard lock(waits->mutex);
    if (waits->stopping) return false;
  }
  configuration_.mainQueue->async([waits, state, &block] {
    {
      std::lock_guard lock(waits->mutex);
      if (*state == 3) return;
      *state = 1;
    }
    block();
    std::lock_guard lock(waits->mutex);
    *state = 2;
    waits->changed.notify_all();
  });
  std::unique_lock lock(waits->mutex);
  waits->changed.wait(lock, [&] { return *state == 2 || (waits->stopping && *state == 0); });
  if (*state != 2) {
    *state = 3;
    return false;
  }
  return true;
}

size_t WebHost::bodyLimit(const std::string& method, const std::string& path) {
  if (method != "POST") return 0;
  if (path == "/api/upload") return kMaximumBodySize;
  if (path == "/api/action") return kMaximumActionBodySize;
  if (path == "/api/lifecycle") return kMaximumJSONBodySize;
  return 0;
}

double WebHost::bodyDeadline(const std::string& method, const std::string& path) const {
  return configuration_.headerDeadline +
         static_cast<double>(bodyLimit(method, path)) / kSlowestBodyBytesPerSecond;
}

bool WebHost::presentsToken(const Request& request) const {
  std::string presented = headerValue(request, "x-tabulo-token");
  if (presented.empty()) presented = queryValue(request, "token").value_or("");
  return ConnectionAdmission::sameToken(presented, token_);
}

std::optional<WebHost::Response> WebHost::refusal(const Request& request, std::optional<uint64_t> bodySize) const {
  const std::string expectedHost = "127.0.0.1:" + std::to_string(port_.load());
  // A person who opened the page at the wrong address reads what to do.
  const bool forPage = (request.path == "/" || request.path == "/privacy.html") && request.method == "GET";
  if (headerValue(request, "host") != expectedHost) {
    if (forPage) {
      return refusedPage(421, "Tabulo answers only at http://" + expectedHost +
                                  "/. Open the address Tabulo printed when it started, as it is.");
    }
    return failure(421, "this server answers at " + expectedHost);
  }
  const bool changesState = request.method != "GET" && request.method != "HEAD";
  if (changesState) {
    auto origin = request.headers.find("origin");
    if (origin != request.headers.end() && origin->second != "http://" + expectedHost) {
      return failure(403, "requests that change the app come from its own page only");
    }
  }
  if (!presentsToken(request)) {
    if (forPage) {
      return refusedPage(403, "This address lacks the token of this run of Tabulo. Open the address Tabulo "
                              "printed when it started (it ends in ?token= and a code that changes with every "
                              "start).");
    }
    return failure(403, "the address's token is missing or wrong");
  }
  const bool known = (request.path == "/" && request.method == "GET") ||
                     (request.path == "/privacy.html" && request.method == "GET") ||
                     (request.path == "/api/tree" && request.method == "GET") ||
                     (request.path == "/api/action" && request.method == "POST") ||
                     (request.path == "/api/upload" && request.method == "POST") ||
                     (request.path == "/api/download" && request.method == "GET") ||
                     (request.path == "/api/photo" && request.method == "GET") ||
                     (request.path == "/api/image" && request.method == "GET") ||
                     (request.path == "/api/lifecycle" && request.method == "POST");
  if (!known) return failure(404, "no such address");
  if (request.bodyTooLarge || (bodySize && *bodySize > bodyLimit(request.method, request.path))) {
    return failure(413, "the request is too large");
  }
  return std::nullopt;
}

WebHost::Response WebHost::handle(const Request& request) {
  if (std::optional<Response> refused = refusal(request, request.body.size())) return *refused;
  if (request.path == "/") return page("index.html");
  if (request.path == "/privacy.html") return page("privacy.html");
  if (request.path == "/api/photo") return photo(request);
  if (request.path == "/api/image") return image(request);
  Response response = failure(503, "the app is closing");
  // A host that is stopping does not run the block: the response stays the 503 above.
  (void)runOnMain([&] { response = handleOnMain(request); });
  return response;
}

// The server's news of its connections goes to the admission, which knows
// each by a number kept as the server's socket context, so that a late call
// can never reach a later connection.

namespace {
// What the server keeps for each connection: the admission's number for it
// and the relay's.
struct ConnectionContext {
  uint64_t number = 0;
  uint64_t link = 0;
};
uint64_t connectionNumber(void* socketContext) {
  return socketContext ? static_cast<ConnectionContext*>(socketContext)->number : 0;
}
uint64_t connectionNumber(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? connectionNumber(info->socket_context) : 0;
}
}  // namespace

void WebHost::connectionStarted(MHD_Connection* connection, void** socketContext) {
  // The server's socket (the relay's, under the number the admission handed over).
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto* context = new ConnectionContext();
  context->number = admission_->started(fd ? fd->connect_fd : -1);
  context->link = relay_->started(fd ? fd->connect_fd : -1);
  *socketContext = context;
  bool lineFirst = false;
  {
    std::lock_guard lock(links_.mutex);
    links_.numbers[context->link] = context->number;
    lineFirst = links_.linesFirst.erase(context->link) > 0;
  }
  if (lineFirst) admission_->lineRead(context->number);
}

// The relay reads a head whole before the server has any of it: the first
// line it saw tells the admission the connection has begun a request.
void WebHost::relayReadLine(uint64_t link) {
  uint64_t number = 0;
  {
    std::lock_guard lock(links_.mutex);
    auto found = links_.numbers.find(link);
    if (found == links_.numbers.end()) {
      // Not started yet (or closed already: a link far older than the
      // newest is never started, and goes).
      std::erase_if(links_.linesFirst, [link](uint64_t early) { return early + 1024 < link; });
      links_.linesFirst.insert(link);
      return;
    }
    number = found->second;
  }
  admission_->lineRead(number);
}

void WebHost::requestLineRead(MHD_Connection* connection) { admission_->lineRead(connectionNumber(connection)); }

void WebHost::headersArrived(MHD_Connection* connection, const Request& request) {
  admission_->headersArrived(connectionNumber(connection), presentsToken(request),
                             bodyDeadline(request.method, request.path));
}

void WebHost::bodyArrived(MHD_Connection* connection) { admission_->bodyArrived(connectionNumber(connection)); }

void WebHost::awaitHeaders(MHD_Connection* connection) { admission_->requestEnded(connectionNumber(connection)); }

void WebHost::connectionClosed(void* socketContext) {
  auto* context = static_cast<ConnectionContext*>(socketContext);
  if (!context) return;
  admission_->closed(context->number);
  {
    std::lock_guard lock(links_.mutex);
    links_.numbers.erase(context->link);
    links_.linesFirst.erase(context->link);
  }
  delete context;
}

WebHost::Response WebHost::handleOnMain(const Request& request) {
  try {
    if (request.path == "/api/tree") return tree();
    if (request.path == "/api/action") return action(request);
    if (request.path == "/api/upload") return upload(request);
    if (request.path == "/api/download") return download(request);
    if (request.path == "/api/lifecycle") return lifecycle(request);
  } catch (const std::exception& exception) {
    return failure(500, exception.what());
  }
  return failure(404, "no such address");
}

WebHost::Response WebHost::page(const char* name) {
  auto bytes = readFile(configuration_.pageDirectory / name, 4 * 1024 * 1024);
  if (!bytes) return failure(500, "the page is missing");
  Response response;
  response.contentType = "text/html; charset=utf-8";
  response.body = std::move(*bytes);
  response.headers["Content-Security-Policy"] =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:; "
      "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  return response;
}

namespace {
// The controller that `screen` or one of the controllers it contains presents.
std::shared_ptr<ViewController> presentedWithin(const std::shared_ptr<ViewController>& screen, int depth = 0) {
  if (screen->presentedViewController()) return screen->presentedViewController();
  if (depth > 32) return nullptr;
  for (const auto& child : screen->children()) {
    if (auto presented = presentedWithin(child, depth + 1)) return presented;
  }
  return nullptr;
}

bool canGoBack(NavigationController& navigation) {
  const auto& stack = navigation.viewControllers();
  return stack.size() > 1 && !stack.back()->navigationItem().hidesBackButton;
}
}  // namespace

std::vector<std::shared_ptr<ViewController>> WebHost::chain() {
  std::vector<std::shared_ptr<ViewController>> screens;
  std::shared_ptr<ViewController> screen = configuration_.rootController ? configuration_.rootController() : nullptr;
  while (screen && screens.size() < 64) {
    screens.push_back(screen);
    screen = presentedWithin(screen);
  }
  return screens;
}

std::shared_ptr<ViewController> WebHost::screenAt(const Request& request, Response* failed) {
  auto identity = parseIdentity(queryValue(request, "screen"));
  for (const auto& screen : chain()) {
    if (identity && screen->identity() == *identity) return screen;
  }
  *failed = failure(404, "no such screen");
  return nullptr;
}

std::string WebHost::screensJSON(ViewNode* front) {
  std::string body = "[";
  bool first = true;
  for (const auto& screen : chain()) {
    if (!first) body += ',';
    first = false;
    body += "{\"id\":" + std::to_string(screen->identity()) + ",\"class\":" + Json(screen->className()).dump() +
            ",\"style\":" + Json(toString(screen->modalPresentationStyle())).dump();
    // The platform's back button of a navigation stack, with the label the
    // screen it returns to gives it (empty: the chevron alone). The stack is
    // laid out first, as before every drawing.
    if (auto navigation = std::dynamic_pointer_cast<NavigationController>(screen)) {
      navigation->viewWillLayoutSubviews();
      if (canGoBack(*navigation)) {
        const auto& stack = navigation->viewControllers();
        body += ",\"back\":" + Json(stack[stack.size() - 2]->navigationItem().backButtonLabel()).dump();
      }
    }
    ViewNode snapshot = screen->snapshot();
    body += ",\"node\":" + snapshot.toJSON() + "}";
    if (front) *front = std::move(snapshot);
  }
  return body + "]";
}

uint64_t WebHost::currentVersion(ViewNode* front) {
  std::string screens = screensJSON(front);
  if (version_ == 0 || screens != shownScreens_) {
    shownScreens_ = std::move(screens);
    ++version_;
  }
  return version_;
}

WebHost::Response WebHost::tree(const std::string& refused) {
  const uint64_t version = currentVersion();
  std::string body = "{";
  if (!refused.empty()) body += "\"refused\":" + Json(refused).dump() + ",";
  body += "\"version\":" + std::to_string(version) +
          ",\"uploadLimit\":" + std::to_string(bodyLimit("POST", "/api/upload")) + ",\"screens\":" + shownScreens_;
  if (configuration_.urlOpener) {
    auto opened = configuration_.urlOpener->takePending();
    if (!opened.empty()) body += ",\"open\":" + Json(opened).dump();
    auto refused = configuration_.urlOpener->takeRefused();
    if (!refused.empty()) body += ",\"cannotOpen\":" + Json(refused).dump();
  }
  body += "}";
  Response response;
  response.body = std::move(body);
  return response;
}

namespace {

// The node that `path` (ids from the screen's node down) names in
// `root`, with the nodes above it (root first); none when a step is missing,
// hidden or names two siblings.
const ViewNode* resolveNode(const ViewNode& root, const Json& path, std::vector<const ViewNode*>& above) {
  const ViewNode* node = &root;
  for (const Json& step : path) {
    if (node->hidden) return nullptr;
    const ViewNode* next = nullptr;
    for (const ViewNode& child : node->children) {
      if (child.id != step.get_ref<const std::string&>()) continue;
      if (next) return nullptr;
      next = &child;
    }
    if (!next) return nullptr;
    above.push_back(node);
    node = next;
  }
  return node->hidden ? nullptr : node;
}

// A grid cell's place from its name, "row,section".
std::optional<std::pair<int64_t, int64_t>> cellPlace(const std::string& id) {
  const size_t comma = id.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto row = parseIndex(id.substr(0, comma));
  auto section = parseIndex(id.substr(comma + 1));
  if (!row || !section) return std::nullopt;
  return std::pair{static_cast<int64_t>(*row), static_cast<int64_t>(*section)};
}

}  // namespace

WebHost::Response WebHost::action(const Request& request) {
  if (request.body.size() > kMaximumActionBodySize) return failure(413, "the request is too large");
  Json json = Json::parse(request.body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return failure(400, "the body is not a JSON object");
  auto versionField = json.find("version");
  auto screenField = json.find("screen");
  auto nodeField = json.find("node");
  auto actionField = json.find("action");
  auto eventField = json.find("event");
  if (versionField == json.end() || !versionField->is_number_unsigned() || screenField == json.end() ||
      !screenField->is_number_unsigned()) {
    return failure(400, "an action needs the tree's version and a screen");
  }
  // A node's path, or one of the actions the platform draws for a screen itself.
  const bool byNode = nodeField != json.end();
  if (byNode == (actionField != json.end())) return failure(400, "an action names a node or a screen's action");
  if (byNode) {
    if (!nodeField->is_array() || nodeField->size() > kMaximumPathLength) return failure(400, "a node's path is a list of ids");
    for (const Json& step : *nodeField) {
      if (!step.is_string() || step.get_ref<const std::string&>().size() > kMaximumActionName) {
        return failure(400, "a node's path is a list of ids");
      }
    }
  } else if (!actionField->is_string() || actionField->get_ref<const std::string&>().empty() ||
             actionField->get_ref<const std::string&>().size() > kMaximumActionName) {
    return failure(400, "the action name is not valid");
  }
  std::string event;
  if (eventField != json.end()) {
    if (!eventField->is_string() || (*eventField != "return" && *eventField != "delete")) {
      return failure(400, "an event is \"return\" or \"delete\"");
    }
    event = eventField->get<std::string>();
  }
  Object value;
  if (auto valueField = json.find("value"); valueField != json.end()) {
    auto converted = toObject(*valueField);
    if (!converted) return failure(400, "the value is too large or not valid");
    value = std::move(*converted);
  }

  // Only what the page saw may be acted on: the tree it drew is the current
  // one, and the screen and node it names are in it. Anything else is
  // refused unchanged, with the tree as it is now.
  ViewNode snapshot;  // the front screen's, as the version was taken from it
  if (versionField->get<uint64_t>() != currentVersion(&snapshot)) return tree("stale");
  auto screens = chain();
  const uint64_t identity = screenField->get<uint64_t>();
  auto found = std::find_if(screens.begin(), screens.end(),
                            [identity](const auto& screen) { return screen->identity() == identity; });
  if (found == screens.end()) return tree("gone");
  const std::shared_ptr<ViewController> screen = *found;
  if (found + 1 != screens.end()) return tree("covered");

  if (!byNode) {
    const std::string& name = actionField->get_ref<const std::string&>();
    // The back button of a navigation stack belongs to the platform.
    if (name == "navigation.back") {
      auto navigation = std::dynamic_pointer_cast<NavigationController>(screen);
      if (!navigation || !canGoBack(*navigation)) return tree("gone");
      navigation->popViewController(true);
      return tree();
    }
    // The document picker reports a cancel through the host.
    if (name == "documentPicker.cancel") {
      auto picker = std::dynamic_pointer_cast<DocumentPickerViewController>(screen);
      if (!picker) return tree("gone");
      picker->cancel();
      return tree();
    }
    // The share sheet is finished by the page once the file is downloaded.
    if (name == "share.complete") {
      if (!std::dynamic_pointer_cast<ActivityViewController>(screen)) return tree("gone");
      if (!value.stringValue() && value.type() != Object::Type::Null) return failure(400, "an activity type is a text");
      screen->performAction(name, value);
      return tree();
    }
    return failure(400, "no such action of a screen");
  }

  std::vector<const ViewNode*> above;
  const ViewNode* node = resolveNode(snapshot, *nodeField, above);
  if (!node) return tree("gone");
  const ViewNode* parent = above.empty() ? nullptr : above.back();
  std::string name;
  const ViewNode* carrier = node;  // the node whose action it is
  if (event == "delete") {
    // A list's delete, given the offset of the row where it is now.
    if (!parent || parent->kind != "list" || parent->action.empty()) return failure(400, "only a list's row is deleted");
    carrier = parent;
    name = parent->action;
    value = Object(Array{Object(static_cast<int64_t>(node - parent->children.data()))});
  } else if (event == "return") {
    auto returnAction = node->properties.find("returnAction");
    if (node->kind != "textField" || returnAction == node->properties.end()) {
      return failure(400, "this control takes no Return");
    }
    name = returnAction->second;
    value = Object();
  } else if (node->action.empty() && parent && parent->kind == "grid" &&
             (node->kind == "cell" || node->kind == "imageCell")) {
    // A tap on a grid's cell is the grid's, at the cell's place.
    auto place = cellPlace(node->id);
    if (!place) return failure(400, "the cell has no place");
    carrier = parent;
    name = parent->action;
    value = Object(Dictionary{{"row", Object(place->first)}, {"section", Object(place->second)}});
  } else {
    name = node->action;
  }
  if (name.empty()) return failure(400, "this node takes no action");
  if (!node->enabled || !carrier->enabled) return tree("disabled");
  std::string message;
  if (event.empty() && !valueFits(*carrier, value, message)) return failure(400, message);
  if (!screen->performAction(name, value)) return tree("gone");
  return tree();
}

WebHost::Response WebHost::upload(const Request& request) {
  Response failed;
  auto screen = screenAt(request, &failed);
  if (!screen) return failed;
  if (auto picker = std::dynamic_pointer_cast<ImagePickerController>(screen)) {
    if (!isJPEGOrPNG(request.body)) return failure(415, "a photo is a JPEG or PNG file");
    picker->pickImage(std::vector<uint8_t>(request.body.begin(), request.body.end()));
    return tree();
  }
  auto documents = std::dynamic_pointer_cast<DocumentPickerViewController>(screen);
  if (!documents) return failure(409, "this screen takes no file");
  std::error_code failedIO;
  std::filesystem::create_directories(configuration_.inboxDirectory, failedIO);
  if (failedIO) return failure(500, "cannot make the inbox: " + failedIO.message());
  // Each copy in a new directory of its own, under the name it was picked by.
  std::string folder = (configuration_.inboxDirectory / "upload-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    return failure(500, "cannot make a place in the inbox: " + std::string(std::strerror(errno)));
  }
  const std::filesystem::path target =
      std::filesystem::path(folder) / uploadFileName(queryValue(request, "name").value_or("Document"));
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    out.close();
    if (!out) {
      std::filesystem::remove_all(folder, failedIO);
      return failure(500, "cannot copy the file into the inbox");
    }
  }
  documents->pick({target});
  // The picker's receiver has read the file: the copy is not kept.
  std::filesystem::remove_all(folder, failedIO);
  return tree();
}

WebHost::Response WebHost::download(const Request& request) {
  Response failed;
  auto screen = screenAt(request, &failed);
  if (!screen) return failed;
  auto sheet = std::dynamic_pointer_cast<ActivityViewController>(screen);
  if (!sheet) return failure(409, "this screen shares no file");
  auto item = parseIndex(queryValue(request, "item"));
  if (!item || *item >= sheet->activityItems().size()) return failure(404, "no such file");
  const std::filesystem::path& path = sheet->activityItems()[*item];
  auto bytes = readFile(path, kMaximumDownload);
  if (!bytes) return failure(404, "the file cannot be read");
  Response response;
  response.contentType = contentTypeFor(path);
  response.body = std::move(*bytes);
  std::string plain = plainFileName(path.filename().string());
  std::string ascii;
  for (char c : plain) ascii += static_cast<unsigned char>(c) < 0x80 ? c : '_';
  response.headers["Content-Disposition"] =
      "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percentEncoded(path.filename().string());
  return response;
}

WebHost::Response WebHost::photo(const Request& request) {
  auto name = queryValue(request, "name");
  if (!name || !isPlainFileName(*name)) return failure(400, "not a photo name");
  const std::string extension = lowerExtension(*name);
  if (extension != ".jpg" && extension != ".jpeg" && extension != ".png") return failure(400, "not a photo name");
  auto bytes = readFile(configuration_.photosDirectory / *name, kMaximumBodySize * 4);
  if (!bytes) return failure(404, "no such photo");
  Response response;
  response.contentType = contentTypeFor(*name);
  response.body = std::move(*bytes);
  return response;
}

WebHost::Response WebHost::image(const Request& request) {
  auto name = queryValue(request, "name");
  if (!name || !isImageName(*name)) return failure(400, "not an image name");
  if (configuration_.imagesDirectory.empty()) return failure(404, "no such image");
  auto bytes = readFile(configuration_.imagesDirectory / (*name + ".png"), kMaximumBodySize);
  if (!bytes) return failure(404, "no such image");
  Response response;
  response.contentType = "image/png";
  response.body = std::move(*bytes);
  return response;
}

WebHost::Response WebHost::lifecycle(const Request& request) {
  if (request.body.size() > kMaximumJSONBodySize) return failure(413, "the request is too large");
  Json json = Json::parse(request.body, nullptr, false);
  auto state = json.is_object() ? json.find("state") : json.end();
  if (json.is_discarded() || !json.is_object() || state == json.end() || !state->is_string() ||
      (*state != "active" && *state != "inactive")) {
    return failure(400, "the state is \"active\" or \"inactive\"");
  }
  const bool active = *state == "active";
  if (active_ != active && configuration_.notificationCenter) {
    active_ = active;
    configuration_.notificationCenter->post(active ? kApplicationDidBecomeActiveNotification
                                                   : kApplicationWillResignActiveNotification);
  }
  Response response;
  response.body = "{}";
  return response;
}

}  // namespace platform
