// platform::WebHost — shows the app's screens in a browser on this machine.
//
// An HTTP server (libmicrohttpd) bound to 127.0.0.1 serves one page and a JSON
// interface over the window's root controller and its chain of presented
// controllers:
//   GET  /                      the page (index.html from the page directory)
//   GET  /api/tree              {"version":v,"uploadLimit":n,"screens":
//                               [screen, ...],"open":[url, ...],
//                               "cannotOpen":[scheme, ...]}: the root
//                               first, then each presented controller, each
//                               as {"id":..,"class":..,"style":..,"node":..}
//                               with its identity (ViewController::identity),
//                               its presentation style and its snapshot (and
//                               the label of a navigation stack's way back,
//                               empty for the chevron alone); the largest
//                               upload taken; the URLs the app has opened
//                               since, for the page to open, and the schemes
//                               of those it could not open, for the page to
//                               say so. The version
//                               grows whenever the screens differ from the
//                               ones last answered.
//   POST /api/action            {"version":v,"screen":id,"node":[id, ...],
//                               "event":e,"value":x}: a tap or change on the
//                               node that the path of ids (from the screen's
//                               node down) names; or {"version":v,"screen":id,
//                               "action":a,"value":x} for the controls the
//                               page draws for a screen itself (a = the
//                               navigation stack's "navigation.back", the
//                               document picker's "documentPicker.cancel",
//                               the share sheet's "share.complete").
//                               Answered with the new tree.
//   POST /api/upload?screen=id&name=f  the body is a picked file: copied into
//                               the inbox for a document picker, handed over
//                               as JPEG or PNG bytes to an image picker
//   GET  /api/download?screen=id&item=j  a file of a share sheet
//   GET  /api/photo?name=f      a cell photo from the photos directory
//   GET  /api/image?name=n      one of the app's own pictures (n.png in the
//                               images directory; n of letters, digits, '-'
//                               and '_')
//   POST /api/lifecycle         {"state":"active"|"inactive"}: the page was
//                               shown or hidden
// Every request presents the per-run token (query `token` or header
// X-Tabulo-Token); the Host header must name 127.0.0.1 and the server's port;
// a POST that carries an Origin must come from the page's own origin. No CORS
// headers are sent. These checks, the route and the body's announced length
// are judged as soon as the headers have arrived: a refused request is
// answered before any of its body is read, and a body is read only up to the
// limit of its route (bodyLimit: none for GET, kMaximumActionBodySize for
// actions, kMaximumJSONBodySize for the life cycle, kMaximumBodySize for an
// upload). A Content-Length past the limit, however many digits it is written
// with, is answered 413 and the connection closed; a chunked body that grows
// past it is read to its end (within its deadline), dropped and answered 413
// (past kMaximumBodySize, the most any route takes, it is answered at once).
// Every head on every connection, however it arrives (whole, split, a byte at
// a time, later on a kept-alive connection, pipelined), is read raw by the
// head reader both of the project's servers share before the HTTP library
// has a byte of it: the host's RequestRelay stands between each connection
// and the library, and hands it only heads the reader took, each followed by
// its body exactly as the head frames it. A head that could be read two ways
// (platform/http/RequestHead.h: a line not ended by CR LF, a folded line, two
// Host or Content-Length fields or no Host, a Content-Length that is not
// digits, Transfer-Encoding with Content-Length or in HTTP/1.0, white space in
// or after a field's name, a control character in a value, chunked written
// with white space around it: 400; a transfer coding other than chunked
// alone: 501; a version other than 1.0 and 1.1: 505) is answered by the relay
// itself, once, after the answers to the requests before it, and the
// connection closed; nothing after it is read as a request.
// Every refused request ends its connection, so a connection kept alive has
// shown the token. HEAD is answered as GET is, without the body. Every connection must complete
// the headers of each request within `headerDeadline` seconds from its start
// (or from the end of its previous request), however slowly it trickles them,
// and then the request's body within bodyDeadline (the header deadline again
// plus the time the route's limit takes at kSlowestBodyBytesPerSecond), however
// slowly it trickles that; otherwise it is closed. Which connections the
// HTTP server gets, and when, is ConnectionAdmission's: the host accepts
// connections itself and hands each over once its first bytes say what it
// is, the page's requests (those that present the token) ahead of any other;
// a connection that sends less than a request's first line is never handed
// over and goes at the end of its grace (kConnectionGraceSeconds); one that
// sends nothing waits in a room of kWaitingConnectionLimit until its header
// deadline, and a full room takes each newcomer in the place of one that has
// sent less, else the one silent longest (see ConnectionAdmission.h). The
// host accepts every connection as it comes, so none waits in the listen
// queue, and raises the process's soft limit on open files (to
// kDescriptorsWanted, or the hard limit when that is lower) so that the room
// has its descriptors. Connections on which no request has yet presented
// the token hold at most kUnauthenticatedConnectionLimit of the server's
// kConnectionLimit places, and the server is never handed more than
// kConnectionLimit connections of any kind: at the limit, a place is made for
// a request of the page's by closing the connection that has sent least, or
// the idlest of the page's own between requests.
// Files uploaded for a document picker are copied
// into the inbox, each in a directory of its own under the name it was picked
// by (only what no file name may hold is changed), handed over, and removed
// once the picker has them; the inbox is emptied when the host starts.
//
// An action is applied only to what the page saw: when `version` is the
// current one, the screen it names is in the chain and in front, and the
// node its path names is there, shown and enabled. Otherwise it is refused
// with nothing changed, answered with the tree as it is now and "refused"
// saying why ("stale", "gone", "covered", "disabled"): a well-formed request
// that came too late is no error, and a repeated click or a page left behind
// by another one never acts on another document or cell.
// The node's own action is performed, with its value checked against the
// node (grid positions in range, slider values within bounds, colour
// components from 0 to 1, texts for text fields); a tap on a grid's cell
// (named "row,section", without an action of its own) is the grid's action
// at that place; event "return" on a text field is its
// properties["returnAction"]; event "delete" on a list's row is the list's
// action with the row's offset in the list as it is now. A text is bounded
// only by the action's body: what a screen takes is the screen's to judge
// (and to say), so the host hands it over whole.
//
// Requests are handled on the server's thread; everything that touches a
// controller runs on the main queue, in the order the requests arrive, while
// the server's thread waits. stop() (or the destructor) ends the waits and the
// server; call it from the main thread once the main loop has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/ViewController.h"
#include "platform/http/ConnectionAdmission.h"
#include "platform/ui/web/RequestRelay.h"
#include "platform/ui/web/WebURLOpener.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace platform {

class WebHost {
 public:
  struct Configuration {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<NotificationCenter> notificationCenter;
    // The window's root controller, asked on the main queue at every request.
    std::function<std::shared_ptr<ViewController>()> rootController;
    std::filesystem::path pageDirectory;    // holds index.html and privacy.html
    std::filesystem::path photosDirectory;  // cell photos, served by name
    std::filesystem::path imagesDirectory;  // the app's pictures, served by name
    std::filesystem::path inboxDirectory;   // where uploaded documents are copied
    // URLs the app opens go to the page with the next tree (may be null).
    std::shared_ptr<WebURLOpener> urlOpener;
    uint16_t port = 0;                      // 0: any free port
    std::string token;                      // empty: a random one
    double headerDeadline = 5;              // seconds a connection has for its request's headers
    std::shared_ptr<Clock> clock;           // null: Clock::system()
  };

  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool bodyTooLarge = false;
  };

  struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
  };

  // The largest request bodies taken: an uploaded file, an action's JSON
  // (room for a text field's text of 1 MiB however the page escapes it, at
  // most 6 bytes of JSON per byte of text), and other JSON.
  static constexpr size_t kMaximumBodySize = 20 * 1024 * 1024;
  static constexpr size_t kMaximumActionBodySize = 8 * 1024 * 1024;
  static constexpr size_t kMaximumJSONBodySize = 1024 * 1024;
  // Connections open at once, and how many of them may be ones on which no
  // request has presented the token yet (see the header comment).
  static constexpr unsigned kConnectionLimit = 128;
  // The HTTP library's own limit, which the host never reaches (past it the
  // library stops serving for good): it still counts a connection for a
  // moment after telling the host it closed.
  static constexpr unsigned kServerConnectionLimit = 2 * kConnectionLimit;
  static constexpr unsigned kUnauthenticatedConnectionLimit = 16;
  static constexpr unsigned kIdleTimeoutSeconds = 60;
  // How long a connection has to send a request's first line (one that has
  // sent nothing is safe from being closed for a newer one that long unless
  // the room overflows with such), and how many connections wait for the
  // server at once: four times what a process may hold open under the usual
  // soft limit of 1024 open files, at a descriptor each (the room's sockets
  // hold no data the host has read). A flood of more is met by the rule for
  // a full room (see ConnectionAdmission.h).
  static constexpr double kConnectionGraceSeconds = 1.0;
  static constexpr unsigned kWaitingConnectionLimit = 4096;
  // The descriptors the host wants the process to be allowed: the room, the
  // server's connections and kDescriptorReserve for everything else the app
  // opens (files, the clock's and threads' descriptors, the network client's
  // connections). With fewer, the room gets what the others leave, but never
  // less than kSmallestWaitingRoom.
  static constexpr unsigned kDescriptorReserve = 512;
  static constexpr unsigned kDescriptorsWanted = kWaitingConnectionLimit + kServerConnectionLimit + kDescriptorReserve;
  static constexpr unsigned kSmallestWaitingRoom = 128;
  // The room for `descriptors` allowed to the process.
  static unsigned waitingRoomFor(uint64_t descriptors);
  // The listen queue: the host accepts as connections come, so it holds only
  // the moment's newcomers; long enough that a burst of connections never
  // makes the system turn the page's away to try again a second later (the
  // system may cap it: net.core.somaxconn, 4096 by default).
  static constexpr int kListenBacklog = static_cast<int>(kWaitingConnectionLimit);
  // The slowest a body may arrive over the whole of its route's limit.
  static constexpr double kSlowestBodyBytesPerSecond = 1024 * 1024;
  // The most body a request to `path` with `method` may carry.
  static size_t bodyLimit(const std::string& method, const std::string& path);
  // Seconds a request to `path` with `method` has for its body once its
  // headers are in: the header deadline plus bodyLimit at the slowest rate.
  double bodyDeadline(const std::string& method, const std::string& path) const;

  // Checks the configuration; the server is not started yet.
  explicit WebHost(Configuration configuration);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Starts listening on 127.0.0.1; false with `error` when it cannot.
  [[nodiscard]] bool start(Error* error = nullptr);
  void stop();

  uint16_t port() const { return port_; }
  // The waiting room's size, set by start() from the descriptors allowed.
  unsigned waitingRoom() const { return waitingRoom_; }
  const std::string& token() const { return token_; }
  // The address to open: http://127.0.0.1:PORT/?token=TOKEN
  std::string address() const;

  // Answers one request (any thread; the server calls it). Exposed for tests.
  Response handle(const Request& request);
  // The answer a request gets from its headers alone (Host, token, Origin,
  // route, and the body size announced or read so far); none when it may go on.
  [[nodiscard]] std::optional<Response> refusal(const Request& request, std::optional<uint64_t> bodySize) const;

  // Called by the server's thread as connections come, send a request's
  // headers and its body, finish the request and go.
  void connectionStarted(MHD_Connection* connection, void** socketContext);
  void headersArrived(MHD_Connection* connection, const Request& request);
  // The first line of a request on the connection has been read.
  void requestLineRead(MHD_Connection* connection);
  void bodyArrived(MHD_Connection* connection);
  void awaitHeaders(MHD_Connection* connection);
  void connectionClosed(void* socketContext);

 private:
  Response handleOnMain(const Request& request);
  // The tree as it is now; with `refused`, the answer to an action refused
  // for that reason.
  Response tree(const std::string& refused = {});
  // The screens' JSON as the page draws them (and the front screen's
  // snapshot in `front`), and its version.
  std::string screensJSON(ViewNode* front = nullptr);
  uint64_t currentVersion(ViewNode* front = nullptr);
  Response action(const Request& request);
  Response upload(const Request& request);
  Response download(const Request& request);
  Response photo(const Request& request);
  Response image(const Request& request);
  Response lifecycle(const Request& request);
  // A page of the page directory (index.html, the app; privacy.html, what it records).
  Response page(const char* name);
  std::vector<std::shared_ptr<ViewController>> chain();
  std::shared_ptr<ViewController> screenAt(const Request& request, Response* failure);
  // Runs `block` on the main queue and waits; false once the host is stopping.
  [[nodiscard]] bool runOnMain(const std::function<void()>& block);
  // Whether the request presents the per-run token.
  bool presentsToken(const Request& request) const;
  void clearInbox();

  Configuration configuration_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ConnectionAdmission> admission_;
  std::unique_ptr<RequestRelay> relay_;
  // The admission's number for each of the relay's connections the server
  // has started, and those whose first line the relay saw before that.
  struct Links {
    std::mutex mutex;
    std::unordered_map<uint64_t, uint64_t> numbers;
    std::unordered_set<uint64_t> linesFirst;
  };
  Links links_;
  void relayReadLine(uint64_t link);
  std::string token_;
  std::atomic<uint16_t> port_{0};
  unsigned waitingRoom_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  int listenSocket_ = -1;
  std::optional<bool> active_;
  // The screens last answered and their version (main queue only).
  std::string shownScreens_;
  uint64_t version_ = 0;

  struct Waits {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
  };
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

}  // namespace platform
