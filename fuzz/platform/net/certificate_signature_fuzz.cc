// Reads arbitrary bytes as a DER certificate and asks which digest its
// signature was made with: a malformed certificate or RSASSA-PSS parameters
// must give an answer (NID_undef at worst), never a crash or an overread.
#include <openssl/nid.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/CertificateSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* cursor = data;
  bssl::UniquePtr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
  if (!certificate) return 0;
  const int digest = platform::certificateSignatureDigest(certificate.get());
  // A PSS signature's digest is NID_undef or a digest the library knows.
  if (X509_get_signature_nid(certificate.get()) == NID_rsassaPss && digest != NID_undef &&
      OBJ_nid2sn(digest) == nullptr) {
    std::abort();
  }
  return 0;
}
