/*
 * Turns an e-mail address or a phone number into a private-set-membership query and reads the
 * server's answer to it. Normalised text is hashed with SHA-256, then hashed again with the app ID
 * appended, and the result becomes the id of a blinders client. That client's request is encoded
 * in web-safe base64 and wrapped in a JSON body. The answer body's response string is decoded and
 * handed back to a client object for processing. The helpers keep no shared state; the matcher is
 * compiled anew for each check.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCPrivateSetMembershipFunctions.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "analytics/attribution/GWLSerializationUtil.h"
#include "platform/net/URL.h"
#include "platform/text/PercentEncoding.h"
#include "platform/text/BoundedRegex.h"
#include "platform/text/UnicodeText.h"
#include "platform/text/Utf8.h"
#include "security/util/sha256.h"

namespace {

using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;
using private_membership::blinders::QueryId;

// "\z" is the very end of the text: "$" would also match before a final
// line break (LF, CRLF, U+2028...), and an input ending in one can never be
// a member, so it is refused like one ending in a space. The phone's digits
// are ASCII: "\d" would admit every script's decimal digits.
constexpr const char* kEmailPattern = R"(^\S+@\S+\.\S+\z)";
constexpr const char* kPhonePattern = R"(^\+[1-9][0-9]{1,14}\z)";
constexpr std::string_view kPhoneSeparators = "-()/.";

// Both patterns are fixed and short; the bounds only keep a long input from
// holding the caller's thread. Compiling per call keeps each match on its own
// matcher, so any thread may normalise.
constexpr platform::RegexLimits kPatternLimits{64, 200, 1 << 20};

// Invalid UTF-8 is refused before conversion, and a pattern that fails to compile under the limits
// counts as no match; the search runs over the UTF-16 form.
bool MatchesPattern(const char* pattern, std::string_view text) {
  if (!platform::utf8::isValid(text)) return false;
  auto expression = platform::BoundedRegex::compile(std::string_view(pattern), {}, kPatternLimits);
  if (!expression) return false;
  const std::optional<platform::RegexMatch> match = expression->firstMatch(platform::utf8::toUtf16(text));
  return match && match->found;
}
bool MatchesEmailPattern(std::string_view text) { return MatchesPattern(kEmailPattern, text); }
bool MatchesPhonePattern(std::string_view text) { return MatchesPattern(kPhonePattern, text); }

std::string AsString(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Both parts are hashed as one stream; the default empty second part adds nothing, so SHA256Of(x)
// is the plain digest of x.
std::vector<uint8_t> SHA256Of(std::string_view first, std::string_view second = {}) {
  security::SHA256 hash;
  hash.Update(first.data(), first.size());
  hash.Update(second.data(), second.size());
  const std::string digest = hash.Digest();
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

PrivateMembershipBlindersParameters ParametersWithPrefixBitLength(int32_t prefixBitLength) {
  PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = prefixBitLength;
  parameters.hash_type = kODCBlindersHashType;
  parameters.max_hash_prefixes_count = kODCBlindersMaxHashPrefixesCount;
  return parameters;
}

}  // namespace

std::optional<std::string> ODCNormalizeEmailAddress(std::string_view emailAddress) {
  if (emailAddress.empty()) return std::nullopt;
  std::optional<std::string> lowered = platform::unicode::lowercased(emailAddress);
  if (!lowered) return std::nullopt;
  const size_t at = lowered->find('@');
  if (at == std::string::npos || lowered->find('@', at + 1) != std::string::npos) return std::nullopt;
  std::string local = lowered->substr(0, at);
  std::string domain = lowered->substr(at + 1);
  // The legacy domain is rewritten first, so the folding below applies to it as well.
  if (domain == kODCLegacyWebmailDomain) domain = kODCPrimaryWebmailDomain;
  if (domain == kODCPrimaryWebmailDomain) {
    // Example at the primary domain: "J.Doe1" lower-cases to "j.doe1", loses its dots to give
    // "jdoe1", and folds to "jdoel".
    std::erase(local, '.');
    // The text is lower-cased already, so "I" and "i" are both the "i" here.
    for (char& c : local) {
      switch (c) {
        case 'i':
        case '1': c = 'l'; break;
        case '0': c = 'o'; break;
        case '2': c = 'z'; break;
        case '5': c = 's'; break;
        default: break;
      }
    }
  }
  std::string normalized = local + "@" + domain;
  // The check runs after rewriting, so a local part made only of dots ends up empty and fails, and
  // "a@b" fails for lacking a dot after the '@'.
  if (!MatchesEmailPattern(normalized)) return std::nullopt;
  return normalized;
}

std::optional<std::string> ODCNormalizePhoneNumber(std::string_view phoneNumber) {
  if (phoneNumber.empty() || !platform::utf8::isValid(phoneNumber)) return std::nullopt;
  std::string kept;
  // The loop walks whole code points, so a multi-byte character is kept or dropped as a unit.
  for (size_t offset = 0; offset < phoneNumber.size();) {
    const platform::utf8::Decoded decoded = platform::utf8::decode(phoneNumber, offset);
    const std::string_view character = phoneNumber.substr(offset, decoded.length);
    offset += decoded.length;
    // The ASCII test comes first because casting a larger code point to char keeps only its low
    // byte, which could equal a separator and wrongly drop a non-ASCII character.
    const bool separator = decoded.codePoint < 0x80 && kPhoneSeparators.find(static_cast<char>(decoded.codePoint)) !=
                                                           std::string_view::npos;
    if (separator || platform::unicode::isWhitespace(decoded.codePoint)) continue;
    kept.append(character);
  }
  // Example: "(555) 123-4567" keeps "5551234567" and becomes "+5551234567". A '+' elsewhere, as in
  // "1+2", survives to give "+1+2", which the pattern refuses.
  if (kept.empty() || kept.front() != '+') kept.insert(kept.begin(), '+');
  if (!MatchesPhonePattern(kept)) return std::nullopt;
  return kept;
}

std::vector<uint8_t> ODCSHA256OfString(std::string_view text) { return SHA256Of(text); }

std::vector<uint8_t> ODCPSMInputFromString(std::string_view normalized, std::string_view appID) {
  const std::vector<uint8_t> hashed = ODCSHA256OfString(normalized);
  return SHA256Of(AsString(hashed), appID);
}

std::optional<std::vector<uint8_t>> ODCPSMInputFromHashedInput(std::span<const uint8_t> hashedInput,
                                                               std::string_view appID) {
  // Bytes past the first 32 are ignored, so a longer buffer gives the same input as its 32-byte
  // prefix.
  if (hashedInput.size() < kODCHashedInputLength) return std::nullopt;
  return SHA256Of(AsString(hashedInput.first(kODCHashedInputLength)), appID);
}

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> ODCMakeBlindersClient(
    std::span<const uint8_t> psmInput, std::string_view appID, int32_t prefixBitLength) {
  // The same bytes serve as both the non-sensitive and the sensitive id, with the app ID as the
  // query tag.
  QueryId id{std::string(appID), AsString(psmInput), AsString(psmInput)};
  return PrivateMembershipBlindersMiniClient::Create({std::move(id)}, ParametersWithPrefixBitLength(prefixBitLength));
}

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> ODCMakeGroupBlindersClient(
    std::span<const uint8_t> hashedInput, int32_t prefixBitLength) {
  QueryId id{std::string(), AsString(hashedInput), AsString(hashedInput)};
  return PrivateMembershipBlindersMiniClient::Create({std::move(id)}, ParametersWithPrefixBitLength(prefixBitLength));
}

std::string ODCSerializedRequestAsWebsafeBase64(PrivateMembershipBlindersMiniClient& blindersClient, int32_t useCase) {
  auto request = blindersClient.CreateRequest(useCase);
  // Any failure yields an empty string, which ODCPSMPayloadWithSerializedRequest refuses in turn,
  // so one check covers both steps.
  if (!request.ok()) return {};
  const std::string bytes = SerializeBlindersRequest(*request);
  if (bytes.empty()) return {};
  return absl::WebSafeBase64Escape(bytes);
}

std::optional<std::vector<uint8_t>> ODCPSMPayloadWithSerializedRequest(const std::string& serializedRequest) {
  if (serializedRequest.empty()) return std::nullopt;
  nlohmann::json body = nlohmann::json::object();
  body[kODCPSMRequestKey] = serializedRequest;
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<std::string> ODCPSMRequestURL(const GWLServiceEndpoint& host, std::string_view path,
                                            const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = host.origin() + std::string(path);
  char separator = '?';
  // The first pair opens with '?' and later ones with '&'; keys go in as given and only values are
  // encoded. An empty query leaves just origin plus path.
  for (const auto& [key, value] : query) {
    url += separator;
    url += key + "=" + platform::percent::encode(value, platform::percent::AllowedSet::queryValue());
    separator = '&';
  }
  if (!platform::URL::parse(url)) return std::nullopt;
  return url;
}

std::optional<std::string> ODCParsedPSMValueFromResponse(PrivateMembershipBlindersMiniClient& blindersClient,
                                                         std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  const nlohmann::json body = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object() || body.empty()) return std::nullopt;
  const auto member = body.find(kODCPSMResponseKey);
  if (member == body.end() || !member->is_string()) return std::nullopt;
  std::string decoded;
  // Undecodable base64 is passed on as empty bytes rather than ending here.
  if (!absl::WebSafeBase64Unescape(member->get_ref<const std::string&>(), &decoded)) decoded.clear();
  auto response = DeserializeBlindersResponse(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
  if (!response.ok()) return std::nullopt;
  auto results = blindersClient.ProcessResponse(*response);
  if (!results.ok()) return std::nullopt;
  // Result order decides: the first member with a non-empty value wins and is re-encoded in
  // web-safe base64, while non-members and empty values are skipped.
  for (const auto& result : *results) {
    if (result.is_member && !result.value.empty()) return absl::WebSafeBase64Escape(result.value);
  }
  return std::nullopt;
}
