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
  std::string_view path;                   // "/index.html", "/assets/..."
  std::span<const std::uint8_t> contents;  // one complete Brotli stream
};

// The packed table (generated from dist/ by the build).
struct EmbeddedData {
  std::span<const EmbeddedFile> files;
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

 private:
  const EmbeddedData& data_;
};

}  // namespace torvi::config
