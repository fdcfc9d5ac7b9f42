// Cryptographic primitives: SHA-256 (OpenSSL EVP, which uses the processor's SHA instructions),
// Ed25519 signature checks in their strict form (libsodium), and strict standard Base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace torvi::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Gives the digest; the object starts over afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte, high half first.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// True for exactly 64 characters of 0-9 and a-f: a digest as signed documents write it.
bool is_sha256_hex(std::string_view text);

// Standard Base64 ("A-Z a-z 0-9 + /", canonical "=" padding, no white space, unused low bits of
// the last character zero). Anything else fails.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when the 32 bytes decode to a point of the Ed25519 curve (RFC 8032 point decoding,
// y below the field prime). Points of small order count as points.
bool ed25519_is_curve_point(const Ed25519PublicKey& key);

// RFC 8032 verification in its strict form: S must be below the group order, and neither R nor
// the key may be a point of small order.
bool ed25519_verify_strict(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key);

}  // namespace torvi::crypto
