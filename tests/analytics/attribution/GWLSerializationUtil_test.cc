/*
 * Checks the conversion between the blinders request and response records and their protobuf wire
 * form. Requests go through SerializeBlindersRequest and are compared with bytes built by hand
 * with the Key, Varint and Len helpers. Responses are built the same way, read back with
 * DeserializeBlindersResponse, and checked for status and for the defaults of absent fields. The
 * last test runs both directions against the server-side codecs, so the two sides must agree on
 * field numbers and defaults.
 */
#include "analytics/attribution/GWLSerializationUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "analytics/attribution/testing/PSMWireTestCodecs.h"
#include "privacy/blinders/cpp/crypto/status_util.h"

namespace {

using namespace private_membership::blinders;

// Wire pieces written by hand: a field key, and a length-delimited field.
std::string Key(int tag, int wireType) { return std::string(1, static_cast<char>((tag << 3) | wireType)); }
// Each helper writes its key and length as a single byte. They therefore hold only for tags up to
// 15, values below 128 and bodies shorter than 128 bytes. For example, Varint(3, 3) is the key
// byte (3 << 3) | 0 = 24 followed by 3.
std::string Varint(int tag, uint8_t value) { return Key(tag, 0) + std::string(1, static_cast<char>(value)); }
std::string Len(int tag, const std::string& body) {
  return Key(tag, 2) + std::string(1, static_cast<char>(body.size())) + body;
}


// One record and a use case with fixed sizes: "app" in the field written as inner tag 3, a
// two-byte value and 33 bytes of payload. The byte-exact test below depends on each of these
// sizes.
PrivateMembershipBlindersRequest ExampleRequest() {
  PrivateMembershipBlindersRequest request;
  request.use_case = 3;
  request.parameters = {14, 2, 0};
  request.encrypted_request.push_back({"app", "\xB1\xB2", std::string(33, '\x07')});
  return request;
}

TEST(GWLSerializationUtil, EncodesTheExampleRequestByteForByte) {
  // The expected bytes come in pieces of 8, 33 and 13 bytes, which gives the 54 checked below. The
  // literal is split after "\x1a\x03" because "\x03app" would be read as one longer hex escape.
  const std::string expected = std::string("\x0a\x2c\x0a\x02\xB1\xB2\x12\x21", 8) + std::string(33, '\x07') +
                               std::string("\x1a\x03" "app" "\x12\x04\x10\x02\x18\x0e\x18\x03", 13);
  const std::string encoded = SerializeBlindersRequest(ExampleRequest());
  ASSERT_EQ(encoded.size(), 54u);
  EXPECT_EQ(encoded, expected);
}

TEST(GWLSerializationUtil, WritesOnlyFieldsThatCarrySomething) {
  struct Case {
    const char* name;
    PrivateMembershipBlindersRequest request;
    std::string expected;
  };
  // Clearing the records drops tag 1 entirely, but the parameters and the trailing tag 3 are still
  // written.
  PrivateMembershipBlindersRequest noRecords = ExampleRequest();
  noRecords.encrypted_request.clear();
  // A default record still produces an empty tag 2, so the parameters message is written even when
  // nothing in it is set.
  PrivateMembershipBlindersRequest zeroParameters;
  PrivateMembershipBlindersRequest dummy;
  // A record whose first field is empty writes no inner tag 3 and keeps its other two fields.
  dummy.encrypted_request.push_back({"", "\x01", "\x02"});
  // Both fields are set, yet the expected output is only the empty tag 2, so the serializer leaves
  // both out.
  PrivateMembershipBlindersRequest unwritten;
  unwritten.extra_bytes = "never";
  unwritten.parameters.max_hash_prefixes_count = 4;
  PrivateMembershipBlindersRequest negative;
  // A negative extra_number is written as a 64-bit varint, which takes ten bytes after its key.
  negative.extra_number = -1;
  const Case cases[] = {
      {"no records: no tag 1, parameters still there", noRecords,
       Len(2, Varint(2, 2) + Varint(3, 14)) + Varint(3, 3)},
      {"zero parameters: an empty tag 2", zeroParameters, std::string("\x12\x00", 2)},
      {"empty query tag: no inner tag 3", dummy,
       Len(1, Len(1, "\x01") + Len(2, "\x02")) + std::string("\x12\x00", 2)},
      {"extra bytes and maximum count are never written", unwritten, std::string("\x12\x00", 2)},
      {"extra number sign-extended to 64 bits", negative,
       std::string("\x12\x00\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13)},
  };
  for (const Case& c : cases) EXPECT_EQ(SerializeBlindersRequest(c.request), c.expected) << c.name;
}

TEST(GWLSerializationUtil, ReadsAbsentResponseFieldsAsTheRecordDefaults) {
  // Three encrypted responses. The first: only doubly encrypted ids. The
  // second: metadata with tag 2 = 8 alone and a tag 6 number. The third: a
  // bucket whose metadata item lacks tag 3.
  const std::string idsOnly = Len(1, Len(1, "e1") + Len(2, "d1")) + Len(1, Len(2, "d2"));
  // Tag 6 carries 5 here, yet extra_number reads back as 0 below.
  const std::string metadataAndNumber = Len(7, Varint(2, 8)) + Varint(6, 5);
  const std::string withBuckets = Len(2, Len(1, "k") + Len(2, "v") + Len(3, Len(1, "p"))) +
                                  Len(5, Len(1, "binned")) + Len(7, Varint(2, 0) + Varint(3, 1));
  const std::string wire = Len(1, idsOnly) + Len(1, metadataAndNumber) + Len(1, withBuckets);

  auto response = DeserializeBlindersResponse(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_EQ(response->encrypted_response.size(), 3u);

  const EncryptedResponse& first = response->encrypted_response[0];
  // An id whose tag 1 is missing reads that field as an empty string.
  EXPECT_EQ(first.doubly_encrypted_id, (std::vector<DoublyEncryptedId>{{"e1", "d1"}, {"", "d2"}}));
  EXPECT_EQ(first.encrypted_bucket, EncryptedBucket{});
  EXPECT_EQ(first.binned_encrypted_bucket, EncryptedBucket{});
  // A response with no metadata message gets {0, 1}. The second response has a metadata message
  // with only tag 2, and there the missing field reads as 0.
  EXPECT_EQ(first.response_metadata, (EncryptedResponseMetadata{0, 1}));

  const EncryptedResponse& second = response->encrypted_response[1];
  EXPECT_EQ(second.response_metadata, (EncryptedResponseMetadata{8, 0}));
  EXPECT_EQ(second.extra_number, 0);

  const EncryptedResponse& third = response->encrypted_response[2];
  EXPECT_EQ(third.encrypted_bucket.encrypted_id, std::vector<std::string>{"k"});
  EXPECT_EQ(third.encrypted_bucket.encrypted_value, std::vector<std::string>{"v"});
  ASSERT_EQ(third.encrypted_bucket.metadata.size(), 1u);
  EXPECT_EQ(third.encrypted_bucket.metadata[0].primary_bytes, "p");
  // A metadata item with only tag 1 reads its second field as a present empty string but leaves
  // the third unset.
  EXPECT_EQ(third.encrypted_bucket.metadata[0].secondary_bytes, std::optional<std::string>(""));
  EXPECT_EQ(third.encrypted_bucket.metadata[0].tertiary_bytes, std::nullopt);
  EXPECT_EQ(third.binned_encrypted_bucket.encrypted_id, std::vector<std::string>{"binned"});
  EXPECT_EQ(third.response_metadata, (EncryptedResponseMetadata{0, 1}));
}

TEST(GWLSerializationUtil, RefusesBytesThatDoNotDecodeAndTakesEmptyBytesAsAnEmptyResponse) {
  const std::string truncated = "\x0a\x10\x0a";  // a length prefix promising more than there is
  // A length prefix that runs past the end fails as InvalidArgument with a fixed message and an
  // attached source location.
  auto failed = DeserializeBlindersResponse(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(failed.status().message(), "Failed to deserialize PSM Response.");
  EXPECT_NE(blinders::SourceLocationOf(failed.status()), "");

  // A null pointer with length 0 is accepted and reads as a response with no parts.
  auto empty = DeserializeBlindersResponse(nullptr, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->encrypted_response.empty());
}

TEST(GWLSerializationUtil, AgreesWithTheServerSideCodecs) {
  PrivateMembershipBlindersRequest request = ExampleRequest();
  // This second record has an empty first field and a value that starts with a zero byte.
  // extra_number 9 must survive the server decoder as well.
  request.encrypted_request.push_back({"", "\x00\x01", std::string(33, '\x03')});
  request.extra_number = 9;
  auto decoded = tabulo::psm_double::DeserializeBlindersRequest(SerializeBlindersRequest(request));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, request);

  PrivateMembershipBlindersResponse response;
  EncryptedResponse part;
  part.doubly_encrypted_id = {{"a", "b"}, {"c", "d"}};
  part.encrypted_bucket = {{"k1", "k2"}, {"v1", ""}, {{"m1", "s1", std::nullopt}, {"m2", "", std::nullopt}}};
  part.binned_encrypted_bucket = {{"b1"}, {"w1"}, {}};
  part.response_metadata = {4, 3};
  // The default-built EncryptedResponse must come back equal to itself. This ties the reader's
  // defaults to whatever the server writer emits for such a record.
  response.encrypted_response = {part, EncryptedResponse{}};
  const std::string wire = tabulo::psm_double::SerializeBlindersResponse(response);
  auto back = DeserializeBlindersResponse(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, response);
}

}  // namespace
