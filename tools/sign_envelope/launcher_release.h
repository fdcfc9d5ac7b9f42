// Publishing a launcher release: the signed manifest of a launcher executable and a service
// executable, and the content tree the launcher downloads them from,
// "launcher/releases/{version}/{sha256}/{name}".
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish.h"
#include "signing.h"

namespace torvi::signing {

struct LauncherFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::filesystem::path source;
};

struct LauncherRelease {
  std::string version;
  std::string notes;
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string platform = "linux-x86_64";
  std::vector<LauncherFile> files;
};

inline LauncherFile launcher_file(const std::string& name, const std::filesystem::path& source) {
  LauncherFile file{name, 0, "", source};
  file.sha256 = hash_file(source, file.size);
  return file;
}

// The release of these two executables (the launcher first).
inline LauncherRelease launcher_release(const std::string& version, const std::string& notes,
                                        const std::filesystem::path& launcher, const std::filesystem::path& service) {
  return LauncherRelease{
      version,
      notes,
      "2026-12-01T10:00:00Z",
      "linux-x86_64",
      {launcher_file("Launcher.exe", launcher), launcher_file("torvi-launcher-bridge.exe", service)}};
}

inline std::string launcher_manifest_payload(const LauncherRelease& release) {
  nlohmann::ordered_json manifest;
  manifest["schema"] = 1;
  manifest["platform"] = release.platform;
  manifest["version"] = release.version;
  manifest["published_at"] = release.published_at;
  manifest["notes"] = release.notes;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : release.files) {
    nlohmann::ordered_json entry;
    entry["name"] = file.name;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  manifest["files"] = std::move(files);
  return manifest.dump();
}

// Writes OUT/launcher.json (the signed manifest) and the content tree below OUT/launcher; gives
// the manifest envelope. Content already published under its digest is kept.
inline std::string publish_launcher_release(const LauncherRelease& release, const KeyPair& key,
                                            const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  for (const auto& file : release.files) {
    const fs::path target = out / "launcher" / "releases" / release.version / file.sha256 / file.name;
    if (fs::exists(target)) continue;
    fs::create_directories(target.parent_path());
    fs::copy_file(file.source, target);
  }
  const std::string envelope = make_envelope(launcher_manifest_payload(release), key);
  fs::create_directories(out);
  const fs::path temporary = out / "launcher.json.tmp";
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << envelope;
    if (!stream) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, out / "launcher.json");
  return envelope;
}

}  // namespace torvi::signing
