// Publishing a folder of game files as a signed catalog: every regular file below the folder
// becomes an entry (path with "/", size, SHA-256), the settings files are marked as the player's.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "signing.h"

namespace torvi::signing {

// path is relative to the scanned folder with "/" separators and is what the catalog lists; source
// is the on-disk path used for hashing, linking and copying.
struct PublishedFile {
  std::string path;  // catalog path
  std::uint64_t size = 0;
  std::string sha256;
  bool is_default = false;
  std::filesystem::path source;
};

struct Publication {
  std::string payload;   // the catalog JSON
  std::string envelope;  // signed
  std::vector<PublishedFile> files;
};

// Streams the file through SHA-256 in 1 MiB reads, writes the byte count into size and returns the
// hex digest; the descriptor is closed before a read error is thrown.
inline std::string hash_file(const std::filesystem::path& path, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  crypto::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  // Reset first so a value already in the caller's variable is not added to.
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    // A read of 0 is end of file; an empty file gives size 0 and the digest of no bytes.
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return crypto::to_hex(hash.finish());
}

inline std::vector<PublishedFile> scan_game_files(const std::filesystem::path& folder) {
  std::vector<PublishedFile> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it) {
    // is_regular_file follows symlinks, so a link to a regular file becomes an entry, while
    // directories and other kinds are skipped.
    if (!it->is_regular_file()) continue;
    PublishedFile file;
    file.source = it->path();
    file.path = std::filesystem::relative(it->path(), folder).generic_string();
    file.sha256 = hash_file(it->path(), file.size);
    // Exact, case-sensitive comparison against the relative "/" path.
    file.is_default = file.path == "Game/setting.ini" || file.path == "Game/Documents/user_info.txt";
    files.push_back(std::move(file));
  }
  // Sorting by path makes the catalog independent of directory iteration order, so the same folder
  // yields the same payload.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

inline std::string catalog_payload(const std::vector<PublishedFile>& files, std::uint64_t version,
                                   const std::string& published_at) {
  // ordered_json keeps insertion order, so keys serialize in exactly this order and the signed
  // bytes are repeatable.
  nlohmann::ordered_json catalog;
  catalog["schema"] = 1;
  catalog["family"] = "torvi-kalde-game";
  catalog["version"] = version;
  catalog["published_at"] = published_at;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    nlohmann::ordered_json entry;
    entry["path"] = file.path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    entry["default"] = file.is_default;
    list.push_back(std::move(entry));
  }
  catalog["files"] = std::move(list);
  return catalog.dump();
}

inline Publication publish_folder(const std::filesystem::path& folder, std::uint64_t version, const KeyPair& key,
                                  const std::string& published_at = "2024-01-01T00:00:00Z") {
  Publication publication;
  publication.files = scan_game_files(folder);
  publication.payload = catalog_payload(publication.files, version, published_at);
  // The payload is stored beside the envelope, which signs exactly those bytes.
  publication.envelope = make_envelope(publication.payload, key);
  return publication;
}

}  // namespace torvi::signing
