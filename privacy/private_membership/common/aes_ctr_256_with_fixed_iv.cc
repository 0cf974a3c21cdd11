/*
 * Encrypts and decrypts with AES-256 in counter mode, under the key given to Create and the
 * instance's iv_ on every call, so equal plaintexts give equal ciphertexts. Each call builds its
 * own cipher context, runs one update over the whole input and checks that exactly as many bytes
 * came out as went in, since counter mode keeps the length. Create checks only the key's length.
 */
#include "privacy/private_membership/common/aes_ctr_256_with_fixed_iv.h"

#include <climits>
#include <cstdint>
#include <utility>

#include <openssl/cipher.h>

#include "privacy/blinders/cpp/crypto/status_util.h"

namespace private_membership {

namespace {

// Both overloads view a string's bytes as uint8_t for the library calls. The mutable one gives a
// writable pointer into a string that was sized beforehand.
uint8_t* FixedIvBytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* FixedIvBytes(absl::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// Any key whose length differs from kKeySize is refused. The key is copied into the instance, so
// the caller's buffer need not outlive it.
absl::StatusOr<std::unique_ptr<AesCtr256WithFixedIV>> AesCtr256WithFixedIV::Create(absl::string_view key) {
  if (key.size() != kKeySize) return ::blinders::InvalidArgumentError("Key size is invalid.");
  return std::unique_ptr<AesCtr256WithFixedIV>(new AesCtr256WithFixedIV(std::string(key)));
}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Encrypt(absl::string_view plaintext) const {
  bssl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return ::blinders::InternalError("Could not initialize EVP_CIPHER_CTX.");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, FixedIvBytes(key_), FixedIvBytes(iv_)) != 1) {
    return ::blinders::InternalError("Could not initialize encryption.");
  }
  // The library counts in int: a larger input cannot be encrypted in one update.
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) return ::blinders::InternalError("Encryption failed.");
  // The output has the input's size because counter mode adds no padding: a 10-byte plaintext
  // gives 10 bytes.
  std::string out(plaintext.size(), '\0');
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), FixedIvBytes(out), &written, FixedIvBytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return ::blinders::InternalError("Encryption failed.");
  }
  // No final call follows, so any shortfall from the single update is reported as an error rather
  // than returned as a truncated result.
  if (static_cast<size_t>(written) != plaintext.size()) {
    return ::blinders::InternalError("Ciphertext is incorrect size.");
  }
  return out;
}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Decrypt(absl::string_view ciphertext) const {
  // A null data pointer is refused up front. An empty view that has a data pointer goes through
  // and gives an empty plaintext.
  if (ciphertext.data() == nullptr) return ::blinders::InternalError("Invalid null ciphertext.");
  bssl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return ::blinders::InternalError("Could not initialize EVP_CIPHER_CTX.");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, FixedIvBytes(key_), FixedIvBytes(iv_)) != 1) {
    return ::blinders::InternalError("Could not initialize decryption.");
  }
  // The same int limit as in Encrypt applies to the library's length argument.
  if (ciphertext.size() > static_cast<size_t>(INT_MAX)) return ::blinders::InternalError("Decryption failed.");
  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), FixedIvBytes(plaintext), &written, FixedIvBytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    return ::blinders::InternalError("Decryption failed.");
  }
  if (static_cast<size_t>(written) != ciphertext.size()) {
    return ::blinders::InternalError("Plaintext is incorrect size.");
  }
  return plaintext;
}

}  // namespace private_membership
