// GuardedServer — the collection service's plain HTTP server, holding every
// request head to limits before a route sees it.
//
// The HTTP library reads a request head line by line with a time-out for each
// read only, so a peer that trickles a byte every few seconds keeps a worker
// for as long as it likes, and it takes any number of header lines. This
// server reads each connection through a stream of its own that:
//   - ends the connection when a request's head (request line, header lines
//     and the empty line) is not complete `headDeadline` seconds after the
//     connection came (for a kept-alive connection: after its next request's
//     first byte), however it trickles;
//   - answers 431 and closes once a head holds more than kMaxHeaderLines
//     header lines or kMaxHeadBytes bytes, as soon as it passes either, before
//     reading more of it;
// and it serves connections on kConnectionThreads threads, so that slow
// connections, each bounded by the deadline, leave room for the others: up to
// kConnectionThreads connections are served at once, and any more wait at
// most the deadline for a thread.
//
// Threads: connections are served on the pool's threads; the guard of each is
// used by that thread only.
#pragma once

#include <httplib.h>

#include <cstddef>

class GuardedServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kConnectionThreads = 64;
  static constexpr double kDefaultHeadDeadline = 10;

  explicit GuardedServer(double headDeadline = kDefaultHeadDeadline);

 private:
  bool process_and_close_socket(socket_t sock) override;

  double headDeadline_;
};
