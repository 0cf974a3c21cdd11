// platform::certificateSignatureDigest — which digest a certificate's
// signature was made with, for a client that refuses weak ones.
#pragma once

#include <openssl/base.h>

namespace platform {

// The NID of the digest `certificate`'s signature was made with, or
// NID_undef when it cannot be told. Most algorithms name their digest
// (sha256WithRSAEncryption, ecdsa-with-SHA1, ...); RSASSA-PSS names it in
// its parameters instead, and parameters that name none mean SHA-1.
// Never fails on a malformed certificate: it answers NID_undef.
[[nodiscard]] int certificateSignatureDigest(const X509* certificate);

}  // namespace platform
