// The signed game catalog: its fetch from the update service, every rule of its payload, and
// the installed release record (the envelope of the last completed install, kept byte for byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/envelope.h"
#include "platform/result.h"

namespace torvi::game {

// The cap of the signed catalog and of its installed record.
inline constexpr std::size_t kCatalogSizeCap = 8388608;

// Where the game comes from and whom to trust: the catalog's address, the content network's
// game folder, the update key and the client.
using GameSettings = SignedDocumentSettings;

// The production values, fixed at build time; tests point theirs at a loopback service.
GameSettings game_settings_from_build();

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool default_ = false;  // a file the player may change: installed only when missing
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string family;
  std::uint64_t version = 0;
  std::string published_at;
  std::vector<Entry> files;

  std::uint64_t total_size() const;
};

struct FetchedCatalog {
  Catalog catalog;
  std::string body;  // the envelope exactly as received
};

inline constexpr const char* kInstalledReleaseName = ".game-release.json";

// GET "{document_url}?check={unix seconds}" with no-cache, status 200, a body of at most the
// cap plus one byte, then every check of parse_game_catalog.
Result<FetchedCatalog> fetch_game_catalog(const GameSettings& settings);

// Verifies the envelope with the update public key and reads its payload as a catalog.
Result<Catalog> parse_game_catalog(std::string_view envelope, std::string_view public_key_text);

// The reader of the `files` array: each entry as an object or a 4-element array.
Result<std::vector<Entry>> parse_entry_list(const nlohmann::json& files);

// The installed release, or none when the record is missing, oversized, unreadable or fails any
// check.
std::optional<Catalog> read_installed_release(const std::filesystem::path& game_folder,
                                              std::string_view public_key_text);

}  // namespace torvi::game
