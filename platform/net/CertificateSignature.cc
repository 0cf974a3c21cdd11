/*
 * Finds which digest a certificate's signature algorithm uses, as a NID, or NID_undef when the
 * certificate is null, the algorithm is unknown or its parameters do not parse. Most signature
 * NIDs map straight to a digest through OBJ_find_sigid_algs. RSASSA-PSS carries its hash inside
 * its DER parameters, so those are walked with CBS.
 */
#include "platform/net/CertificateSignature.h"

#include <openssl/bytestring.h>
#include <openssl/nid.h>
#include <openssl/obj.h>
#include <openssl/x509.h>

namespace platform {

int certificateSignatureDigest(const X509* certificate) {
  if (!certificate) return NID_undef;
  const int signature = X509_get_signature_nid(certificate);
  if (signature != NID_rsassaPss) {
    int digest = NID_undef;
    int keyType = NID_undef;
    return OBJ_find_sigid_algs(signature, &digest, &keyType) == 1 ? digest : NID_undef;
  }
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, certificate);
  if (!algorithm) return NID_undef;
  const ASN1_OBJECT* object = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  // PSS parameters must be an encoded SEQUENCE; absent or other parameters give NID_undef.
  if (type != V_ASN1_SEQUENCE || !value) return NID_undef;
  const auto* encoded = static_cast<const ASN1_STRING*>(value);
  // RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0] AlgorithmIdentifier DEFAULT sha1, ... }
  CBS parameters;
  CBS_init(&parameters, ASN1_STRING_get0_data(encoded), static_cast<size_t>(ASN1_STRING_length(encoded)));
  CBS sequence;
  if (!CBS_get_asn1(&parameters, &sequence, CBS_ASN1_SEQUENCE)) return NID_undef;
  constexpr unsigned kHashAlgorithmTag = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
  // A missing hashAlgorithm means the ASN.1 DEFAULT, SHA-1. Fields after it are not read.
  if (!CBS_peek_asn1_tag(&sequence, kHashAlgorithmTag)) return NID_sha1;
  CBS tagged;
  CBS identifier;
  CBS oid;
  if (!CBS_get_asn1(&sequence, &tagged, kHashAlgorithmTag) || !CBS_get_asn1(&tagged, &identifier, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&identifier, &oid, CBS_ASN1_OBJECT)) {
    return NID_undef;
  }
  // An object identifier OpenSSL does not know gives NID_undef here.
  return OBJ_cbs2nid(&oid);
}

}  // namespace platform
