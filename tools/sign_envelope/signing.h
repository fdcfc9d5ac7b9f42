// Envelope signing for the development tools and the tests: key pairs and signed envelopes in
// the forms the launcher accepts. The launcher itself only verifies.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace torvi::signing {

// Follows the libsodium Ed25519 layout, where the 64-byte secret key is the 32-byte seed followed
// by the public key, which is why seed_text encodes only the first 32 bytes.
struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  std::string public_text() const { return crypto::base64_encode(public_key); }
  std::string seed_text() const { return crypto::base64_encode(std::span<const std::uint8_t>(secret_key.data(), 32)); }
};

inline void ensure_sodium() {
  // sodium_init returns 1 when already initialised, so calling it before every operation is
  // harmless; only a negative result throws.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

inline KeyPair make_keypair() {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

// From the 32-byte seed in Base64.
inline KeyPair keypair_from_seed(std::string_view seed_text) {
  ensure_sodium();
  auto seed = crypto::base64_decode(seed_text);
  // A failed decode or any length other than 32 throws before a key is derived.
  if (!seed || seed->size() != 32) throw std::runtime_error("the seed must be 32 bytes in Base64");
  KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed->data());
  return pair;
}

// Produces a detached 64-byte Ed25519 signature over the raw payload bytes, not over their Base64
// text.
inline std::array<std::uint8_t, 64> sign(std::string_view message, const KeyPair& pair) {
  ensure_sodium();
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), pair.secret_key.data());
  return signature;
}

enum class Form { object, reversed, array };

// Both parts are Base64, so no JSON escaping is needed; the forms differ only in order and
// container, and the default branch treats any other value as object.
inline std::string make_envelope(std::string_view payload, const KeyPair& pair, Form form = Form::object) {
  const std::string p = crypto::base64_encode(payload);
  const std::string s = crypto::base64_encode(sign(payload, pair));
  switch (form) {
    case Form::reversed:
      return "{\"signature\":\"" + s + "\",\"payload\":\"" + p + "\"}";
    case Form::array:
      return "[\"" + p + "\",\"" + s + "\"]";
    case Form::object:
    default:
      return "{\"payload\":\"" + p + "\",\"signature\":\"" + s + "\"}";
  }
}

}  // namespace torvi::signing
