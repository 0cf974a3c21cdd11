// The web host's requests over loopback, as the page sends them: the tree
// asked again on a kept-alive connection, a 1000 KiB body posted on one, and
// a request on a connection of its own (accepted, admitted, read through the
// relay and answered). Every byte goes through the host's relay and its HTTP
// library, as the page's do.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/UIEnvironment.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/web/WebHost.h"
#include "platform/ui/web/WebPresenter.h"

namespace {

// A WebHost listening on a real port, with a thread standing in for the main thread. That thread
// drains the main queue and sleeps 100 µs whenever a drain ran nothing, so main-queue work gets
// done while the benchmark thread blocks on its socket.
class Host {
 public:
  Host() {
    auto environment = std::make_shared<platform::UIEnvironment>();
    environment->presenter = std::make_shared<platform::WebPresenter>();
    navigation_ = std::make_shared<platform::NavigationController>(environment);
    navigation_->setRoot(std::make_shared<platform::ViewController>(environment));
    navigation_->beginAppearanceTransition(true, false);
    navigation_->endAppearanceTransition();
    platform::WebHost::Configuration configuration;
    configuration.mainQueue = mainQueue_;
    configuration.rootController = [this]() -> std::shared_ptr<platform::ViewController> { return navigation_; };
    configuration.token = "bench";
    host_ = std::make_unique<platform::WebHost>(configuration);
    // Without a listening port no benchmark here can run, so a failed start ends the process.
    if (!host_->start()) std::abort();
    loop_ = std::thread([this] {
      while (!stop_) {
        if (mainQueue_->drain() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  // The host is stopped while the loop still drains the main queue. Only then is the loop told to
  // stop and joined.
  ~Host() {
    host_->stop();
    stop_ = true;
    loop_.join();
  }
  // Opens a TCP connection to the host on loopback and aborts if it fails. TCP_NODELAY stops
  // Nagle's algorithm from holding back small requests while an answer is awaited.
  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(host_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  std::string hostField() const { return "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n"; }

 private:
  // Declared first, so it exists before the constructor body hands it to the configuration and the
  // loop.
  std::shared_ptr<platform::MainQueue> mainQueue_ = platform::MainQueue::create();
  std::shared_ptr<platform::NavigationController> navigation_;
  std::unique_ptr<platform::WebHost> host_;
  // Atomic because the destructor writes it while the loop thread reads it.
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// send may take only part of the buffer, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Any error aborts.
void sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
}

// Reads one answer (its head and as many bytes as its Content-Length says); false at the connection's end.
bool readAnswer(int fd, std::string& buffer) {
  // `buffer` may already hold bytes past one answer, so it is parsed before reading more. For
  // "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", the 16 skips "Content-Length: " to read
  // 5. Offset 9 is the status code. Only head+4+5 bytes are consumed, and anything after stays for
  // the next call. A Content-Length found only past the head counts as no body.
  for (;;) {
    const size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t field = buffer.find("Content-Length: ");
      const size_t length = field < headEnd ? std::stoul(buffer.substr(field + 16)) : 0;
      if (buffer.size() >= headEnd + 4 + length) {
        const bool ok = buffer.compare(9, 3, "200") == 0;
        buffer.erase(0, headEnd + 4 + length);
        return ok;
      }
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

void BM_TreeOnAKeptAliveConnection(benchmark::State& state) {
  Host host;
  const int fd = host.connect();
  // The token goes in the query string. `buffer` outlives the iterations, so bytes read past one
  // answer are kept for the next.
  const std::string request = "GET /api/tree?token=bench HTTP/1.1\r\n" + host.hostField() + "\r\n";
  std::string buffer;
  for (auto _ : state) {
    sendAll(fd, request);
    if (!readAnswer(fd, buffer)) state.SkipWithError("not answered 200");
  }
  ::close(fd);
}
BENCHMARK(BM_TreeOnAKeptAliveConnection)->Unit(benchmark::kMicrosecond);

void BM_BodyOnAKeptAliveConnection(benchmark::State& state) {
  Host host;
  const int fd = host.connect();
  // The wrapper adds 27 bytes to the pad, giving 1,024,000 − 64 + 27 = 1,023,963 bytes, just under
  // 1000 KiB.
  const std::string body = "{\"state\":\"active\",\"pad\":\"" + std::string(1000 * 1024 - 64, 'a') + "\"}";
  const std::string request = "POST /api/lifecycle?token=bench HTTP/1.1\r\n" + host.hostField() +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buffer;
  for (auto _ : state) {
    sendAll(fd, request);
    if (!readAnswer(fd, buffer)) state.SkipWithError("not answered 200");
  }
  // Counts only the body, not the request line or headers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  ::close(fd);
}
BENCHMARK(BM_BodyOnAKeptAliveConnection)->Unit(benchmark::kMicrosecond);

void BM_TreeOnANewConnection(benchmark::State& state) {
  Host host;
  const std::string request =
      "GET /api/tree?token=bench HTTP/1.1\r\n" + host.hostField() + "Connection: close\r\n\r\n";
  for (auto _ : state) {
    const int fd = host.connect();
    sendAll(fd, request);
    std::string buffer;
    if (!readAnswer(fd, buffer)) state.SkipWithError("not answered 200");
    ::close(fd);
  }
}
BENCHMARK(BM_TreeOnANewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
