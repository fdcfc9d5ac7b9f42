// The page's files, Brotli-compressed into the executable at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::config {

struct EmbeddedFile {
  std::string_view path;                      // "/index.html", "/assets/..."
  std::span<const std::uint8_t> contents;     // one complete Brotli stream
};

enum class HashKind { script, style };
struct HashSource {
  HashKind kind;
  std::string_view text;  // 'sha256-…' (53 characters with the quotes)
};

// The packed table (generated from dist/ by the build).
struct EmbeddedData {
  std::span<const EmbeddedFile> files;
  std::span<const HashSource> global_hashes;
};
const EmbeddedData& embedded_web_data();

class EmbeddedFileTable {
 public:
  explicit EmbeddedFileTable(const EmbeddedData& data) : data_(data) {}

  void setup() const {}
  // The decompressed file at exactly `path`, or nothing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every entry in stored order, still compressed.
  std::span<const EmbeddedFile> entries() const { return data_.files; }
  // The hash sources the shell adds to the script sources of the page at `html_path`.
  std::vector<std::string> script_hash_sources(std::string_view html_path) const;

 private:
  const EmbeddedData& data_;
};

// The exact script the shell adds to the page to tell it that it runs inside the launcher.
inline constexpr std::string_view kShellInitScript =
    "Object.defineProperty(window,\"__TORVI_SHELL__\",{value:Object.freeze({bridge:\"torvi\"}),"
    "enumerable:false,configurable:false,writable:false});";

}  // namespace torvi::config
