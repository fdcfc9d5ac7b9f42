/*
 * Fetches and validates the signed game catalog, and reloads the record of the installed release.
 * `fetch_game_catalog` downloads the envelope, then hands it to `parse_game_catalog`, which
 * verifies its signature with the update public key before reading any JSON. The payload is read
 * as a record, its `files` array goes through `parse_entry_list`, and the result must then pass
 * every catalog and per-entry rule below. `read_installed_release` runs the same parse on the
 * envelope stored in the game folder, so an installed release is trusted only as far as a freshly
 * fetched one.
 */
#include "game/catalog.h"

#include <unordered_set>

#include "build_settings.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "config/app_config.h"
#include "game/layout.h"

namespace torvi::game {

namespace {

constexpr const char* kCatalogUnreachable = "Could not reach the game CDN. Try again.";
constexpr const char* kServiceUnavailable = "The game download service is unavailable.";
constexpr const char* kCatalogReadFailed = "Could not download the game catalog.";
constexpr const char* kInvalidCatalog = "Invalid signed game catalog.";
constexpr const char* kUnsupportedCatalog = "Unsupported game catalog.";
constexpr const char* kUnsafeEntry = "Unsafe game catalog entry.";
constexpr const char* kReleaseTooLarge = "Game release exceeds its size limit.";
constexpr const char* kIncompleteRelease = "Incomplete game release.";

constexpr std::size_t kMaxEntries = 20000;
constexpr std::size_t kMaxPublishedAtBytes = 64;
constexpr std::uint64_t kMaxFileSize = 4294967296ull;
constexpr std::uint64_t kMaxReleaseSize = 53687091200ull;
// Compared after ASCII lower-casing of both sides.
constexpr const char* kRequiredPaths[] = {"Launcher.exe", "Runtime.exe", "Game/torvi.exe", "Runtime/layout.json",
                                          "Runtime/native/python/runtime.json"};

}  // namespace

GameSettings game_settings_from_build() {
  return GameSettings{build::kGameCatalogUrl, build::kGameDownloadBase, build::kUpdatePublicKey,
                      config::launcher_http_settings()};
}

std::uint64_t Catalog::total_size() const {
  std::uint64_t total = 0;
  // For a catalog that passed `parse_game_catalog` this cannot overflow: at most 20000 entries of
  // at most 4 GiB each.
  for (const Entry& entry : files) total += entry.size;
  return total;
}

Result<std::vector<Entry>> parse_entry_list(const nlohmann::json& files) {
  if (!files.is_array()) return fail("files is not an array");
  std::vector<Entry> entries;
  entries.reserve(files.size());
  for (const nlohmann::json& item : files) {
    // Each entry is read by these four member names; a missing or mistyped member fails the whole
    // list rather than skipping the entry.
    auto record = read_record(item, {"path", "size", "sha256", "default"});
    if (!record) return fail(record.error());
    Entry entry;
    if (!record->read("path", entry.path) || !record->read("size", entry.size) ||
        !record->read("sha256", entry.sha256) || !record->read("default", entry.default_)) {
      return fail("entry member of the wrong type");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<Catalog> parse_game_catalog(std::string_view envelope, std::string_view public_key_text) {
  auto key = load_update_public_key(public_key_text);
  if (!key) return fail(key.error());
  // Nothing of the payload is parsed before the signature checks out against the loaded key.
  auto payload = verify_signed_envelope(envelope, kCatalogSizeCap, *key);
  if (!payload) return fail(payload.error());

  Catalog catalog;
  {
    auto value = read_json(*payload, JsonReadOptions{.max_bytes = payload->size()});
    if (!value) return fail(kInvalidCatalog);
    auto record = read_record(*value, {"schema", "family", "version", "published_at", "files"});
    if (!record) return fail(kInvalidCatalog);
    std::uint64_t schema = 0;
    // Values above 32 bits are refused here, before the narrowing cast could silently wrap them.
    if (!record->read("schema", schema) || schema > 0xffffffffull) return fail(kInvalidCatalog);
    catalog.schema = static_cast<std::uint32_t>(schema);
    const nlohmann::json* files = record->get("files");
    if (!record->read("family", catalog.family) || !record->read("version", catalog.version) ||
        !record->read("published_at", catalog.published_at) || files == nullptr) {
      return fail(kInvalidCatalog);
    }
    auto entries = parse_entry_list(*files);
    if (!entries) return fail(kInvalidCatalog);
    catalog.files = std::move(*entries);
  }

  // Any rule broken here fails the whole catalog: for example, schema 1 with family
  // "torvi-kalde-game" but version 0 is still unsupported.
  if (catalog.schema != 1 || catalog.family != "torvi-kalde-game" || catalog.version == 0 || catalog.files.empty() ||
      catalog.files.size() > kMaxEntries || catalog.published_at.size() > kMaxPublishedAtBytes) {
    return fail(kUnsupportedCatalog);
  }

  std::unordered_set<std::string> seen;
  seen.reserve(catalog.files.size() * 2);
  std::uint64_t total = 0;
  for (const Entry& entry : catalog.files) {
    if (!is_safe_catalog_path(entry.path)) return fail(kUnsafeEntry);
    // Keys are lower-cased, so "Game/Torvi.exe" and "game/torvi.exe" count as the same path; the
    // second insert reports false and the catalog is refused.
    if (!seen.insert(ascii_lower(entry.path)).second) return fail(kUnsafeEntry);
    if (!crypto::is_sha256_hex(entry.sha256)) return fail(kUnsafeEntry);
    if (entry.size > kMaxFileSize) return fail(kUnsafeEntry);
    // Only these two player-editable files may be marked default, since default entries are
    // installed only when missing.
    if (entry.default_ && entry.path != "Game/setting.ini" && entry.path != "Game/Documents/user_info.txt") {
      return fail(kUnsafeEntry);
    }
    total += entry.size;  // at most 20000 x 4 GiB: no overflow
  }
  // 50 GiB across the whole release, checked after all per-entry limits.
  if (total > kMaxReleaseSize) return fail(kReleaseTooLarge);
  for (const char* required : kRequiredPaths) {
    // Looked up lower-cased, matching how `seen` was filled, so a required file listed in any
    // letter case counts as present.
    if (!seen.contains(ascii_lower(required))) return fail(kIncompleteRelease);
  }
  return catalog;
}

Result<FetchedCatalog> fetch_game_catalog(const GameSettings& settings) {
  auto body =
      fetch_signed_document(settings, kCatalogSizeCap, {kCatalogUnreachable, kServiceUnavailable, kCatalogReadFailed});
  if (!body) return fail(body.error());

  auto catalog = parse_game_catalog(*body, settings.update_public_key);
  if (!catalog) return fail(catalog.error());
  // The body is kept exactly as received so it can later serve as the installed record that
  // `read_installed_release` verifies again.
  return FetchedCatalog{std::move(*catalog), std::move(*body)};
}

std::optional<Catalog> read_installed_release(const std::filesystem::path& game_folder,
                                              std::string_view public_key_text) {
  const std::filesystem::path record = game_folder / kInstalledReleaseName;
  auto info = platform::stat_info(record);
  // The size is checked before reading, so an oversized record is rejected without being loaded;
  // the bounded read still enforces the cap should the file grow in between.
  if (!info || info->size > kCatalogSizeCap) return std::nullopt;
  auto bytes = read_file_bounded(record, kCatalogSizeCap);
  if (!bytes) return std::nullopt;
  auto catalog = parse_game_catalog(*bytes, public_key_text);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

}  // namespace torvi::game
