// platform::RequestRelay — stands between the web host's connections and its
// HTTP library, so that the library parses only heads the host has read
// itself (platform/http/RequestHead.h), however they arrive: whole, split
// across packets, a byte at a time, later on a kept-alive connection, or
// pipelined behind others.
//
// Each connection the host hands over is taken by the relay, which puts one
// end of a local socket pair in its place, under the same descriptor number,
// for the library: so whatever the host does to that descriptor (shutting a
// connection down at its deadline) reaches the library's side, and what the
// library answered before it still goes to the client. From the client's
// bytes the relay reads each request's head raw, through its empty line, and
// judges it:
//   - a head the reader refuses (400, 501, 505), one longer than
//     kMaxHeadBytes without its end (431), or one whose Content-Length is
//     past `maxContent` (413) is answered by the relay itself, once, after
//     the answers to the requests before it, and the connection closed: the
//     library never sees it, and nothing after it is read;
//   - any other head goes to the library as it came (the empty lines before
//     its request line left out), then its body exactly as the head frames it
//     (platform/http/BodyFraming.h), no byte past its end. The next bytes are
//     read as the next head, by the same rules.
// A body that cannot be followed (a chunk size line that is not one, more
// chunked content than `maxContent`) ends the connection: what came before
// the fault is the library's, which is told the client has sent all it
// will; the request is answered by the relay (400, or 413) unless the
// library has answered it already. After a request that closes its
// connection (HTTP/1.0, or "Connection: close"), nothing more is read.
//
// The library's answers go back to the client as they come. The relay reads
// their heads to count them (their bodies are framed by Content-Length, none
// after a HEAD or an interim 1xx): an answer of its own is written only once
// the library has answered every request before it and has not closed the
// connection with an answer of its own ("Connection: close").
//
// When the client ends its side, the library is told the same; when the
// library ends a connection, the relay writes what is left to the client
// (for at most kLingerSeconds), shuts its side down, and reads and drops what
// the client still sends for that long, so that closing does not reset the
// connection before the answer is read (at most kMostLingering at once).
//
// Threads: one thread of the relay's own moves every connection's bytes.
// take and started may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

class RequestRelay {
 public:
  static constexpr size_t kMaxHeadBytes = 16 * 1024;
  static constexpr double kLingerSeconds = 0.5;
  // The most connections lingering so at once (they hold a descriptor each
  // outside the server's count): past it, the rest are closed at once.
  static constexpr size_t kMostLingering = 256;
  // The most bytes held for one direction of a connection before the relay
  // stops reading that direction's source.
  static constexpr size_t kBufferBytes = 256 * 1024;

  // The whole answer (status line, fields, body) to a request the relay
  // refuses: its status, the status line's text after "HTTP/1.1 ", and why.
  using Answer = std::function<std::string(int status, const std::string& statusLine, const std::string& reason)>;
  // Told (on the relay's thread) that a request's first line on the
  // connection `link` is in while the rest of its head is not.
  using LineRead = std::function<void(uint64_t link)>;

  RequestRelay(size_t maxContent, Answer answer, LineRead lineRead);
  ~RequestRelay();
  RequestRelay(const RequestRelay&) = delete;
  RequestRelay& operator=(const RequestRelay&) = delete;

  // Starts the relay's thread; false when its descriptors cannot be made.
  [[nodiscard]] bool start();
  // Ends the thread and closes every connection's sockets.
  void stop();

  // Takes the client's connected socket `fd`, which from then on is the
  // library's end of the pair (to hand to the library; closed by it). False,
  // with `fd` closed, when the pair cannot be made.
  [[nodiscard]] bool take(int fd);
  // The library started the connection on `fd`: the relay's number for it
  // (the one lineRead names), 0 for a socket the relay did not take.
  uint64_t started(int fd);

  // Connections the relay holds (for tests).
  size_t links() const;

 private:
  struct Link;
  void run();
  void wake() const;
  // Moves what can be moved on `link`; false once it is over.
  bool pump(Link& link, short clientEvents, short serverEvents, double now);
  // Reads heads and bodies from the client's bytes, as far as they go.
  void judge(Link& link);
  // Counts the library's answers among the bytes it sent.
  void countAnswers(Link& link);
  void refuse(Link& link, int status, const std::string& statusLine, const std::string& reason);
  void finish(Link& link, double now);

  const size_t maxContent_;
  const Answer answer_;
  const LineRead lineRead_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> incoming_;       // taken, not yet the thread's
  std::unordered_map<int, uint64_t> startingByFd_;    // taken, not yet started (the last taken on each)
  size_t linkCount_ = 0;
  uint64_t lastLink_ = 0;

  std::unordered_map<uint64_t, std::unique_ptr<Link>> links_;  // the thread's own
  int wakeFd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace platform
