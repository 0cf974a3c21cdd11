/*
 * Seals and opens with AES-256-GCM through one AEAD context, built in Create from the key with the
 * default tag length and used by every call. Encrypt draws a fresh random nonce for each call and
 * returns the nonce followed by the sealed bytes, which are the ciphertext and tag. Decrypt
 * expects that layout and takes the first kNonceSize bytes as the nonce. No additional data is
 * authenticated, since both calls pass a null, zero-length one.
 */
#include "privacy/private_membership/common/aes_gcm_256.h"

#include <cstdint>
#include <utility>

#include <openssl/rand.h>

#include "absl/strings/str_cat.h"
#include "privacy/blinders/cpp/crypto/context.h"
#include "privacy/blinders/cpp/crypto/status_util.h"

namespace private_membership {

namespace {

uint8_t* GcmBytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* GcmBytes(absl::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

absl::StatusOr<std::unique_ptr<AesGcm256>> AesGcm256::Create(absl::string_view key) {
  if (key.size() != kKeySize) {
    return ::blinders::InvalidArgumentError(absl::StrCat("AesGcm256::Create : Key size must be ", kKeySize, " bytes."));
  }
  bssl::UniquePtr<EVP_AEAD_CTX> context(
      EVP_AEAD_CTX_new(EVP_aead_aes_256_gcm(), GcmBytes(key), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH));
  if (context == nullptr) {
    return ::blinders::InternalError(absl::StrCat("EVP_AEAD_CTX_new failed:", ::blinders::LastCryptoErrorText()));
  }
  return std::unique_ptr<AesGcm256>(new AesGcm256(std::move(context)));
}

absl::StatusOr<std::string> AesGcm256::Encrypt(absl::string_view plaintext) const {
  // The buffer leaves room for the nonce, the plaintext and the most the AEAD can add. With GCM's
  // 16-byte tag, a 5-byte plaintext needs kNonceSize + 21 bytes.
  const size_t overhead = EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(context_.get()));
  std::string out(kNonceSize + plaintext.size() + overhead, '\0');
  // The nonce is written directly into the output's first kNonceSize bytes, and seal then reads it
  // from there.
  if (RAND_bytes(GcmBytes(out), kNonceSize) != 1) {
    return ::blinders::InternalError(absl::StrCat("RAND_bytes failed:", ::blinders::LastCryptoErrorText()));
  }
  size_t written = 0;
  if (EVP_AEAD_CTX_seal(context_.get(), GcmBytes(out) + kNonceSize, &written, out.size() - kNonceSize, GcmBytes(out),
                        kNonceSize, GcmBytes(plaintext), plaintext.size(), nullptr, 0) != 1) {
    return ::blinders::InternalError(absl::StrCat("EVP_AEAD_CTX_seal failed:", ::blinders::LastCryptoErrorText()));
  }
  // The string is trimmed to what seal actually wrote, which may be less than the room allowed.
  out.resize(kNonceSize + written);
  return out;
}

absl::StatusOr<std::string> AesGcm256::Decrypt(absl::string_view ciphertext) const {
  // Input shorter than a nonce cannot be split. Input of exactly kNonceSize bytes reaches open
  // with an empty sealed part, and open rejects it.
  if (ciphertext.size() < kNonceSize) return ::blinders::InvalidArgumentError("Ciphertext is too short.");
  const absl::string_view sealed = ciphertext.substr(kNonceSize);
  // The plaintext is never longer than the sealed part, so that size bounds open's output; open
  // writes nothing usable unless the tag verifies.
  std::string plaintext(sealed.size(), '\0');
  size_t written = 0;
  if (EVP_AEAD_CTX_open(context_.get(), GcmBytes(plaintext), &written, plaintext.size(), GcmBytes(ciphertext),
                        kNonceSize, GcmBytes(sealed), sealed.size(), nullptr, 0) != 1) {
    return ::blinders::InternalError(absl::StrCat("EVP_AEAD_CTX_open failed:", ::blinders::LastCryptoErrorText()));
  }
  // The room kept for the tag is dropped.
  plaintext.resize(written);
  return plaintext;
}

}  // namespace private_membership
