// A scripted server on 127.0.0.1 for the HTTP client's tests, plain or over
// TLS (BoringSSL), and the keys and certificates such a server presents, made
// when the test runs.
//
// The server answers connections one after another on a thread of its own;
// each connection runs the test's script. Every socket has a send and receive
// time-out, and the destructor ends the thread, so a test never waits on it
// for long.
#pragma once

#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tabulo::test {

// A private key and the certificate that names it.
struct TestIdentity {
  bssl::UniquePtr<EVP_PKEY> key;
  bssl::UniquePtr<X509> certificate;
};

struct CertificateOptions {
  std::string commonName = "localhost";
  std::string subjectAltName = "DNS:localhost,IP:127.0.0.1";  // empty: no such extension
  const EVP_MD* digest = EVP_sha256();                         // what the issuer signs with
  bool pss = false;  // the issuer (an RSA key) signs with RSASSA-PSS, `digest` in its parameters
  int rsaBits = 0;                                             // 0: a P-256 key
  std::string keyUsage = "critical,digitalSignature,keyEncipherment";
  bool authority = false;  // a CA that signs the other certificates
};

inline bssl::UniquePtr<EVP_PKEY> makeTestKey(int rsaBits) {
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  if (rsaBits > 0) {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    bssl::UniquePtr<BIGNUM> exponent(BN_new());
    BN_set_word(exponent.get(), RSA_F4);
    RSA_generate_key_ex(rsa.get(), rsaBits, exponent.get(), nullptr);
    EVP_PKEY_assign_RSA(key.get(), rsa.release());
  } else {
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EC_KEY_generate_key(ec.get());
    EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  }
  return key;
}

// A certificate valid from an hour ago for a day, signed by `issuer` (itself when null).
inline TestIdentity makeTestIdentity(const CertificateOptions& options, const TestIdentity* issuer = nullptr) {
  static std::atomic<long> serial{1};
  TestIdentity made{makeTestKey(options.rsaBits), bssl::UniquePtr<X509>(X509_new())};
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const uint8_t*>(options.commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
  auto extend = [&](int nid, const std::string& value) {
    if (value.empty()) return;
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  };
  if (options.authority) {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(NID_basic_constraints, "critical,CA:FALSE");
    extend(NID_key_usage, options.keyUsage);
    extend(NID_ext_key_usage, "serverAuth");
    extend(NID_subject_alt_name, options.subjectAltName);
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
  if (options.pss) {
    bssl::ScopedEVP_MD_CTX signing;
    EVP_PKEY_CTX* parameters = nullptr;
    EVP_DigestSignInit(signing.get(), &parameters, options.digest, nullptr, signingKey);
    EVP_PKEY_CTX_set_rsa_padding(parameters, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(parameters, -1);  // as long as the digest
    X509_sign_ctx(certificate, signing.get());
  } else {
    X509_sign(certificate, signingKey, options.digest);
  }
  return made;
}

inline std::string pemOf(X509* certificate) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  BIO_mem_contents(bio.get(), &bytes, &length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

inline std::string pemOfKey(EVP_PKEY* key) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  BIO_mem_contents(bio.get(), &bytes, &length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A server context presenting `identity`, limited to the given versions and
// (when not empty) TLS 1.2 cipher suites.
inline bssl::UniquePtr<SSL_CTX> makeServerContext(const TestIdentity& identity, uint16_t minVersion = TLS1_2_VERSION,
                                                  uint16_t maxVersion = TLS1_3_VERSION, const char* ciphers = nullptr) {
  bssl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
  SSL_CTX_use_certificate(context.get(), identity.certificate.get());
  SSL_CTX_use_PrivateKey(context.get(), identity.key.get());
  SSL_CTX_set_min_proto_version(context.get(), minVersion);
  SSL_CTX_set_max_proto_version(context.get(), maxVersion);
  if (ciphers) SSL_CTX_set_strict_cipher_list(context.get(), ciphers);
  return context;
}

// One accepted connection, as the script sees it.
class LoopbackPeer {
 public:
  LoopbackPeer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads up to the end of the request's header block (or of the stream).
  std::string readHead() {
    std::string head;
    char byte;
    while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos && read(&byte, 1) == 1) {
      head += byte;
    }
    return head;
  }
  // Reads what arrives next (at most `size` bytes); 0 at the end, < 0 on failure.
  long read(char* buffer, size_t size) {
    if (ssl_) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  // Whether all of `bytes` went out.
  bool write(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends `bytes` one at a time, `gap` apart; stops when the client has gone.
  void trickle(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char byte : bytes) {
      if (!write(std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(gap);
    }
  }

  // TLS: whether the connection ends with close_notify (the default) or is
  // cut without it, as a party on the path could.
  bool closeNotify = true;
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

class LoopbackServer {
 public:
  using Script = std::function<void(LoopbackPeer&)>;

  // Plain TCP; with a context, TLS (the script runs once the handshake is done).
  explicit LoopbackServer(Script script, bssl::UniquePtr<SSL_CTX> tls = nullptr)
      : script_(std::move(script)), tls_(std::move(tls)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  // Connections whose handshake failed (TLS) and connections whose script ran.
  int failedHandshakes() const { return failedHandshakes_.load(); }
  int served() const { return served_.load(); }

 private:
  void serve() {
    // A client that goes while the script writes must not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 || waits[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      bssl::UniquePtr<SSL> ssl(tls_ ? SSL_new(tls_.get()) : nullptr);
      if (ssl) {
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
          ++failedHandshakes_;
          ::close(fd);
          continue;
        }
      }
      LoopbackPeer peer(fd, ssl.get());
      script_(peer);
      ++served_;
      if (ssl && peer.closeNotify) SSL_shutdown(ssl.get());
      ::close(fd);
    }
  }

  Script script_;
  bssl::UniquePtr<SSL_CTX> tls_;
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> failedHandshakes_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace tabulo::test
