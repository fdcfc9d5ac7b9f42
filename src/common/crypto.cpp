// SHA-256 through OpenSSL EVP; Ed25519 and Base64 through libsodium, whose detached verification
// is the strict form (OpenSSL's accepts small-order keys and forged identity signatures).
#include "common/crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace torvi::crypto {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// The implementation fetched from the provider once: a context started with EVP_sha256() looks it
// up again, under the provider store's lock, every time, and every file's digest starts one twice.
const EVP_MD* sha256_implementation() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

void sha256_start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, sha256_implementation(), nullptr) != 1) std::abort();
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) std::abort();
  sha256_start(context_->ctx);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(context_->ctx, data, size) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  sha256_start(context_->ctx);
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// The value of a standard Base64 character, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical standard Base64, checked here because libsodium lets bytes 0x80-0xFF through as
// if they were "/": whole quanta, only the alphabet, "=" only as the padding the data length
// needs, and the unused low bits of the last character zero.
bool is_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i) {
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) return false;
  }
  if (padding == 0) return true;
  // One "=" leaves 2 unused bits in the last character, two leave 4.
  const int last = base64_value(static_cast<unsigned char>(text[data - 1]));
  const int unused_mask = padding == 1 ? 0x03 : 0x0f;
  return (last & unused_mask) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (!is_canonical_base64(text)) return fail("invalid Base64");
  // Empty text is the empty byte string; libsodium must not see its null buffers.
  if (text.empty()) return std::vector<std::uint8_t>();
  if (!sodium_ready()) return fail("libsodium is unavailable");
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid Base64");
  }
  bytes.resize(length);
  return bytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  if (!sodium_ready()) std::abort();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool ed25519_is_curve_point(const Ed25519PublicKey& key) {
  // RFC 8032 5.1.3: y is the little-endian value without its top bit; it must be below
  // p = 2^255 - 19, and x^2 = (y^2 - 1) / (d y^2 + 1) must have a root, with x = 0 only when the
  // sign bit is clear. libsodium has no public check that lets small-order points through.
  std::uint8_t big_endian[32];
  for (int i = 0; i < 32; ++i) big_endian[i] = key[31 - i];
  const bool sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;

  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) std::abort();
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* w = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* one = BN_CTX_get(ctx);
  if (one == nullptr) std::abort();

  bool ok = false;
  do {
    BN_one(one);
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    BN_bin2bn(big_endian, 32, y);
    if (BN_cmp(y, p) >= 0) break;
    // d = -121665 / 121666 mod p
    BN_set_word(t, 121666);
    if (BN_mod_inverse(t, t, p, ctx) == nullptr) break;
    BN_set_word(d, 121665);
    BN_mod_mul(d, d, t, p, ctx);
    BN_sub(d, p, d);
    // u = y^2 - 1, v = d y^2 + 1
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, one, p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, one, p, ctx);
    if (BN_is_zero(v)) break;
    if (BN_mod_inverse(w, v, p, ctx) == nullptr) break;
    BN_mod_mul(w, u, w, p, ctx);  // w = x^2
    if (BN_is_zero(w)) {
      ok = !sign;
      break;
    }
    // Euler's criterion: w^((p-1)/2) == 1 for a square.
    BN_sub(e, p, one);
    BN_rshift1(e, e);
    BN_mod_exp(t, w, e, p, ctx);
    ok = BN_is_one(t);
  } while (false);

  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

bool ed25519_verify_strict(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace torvi::crypto
