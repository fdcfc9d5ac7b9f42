// A project root, local application data and a development update service publishing a small
// release (the five required files, the settings file and a 9 MiB data file that takes two
// ranges), all in a temporary folder.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>

#include "common/crypto.h"
#include "game/catalog.h"
#include "game/game_update_status.h"
#include "game/install.h"
#include "game/layout.h"
#include "game/runtime_folder.h"
#include "support/update_service_fixture.h"

namespace torvi::test_support {

class GameServiceTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", (temp_ / "local").c_str(), 1);
    std::filesystem::create_directories(temp_ / "local");
    std::filesystem::create_directories(project());
    write_text(temp_ / "seed", pair_->seed_text());
    write_release(temp_ / "release1", 1);
  }
  void TearDown() override { unsetenv("LOCALAPPDATA"); }

  static std::string big_content(int variant) {
    std::string data(9 * 1024 * 1024 + 4321, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + variant) ^ (i >> 11));
    return data;
  }

  // The release files; `variant` changes the big file and the game executable.
  void write_release(const std::filesystem::path& folder, int variant) {
    write_text(folder / "Game" / "Data" / "big.pak", big_content(variant));
    write_text(folder / "Game" / "Data" / "common.pak", "common assets");
    write_text(folder / "Game" / "torvi.exe",
               "\x7f"
               "ELF game " +
                   std::to_string(variant));
    write_text(folder / "Game" / "setting.ini", "[graphics]\nquality=medium\n");
    write_text(folder / "Launcher.exe",
               "\x7f"
               "ELF launcher");
    write_text(folder / "Runtime.exe",
               "\x7f"
               "ELF runtime");
    // The layout file the launcher writes itself, so that a repair finds it in place.
    auto layout = game::resolve_game_layout(project());
    EXPECT_TRUE(layout) << layout.error();
    write_text(folder / "Runtime" / "layout.json", layout ? game::runtime_layout_json(*layout) : "{}");
    write_text(folder / "Runtime" / "native" / "python" / "runtime.json", "{\"python\":\"3.11\"}");
  }

  std::unique_ptr<DevService> start(const std::filesystem::path& files, int version,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--files",   files.string(),         "--seed", (temp_ / "seed").string(),
                                     "--version", std::to_string(version)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto service = start_service(std::move(args));
    options_.settings.document_url = service->catalog_url();
    options_.settings.download_base = service->download_base();
    trust_services(options_.settings);
    return service;
  }

  Status install() {
    *updates_.cancel_requested = false;
    return game::run_game_install(places(), updates_.record, updates_.cancel_requested, options_);
  }

  game::InstallationPlaces places() const { return game::resolve_installation_places(project()); }

  std::filesystem::path project() const { return temp_ / "project"; }
  std::filesystem::path game_folder() const { return project() / "GameFiles"; }
  std::filesystem::path cache() const { return game_folder() / ".downloads"; }
  std::filesystem::path installed(const std::string& catalog_path) const {
    auto layout = game::resolve_game_layout(project());
    EXPECT_TRUE(layout) << layout.error();
    if (!layout) return {};
    auto place = game::resolve_install_path(*layout, catalog_path);
    EXPECT_TRUE(place) << place.error();
    return place.value_or(std::filesystem::path());
  }
  static std::string sha(const std::string& data) { return crypto::sha256_hex(data); }

  // Every complete cache file holds the content its name promises; every part file is no
  // longer than the largest release file.
  void expect_cache_sound() const {
    if (!std::filesystem::exists(cache())) return;
    for (const auto& item : std::filesystem::directory_iterator(cache())) {
      const std::string name = item.path().filename().string();
      if (name.ends_with(".part")) {
        EXPECT_LE(std::filesystem::file_size(item.path()), big_content(1).size()) << name;
      } else {
        EXPECT_EQ(sha(read_text(item.path())), name) << "corrupt cache file " << name;
      }
    }
  }

  game::GameUpdates updates_;
  game::InstallOptions options_;
};

}  // namespace torvi::test_support
