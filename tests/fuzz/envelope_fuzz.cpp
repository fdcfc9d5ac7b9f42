// libFuzzer target for the signed-envelope reader and the strict Base64 under it. The first
// input byte picks what the rest is fed to:
//   0  a document for verify_signed_envelope (catalog and manifest caps)
//   1  Base64 text: whatever decodes must be the one canonical text of its bytes
//   2  a payload, signed with the target's own key in every form: it must come back unchanged
//   3  an update public key text: whatever loads must be the canonical text of its 32 bytes
// Built and run by tests/fuzz/run.sh; never part of the test suite.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/envelope.h"
#include "game/catalog.h"
#include "tools/sign_envelope/signing.h"
#include "update/manifest.h"

namespace {

using torvi::game::kCatalogSizeCap;
using torvi::update::kManifestSizeCap;

// A fixed key, so that seeds signed with it stay valid from run to run.
const torvi::signing::KeyPair& key_pair() {
  static const auto pair = torvi::signing::keypair_from_seed("dG9ydmkta2FsZGUtZW52ZWxvcGUtZnV6ei1zZWVkISE=");
  return pair;
}

const torvi::UpdatePublicKey& public_key() {
  static const auto key = *torvi::load_update_public_key(key_pair().public_text());
  return key;
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

void write_seed(const std::filesystem::path& folder, const std::string& name, char mode, std::string_view body) {
  std::ofstream(folder / name, std::ios::binary) << mode << body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With TORVI_FUZZ_SEED_DIR set, signed documents to start from are written there.
  const char* seeds = std::getenv("TORVI_FUZZ_SEED_DIR");
  if (seeds == nullptr || *seeds == '\0') return 0;
  const std::filesystem::path folder(seeds);
  std::filesystem::create_directories(folder);
  using torvi::signing::Form;
  const std::string catalog = R"({"version":7,"files":[{"path":"Game/a.pak","size":3,"sha256":"ab"}]})";
  write_seed(folder, "object", '\0', torvi::signing::make_envelope(catalog, key_pair(), Form::object));
  write_seed(folder, "reversed", '\0', torvi::signing::make_envelope(catalog, key_pair(), Form::reversed));
  write_seed(folder, "array", '\0',
             " [" + torvi::signing::make_envelope("\xff\xfe", key_pair(), Form::array).substr(1));
  write_seed(folder, "empty-payload", '\0', R"({"payload":"","signature":""})");
  write_seed(folder, "base64", '\1', "QUJDRA==");
  write_seed(folder, "payload", '\2', catalog);
  write_seed(folder, "key", '\3', key_pair().public_text() + "\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto catalog = torvi::verify_signed_envelope(input, kCatalogSizeCap, public_key());
      auto manifest = torvi::verify_signed_envelope(input, kManifestSizeCap, public_key());
      if (input.size() <= kManifestSizeCap) check(catalog.has_value() == manifest.has_value(), "caps disagree");
      break;
    }
    case 1: {
      auto decoded = torvi::crypto::base64_decode(input);
      if (decoded) check(torvi::crypto::base64_encode(*decoded) == input, "non-canonical Base64 accepted");
      auto again = torvi::crypto::base64_decode(torvi::crypto::base64_encode(input));
      check(again && std::string_view(reinterpret_cast<const char*>(again->data()), again->size()) == input,
            "Base64 round trip");
      break;
    }
    case 2: {
      using torvi::signing::Form;
      for (Form form : {Form::object, Form::reversed, Form::array}) {
        const std::string document = "\n " + torvi::signing::make_envelope(input, key_pair(), form) + "\t";
        auto payload = torvi::verify_signed_envelope(document, kCatalogSizeCap, public_key());
        check(payload && *payload == input, "a signed payload did not come back");
      }
      break;
    }
    default: {
      auto key = torvi::load_update_public_key(input);
      if (key) {
        std::string_view text = input;
        while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.front()) != std::string_view::npos) {
          text.remove_prefix(1);
        }
        while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos) {
          text.remove_suffix(1);
        }
        check(torvi::crypto::base64_encode(*key) == text, "non-canonical key text accepted");
      }
      break;
    }
  }
  return 0;
}
