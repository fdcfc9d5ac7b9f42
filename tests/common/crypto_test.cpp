#include "common/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace torvi::crypto {
namespace {

TEST(Sha256, KnownDigestsAndStreamingAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string data(1000003, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Sha256 streaming;
  for (std::size_t offset = 0; offset < data.size(); offset += 65536) {
    streaming.update(std::string_view(data).substr(offset, 65536));
  }
  EXPECT_EQ(to_hex(streaming.finish()), sha256_hex(data));
  // The object starts over after finish().
  streaming.update("abc");
  EXPECT_EQ(to_hex(streaming.finish()), sha256_hex("abc"));
}

TEST(Base64, DecodesOnlyCanonicalStandardText) {
  struct Case {
    std::string text;
    bool valid;
    const char* decoded;
  };
  const Case cases[] = {
      {"", true, ""},  // the empty byte string
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"Pz8/", true, "???"},
      {"QR==", false, ""},                  // unused low bits set
      {"QUJ=", false, ""},                  // unused low bits set
      {"QQ", false, ""},                    // padding missing
      {"QQ=", false, ""},                   // padding short
      {"Q===", false, ""},                  // too much padding
      {"QQ==\n", false, ""},                // line end
      {"QU\nJD", false, ""},                // line break inside
      {"QU JD", false, ""},                 // blank inside
      {" QUJD", false, ""},                 // leading blank
      {"QQ==QQ==", false, ""},              // padding in the middle
      {"Pz8_", false, ""},                  // URL alphabet
      {"QUJD=", false, ""},                 // stray padding
      {"QUJD\t", false, ""},                // tab
      {"QU\rD", false, ""},                 // carriage return
      {"\xc3\xa9\xc3\xa9YWJj", false, ""},  // high bytes, which libsodium would read as "/"
      {"\x80\xff\xbf\xc0", false, ""},
      {"QQ\xaf=", false, ""},
      {std::string("QU\0D", 4), false, ""},  // NUL inside
      {"////", true, "\xff\xff\xff"},
      {"=QQ=", false, ""},  // padding first
      {"====", false, ""},
      {"QQ=A", false, ""},  // data after padding
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << '"' << c.text << '"';
    if (decoded && c.valid) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.decoded);
    }
  }
  std::vector<std::uint8_t> bytes(257);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto round_trip = base64_decode(base64_encode(bytes));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(*round_trip, bytes);
}

Ed25519PublicKey key_from_base64(const char* text) {
  auto bytes = base64_decode(text);
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

TEST(Ed25519, CurvePointDecoding) {
  // The identity (small order) is a point; y = 2 is not on the curve; y = p is not canonical.
  EXPECT_TRUE(ed25519_is_curve_point(key_from_base64("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")));
  EXPECT_FALSE(ed25519_is_curve_point(key_from_base64("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")));
  Ed25519PublicKey p{};
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(ed25519_is_curve_point(p));
  // x = 0 with the sign bit set is refused.
  Ed25519PublicKey negative_zero = key_from_base64("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  negative_zero[31] |= 0x80;
  EXPECT_FALSE(ed25519_is_curve_point(negative_zero));

  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 32; ++i) {
    Ed25519PublicKey pk{};
    std::uint8_t sk[64];
    crypto_sign_keypair(pk.data(), sk);
    EXPECT_TRUE(ed25519_is_curve_point(pk));
  }
}

TEST(Ed25519, StrictVerification) {
  ASSERT_GE(sodium_init(), 0);
  Ed25519PublicKey pk{};
  std::uint8_t sk[64];
  crypto_sign_keypair(pk.data(), sk);
  const std::string message = "release 7";
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  EXPECT_TRUE(ed25519_verify_strict(signature, message, pk));
  EXPECT_FALSE(ed25519_verify_strict(signature, "release 8", pk));

  // S + L (the group order) verifies under a lax check but is not canonical.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Ed25519Signature widened = signature;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = widened[32 + i] + kOrder[i] + carry;
    widened[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify_strict(widened, message, pk));

  // The identity key with R = identity and S = 0 "verifies" any message under a lax check.
  Ed25519PublicKey identity = key_from_base64("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  Ed25519Signature forgery{};
  forgery[0] = 1;
  EXPECT_FALSE(ed25519_verify_strict(forgery, message, identity));
}

}  // namespace
}  // namespace torvi::crypto
