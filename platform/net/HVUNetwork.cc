#include "platform/net/HVUNetwork.h"

#include <arpa/inet.h>
#include <cctype>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/net/CertificateSignature.h"
#include "platform/net/HTTPResponseParser.h"
#include "platform/net/URL.h"

namespace platform {

namespace {

// Message codes of the client's reports.
constexpr int64_t kRequestStartedCode = 902001;
constexpr int64_t kRequestFinishedCode = 902002;
constexpr int64_t kRequestFailedCode = 902003;
constexpr int64_t kRequestRefusedCode = 902004;
constexpr int64_t kHeaderSkippedCode = 902005;

std::atomic<uint64_t> gNextRequestID{1};

// The TLS 1.2 suites taken: forward-secret (ECDHE) and AEAD only.
constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The signatures taken from the server's key in the handshake: none by SHA-1.
constexpr uint16_t kSignatureAlgorithms[] = {
    SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_RSA_PSS_RSAE_SHA256, SSL_SIGN_RSA_PKCS1_SHA256,
    SSL_SIGN_ECDSA_SECP384R1_SHA384, SSL_SIGN_RSA_PSS_RSAE_SHA384, SSL_SIGN_RSA_PKCS1_SHA384,
    SSL_SIGN_RSA_PSS_RSAE_SHA512,    SSL_SIGN_RSA_PKCS1_SHA512,    SSL_SIGN_ED25519,
};
constexpr int kMinimumRSABits = 2048;
// The longest a request's deadline may lie ahead, so that the clock's type
// cannot overflow (about 30 years).
constexpr double kLongestDeadlineSeconds = 1e9;

// What a diagnosing handshake offers besides the above, to learn what a
// server that refused the request's handshake would have taken instead.
constexpr const char* kAnyCipherSuite = "ALL";

// The causes of a refused handshake, in the words the failures use.
constexpr const char* kVersionsCause = "the server offers no TLS version this client takes, only ones older than 1.2 "
                                       "(protocol versions)";
constexpr const char* kCiphersCause = "the server offers no forward-secret AEAD cipher suite this client takes "
                                      "(cipher suites)";
constexpr const char* kSignaturesCause = "the server signs the handshake only with algorithms this client does not "
                                         "take, such as SHA-1 (signature algorithms)";
constexpr const char* kUnexplainedCause = "the server refused the handshake without saying why (handshake failure)";
constexpr const char* kNothingCommonCause = "the server takes none of the cipher suites, key exchange groups and key "
                                            "types this client's TLS library has, not even all of them offered at once "
                                            "(no common cipher suite, group or key type)";
// The key exchange groups a diagnosing handshake offers: every one the TLS
// library has.
constexpr const char* kAnyGroup = "X25519:P-256:P-384:P-521";
// And the signature algorithms: every one it has, SHA-1 ones included.
constexpr uint16_t kAnySignatureAlgorithms[] = {
    SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_RSA_PSS_RSAE_SHA256, SSL_SIGN_RSA_PKCS1_SHA256,
    SSL_SIGN_ECDSA_SECP384R1_SHA384, SSL_SIGN_RSA_PSS_RSAE_SHA384, SSL_SIGN_RSA_PKCS1_SHA384,
    SSL_SIGN_ECDSA_SECP521R1_SHA512, SSL_SIGN_RSA_PSS_RSAE_SHA512, SSL_SIGN_RSA_PKCS1_SHA512,
    SSL_SIGN_ED25519,                SSL_SIGN_RSA_PKCS1_SHA1,      SSL_SIGN_ECDSA_SHA1,
};

Error networkError(HVUNetworkErrorCode code, const std::string& description) {
  return Error(kHVUNetworkErrorDomain, code, description);
}

bool isHeaderNameChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isHeaderNameChar(c)) return false;
  }
  return true;
}

bool isValidHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool sameHeaderName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Header fields the client writes itself.
bool isManagedHeader(const std::string& name) {
  return sameHeaderName(name, "Host") || sameHeaderName(name, "Content-Length") ||
         sameHeaderName(name, "Connection") || sameHeaderName(name, "Transfer-Encoding");
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// What one request needs, copied when it starts.
struct RequestSpec {
  std::string method;
  URL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> payload;
  double timeout = kHVUNetworkDefaultTimeoutInterval;
  size_t maxBodyBytes = kHVUNetworkDefaultMaxBodyBytes;
  std::string trustFile;
  // When the whole request must have ended; set as it starts.
  std::chrono::steady_clock::time_point deadline;
};

struct Outcome {
  std::shared_ptr<const HTTPURLResponse> response;
  std::vector<uint8_t> body;
  std::optional<Error> error;
  bool unreachable = false;
};

}  // namespace

struct HVUNetwork::Shared {
  std::mutex mutex;
  int wakeFd = -1;  // readable once the client is destroyed
  std::atomic<bool> cancelled{false};
  std::atomic<int> inFlight{0};
  // Request threads run detached, each holding this state alive; the client's
  // destructor waits until the last of them has ended, so a finished request
  // leaves no thread behind for anyone to join.
  int runningWorkers = 0;  // guarded by mutex
  std::condition_variable workersEnded;

  // Settings, guarded by mutex.
  double timeout = kHVUNetworkDefaultTimeoutInterval;
  size_t maxBodyBytes = kHVUNetworkDefaultMaxBodyBytes;
  std::string trustFile = kHVUNetworkDefaultTrustFile;
  bool debug = false;
  std::weak_ptr<HVUNetworkLoggerDelegate> logger;
  std::weak_ptr<HVUNetworkReachabilityDelegate> reachabilityDelegate;
  std::optional<bool> lastReachable;
  std::optional<bool> reachabilityOverride;
  // The interfaces' last answer and when it was looked up: it stands while the
  // interface watch runs (the watch looks again at every change the kernel
  // reports), and otherwise for kInterfaceAnswerSeconds.
  std::optional<bool> interfacesUsable;
  std::chrono::steady_clock::time_point interfacesLookedAt;
  uint64_t interfaceLookups = 0;

  // The interface watch, running while a reachability delegate is set:
  // guarded by mutex (the thread itself only reads the two descriptors).
  std::thread watcher;
  int watchStopFd = -1;  // readable: the watch ends
  int watchPokeFd = -1;  // readable: look at the interfaces as if the kernel had reported a change

  void log(int level, int64_t code, const std::string& message, const std::vector<std::string>& contexts = {}) {
    std::shared_ptr<HVUNetworkLoggerDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (level >= 7 && !debug) return;
      delegate = logger.lock();
    }
    if (delegate) delegate->HVUNetwork_logWithLevel(level, code, message, contexts);
  }
};

namespace {

bool isWeakDigest(int digest) {
  return digest == NID_sha1 || digest == NID_md5 || digest == NID_md4 || digest == NID_md5_sha1;
}

bool isSHA1SignatureAlgorithm(uint16_t algorithm) {
  return algorithm == SSL_SIGN_RSA_PKCS1_SHA1 || algorithm == SSL_SIGN_ECDSA_SHA1 ||
         algorithm == SSL_SIGN_RSA_PKCS1_MD5_SHA1;
}

// Whether this client takes `cipher`: forward-secret and AEAD (every TLS 1.3 suite is one).
bool isTakenCipher(const SSL_CIPHER* cipher) {
  if (SSL_CIPHER_get_min_version(cipher) >= TLS1_3_VERSION) return true;
  return SSL_CIPHER_is_aead(cipher) && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_ecdhe;
}

// "invalid" or a name under it, in any case, with or without the final dot.
bool isUnderInvalidDomain(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string suffix = ".invalid";
  return host == "invalid" ||
         (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// One connection: a non-blocking socket, with TLS on top for https. Every
// wait also watches the client's wake descriptor, so destroying the client
// ends it at once.
//
// A diagnosing connection (`diagnosing`) offers what the client's own
// handshake does not (TLS 1.0 and 1.1, every cipher suite, SHA-1
// signatures), verifies nothing and sends nothing: it notes what the server
// chose and cuts the connection before the handshake can end.
class Connection {
 public:
  Connection(const RequestSpec& request, int wakeFd, bool diagnosing = false)
      : request_(request), wakeFd_(wakeFd), diagnosing_(diagnosing), deadline_(request.deadline) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  std::optional<Error> open(bool* unreachable) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string port = std::to_string(request_.url.port);
    // A name under .invalid resolves nowhere; it is answered here without
    // asking the machine's resolver, which would pass it on to the network.
    if (isUnderInvalidDomain(request_.url.host)) {
      return networkError(kHVUNetworkErrorCannotConnect,
                          "cannot resolve " + request_.url.host + ": a name under the reserved domain .invalid");
    }
    int status = getaddrinfo(request_.url.host.c_str(), port.c_str(), &hints, &addresses);
    if (status != 0) {
      *unreachable = status == EAI_AGAIN;
      return networkError(kHVUNetworkErrorCannotConnect,
                          "cannot resolve " + request_.url.host + ": " + gai_strerror(status));
    }
    std::optional<Error> failure;
    for (addrinfo* a = addresses; a; a = a->ai_next) {
      failure = connectTo(a, unreachable);
      if (!failure) break;
      if (failure->code == kHVUNetworkErrorCancelled) break;
    }
    freeaddrinfo(addresses);
    if (failure) return failure;
    if (request_.url.isTLS()) return startTLS();
    return std::nullopt;
  }

  // Reads what has arrived, without waiting for more: answers whether the
  // peer's side has ended (a read answered the end of the stream).
  using ReadArrived = std::function<std::optional<Error>(bool* ended)>;
  // Sends `bytes`. Whenever sending must wait and the peer has sent
  // something, `readArrived` takes it and `answered` says whether the answer
  // has begun: then sending stops and `*stopped` is set.
  std::optional<Error> sendAll(const std::string& bytes, const ReadArrived& readArrived,
                               const std::function<bool()>& answered, bool* stopped) {
    *stopped = false;
    bool peerEnded = false;
    // While sending cannot go on: waits for the socket to take more, or for
    // the peer's answer (until the peer has ended its side).
    auto waitToSend = [&](const char* what) -> std::optional<Error> {
      short ready = 0;
      if (auto error = wait(peerEnded ? POLLOUT : POLLOUT | POLLIN, what, &ready)) return error;
      if (!peerEnded && (ready & (POLLIN | POLLHUP | POLLERR))) {
        if (auto error = readArrived(&peerEnded)) return error;
        if (answered()) *stopped = true;
      }
      return std::nullopt;
    };
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n;
      if (ssl_) {
        int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
        n = SSL_write(ssl_, bytes.data() + sent, chunk);
        if (n <= 0) {
          if (SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE) {
            if (auto error = waitToSend("sending")) return error;
          } else if (auto error = waitForTLS(static_cast<int>(n), "sending")) {
            return error;
          }
          if (*stopped) return std::nullopt;
          continue;
        }
      } else {
        n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (auto error = waitToSend("sending")) return error;
            if (*stopped) return std::nullopt;
            continue;
          }
          return networkError(kHVUNetworkErrorConnectionLost, std::string("send failed: ") + strerror(errno));
        }
      }
      sent += static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  // Reads into `buffer`; answers the byte count, 0 at the end of the stream.
  // Over TLS, `*cut` tells whether that end came without close_notify, so
  // that nothing tells it from a cut made on the path. Given `nothingYet`,
  // it does not wait: `*nothingYet` tells whether nothing had arrived.
  std::optional<Error> receive(std::vector<uint8_t>* buffer, size_t* count, bool* cut, bool* nothingYet = nullptr) {
    *cut = false;
    const bool waits = nothingYet == nullptr;
    if (nothingYet) *nothingYet = false;
    for (;;) {
      if (auto late = pastDeadline()) return late;
      if (ssl_) {
        int n = SSL_read(ssl_, buffer->data(), static_cast<int>(buffer->size()));
        if (n > 0) {
          *count = static_cast<size_t>(n);
          return std::nullopt;
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          *cut = error != SSL_ERROR_ZERO_RETURN;
          ERR_clear_error();
          *count = 0;
          return std::nullopt;
        }
        if (!waits && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)) {
          *count = 0;
          *nothingYet = true;
          return std::nullopt;
        }
        if (auto failure = waitForTLS(n, "reading")) return failure;
      } else {
        ssize_t n = recv(fd_, buffer->data(), buffer->size(), 0);
        if (n >= 0) {
          *count = static_cast<size_t>(n);
          return std::nullopt;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!waits) {
            *count = 0;
            *nothingYet = true;
            return std::nullopt;
          }
          if (auto failure = wait(POLLIN, "reading")) return failure;
          continue;
        }
        return networkError(kHVUNetworkErrorConnectionLost, std::string("receive failed: ") + strerror(errno));
      }
    }
  }

  // The request's deadline has passed: the timed-out error.
  std::optional<Error> pastDeadline() const {
    if (std::chrono::steady_clock::now() < deadline_) return std::nullopt;
    return deadlineError();
  }

  // Closing resets the connection rather than ending it: what is left unsent
  // is dropped, not left with the kernel to deliver to a server that does
  // not read it.
  void resetOnClose() {
    linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  // Gives the request `seconds` more before its deadline.
  void extendDeadline(double seconds) {
    const auto left = std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count();
    seconds = std::min(seconds, std::max(0.0, kLongestDeadlineSeconds - left));
    deadline_ +=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }

  // What a diagnosing connection saw of the server's choices.
  struct ServerChoices {
    bool helloSeen = false;
    uint16_t version = 0;
    const SSL_CIPHER* cipher = nullptr;
    uint16_t signatureAlgorithm = 0;
    bool refusedAfterHello = false;   // a handshake_failure alert after the ServerHello
    bool refusedBeforeHello = false;  // a handshake_failure or insufficient_security alert instead of it
  };
  const ServerChoices& serverChoices() const { return choices_; }

 private:
  std::optional<Error> connectTo(const addrinfo* address, bool* unreachable) {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd_ < 0) return networkError(kHVUNetworkErrorCannotConnect, std::string("socket: ") + strerror(errno));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return connectFailure(errno, unreachable);
      if (auto failure = wait(POLLOUT, "connecting")) return failure;
      int socketError = 0;
      socklen_t length = sizeof socketError;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &socketError, &length);
      if (socketError != 0) return connectFailure(socketError, unreachable);
    }
    return std::nullopt;
  }

  std::optional<Error> connectFailure(int errnum, bool* unreachable) {
    *unreachable = errnum == ENETUNREACH || errnum == EHOSTUNREACH;
    return networkError(kHVUNetworkErrorCannotConnect,
                        "cannot connect to " + request_.url.hostHeader() + ": " + strerror(errnum));
  }

  std::optional<Error> startTLS() {
    ctx_ = SSL_CTX_new(TLS_method());
    if (!ctx_) return tlsError("cannot create a TLS context");
    if (diagnosing_) {
      if (SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx_, kAnyCipherSuite) != 1 || SSL_CTX_set1_curves_list(ctx_, kAnyGroup) != 1 ||
          SSL_CTX_set_verify_algorithm_prefs(ctx_, kAnySignatureAlgorithms, std::size(kAnySignatureAlgorithms)) != 1) {
        return tlsError("cannot configure the TLS context");
      }
      // Nothing is sent on this connection, and it never completes.
      SSL_CTX_set_custom_verify(ctx_, SSL_VERIFY_PEER, [](SSL*, uint8_t*) { return ssl_verify_ok; });
    } else {
      // TLS 1.2 or later; TLS 1.2 only with forward-secret AEAD suites (every
      // TLS 1.3 suite is one); the server's handshake signature never by SHA-1.
      if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_strict_cipher_list(ctx_, kCipherSuites) != 1 ||
          SSL_CTX_set_verify_algorithm_prefs(ctx_, kSignatureAlgorithms, std::size(kSignatureAlgorithms)) != 1) {
        return tlsError("cannot configure the TLS context");
      }
      if (SSL_CTX_load_verify_locations(ctx_, request_.trustFile.c_str(), nullptr) != 1) {
        return tlsError("cannot load the trust file " + request_.trustFile);
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, &Connection::checkCertificate);
    }
    SSL_CTX_set_msg_callback(ctx_, &Connection::watchHandshake);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return tlsError("cannot create a TLS connection");
    SSL_set_app_data(ssl_, this);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // A name counts only in subjectAltName, never in the subject's common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (request_.url.isIPAddress()) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, request_.url.host.c_str()) != 1) {
        return tlsError("cannot verify the address " + request_.url.host);
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl_, request_.url.host.c_str()) != 1 || SSL_set1_host(ssl_, request_.url.host.c_str()) != 1) {
        return tlsError("cannot verify the host " + request_.url.host);
      }
    }
    for (;;) {
      int result = SSL_connect(ssl_);
      if (result == 1) break;
      if (auto failure = waitForTLS(result, "the TLS handshake")) return failure;
    }
    return std::nullopt;
  }

  // Follows the handshake's messages: whether the server's hello came and
  // whether this side answered it; a diagnosing connection notes the
  // server's choices and, once its hello and signature are in, cuts the
  // connection before the handshake can end.
  static void watchHandshake(int written, int, int contentType, const void* bytes, size_t length, SSL* ssl, void*) {
    auto* self = static_cast<Connection*>(SSL_get_app_data(ssl));
    if (!self || length == 0) return;
    const uint8_t first = static_cast<const uint8_t*>(bytes)[0];
    if (contentType == SSL3_RT_ALERT && !written && length >= 2) {
      const uint8_t description = static_cast<const uint8_t*>(bytes)[1];
      if (self->choices_.helloSeen && description == SSL_AD_HANDSHAKE_FAILURE) {
        self->choices_.refusedAfterHello = true;
      }
      if (!self->choices_.helloSeen &&
          (description == SSL_AD_HANDSHAKE_FAILURE || description == SSL_AD_INSUFFICIENT_SECURITY)) {
        self->choices_.refusedBeforeHello = true;
      }
      return;
    }
    if (contentType != SSL3_RT_HANDSHAKE) return;
    if (written) {
      if (self->choices_.helloSeen) self->answeredHello_ = true;
      return;
    }
    if (first == SSL3_MT_SERVER_HELLO) {
      self->choices_.helloSeen = true;
      return;
    }
    if (!self->choices_.helloSeen || !self->diagnosing_) return;
    // The ServerHello has been taken in by now.
    self->choices_.version = static_cast<uint16_t>(SSL_version(ssl));
    self->choices_.cipher = SSL_get_pending_cipher(ssl);
    self->choices_.signatureAlgorithm = SSL_get_peer_signature_algorithm(ssl);
    if (first == SSL3_MT_SERVER_DONE || first == SSL3_MT_FINISHED) shutdown(self->fd_, SHUT_RDWR);
  }

  // Runs for each certificate of the chain the library has built and
  // checked (`ok` is its verdict), from the trust anchor down to the
  // server's: refuses RSA keys under 2048 bits, and signatures made with
  // SHA-1 or weaker (in any signature scheme) except the anchor's own,
  // which nothing relies on.
  static int checkCertificate(int ok, X509_STORE_CTX* store) {
    if (!ok) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<Connection*>(SSL_get_app_data(ssl)) : nullptr;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!self || !certificate) return ok;
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const std::string which = depth == 0 ? "the server's certificate" : "a certificate of the chain";
    std::string fault;
    EVP_PKEY* key = X509_get_pubkey(certificate);
    if (key && EVP_PKEY_id(key) == EVP_PKEY_RSA && EVP_PKEY_bits(key) < kMinimumRSABits) {
      fault = which + " has an RSA key of " + std::to_string(EVP_PKEY_bits(key)) + " bits, under " +
              std::to_string(kMinimumRSABits);
    }
    EVP_PKEY_free(key);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    const bool anchor = chain && depth == static_cast<int>(sk_X509_num(chain)) - 1;
    if (fault.empty() && !anchor) {
      const int digest = certificateSignatureDigest(certificate);
      const bool pss = X509_get_signature_nid(certificate) == NID_rsassaPss;
      if (digest == NID_undef && pss) {
        fault = which + " has an RSASSA-PSS signature whose digest cannot be read";
      } else if (isWeakDigest(digest)) {
        fault = which + " is signed with " + OBJ_nid2sn(digest) + (pss ? " (RSASSA-PSS)" : "");
      }
    }
    if (fault.empty()) return ok;
    self->certificateFault_ = fault;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  // After an SSL call answered `result` <= 0: waits for what it wants, or
  // fails with a description of what failed.
  std::optional<Error> waitForTLS(int result, const char* what) {
    const int callErrno = errno;
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) return wait(POLLIN, what);
    if (error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, what);
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      std::string description = std::string("connection closed during ") + what;
      if (error == SSL_ERROR_SYSCALL && callErrno != 0 && callErrno != EPIPE && callErrno != ECONNRESET) {
        description = what + std::string(" failed: ") + strerror(callErrno);
      }
      return networkError(kHVUNetworkErrorConnectionLost, description);
    }
    const uint32_t code = ERR_peek_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
      const int reason = ERR_GET_REASON(code);
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        ERR_clear_error();
        const long verify = SSL_get_verify_result(ssl_);
        std::string fault = certificateFault_.empty() ? X509_verify_cert_error_string(verify) : certificateFault_;
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          fault += " (names count in subjectAltName only)";
        }
        return networkError(kHVUNetworkErrorSecureConnectionFailed, "certificate not trusted: " + fault);
      }
      std::string described;
      if (reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE || reason == SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY) {
        // The alert says only that the server took nothing offered.
        if (!diagnosing_) described = refusedHandshakeCause();
        if (isCancelled()) return networkError(kHVUNetworkErrorCancelled, "cancelled");
      } else if (const char* cause = describeTLSFault(reason)) {
        described = cause;
      } else if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        described = std::string("the server ended the connection with the alert \"") +
                    SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET) + "\"";
      }
      if (!described.empty()) {
        ERR_clear_error();
        return networkError(kHVUNetworkErrorSecureConnectionFailed, std::string(what) + " failed: " + described);
      }
    }
    return tlsError(std::string("TLS failure during ") + what);
  }

  // Why a server refused the handshake with a bare handshake_failure alert.
  // A refusal after the server's hello, before this side said more, leaves
  // only the handshake's signature; one before it could be the versions, the
  // cipher suites or the signature algorithms, and a diagnosing handshake
  // that offers more learns which from what the server then chooses. A
  // server that refuses that handshake too, before its hello, takes nothing
  // the library has: it wants a cipher suite (DHE, CCM_8), a group (ffdhe)
  // or a key type (secp256k1) the library lacks.
  std::string refusedHandshakeCause() {
    if (choices_.helloSeen) return answeredHello_ ? kUnexplainedCause : kSignaturesCause;
    ERR_clear_error();
    Connection diagnosis(request_, wakeFd_, true);
    bool unreachable = false;
    (void)diagnosis.open(&unreachable);
    ERR_clear_error();
    const ServerChoices& chosen = diagnosis.serverChoices();
    std::vector<std::string> causes;
    if (chosen.helloSeen && chosen.version != 0 && chosen.version < TLS1_2_VERSION) causes.push_back(kVersionsCause);
    if (chosen.cipher && !isTakenCipher(chosen.cipher)) causes.push_back(kCiphersCause);
    if (isSHA1SignatureAlgorithm(chosen.signatureAlgorithm) || chosen.refusedAfterHello) {
      causes.push_back(kSignaturesCause);
    }
    if (causes.empty()) return chosen.refusedBeforeHello ? kNothingCommonCause : kUnexplainedCause;
    std::string joined;
    for (const std::string& cause : causes) joined += (joined.empty() ? "" : "; ") + cause;
    return joined;
  }

  // What a failure of the library's TLS layer means, for the reasons a
  // server can cause other than a bare handshake_failure; null for the others.
  static const char* describeTLSFault(int reason) {
    switch (reason) {
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return kVersionsCause;
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_WRONG_CIPHER_RETURNED:
      case SSL_R_UNKNOWN_CIPHER_RETURNED:
        return kCiphersCause;
      case SSL_R_WRONG_SIGNATURE_TYPE:
      case SSL_R_NO_COMMON_SIGNATURE_ALGORITHMS:
        return kSignaturesCause;
      case SSL_R_NO_RENEGOTIATION:
        return "the server asked to negotiate the connection anew, which this client does not allow (renegotiation)";
      case SSL_R_KEY_USAGE_BIT_INCORRECT:
      case SSL_R_ECC_CERT_NOT_FOR_SIGNING:
        return "the server's certificate does not allow this use of its key (key usage)";
      case SSL_R_CANNOT_PARSE_LEAF_CERT:
        return "the server's certificate cannot be read";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_HTTP_REQUEST:
        return "the server's answer is not TLS";
      default:
        return nullptr;
    }
  }

  // Whether the client was destroyed (its wake descriptor is readable).
  bool isCancelled() const {
    pollfd wake{wakeFd_, POLLIN, 0};
    return poll(&wake, 1, 0) > 0;
  }

  Error tlsError(const std::string& what) {
    const uint32_t code = ERR_get_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return networkError(kHVUNetworkErrorSecureConnectionFailed, reason ? what + " (" + reason + ")" : what);
  }

  Error deadlineError() const {
    return networkError(kHVUNetworkErrorTimedOut, "timed out: the request did not end within its deadline");
  }

  // Waits for `events` at most the time-out, and never past the deadline;
  // `*ready` gets the events that came.
  std::optional<Error> wait(short events, const char* what, short* ready = nullptr) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      const double left = std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) return deadlineError();
      const bool deadlineFirst = left < request_.timeout;
      const double ms = std::ceil(std::min(request_.timeout, left) * 1000.0);
      const int timeoutMs = ms > 2e9 ? 2000000000 : static_cast<int>(ms);
      int polled = poll(fds, 2, timeoutMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return networkError(kHVUNetworkErrorConnectionLost, std::string("poll: ") + strerror(errno));
      if (polled == 0) {
        return deadlineFirst ? deadlineError()
                             : networkError(kHVUNetworkErrorTimedOut, std::string("timed out ") + what);
      }
      if (fds[1].revents) return networkError(kHVUNetworkErrorCancelled, "cancelled");
      if (ready) *ready = fds[0].revents;
      return std::nullopt;
    }
  }

  const RequestSpec& request_;
  const int wakeFd_;
  const bool diagnosing_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string certificateFault_;  // what checkCertificate refused
  ServerChoices choices_;
  bool answeredHello_ = false;  // this side sent handshake messages after the server's hello
};

std::string requestBytes(const RequestSpec& request) {
  std::string bytes = request.method + " " + request.url.target + " HTTP/1.1\r\n";
  bytes += "Host: " + request.url.hostHeader() + "\r\n";
  bytes += "Connection: close\r\n";
  for (const auto& [name, value] : request.headers) bytes += name + ": " + value + "\r\n";
  if (request.method == "POST") bytes += "Content-Length: " + std::to_string(request.payload.size()) + "\r\n";
  bytes += "\r\n";
  bytes.append(reinterpret_cast<const char*>(request.payload.data()), request.payload.size());
  return bytes;
}

// Reads the answer to the request on `connection`, from its first byte
// (which may come while the request is still being sent) to its end. The
// answer's share of the deadline grows with the bytes the answer brings,
// never with what it announces: past twice the time-out the answer must
// keep arriving at kHVUNetworkSlowestBytesPerSecond on average.
class AnswerReader {
 public:
  AnswerReader(Connection& connection, const RequestSpec& request)
      : connection_(connection), request_(request), parser_(request.maxBodyBytes), buffer_(16 * 1024) {}

  // Takes what has arrived, without waiting.
  std::optional<Error> readArrived(bool* ended) {
    *ended = false;
    for (;;) {
      size_t count = 0;
      bool cut = false;
      bool nothing = false;
      if (auto error = connection_.receive(&buffer_, &count, &cut, &nothing)) return error;
      if (nothing) return std::nullopt;
      if (count == 0) {
        *ended = true;  // the end is read again, and judged, by `finish`
        return std::nullopt;
      }
      take(count);
      if (parser_.state() != HTTPResponseParser::State::Reading) return std::nullopt;
    }
  }

  // Whether the final answer has begun (or broke the framing).
  bool begun() const { return parser_.state() != HTTPResponseParser::State::Reading || parser_.hasHeaders(); }

  Outcome finish() {
    Outcome outcome;
    while (parser_.state() == HTTPResponseParser::State::Reading) {
      size_t count = 0;
      bool cut = false;
      if (auto error = connection_.receive(&buffer_, &count, &cut)) {
        outcome.error = error;
        return outcome;
      }
      if (count > 0) {
        take(count);
      } else if (cut && parser_.bodyRunsToClose()) {
        // Over TLS only close_notify ends such a body: without it the end may
        // be anyone's cut.
        outcome.error = networkError(kHVUNetworkErrorConnectionLost, "connection closed without TLS close_notify");
        return outcome;
      } else {
        parser_.finish();
      }
    }
    if (parser_.state() == HTTPResponseParser::State::Failed) {
      const std::string& reason = parser_.failureReason();
      HVUNetworkErrorCode code = kHVUNetworkErrorBadServerResponse;
      if (reason == "body too large") code = kHVUNetworkErrorResponseTooLarge;
      if (reason.rfind("connection closed", 0) == 0) code = kHVUNetworkErrorConnectionLost;
      outcome.error = networkError(code, reason);
      return outcome;
    }
    auto response = std::make_shared<HTTPURLResponse>(parser_.response());
    response->url = request_.url.absoluteString();
    outcome.response = std::move(response);
    outcome.body = std::move(parser_.body());
    return outcome;
  }

 private:
  void take(size_t count) {
    parser_.feed(std::span<const uint8_t>(buffer_.data(), count));
    connection_.extendDeadline(static_cast<double>(count) / kHVUNetworkSlowestBytesPerSecond);
  }

  Connection& connection_;
  const RequestSpec& request_;
  HTTPResponseParser parser_;
  std::vector<uint8_t> buffer_;
};

Outcome perform(const RequestSpec& request, int wakeFd) {
  Outcome outcome;
  Connection connection(request, wakeFd);
  if (auto error = connection.open(&outcome.unreachable)) {
    outcome.error = error;
    return outcome;
  }
  AnswerReader answer(connection, request);
  bool answeredEarly = false;
  auto sent = connection.sendAll(
      requestBytes(request), [&](bool* ended) { return answer.readArrived(ended); },
      [&] { return answer.begun(); }, &answeredEarly);
  if (sent) {
    // A server may answer before it has read the whole request (a 413 for
    // a payload too large) and close: that answer, when it came, is the
    // request's outcome, not the broken send.
    if (sent->code == kHVUNetworkErrorConnectionLost) {
      Outcome answered = answer.finish();
      if (answered.response) return answered;
    }
    outcome.error = sent;
    return outcome;
  }
  // Sent whole, or stopped because the answer began (a server that answers
  // early, say 413, and neither reads the rest nor closes): the answer is read.
  if (answeredEarly) connection.resetOnClose();
  return answer.finish();
}

// Whether an interface that can carry traffic to `host` is up.
bool hasUsableInterface(bool loopbackCounts) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool usable = false;
  for (ifaddrs* i = interfaces; i && !usable; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    const bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (!loopback || loopbackCounts) usable = true;
  }
  freeifaddrs(interfaces);
  return usable;
}

}  // namespace

HVUNetwork::HVUNetwork() : HVUNetwork(std::nullopt) {}

HVUNetwork::HVUNetwork(std::optional<std::string> reachabilityHost)
    : shared_(std::make_shared<Shared>()), reachabilityHost_(std::move(reachabilityHost)) {
  shared_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HVUNetwork::~HVUNetwork() {
  stopInterfaceWatch();
  cancelAllRequests();
  if (shared_->wakeFd >= 0) close(shared_->wakeFd);
}

void HVUNetwork::cancelAllRequests() {
  shared_->cancelled.store(true);
  if (shared_->wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(shared_->wakeFd, &one, sizeof one);
  }
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->workersEnded.wait(lock, [this] { return shared_->runningWorkers == 0; });
  }
}

void HVUNetwork::setLoggerDelegate(std::weak_ptr<HVUNetworkLoggerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->logger = std::move(delegate);
}

void HVUNetwork::setIsDebugModeEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->debug = enabled;
}

void HVUNetwork::setTimeoutInterval(double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->timeout = seconds;
}

double HVUNetwork::timeoutInterval() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->timeout;
}

void HVUNetwork::setReachabilityDelegate(std::weak_ptr<HVUNetworkReachabilityDelegate> delegate) {
  const bool watch = !delegate.expired();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->reachabilityDelegate = std::move(delegate);
  }
  if (watch) {
    startInterfaceWatch();
  } else {
    stopInterfaceWatch();
  }
}

// The kernel reports link and address changes on a routing socket; each
// report (or a poke from a test) is followed by a fresh look at the
// interfaces, which tells the delegate when the answer changed.
void HVUNetwork::startInterfaceWatch() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->watcher.joinable()) return;
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int pokeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (stopFd < 0 || pokeFd < 0 || route < 0 ||
      bind(route, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Without the watch, changes are still noticed whenever connectivity is asked for.
    for (int fd : {stopFd, pokeFd, route}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  shared_->watchStopFd = stopFd;
  shared_->watchPokeFd = pokeFd;
  // What changed before the watch began was not seen: the next question looks again.
  shared_->interfacesUsable.reset();
  shared_->watcher = std::thread([this, stopFd, pokeFd, route] {
    pollfd waits[3] = {{stopFd, POLLIN, 0}, {route, POLLIN, 0}, {pokeFd, POLLIN, 0}};
    char buffer[8192];
    for (;;) {
      if (poll(waits, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (waits[0].revents) break;
      bool changed = false;
      if (waits[1].revents) {
        while (recv(route, buffer, sizeof buffer, MSG_DONTWAIT) > 0) changed = true;
      }
      if (waits[2].revents) {
        uint64_t count = 0;
        changed = read(pokeFd, &count, sizeof count) > 0 || changed;
      }
      if (changed) (void)isNetworkConnected(true);
    }
    close(route);
  });
}

void HVUNetwork::stopInterfaceWatch() {
  std::thread watcher;
  int stopFd = -1;
  int pokeFd = -1;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    watcher.swap(shared_->watcher);
    stopFd = std::exchange(shared_->watchStopFd, -1);
    pokeFd = std::exchange(shared_->watchPokeFd, -1);
  }
  if (!watcher.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
  if (watcher.get_id() == std::this_thread::get_id()) {
    // Called from a delegate on the watch's own thread: it ends by itself.
    watcher.detach();
    return;
  }
  watcher.join();
  close(stopFd);
  close(pokeFd);
}

uint64_t HVUNetwork::interfaceLookupsForTesting() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->interfaceLookups;
}

bool HVUNetwork::isWatchingInterfacesForTesting() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->watcher.joinable();
}

void HVUNetwork::pokeInterfaceWatchForTesting() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->watchPokeFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(shared_->watchPokeFd, &one, sizeof one);
}

void HVUNetwork::setTrustFile(std::string path) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->trustFile = std::move(path);
}

void HVUNetwork::setMaxBodyBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->maxBodyBytes = bytes;
}

bool HVUNetwork::isNetworkConnected() { return isNetworkConnected(false); }

// The engine asks before every event's schedule: looking at the interfaces
// (a routing-socket exchange with the kernel) is done at most once in
// kInterfaceAnswerSeconds, or once per change the interface watch sees.
bool HVUNetwork::isNetworkConnected(bool lookAgain) {
  std::optional<bool> answer;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    answer = shared_->reachabilityOverride;
    const bool standing = shared_->watcher.joinable() ||
                          now - shared_->interfacesLookedAt < std::chrono::duration<double>(kInterfaceAnswerSeconds);
    if (!answer && !lookAgain && shared_->interfacesUsable && standing) answer = shared_->interfacesUsable;
  }
  if (!answer) {
    const bool loopback = reachabilityHost_ && isLoopbackHost(*reachabilityHost_);
    answer = hasUsableInterface(loopback);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->interfacesUsable = answer;
    shared_->interfacesLookedAt = now;
    ++shared_->interfaceLookups;
  }
  noteReachability(*answer);
  return *answer;
}

void HVUNetwork::setReachabilityOverrideForTesting(std::optional<bool> connected) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->reachabilityOverride = connected;
}

void HVUNetwork::noteReachability(bool connected) {
  std::shared_ptr<HVUNetworkReachabilityDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const bool changed = shared_->lastReachable && *shared_->lastReachable != connected;
    shared_->lastReachable = connected;
    if (changed) delegate = shared_->reachabilityDelegate.lock();
  }
  if (delegate) delegate->reachabilityDidChange();
}

bool HVUNetwork::hasUploadInProgress() const { return shared_->inFlight.load() > 0; }

std::string HVUNetwork::postURL(const std::string& url, const Headers& headers, std::span<const uint8_t> payload,
                                std::shared_ptr<Queue> queue, bool, CompletionHandler completionHandler) {
  return startRequest("POST", url, headers, payload, std::move(queue), std::move(completionHandler));
}

std::string HVUNetwork::postURL(const std::string& url, std::span<const uint8_t> payload, std::shared_ptr<Queue> queue,
                                bool, CompletionHandler completionHandler) {
  return startRequest("POST", url, {}, payload, std::move(queue), std::move(completionHandler));
}

std::string HVUNetwork::getURL(const std::string& url, const Headers& headers, std::shared_ptr<Queue> queue, bool,
                               CompletionHandler completionHandler) {
  return startRequest("GET", url, headers, {}, std::move(queue), std::move(completionHandler));
}

double HVUNetwork::requestDeadline(double timeout, size_t payloadBytes, size_t answerBytes) {
  return 2 * timeout +
         (static_cast<double>(payloadBytes) + static_cast<double>(answerBytes)) / kHVUNetworkSlowestBytesPerSecond;
}

void HVUNetwork::handleEventsForBackgroundURLSessionID(const std::string&,
                                                       const std::function<void()>& completionHandler) {
  if (completionHandler) completionHandler();
}

std::string HVUNetwork::startRequest(const char* method, const std::string& url, const Headers& headers,
                                     std::span<const uint8_t> payload, std::shared_ptr<Queue> queue,
                                     CompletionHandler completionHandler) {
  // A request that cannot be made still ends in one completion, posted after
  // the caller has its (empty) identifier.
  auto refuse = [&](HVUNetworkErrorCode code, const std::string& reason) {
    shared_->log(3, kRequestRefusedCode, "Request not made", {reason});
    if (!completionHandler) return std::string();
    std::shared_ptr<Queue> target = queue;
    if (!target) {
      // Never destroyed: a refusal may be answered while the process exits.
      static const auto* fallback =
          new std::shared_ptr<SerialQueue>(SerialQueue::create("com.halcyra.HVUNetwork.callbacks"));
      target = *fallback;
    }
    target->async([completionHandler, error = networkError(code, reason)] { completionHandler(nullptr, {}, error); });
    return std::string();
  };
  if (!queue) return refuse(kHVUNetworkErrorInvalidRequest, "no queue for the completion");
  if (shared_->cancelled.load()) return refuse(kHVUNetworkErrorCancelled, "cancelled");
  std::optional<URL> parsed = URL::parse(url);
  if (!parsed) return refuse(kHVUNetworkErrorInvalidURL, "not an http or https URL: " + url);

  RequestSpec request;
  request.method = method;
  request.url = *parsed;
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      return refuse(kHVUNetworkErrorInvalidRequest, "invalid header field " + name);
    }
    if (isManagedHeader(name)) {
      shared_->log(4, kHeaderSkippedCode, "Header field set by the client itself is skipped", {name});
      continue;
    }
    request.headers.emplace_back(name, value);
  }
  request.payload.assign(payload.begin(), payload.end());

  const std::string identifier = std::to_string(gNextRequestID.fetch_add(1));
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    request.timeout = shared_->timeout;
    request.maxBodyBytes = shared_->maxBodyBytes;
    request.trustFile = shared_->trustFile;
    // The answer's share is added as its bytes are announced or arrive.
    const double seconds =
        std::min(requestDeadline(request.timeout, request.payload.size(), 0), kLongestDeadlineSeconds);
    request.deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    ++shared_->runningWorkers;
    shared_->inFlight.fetch_add(1);
  }
  shared_->log(7, kRequestStartedCode, "Request started", {identifier, request.method, request.url.absoluteString()});

  HVUNetwork* self = this;
  std::thread([request = std::move(request), queue = std::move(queue),
               completionHandler = std::move(completionHandler), identifier, shared = shared_, self]() mutable {
    // A peer that closes early must not end the process with SIGPIPE; the
    // signal stays pending on this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Outcome outcome = perform(request, shared->wakeFd);
    if (outcome.error) {
      shared->log(4, kRequestFailedCode, "Request failed", {identifier, outcome.error->toString()});
    } else {
      shared->log(7, kRequestFinishedCode, "Request finished",
                  {identifier, std::to_string(outcome.response->statusCode)});
    }
    if (!shared->cancelled.load()) {
      if (outcome.error && outcome.error->code == kHVUNetworkErrorCannotConnect) {
        if (outcome.unreachable) self->noteReachability(false);
      } else if (!outcome.error) {
        self->noteReachability(true);
      }
    }
    shared->inFlight.fetch_sub(1);
    if (completionHandler) {
      queue->async([completionHandler = std::move(completionHandler), outcome = std::move(outcome)]() mutable {
        completionHandler(std::move(outcome.response), std::move(outcome.body), std::move(outcome.error));
      });
    }
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      --shared->runningWorkers;
    }
    shared->workersEnded.notify_all();
  }).detach();
  return identifier;
}

}  // namespace platform
