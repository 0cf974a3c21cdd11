// GuardedServer — the collection service's plain HTTP server, holding every
// request, head and body, to limits before a route sees it.
//
// The HTTP library gives each connection it accepts a thread at once, which
// waits there for the request's head, and reads that head line by line with a
// time-out for each read only, so a peer that sends nothing, or trickles a
// byte every few seconds, keeps a thread for as long as it likes; it takes any
// number of header lines and a chunk size line of any length; and after an
// answer given before a body was read it reads that body as the next request.
//
// Here a connection holds no thread until its request's head is in: each
// accepted socket waits in an admission (platform/http/ConnectionAdmission.h)
// that watches all of them from one thread, peeking at what they sent, and
// hands one to a thread once its head is whole (or is more than a head may
// be). In the admission's room (kWaitingConnections places) a connection has
// `headDeadline` seconds from its accept to send its head; while the room is
// half full or more, one that has sent part of a head has kTrickleGrace
// seconds; a full room takes a newcomer in the place of the oldest that sent
// part of a head, else of the one silent longest past kTrickleGrace, and
// otherwise leaves newcomers in the listen queue. A whole head waits for a
// thread as long as it takes, in the order it came.
//
// Each connection with a thread is read through a stream of its own that:
//   - ends the connection when a request's head (request line, header lines
//     and the empty line) is not complete `headDeadline` seconds after the
//     connection came (for a kept-alive connection: after its next request's
//     first byte), however it trickles;
//   - answers 431 and closes once a head holds more than kMaxHeaderLines
//     header lines, kMaxHeadBytes bytes or a line longer than
//     platform::RequestHead::kMaxLineBytes, as soon as it passes one, before
//     reading more of it;
//   - reads each head whole and judges it (platform/http/RequestHead.h)
//     before the HTTP library sees a byte of it: a head that could be read
//     two ways (a bare CR or LF, a folded line, white space before a colon,
//     an empty or spaced Content-Length, two Host fields or none in
//     HTTP/1.1, Transfer-Encoding in HTTP/1.0, ...) is answered 400 (501 for
//     a transfer coding other than chunked, 505 for another version) and the
//     connection closed; the library then parses only heads taken so;
//   - reads a body only as the head it judged frames it (platform/http/BodyFraming.h):
//     never a byte past its end; 413 and closing for more content than the payload limit
//     (set_payload_max_length), at once for a Content-Length that says so;
//     400 and closing for a body it cannot follow (a chunk size line over
//     platform::BodyFraming::kMaxChunkLineBytes among them);
//   - ends the connection when a body comes slower than kMinBodyBytesPerSecond
//     on average once `headDeadline` seconds have passed since its reading
//     began;
//   - goes on to a connection's next request only when the answer was given
//     after its body was read to the end, and says so in the answer: any
//     other answer carries "Connection: close" and is the connection's last,
//     so no byte of a refused request is ever read as a request;
//   - lets a kept-alive connection go, between its requests, as soon as a
//     head waits for a thread (the admission also closes the idlest such
//     connection to make the place).
// It serves connections on kConnectionThreads threads, so that slow
// connections, each bounded by its deadlines, leave room for the others: up
// to kConnectionThreads connections are served at once, and any more wait in
// the admission, which the first request to end or the first idle kept-alive
// connection frees.
//
// Threads: the HTTP library's accepting thread gives sockets to the admission,
// whose own thread watches them and hands them to the pool's threads; the
// stream of each connection is used by its thread only.
#pragma once

#include <httplib.h>

#include <cstddef>

#include "platform/http/ConnectionAdmission.h"

class GuardedServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kConnectionThreads = 64;
  static constexpr unsigned kWaitingConnections = 4096;
  static constexpr double kTrickleGrace = 1;
  static constexpr double kDefaultHeadDeadline = 10;
  static constexpr double kMinBodyBytesPerSecond = 64 * 1024;

  explicit GuardedServer(double headDeadline = kDefaultHeadDeadline);

 private:
  class AdmittingQueue;

  // Gives an accepted socket to the admission (on the library's accepting thread).
  bool process_and_close_socket(socket_t sock) override;
  // Serves a connection whose head is in, on a thread of the pool, and closes it.
  bool serve(socket_t sock, platform::ConnectionAdmission* admission);

  double headDeadline_;
  // The admission of the server's current listen, used on the accepting thread only.
  platform::ConnectionAdmission* admission_ = nullptr;
};
