/*
 * Turns the update key's text and a fetched signed document into checked values.
 * load_update_public_key trims blanks, decodes strict Base64 and demands 32 bytes that decode to a
 * curve point; fetch_signed_document downloads the raw bytes; verify_signed_envelope checks their
 * size, JSON form, Base64 and strict Ed25519 signature and returns the payload. Every failure
 * after the client is built maps to one fixed sentence, so callers never see which decoder
 * refused.
 */
#include "common/envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/json.h"

namespace torvi {

namespace {

constexpr const char* kInvalidKey = "Invalid update public key.";
constexpr const char* kInvalidKeySize = "Invalid update public key size.";
constexpr const char* kTooLarge = "The update manifest is too large.";
constexpr const char* kInvalidEnvelope = "The update manifest is invalid.";
constexpr const char* kInvalidPayload = "The signed update data is invalid.";
constexpr const char* kInvalidSignature = "The update signature is invalid.";
constexpr const char* kVerificationFailed = "Update signature verification failed. Nothing was installed.";

// Blanks at the key's ends, such as a trailing newline from a key file, are dropped; blanks inside
// the key fail the decode.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<UpdatePublicKey> load_update_public_key(std::string_view key_text) {
  while (!key_text.empty() && is_blank(key_text.front())) key_text.remove_prefix(1);
  while (!key_text.empty() && is_blank(key_text.back())) key_text.remove_suffix(1);
  auto decoded = crypto::base64_decode(key_text);
  if (!decoded) return fail(kInvalidKey);
  if (decoded->size() != 32) return fail(kInvalidKeySize);
  UpdatePublicKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  // Bytes that decode to no curve point fail here; small-order points pass and are left to the
  // strict verification.
  if (!crypto::ed25519_is_curve_point(key)) return fail(kInvalidKey);
  return key;
}

Result<std::string> verify_signed_envelope(std::string_view bytes, std::size_t cap, const UpdatePublicKey& key) {
  // The fetch reads at most cap + 1 bytes, so a body even one byte over the cap fails here as too
  // large.
  if (bytes.size() > cap) return fail(kTooLarge);

  auto document = read_json(bytes, JsonReadOptions{.max_bytes = cap});
  if (!document) return fail(kInvalidEnvelope);
  auto record = read_record(*document, {"payload", "signature"});
  if (!record) return fail(kInvalidEnvelope);
  auto payload_text = as_string(*record->get("payload"));
  auto signature_text = as_string(*record->get("signature"));
  if (!payload_text || !signature_text) return fail(kInvalidEnvelope);

  auto payload = crypto::base64_decode(*payload_text);
  if (!payload) return fail(kInvalidPayload);
  auto signature = crypto::base64_decode(*signature_text);
  if (!signature || signature->size() != 64) return fail(kInvalidSignature);

  crypto::Ed25519Signature sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  std::string message(payload->begin(), payload->end());
  if (!crypto::ed25519_verify_strict(sig, message, key)) return fail(kVerificationFailed);
  return message;
}

Result<std::string> fetch_signed_document(const SignedDocumentSettings& settings, std::size_t cap,
                                          const DocumentFetchMessages& messages) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at 0 so that a clock set before the epoch still gives a non-negative query value.
  const auto seconds = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(now).count());

  auto client = http::build_http_client(settings.client);
  if (!client) return fail(client.error());
  http::Headers headers;
  http::with_no_cache(headers);
  auto response = (*client)->get(settings.document_url + "?check=" + std::to_string(seconds), headers);
  if (!response) return fail(messages.unreachable);
  if ((*response)->status() != 200) return fail(messages.unavailable);
  // With cap 1000, a 5000-byte body comes back as 1001 bytes and then fails the envelope's size
  // check.
  auto body = (*response)->read_all(cap + 1);
  if (!body) return fail(messages.read_failed);
  return body;
}

}  // namespace torvi
