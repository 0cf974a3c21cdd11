// The ways a request head reaches a server, for the tests of both of the
// project's HTTP servers: whole, split after its request line, split inside
// its first field line, a byte at a time, as the second request on a
// kept-alive connection, and pipelined behind one. A server reads every head
// the same way however it comes; deliver() sends one as a delivery says and
// collects what the server answers until it closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/Loopback.h"

namespace tabulo::test {

enum class Delivery { whole, splitAfterRequestLine, splitInsideAField, oneByteAtATime, keptAlive, pipelined };

inline constexpr Delivery kDeliveries[] = {Delivery::whole,          Delivery::splitAfterRequestLine,
                                           Delivery::splitInsideAField, Delivery::oneByteAtATime,
                                           Delivery::keptAlive,      Delivery::pipelined};

inline const char* deliveryName(Delivery delivery) {
  switch (delivery) {
    case Delivery::whole: return "whole";
    case Delivery::splitAfterRequestLine: return "split after the request line";
    case Delivery::splitInsideAField: return "split inside a field";
    case Delivery::oneByteAtATime: return "one byte at a time";
    case Delivery::keptAlive: return "kept-alive, second";
    case Delivery::pipelined: return "pipelined after one";
  }
  return "?";
}

// Whether the delivery sends a request of its own first.
inline bool sendsOneFirst(Delivery delivery) {
  return delivery == Delivery::keptAlive || delivery == Delivery::pipelined;
}

struct Delivered {
  std::vector<int> statuses;  // of each answer in order; -1 for bytes that are not an answer
  bool closed = false;        // the server closed the connection
  std::string text;           // all it sent
};

// The statuses of the answers in `text`: each a head, then as many bytes as
// its Content-Length says (none after the first when `firstIsHead`: the
// answer to a HEAD).
inline std::vector<int> answerStatuses(std::string_view text, bool firstIsHead = false) {
  std::vector<int> statuses;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, 7, "HTTP/1.") != 0 || at + 12 > text.size()) {
      statuses.push_back(-1);
      break;
    }
    statuses.push_back(std::atoi(std::string(text.substr(at + 9, 3)).c_str()));
    const size_t headEnd = text.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) break;
    size_t bodyBytes = 0;
    for (size_t line = text.find("\r\n", at); line < headEnd; line = text.find("\r\n", line + 2)) {
      constexpr std::string_view kLength = "\r\ncontent-length:";
      bool matches = text.size() > line + kLength.size();
      for (size_t i = 0; matches && i < kLength.size(); ++i) {
        matches = std::tolower(static_cast<unsigned char>(text[line + i])) == kLength[i];
      }
      if (matches) bodyBytes = std::strtoul(std::string(text.substr(line + kLength.size(), 24)).c_str(), nullptr, 10);
    }
    at = headEnd + 4 + (firstIsHead && statuses.size() == 1 ? 0 : bodyBytes);
  }
  return statuses;
}

// Sends `request` to 127.0.0.1:`port` as `delivery` says (`first`, a request
// answered with one answer, goes before it when the delivery sends one
// first), and reads what the server sends until it closes the connection or
// `seconds` pass. Sending stops once the server has begun to answer.
inline Delivered deliver(int port, const std::string& first, const std::string& request, Delivery delivery,
                         double seconds = 5) {
  Delivered delivered;
  const int fd = connectToLoopback(port);
  if (fd < 0) return delivered;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto readable = [&](int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) > 0;
  };
  // Reads what has come (waiting up to `milliseconds` for the first of it); false at the end.
  const auto readSome = [&](int milliseconds) {
    if (!readable(milliseconds)) return true;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      delivered.text.append(buffer, static_cast<size_t>(got));
      return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) delivered.closed = true;
    return !delivered.closed;
  };
  const auto sendAll = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  };
  const auto left = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  // The pieces to send, with a pause after each.
  std::vector<std::string_view> pieces;
  const std::string_view bytes = request;
  const size_t lineEnd = std::min(bytes.size(), bytes.find('\n') + 1);
  const size_t fieldEnd = std::min(bytes.size(), bytes.find('\n', lineEnd) + 1);
  switch (delivery) {
    case Delivery::whole:
    case Delivery::keptAlive:
      pieces = {bytes};
      break;
    case Delivery::pipelined:
      break;
    case Delivery::splitAfterRequestLine:
      pieces = {bytes.substr(0, lineEnd), bytes.substr(lineEnd)};
      break;
    case Delivery::splitInsideAField: {
      const size_t middle = lineEnd + (fieldEnd - lineEnd) / 2;
      pieces = {bytes.substr(0, middle), bytes.substr(middle)};
      break;
    }
    case Delivery::oneByteAtATime:
      for (size_t i = 0; i < bytes.size(); ++i) pieces.push_back(bytes.substr(i, 1));
      break;
  }
  if (delivery == Delivery::pipelined) {
    sendAll(first + request);
  } else if (delivery == Delivery::keptAlive) {
    // The first request's whole answer comes before the second is sent.
    sendAll(first);
    while (left() > 0 && readSome(left())) {
      const std::vector<int> statuses = answerStatuses(delivered.text);
      const size_t headEnd = delivered.text.find("\r\n\r\n");
      if (statuses.size() == 1 && statuses[0] > 0 && headEnd != std::string::npos &&
          answerStatuses(delivered.text + "HTTP/1.1 000 \r\n\r\n").size() == 2) {
        break;
      }
    }
  }
  if (!delivered.closed) {
    const int pause = delivery == Delivery::oneByteAtATime ? 1 : 50;
    for (size_t i = 0; i < pieces.size() && !delivered.closed; ++i) {
      // Once the server answers, the rest is not sent: it would only reset the connection.
      if (i > 0 && readable(0)) break;
      sendAll(pieces[i]);
      if (i + 1 < pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
  }
  while (!delivered.closed && left() > 0 && readSome(left())) {
  }
  ::close(fd);
  delivered.statuses = answerStatuses(delivered.text);
  return delivered;
}

}  // namespace tabulo::test
