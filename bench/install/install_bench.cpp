// Times a full game install from a running development service, and a verification pass over
// the installed files, for bench/install/run.sh.
//   torvi_bench_install install CATALOG_URL DOWNLOAD_BASE PUBLIC_KEY CA_PEM_FILE GAME_FOLDER
//   torvi_bench_install verify PUBLIC_KEY GAME_FOLDER
// Prints the wall seconds on stdout.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "game/download.h"
#include "game/install.h"
#include "game/layout.h"

using namespace torvi;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  if (mode == "install" && argc == 7) {
    game::InstallOptions options;
    options.settings.catalog_url = argv[2];
    options.settings.download_base = argv[3];
    options.settings.update_public_key = argv[4];
    std::ifstream ca(argv[5]);
    std::stringstream pem;
    pem << ca.rdbuf();
    options.settings.client = http::ClientSettings::built_in_roots();
    options.settings.client.root_certificates = pem.str();
    game::GameUpdates updates;
    auto result = game::run_game_install(argv[6], updates.record, updates.cancel_requested, options);
    if (!result) {
      std::cerr << "install failed: " << result.error() << "\n";
      return 1;
    }
  } else if (mode == "verify" && argc == 4) {
    auto catalog = game::read_installed_release(argv[3], argv[2]);
    if (!catalog) {
      std::cerr << "nothing installed\n";
      return 1;
    }
    for (const auto& entry : catalog->files) {
      auto place = game::resolve_install_path(argv[3], entry.path);
      if (!place || !game::file_matches_entry(*place, entry)) {
        std::cerr << "mismatch: " << entry.path << "\n";
        return 1;
      }
    }
  } else {
    std::cerr << "usage: see the header of install_bench.cpp\n";
    return 2;
  }
  std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "\n";
  return 0;
}
