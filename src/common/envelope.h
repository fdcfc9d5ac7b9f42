// The signed envelope that carries the game catalog and the launcher release manifest, and the
// Ed25519 update public key that both are checked against; the fetch of such a signed document.
// Each document's size cap stays with its reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/http.h"
#include "platform/result.h"

namespace torvi {

using UpdatePublicKey = crypto::Ed25519PublicKey;

// The key from its text (44 Base64 characters; blanks at both ends are ignored).
Result<UpdatePublicKey> load_update_public_key(std::string_view key_text);

// The decoded payload of a signed envelope, only when every check passes: size cap, form
// ({"payload","signature"} in either order, or a two-string array), strict Base64, a 64-byte
// signature, strict Ed25519 over the decoded payload bytes.
Result<std::string> verify_signed_envelope(std::string_view bytes, std::size_t cap, const UpdatePublicKey& key);

// Where a signed document and the files it lists come from, and whom to trust.
struct SignedDocumentSettings {
  std::string document_url;       // the signed document
  std::string download_base;      // the content network folder of the files it lists
  std::string update_public_key;  // 44 Base64 characters
  http::ClientSettings client;
};

// The sentences of a signed-document fetch, which differ by document.
struct DocumentFetchMessages {
  const char* unreachable;  // the request was not built or not sent
  const char* unavailable;  // a status other than 200
  const char* read_failed;  // the body could not be read
};

// GET "{document_url}?check={unix seconds}" with the no-cache header on a new client; status 200;
// the body read to its end but at most `cap` + 1 bytes, so that the envelope's size cap refuses
// a longer one. The client's own set-up failure passes unchanged.
Result<std::string> fetch_signed_document(const SignedDocumentSettings& settings, std::size_t cap,
                                          const DocumentFetchMessages& messages);

}  // namespace torvi
