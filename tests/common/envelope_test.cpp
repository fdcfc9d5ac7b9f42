/*
 * Tests verify_signed_envelope and load_update_public_key against envelopes and keys made by the
 * signing tool. A fixture makes a fresh key pair, loads its public text, and prepares a small JSON
 * payload with its Base64 text and Base64 signature. The tests check the accepted forms (object,
 * reversed object, two-element array) and that the size cap is checked before parsing. They also
 * check that refusals are reported in check order (shape, payload Base64, signature Base64 or
 * size, then verification) and that decoding and verification are strict. One shared table of
 * Base64 faults drives both the envelope tests and the key tests.
 */
#include "common/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "../../tools/sign_envelope/signing.h"
#include "common/crypto.h"

namespace torvi {
namespace {

// Each document's reader passes its own cap; these are the catalog's and the manifest's.
constexpr std::size_t kLargeCap = 8388608;
constexpr std::size_t kSmallCap = 32768;

// Errors are compared as exact texts, and each text names the stage of checking that refused the
// document.
constexpr const char* kTooLarge = "The update manifest is too large.";
constexpr const char* kInvalid = "The update manifest is invalid.";
constexpr const char* kBadPayload = "The signed update data is invalid.";
constexpr const char* kBadSignature = "The update signature is invalid.";
constexpr const char* kVerifyFailed = "Update signature verification failed. Nothing was installed.";

// Each test gets a new key pair, so an envelope signed by another make_keypair() call must fail
// verification against key_.
class EnvelopeTest : public ::testing::Test {
 protected:
  signing::KeyPair pair_ = signing::make_keypair();
  // Dereferenced without a check: the test relies on the public text of a fresh pair always
  // loading.
  UpdatePublicKey key_ = *load_update_public_key(pair_.public_text());
  std::string payload_ = R"({"schema":1,"release":"demo"})";
  std::string p64_ = crypto::base64_encode(payload_);
  std::string s64_ = crypto::base64_encode(signing::sign(payload_, pair_));

  // Base64 of n bytes, which decodes cleanly but has the wrong length for a signature unless n is
  // 64; the cases use 63 and 65.
  std::string sig_of_size(std::size_t n) const { return crypto::base64_encode(std::string(n, 'x')); }
};

TEST_F(EnvelopeTest, AcceptsEachFormAndGivesThePayloadBytes) {
  // Blanks, tabs and line ends around the JSON are accepted in each form and are not part of the
  // payload.
  for (auto form : {signing::Form::object, signing::Form::reversed, signing::Form::array}) {
    auto payload =
        verify_signed_envelope(" \t\r\n" + signing::make_envelope(payload_, pair_, form) + "\n ", kLargeCap, key_);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, payload_);
  }
  // Escapes in the strings are ordinary JSON.
  const std::string escaped = "{\"pay\\u006coad\":\"" + p64_ + "\",\"signature\":\"" + s64_ + "\"}";
  EXPECT_TRUE(verify_signed_envelope(escaped, kLargeCap, key_));
}

TEST_F(EnvelopeTest, SizeCapIsCheckedFirstAndInclusive) {
  std::string document = signing::make_envelope(payload_, pair_);
  for (std::size_t cap : {kLargeCap, kSmallCap}) {
    // Trailing spaces pad the document to exactly cap bytes, and it still verifies; one more byte
    // gives kTooLarge.
    std::string exact = document + std::string(cap - document.size(), ' ');
    EXPECT_TRUE(verify_signed_envelope(exact, cap, key_)) << cap;
    EXPECT_EQ(verify_signed_envelope(exact + " ", cap, key_).error(), kTooLarge);
    // The cap+1 bytes of '!' are not JSON at all, yet the error is kTooLarge, so the size is
    // checked before parsing.
    EXPECT_EQ(verify_signed_envelope(std::string(cap + 1, '!'), cap, key_).error(), kTooLarge);
  }
}

TEST_F(EnvelopeTest, RefusesEveryOtherFormAndReportsInCheckOrder) {
  const std::string p = p64_, s = s64_;
  struct Case {
    std::string document;
    const char* expected;
  };
  // The two characters backslash and n become a line feed once the JSON string is read, so the
  // document is valid JSON but the payload is not valid Base64.
  const std::string broken_payload = p.substr(0, 8) + "\\n" + p.substr(8);
  // Shape faults (wrong array length, a non-string element, an extra, duplicate, missing or
  // differently cased member, trailing text, a byte order mark, a bare string, an empty document)
  // give kInvalid. A non-string payload also gives kInvalid, before any decoding. The broken
  // payload paired with "***" yields kBadPayload, so the payload is decoded before the signature.
  // The three-character payload is "ab" encoded with its padding cut off.
  const Case cases[] = {
      {"[\"" + p + "\"]", kInvalid},
      {"[\"" + p + "\",\"" + s + "\",\"" + s + "\"]", kInvalid},
      {"[\"" + p + "\",7]", kInvalid},
      {"{\"payload\":\"" + p + "\",\"signature\":\"" + s + "\",\"version\":1}", kInvalid},
      {"{\"payload\":\"" + p + "\",\"payload\":\"" + p + "\",\"signature\":\"" + s + "\"}", kInvalid},
      {"{\"payload\":\"" + p + "\"}", kInvalid},
      {"{\"Payload\":\"" + p + "\",\"signature\":\"" + s + "\"}", kInvalid},
      {"{\"payload\":\"" + p + "\",\"signature\":\"" + s + "\"} x", kInvalid},
      {"\xEF\xBB\xBF{\"payload\":\"" + p + "\",\"signature\":\"" + s + "\"}", kInvalid},
      {"\"" + p + "\"", kInvalid},
      {"", kInvalid},
      {"{\"payload\":1,\"signature\":\"" + s + "\"}", kInvalid},
      {"{\"payload\":\"" + broken_payload + "\",\"signature\":\"" + s + "\"}", kBadPayload},
      {"{\"payload\":\"" + crypto::base64_encode(std::string("ab")).substr(0, 3) + "\",\"signature\":\"" + s + "\"}",
       kBadPayload},
      {"{\"payload\":\"" + broken_payload + "\",\"signature\":\"***\"}", kBadPayload},
      {"{\"payload\":\"" + p + "\",\"signature\":\"" + s.substr(1) + "\"}", kBadSignature},
      {"{\"payload\":\"" + p + "\",\"signature\":\"" + sig_of_size(63) + "\"}", kBadSignature},
      {"{\"payload\":\"" + p + "\",\"signature\":\"" + sig_of_size(65) + "\"}", kBadSignature},
      {"{\"payload\":\"" + crypto::base64_encode(payload_ + " ") + "\",\"signature\":\"" + s + "\"}", kVerifyFailed},
      {signing::make_envelope(payload_, signing::make_keypair()), kVerifyFailed},
  };
  // ASSERT_FALSE stops the loop before error() is read from a result that holds a value.
  for (const Case& c : cases) {
    auto result = verify_signed_envelope(c.document, kLargeCap, key_);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error(), c.expected) << c.document;
  }
}

TEST_F(EnvelopeTest, StrictVerificationRefusesSmallOrderKeysAndNonCanonicalScalars) {
  // The identity key loads (small order is accepted at load), but its trivial forgery fails.
  auto identity = load_update_public_key("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(identity) << identity.error();
  // 64 bytes with R the identity encoding and S zero, which the identity key accepts for any
  // message under a lax check.
  std::string forgery(64, '\0');
  forgery[0] = 1;
  std::string document = "[\"" + p64_ + "\",\"" + crypto::base64_encode(forgery) + "\"]";
  EXPECT_EQ(verify_signed_envelope(document, kLargeCap, *identity).error(), kVerifyFailed);

  auto signature = signing::sign(payload_, pair_);
  // The group order L, least significant byte first, as in the crypto test.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S (the signature's upper 32 bytes) byte by byte with carry. The point R is
  // unchanged, but S is no longer below L, so strict verification must refuse it.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  document = "[\"" + p64_ + "\",\"" + crypto::base64_encode(signature) + "\"]";
  EXPECT_EQ(verify_signed_envelope(document, kLargeCap, key_).error(), kVerifyFailed);
}

// Standard Base64 text with one fault each; the length stays a multiple of four unless the fault
// is about the length, so that the alphabet and padding checks themselves are reached.
struct Base64Fault {
  const char* what;
  // Maps a good Base64 text to the faulty one; `what` labels the failure message.
  std::function<std::string(std::string)> apply;
};

// Finds the last data character before the first '=' and sets bit 0 of its six-bit alphabet index.
// For example, "QQ==" becomes "QR==". In canonical text with padding, the low bits of that index
// are zero, so the index is even and the change always lands on an unused bit. The text must
// contain '='; without it, find gives npos and the index wraps.
std::string set_unused_bits(std::string text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t last = text.find('=') - 1;
  const auto value = static_cast<std::size_t>(std::string_view(kAlphabet).find(text[last]));
  text[last] = kAlphabet[value | 1];
  return text;
}

// The faults at position 8 and at the start replace characters without changing the length, so the
// alphabet check itself is reached. Only the padding faults change the length.
const std::vector<Base64Fault>& base64_faults() {
  static const std::vector<Base64Fault> faults = {
      {"high bytes", [](std::string t) { return t.replace(0, 2, "\xc3\xa9"); }},
      {"blank inside", [](std::string t) { return t.replace(8, 1, " "); }},
      {"line feed inside", [](std::string t) { return t.replace(8, 1, "\n"); }},
      {"tab inside", [](std::string t) { return t.replace(8, 1, "\t"); }},
      {"NUL inside", [](std::string t) { return t.replace(8, 1, std::string(1, '\0')); }},
      {"URL alphabet", [](std::string t) { return t.replace(8, 1, "-"); }},
      {"padding missing",
       [](std::string t) {
         // Erases from the first '=' to the end, leaving data characters only.
         t.erase(t.find("="));
         return t;
       }},
      {"padding replaced by data", [](std::string t) { return t.replace(t.size() - 1, 1, "A"); }},
      {"padding doubled", [](std::string t) { return t + "===="; }},
      {"unused bits set", set_unused_bits},
      {"line end after", [](std::string t) { return t + "\n"; }},
  };
  return faults;
}

TEST_F(EnvelopeTest, Base64OfBothMembersIsStrictBeforeAnythingIsDecoded) {
  // Starts with three 0xFF bytes, so its text starts with "////", and ends with "==" padding.
  std::string payload = "\xff\xff\xff" + payload_;
  while (payload.size() % 3 != 1) payload += ' ';
  const std::string p = crypto::base64_encode(payload);
  const std::string s = crypto::base64_encode(signing::sign(payload, pair_));
  // Preconditions of the faults: set_unused_bits needs padding, and the "high bytes" fault
  // replaces the first two characters of "////".
  ASSERT_TRUE(p.starts_with("////") && p.ends_with("==") && s.ends_with("=="));
  // nlohmann::json dump escapes control characters and NUL in the member strings, so faulty texts
  // still form valid JSON and reach the Base64 checks.
  auto document = [](const std::string& payload_text, const std::string& signature_text) {
    return "{\"payload\":" + nlohmann::json(payload_text).dump() +
           ",\"signature\":" + nlohmann::json(signature_text).dump() + "}";
  };
  // The unfaulted document verifies, so each refusal below comes from the fault alone.
  ASSERT_TRUE(verify_signed_envelope(document(p, s), kLargeCap, key_));

  // Each fault is applied to one member at a time; the error names that member, showing that both
  // members are decoded strictly.
  for (const auto& fault : base64_faults()) {
    EXPECT_EQ(verify_signed_envelope(document(fault.apply(p), s), kLargeCap, key_).error(), kBadPayload) << fault.what;
    EXPECT_EQ(verify_signed_envelope(document(p, fault.apply(s)), kLargeCap, key_).error(), kBadSignature)
        << fault.what;
  }
  // "éé" must not stand in for "////": the signature over the real bytes must not carry it.
  EXPECT_EQ(verify_signed_envelope(document("\xc3\xa9\xc3\xa9" + p.substr(4), s), kLargeCap, key_).error(),
            kBadPayload);
  // Empty texts are the empty byte string: a payload of nothing is checked (and fails), a
  // signature of nothing has the wrong size.
  EXPECT_EQ(verify_signed_envelope(document("", s), kLargeCap, key_).error(), kVerifyFailed);
  // An empty signature decodes to zero bytes and fails the size check before any verification is
  // tried.
  EXPECT_EQ(verify_signed_envelope(document(p, ""), kLargeCap, key_).error(), kBadSignature);
  // With both texts empty the error is still kBadSignature, so the signature size is checked
  // before verification in the array form as well.
  EXPECT_EQ(verify_signed_envelope("[\"\",\"\"]", kLargeCap, key_).error(), kBadSignature);
}

// The key text goes through the same fault table, since keys are Base64 too.
TEST(UpdatePublicKey, Base64OfTheKeyIsStrict) {
  const std::string text = signing::make_keypair().public_text();
  ASSERT_TRUE(load_update_public_key(text));
  for (const auto& fault : base64_faults()) {
    const std::string_view what = fault.what;
    if (what == "line end after") continue;  // blanks at the ends are allowed
    // 44 characters without padding are sound Base64 of 33 bytes.
    const char* expected =
        what == "padding replaced by data" ? "Invalid update public key size." : "Invalid update public key.";
    // Every other fault must be refused as an invalid key rather than decoded leniently.
    EXPECT_EQ(load_update_public_key(fault.apply(text)).error(), expected) << fault.what;
  }
  // A single byte 0xff in the middle of the text is outside the alphabet.
  EXPECT_EQ(load_update_public_key(std::string(text).replace(4, 1, "\xff")).error(), "Invalid update public key.");
}

// Blanks around the key text are trimmed before decoding. Only exactly 32 decoded bytes pass the
// size check, and 43 characters (not a multiple of four) fail as invalid.
TEST(UpdatePublicKey, LoadsOnlyA32ByteCurvePoint) {
  auto pair = signing::make_keypair();
  EXPECT_TRUE(load_update_public_key(pair.public_text() + "\n"));
  EXPECT_TRUE(load_update_public_key("  " + pair.public_text() + "\r\n"));
  EXPECT_EQ(load_update_public_key(crypto::base64_encode(std::string(31, 'a'))).error(),
            "Invalid update public key size.");
  EXPECT_EQ(load_update_public_key(crypto::base64_encode(std::string(33, 'a'))).error(),
            "Invalid update public key size.");
  EXPECT_EQ(load_update_public_key("").error(), "Invalid update public key size.");
  EXPECT_EQ(load_update_public_key(pair.public_text().substr(0, 43)).error(), "Invalid update public key.");
  // The same encoding the crypto test uses for y = 2, which is not on the curve: a key of the
  // right size can still be refused as invalid.
  EXPECT_EQ(load_update_public_key("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").error(),
            "Invalid update public key.");
}

}  // namespace
}  // namespace torvi
