// The signed launcher release manifest: its fetch from the update service, every rule of its
// payload, and the comparison of a release version with the running one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/envelope.h"
#include "config/app_config.h"
#include "platform/result.h"

namespace torvi::update {

// The release's two files.
using config::kLauncherFileName;
using config::kServiceFileName;

// The cap of the signed manifest, fetched or staged.
inline constexpr std::size_t kManifestSizeCap = 32768;

// Where launcher releases come from and whom to trust: the manifest's address, the content
// network's launcher folder, the update key and the client.
using LauncherUpdateSettings = SignedDocumentSettings;

// The production values, fixed at build time; tests point theirs at a loopback service.
LauncherUpdateSettings launcher_update_settings_from_build();

struct Artifact {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Release {
  std::uint32_t schema = 0;
  std::string platform;
  std::string version;
  std::string published_at;
  std::string notes;
  std::vector<Artifact> files;  // the launcher executable, then the service executable

  std::uint64_t total_size() const;
};

struct FetchedRelease {
  Release release;
  std::string body;  // the signed envelope exactly as received
};

// GET "{document_url}?check={unix seconds}" with no-cache, status 200, a body of at most the
// cap plus one byte, then every check of parse_launcher_manifest.
Result<FetchedRelease> fetch_launcher_manifest(
    const LauncherUpdateSettings& settings = launcher_update_settings_from_build());

// Verifies the envelope (32768-byte cap) and reads its payload as a release.
Result<Release> parse_launcher_manifest(std::string_view bytes, const UpdatePublicKey& key);

// Whether `version` is greater than the running launcher's version.
Result<bool> is_newer_release(std::string_view version);

}  // namespace torvi::update
