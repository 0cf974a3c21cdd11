// platform::ConnectionAdmission — which connections an HTTP server gets, in
// what order, and for how long: a connection holds none of the server's
// threads (or places) until its first bytes say what it is. Both of the
// project's servers use it: the app's web host, whose page presents a token,
// and the collection service, which hands a connection over once its
// request's whole head is in (see Judge).
//
// The admission accepts connections itself (start), as soon as they come
// (none is left in the system's listen queue, where the page's would wait
// behind others), or takes those the server's own loop accepted (admit), and
// hands each to the HTTP server only once its first bytes say what it is.
// Until then it waits in the waiting room (at most Limits::waiting sockets),
// where its bytes are peeked, never read:
//   - nothing yet: it may be the page's connection, about to write. It stays
//     until Limits::headerDeadline, and is safe from newcomers for
//     Limits::grace (see below);
//   - less than a request's first line: no page does that at once, though a
//     slow client may. While the room is under pressure (it holds half its
//     places or more) it goes at the end of its grace, or sooner when the
//     room is full and a newcomer needs the place; otherwise it has until
//     Limits::headerDeadline, as any request's headers have;
//   - a whole first line whose request presents the token (in the query, or
//     in an X-Tabulo-Token header among the bytes that came with it): the
//     page's. Handed over first, ahead of any other, whatever the room holds
//     (a newcomer whose first bytes already say so is handed over at once);
//   - a whole first line without it: handed over in the order it came, within
//     the tokenless allowance (Limits::tokenless), after every one of the
//     page's that waits.
// A request that waits for the server goes at Limits::headerDeadline from its
// accept, unless Limits::requestsWait.
//
// What the first bytes say is the Judge's: by default (the web host) the
// kinds above, read as the page's request presents the token. The collection
// service has no token: there nothing yet is `nothing`, a head still coming is
// `lessThanALine`, and a whole head (or one past what is peeked) is `token`,
// a request to hand over in the order it came and never to replace.
//
// A full room takes a newcomer in the place of one already there, the first
// there is of: the oldest that sent less than a first line; the one silent
// longest once past its grace; the oldest tokenless first line; the one
// silent longest once past its first moments (Limits::entry). Each is looked
// at again before it goes, so that what it sent since it was last looked at
// counts. A connection that has sent nothing in its first moments is never
// taken for a newcomer: the page's may not have written yet (a browser opens
// a connection, and may open a spare one, before it writes), and a small room
// under a flood of newcomers would otherwise turn over faster than the page
// writes. When none may go, newcomers are left in the listen queue, which
// the system keeps in order without a descriptor of the app's, until one may
// (a place comes free, a connection sends less than a line, or the oldest
// silent one is past its first moments); taking and closing them would only
// bring them back at once, and with them a storm of new connections in
// which the page's own are lost.
//
// The ledger counts every connection handed to the server from the moment it
// is handed over until the server says it closed, whatever it showed, and
// never lets the count pass Limits::connections (the HTTP library's own limit
// lies well beyond: past its limit it would stop serving for good). At the
// limit, a request of the page's that waits has a place made for it: the
// tokenless connection that has sent least and may go, else the idlest
// connection that showed the token and sits between requests, is closed;
// tokenless newcomers wait for a place. Among the server's connections, one
// more tokenless than the allowance closes the one that has sent least: the
// oldest that sent a first line and holds the rest of its headers back, else
// the oldest whose bytes have all been read for the grace without one (or
// that has been between requests that long). A request whose headers are in
// is left to its answer.
//
// Deadlines (unless Limits::timesHanded is false, for a server that keeps its
// own): every connection the server has must complete the headers of
// each request within Limits::headerDeadline from its start (or the end of
// its previous request), and then its body within the time headersArrived
// names; a clock call shuts the socket down when the time is up, and the
// server then sees the connection end.
//
// Threads: the accepting thread (start) runs the room and hands connections
// over; a server that accepts on a thread of its own admits from it; the
// server's threads report what their connections do (started … closed); the
// clock's calls cut connections. All state is under one mutex.
// The hand-over itself runs without it, so the server may call back at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/util/Mutex.h"

namespace platform {

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  struct Limits {
    unsigned connections = 128;  // handed to the server at once
    unsigned tokenless = 16;     // of those, ones on which no request has shown the token
    unsigned waiting = 128;      // in the waiting room at once
    double grace = 1.0;          // seconds a connection has to send a whole first line, under pressure
    double entry = 0.25;         // seconds a connection that has sent nothing is safe from newcomers
    double headerDeadline = 5;   // seconds a connection has for its request's headers
    size_t peeked = 8192;        // the most bytes of a connection looked at (kPeekedBytes)
    bool timesHanded = true;     // the headers and body deadlines of handed connections are kept here
    bool requestsWait = false;   // a request waiting for the server stays until handed over
  };
  // Gives an accepted socket to the server, which owns it from then on, closing
  // it itself when it cannot take it (false).
  using HandOver = std::function<bool(int fd, const sockaddr_in& peer)>;

  // What a connection's first bytes, as far as they have come, say of it.
  enum class Sent { nothing, lessThanALine, line, token };
  // The most bytes of a connection looked at; a first line that does not end
  // within them counts as whole (the server refuses it).
  static constexpr size_t kPeekedBytes = 8192;
  static Sent sent(std::string_view bytes, std::string_view token);
  // What a connection's first bytes (at most Limits::peeked of them) say of it.
  using Judge = std::function<Sent(std::string_view bytes)>;
  // Whether `presented` is `token`, in a time that does not depend on where they differ.
  static bool sameToken(std::string_view presented, std::string_view token);

  static std::shared_ptr<ConnectionAdmission> create(std::shared_ptr<Clock> clock, std::string token, Limits limits,
                                                     HandOver handOver);
  static std::shared_ptr<ConnectionAdmission> create(std::shared_ptr<Clock> clock, Judge judge, Limits limits,
                                                     HandOver handOver);
  ~ConnectionAdmission();
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // Accepts on `listenSocket` (listening, non-blocking; the caller keeps and
  // closes it) on a thread of its own; false when the thread's descriptors
  // cannot be made. With -1 it accepts nothing itself: connections come by admit.
  [[nodiscard]] bool start(int listenSocket);
  // Takes into the room a connection the server's own loop accepted (the
  // admission owns it from then on): false, leaving it the caller's, while the
  // room is full and none there may go for it (the caller waits, leaving
  // newcomers in the listen queue, and tries again). From any thread, once started.
  [[nodiscard]] bool admit(int fd);
  // Whether a request waits for a place with the server: connections idle
  // between requests should give way.
  bool waitingForServer() const;
  // Ends the accepting thread and closes the connections in the room. The
  // server's connections stay the server's.
  void stop();

  // From the server's thread. `started` answers the connection's number,
  // which the other calls take.
  uint64_t started(int fd);
  void lineRead(uint64_t number);
  // The request's headers are in; its body must follow within `bodySeconds`.
  void headersArrived(uint64_t number, bool showsToken, double bodySeconds);
  void bodyArrived(uint64_t number);
  // The request is answered; a kept-alive connection waits for the next.
  void requestEnded(uint64_t number);
  void closed(uint64_t number);

  struct Counts {
    size_t waiting = 0;      // in the room
    size_t handed = 0;       // with the server (or on their way to it)
    unsigned tokenless = 0;  // of those, not yet shown the token (and not cut)
    size_t mostHanded = 0;   // the most handed at once so far
  };
  Counts counts() const;

 private:
  struct Private {};

 public:
  ConnectionAdmission(Private, std::shared_ptr<Clock> clock, Judge judge, Limits limits, HandOver handOver);

 private:
  struct Waiting {
    int fd = -1;
    sockaddr_in peer{};
    double since = 0;    // the clock's uptime at its accept
    uint64_t order = 0;  // grows with each accept
    Sent sent = Sent::nothing;
  };
  struct Handed {
    int fd = -1;
    double quietSince = 0;    // uptime at its start, or when its last request ended
    uint64_t timer = 0;       // the clock's call that cuts it; 0: none
    bool shownToken = false;  // a request on it presented the token
    bool lineRead = false;    // the server has read a request's first line on it
    bool headersIn = false;   // and that request's headers; both cleared when it ends
    bool cut = false;         // shut down; the server closes it next
  };
  // A descriptor the clock's calls may write to after the admission is gone.
  struct Wake;

  struct Plan {
    double wakeAt = -1;             // uptime at which to look again; negative: none
    bool waitingForServer = false;  // a request waits for a place with the server
    bool mayTakeNewcomer = true;    // the room has a place, or one that may go for a newcomer
  };

  void run();
  // Accepts what the listen queue holds, as far as the room takes it.
  void accept();
  // Whether the accepting thread is told of newcomers (the listen socket watched).
  void listen(bool on);
  // Closes what has outstayed its time in the room and picks those to hand
  // over now, counting them in the ledger.
  Plan tend(double now, std::vector<Waiting>& handing) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Peeks at a connection's first bytes (again): false once it has ended
  // with nothing sent, and is closed.
  bool look(Waiting& waiting) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Peeks again at the room's connection on `fd` and files it under what it sent.
  void lookAgain(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Looks again at the room's connection on `fd`: whether it is still there
  // and has still sent `sent` (not more, and has not ended).
  bool stillSent(int fd, Sent sent) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Makes a place in the room for a newcomer: -1 when the room has one, the
  // descriptor of the connection to close for it, or -2 when none may go.
  int placeForNewcomer() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The room's connection that goes for a newcomer when the room is full, if one may.
  const Waiting* goesForNewcomer(double now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The oldest connection in the room that sent `kind`, or null.
  const Waiting* oldest(Sent kind) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // When `waiting` has outstayed its time in the room.
  double endOf(const Waiting& waiting) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether the room holds half its places or more.
  bool underPressure() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void enter(const Waiting& waiting) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the room's connection on `fd` out of the room, leaving it open.
  Waiting leave(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void closeWaiting(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  size_t handedNow() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return handed_.size() + pending_.size(); }
  bool mayHandOverTokenless() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The tokenless connection that has sent least and may go, or null; with
  // `count`, how many may go (all are looked at unless `firstOnly`).
  Handed* sentLeast(bool firstOnly, unsigned* count) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Closes a connection the server has so that one of the page's waiting may
  // take its place; false when none may go.
  bool makePlace() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void cut(Handed& connection) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void armDeadline(uint64_t number, double seconds) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Handed* find(uint64_t number) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Wakes the accepting thread: a place may have come free.
  void signal() const;

  const std::shared_ptr<Clock> clock_;
  const Judge judge_;
  const Limits limits_;
  const HandOver handOver_;

  mutable Mutex mutex_;
  // The room, by descriptor, and each kind of what its connections sent in
  // the order of accept (order to descriptor), so that the oldest of a kind
  // and the earliest to end are at hand however full the room is.
  std::unordered_map<int, Waiting> room_ ABSL_GUARDED_BY(mutex_);
  std::map<uint64_t, int> bySent_[4] ABSL_GUARDED_BY(mutex_);
  uint64_t lastOrder_ ABSL_GUARDED_BY(mutex_) = 0;
  // By number, which grows with each connection: the first tokenless one is the oldest.
  std::map<uint64_t, Handed> handed_ ABSL_GUARDED_BY(mutex_);
  // Handed over, not yet started by the server: whether each showed the token.
  std::map<int, bool> pending_ ABSL_GUARDED_BY(mutex_);
  uint64_t lastNumber_ ABSL_GUARDED_BY(mutex_) = 0;
  unsigned tokenless_ ABSL_GUARDED_BY(mutex_) = 0;  // handed, started, not cut, no token shown
  size_t mostHanded_ ABSL_GUARDED_BY(mutex_) = 0;
  bool waitingForServer_ ABSL_GUARDED_BY(mutex_) = false;  // the server's news may let a request in
  std::vector<char> peekedBytes_ ABSL_GUARDED_BY(mutex_);   // look's buffer

  // The thread-safety check's probes, which read the room with and without the lock.
  friend struct ConnectionAdmissionLockProbe;

  std::shared_ptr<Wake> wake_;
  int listenSocket_ = -1;
  int epoll_ = -1;
  bool listening_ = true;  // the accepting thread's own
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace platform
