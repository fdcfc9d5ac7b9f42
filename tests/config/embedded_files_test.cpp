/*
 * Checks the compressed file table built into the launcher. Each entry must decompress to the
 * matching file of the built web output, and identical images must share one stored stream. Lookup
 * must match the path exactly, and a stream that is cut short or has bytes after its end must
 * yield nothing.
 */
#include "config/embedded_files.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace torvi::config;
using torvi::test_support::read_text;

namespace {

TEST(EmbeddedFiles, HoldsTheBuiltPageExactly) {
  EmbeddedFileTable table(embedded_web_data());
  // The table holds twelve entries, with /index.html first.
  ASSERT_EQ(table.entries().size(), 12u);
  EXPECT_EQ(table.entries().front().path, "/index.html");
  for (const auto& entry : table.entries()) {
    auto contents = table.get(entry.path);
    ASSERT_TRUE(contents) << entry.path;
    // The leading '/' of entry.path is dropped so the path joins under the output folder.
    EXPECT_EQ(std::string(contents->begin(), contents->end()),
              read_text(fs::path(TORVI_DIST_DIR) / std::string(entry.path.substr(1))))
        << entry.path;
  }
  for (const char* path : {"/fonts/README.txt", "/fonts/Inter-LICENSE.txt", "/fonts/InterVariable.woff2",
                           "/assets/logo.png", "/assets/hero.png"}) {
    EXPECT_TRUE(table.get(path)) << path;
  }
}

TEST(EmbeddedFiles, IdenticalImagesShareOneStream) {
  EmbeddedFileTable table(embedded_web_data());
  const EmbeddedFile* sidebar = nullptr;
  const EmbeddedFile* auth = nullptr;
  for (const auto& e : table.entries()) {
    if (e.path == "/assets/sidebar-logo.png") sidebar = &e;
    if (e.path == "/assets/auth-logo-white.png") auth = &e;
  }
  ASSERT_TRUE(sidebar && auth);
  // The same data pointer shows the duplicate bytes are stored once, and lookups under both names
  // compare equal.
  EXPECT_EQ(sidebar->contents.data(), auth->contents.data());
  EXPECT_EQ(table.get("/assets/sidebar-logo.png"), table.get("/assets/auth-logo-white.png"));
}

TEST(EmbeddedFiles, LookupIsExact) {
  EmbeddedFileTable table(embedded_web_data());
  EXPECT_TRUE(table.get("/index.html"));
  for (const char* path : {"index.html", "/INDEX.HTML", "/index.html ", "/", "", "/assets/"}) {
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(EmbeddedFiles, CorruptOrTruncatedStreamYieldsNothing) {
  std::string text(100000, 'x');
  // Level 5 compression of 100000 repeated characters gives a valid stream; the buffer is sized to
  // Brotli's worst case and then shrunk to the written size.
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, packed.data()));
  packed.resize(size);
  std::vector<std::uint8_t> truncated(packed.begin(), packed.end() - 1);
  std::vector<std::uint8_t> trailing = packed;
  trailing.push_back(0);
  // A stream one byte short and one with an extra zero byte after its end must both be refused.
  const EmbeddedFile files[] = {{"/ok", packed}, {"/truncated", truncated}, {"/trailing", trailing}};
  const EmbeddedData data{files};
  EmbeddedFileTable table(data);
  ASSERT_TRUE(table.get("/ok"));
  EXPECT_EQ(table.get("/ok")->size(), text.size());
  EXPECT_FALSE(table.get("/truncated"));
  EXPECT_FALSE(table.get("/trailing"));
}

}  // namespace
