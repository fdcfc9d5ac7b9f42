/*
 * Fetches the signed launcher manifest, verifies its envelope, reads the payload as a release and
 * applies every value rule, and compares release versions with the running one.
 * fetch_launcher_manifest gets the body, loads the key and hands both to parse_launcher_manifest.
 * That function verifies the envelope, then has read_release check the JSON shape, then applies
 * the version, platform, size and file-list rules in that order. Envelope and fetch errors are
 * passed on as they came; every later failure is one of the fixed sentences below.
 */
#include "update/manifest.h"

#include "build_settings.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/semver.h"
#include "config/app_config.h"
#include "platform/profile.h"

namespace torvi::update {
namespace {

// The first three are passed in this order to fetch_signed_document by fetch_launcher_manifest;
// the rest are given by the value checks.
constexpr const char* kUnreachable = "Could not reach the launcher CDN. Try again later.";
constexpr const char* kUnavailable = "The launcher update service is unavailable. Try again later.";
constexpr const char* kReadFailed = "The update manifest could not be downloaded.";
constexpr const char* kInvalidManifest = "The signed update manifest is invalid.";
constexpr const char* kInvalidVersion = "Invalid release version.";
constexpr const char* kUnsupported = "Unsupported launcher update format.";
constexpr const char* kInvalidFileList = "The update file list is invalid.";
constexpr const char* kInvalidInstalledVersion = "Invalid installed version.";

constexpr std::size_t kMaxNotesBytes = 2000;
constexpr std::size_t kMaxPublishedAtBytes = 64;
constexpr std::uint64_t kMinArtifactSize = 1024;
constexpr std::uint64_t kMaxArtifactSize = 104857600;

Result<Artifact> read_artifact(const nlohmann::json& value) {
  // Each member must also have its expected JSON type: a size given as a string fails the
  // artifact.
  auto record = read_record(value, {"name", "size", "sha256"});
  if (!record) return fail(record.error());
  auto name = as_string(*record->get("name"));
  auto size = as_uint64(*record->get("size"));
  auto sha256 = as_string(*record->get("sha256"));
  if (!name || !size || !sha256) return fail("artifact member of the wrong type");
  return Artifact{std::move(*name), *size, std::move(*sha256)};
}

// The JSON form only; the value rules follow in parse_launcher_manifest.
Result<Release> read_release(std::string_view payload) {
  // The limit is the payload's own size, so this read adds no length bound of its own.
  auto value = read_json(payload, JsonReadOptions{.max_bytes = payload.size()});
  if (!value) return fail(value.error());
  auto record = read_record(*value, {"schema", "platform", "version", "published_at", "notes", "files"});
  if (!record) return fail(record.error());
  auto schema = as_uint32(*record->get("schema"));
  auto platform = as_string(*record->get("platform"));
  auto version = as_string(*record->get("version"));
  auto published_at = as_string(*record->get("published_at"));
  auto notes = as_string(*record->get("notes"));
  const nlohmann::json& files = *record->get("files");
  if (!schema || !platform || !version || !published_at || !notes || !files.is_array()) {
    return fail("release member of the wrong type");
  }
  Release release{*schema, std::move(*platform), std::move(*version), std::move(*published_at), std::move(*notes), {}};
  for (const auto& item : files) {
    auto artifact = read_artifact(item);
    if (!artifact) return fail(artifact.error());
    release.files.push_back(std::move(*artifact));
  }
  return release;
}

}  // namespace

LauncherUpdateSettings launcher_update_settings_from_build() {
  return LauncherUpdateSettings{build::kLauncherManifestUrl, build::kLauncherDownloadBase, build::kUpdatePublicKey,
                                config::launcher_http_settings()};
}

std::uint64_t Release::total_size() const {
  std::uint64_t total = 0;
  for (const Artifact& file : files) total += file.size;  // two files of at most 100 MiB each
  return total;
}

Result<Release> parse_launcher_manifest(std::string_view bytes, const UpdatePublicKey& key) {
  auto payload = verify_signed_envelope(bytes, kManifestSizeCap, key);
  if (!payload) return fail(payload.error());
  auto release = read_release(*payload);
  // Every shape error of the payload is reported as the one invalid-manifest sentence, not
  // read_release's detail.
  if (!release) return fail(kInvalidManifest);

  auto version = parse_semantic_version(release->version);
  if (!version) return fail(kInvalidVersion);
  // Only schema 1 for this platform with a plain version passes: "1.2.3-beta" or "1.2.3+x" is
  // refused as unsupported.
  if (release->schema != 1 || release->platform != platform::kReleasePlatform || !version->pre_release.empty() ||
      !version->build.empty()) {
    return fail(kUnsupported);
  }
  // The version must print back exactly as written, so spellings the parser accepts but would
  // print differently are refused.
  if (to_string(*version) != release->version) return fail(kUnsupported);
  if (release->notes.size() > kMaxNotesBytes || release->published_at.size() > kMaxPublishedAtBytes ||
      release->files.size() != 2) {
    return fail(kUnsupported);
  }
  // The order is fixed: files[0] must be the launcher and files[1] the service, each within the
  // size bounds and with a SHA-256 hex digest.
  const char* names[] = {kLauncherFileName, kServiceFileName};
  for (std::size_t i = 0; i < 2; ++i) {
    const Artifact& file = release->files[i];
    if (file.name != names[i] || file.size < kMinArtifactSize || file.size > kMaxArtifactSize ||
        !crypto::is_sha256_hex(file.sha256)) {
      return fail(kInvalidFileList);
    }
  }
  return std::move(*release);
}

Result<bool> is_newer_release(std::string_view version) {
  auto release = parse_semantic_version(version);
  if (!release) return fail(kInvalidVersion);
  auto running = parse_semantic_version(config::kVersion);
  if (!running) return fail(kInvalidInstalledVersion);
  // Only a strictly greater version is newer; an equal one gives false, which the download job
  // reports as already current.
  return compare(*release, *running) > 0;
}

Result<FetchedRelease> fetch_launcher_manifest(const LauncherUpdateSettings& settings) {
  auto body = fetch_signed_document(settings, kManifestSizeCap, {kUnreachable, kUnavailable, kReadFailed});
  if (!body) return fail(body.error());
  auto key = load_update_public_key(settings.update_public_key);
  if (!key) return fail(key.error());
  auto release = parse_launcher_manifest(*body, *key);
  if (!release) return fail(release.error());
  // The body is kept as received so that the stage can hold the signed envelope itself.
  return FetchedRelease{std::move(*release), std::move(*body)};
}

}  // namespace torvi::update
