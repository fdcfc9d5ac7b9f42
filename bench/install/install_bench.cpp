// Times a full game install from a running development service, and a verification pass over
// the installed files, for bench/install/run.sh.
//   torvi_bench_install install CATALOG_URL DOWNLOAD_BASE PUBLIC_KEY CA_PEM_FILE GAME_FOLDER
//   torvi_bench_install verify PUBLIC_KEY GAME_FOLDER
// GAME_FOLDER is the project's game folder; the project is the folder that holds it.
// Prints the wall seconds on stdout; an install also prints the seconds of each phase on stderr.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "config/app_config.h"
#include "game/download.h"
#include "game/install.h"
#include "game/layout.h"

using namespace torvi;

namespace {

game::InstallationPlaces places_of(const std::filesystem::path& game_folder) {
  return game::resolve_installation_places(game_folder.parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  if (mode == "install" && argc == 7) {
    game::InstallOptions options;
    options.settings.document_url = argv[2];
    options.settings.download_base = argv[3];
    options.settings.update_public_key = argv[4];
    std::ifstream ca(argv[5]);
    std::stringstream pem;
    pem << ca.rdbuf();
    options.settings.client = http::ClientSettings::built_in_roots(config::launcher_user_agent());
    options.settings.client.root_certificates = pem.str();
    game::GameUpdates updates;
    const game::InstallationPlaces places = places_of(argv[6]);
    Status result;
    std::atomic<bool> ended{false};
    std::thread job([&] {
      result = game::run_game_install(places, updates.record, updates.cancel_requested, options);
      ended = true;
    });
    // The phases as the page would see them, sampled every 5 ms (often enough for phases of
    // tenths of seconds, rarely enough to add almost no system calls to the install's count);
    // "catalog" is the time before the first one (the catalog fetch, the runtime preparation).
    std::string phase;
    auto since = start;
    auto note = [&](const std::string& next) {
      const auto now = std::chrono::steady_clock::now();
      if (!phase.empty())
        std::cerr << "  " << phase << ": " << std::chrono::duration<double>(now - since).count() << " s\n";
      phase = next;
      since = now;
    };
    note("catalog");
    // Without sampling when the system calls are counted, so that only the install's own count.
    const char* sample = std::getenv("TORVI_BENCH_PHASES");
    if (sample != nullptr && std::string_view(sample) == "0") {
      job.join();
      ended = true;
    }
    while (!ended) {
      const std::string current = updates.record->snapshot().phase;
      if (current != phase && current != "idle") note(current);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (job.joinable()) job.join();
    note("");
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
    std::atomic<bool> cancel{false};
    const game::InstallationPlaces places = places_of(argv[3]);
    if (!places.layout) {
      std::cerr << places.layout.error() << "\n";
      return 1;
    }
    auto missing = game::find_missing_files(*places.layout, catalog->files, cancel);
    if (!missing || !missing->empty()) {
      std::cerr << "mismatch: " << (missing ? missing->front()->path : missing.error()) << "\n";
      return 1;
    }
  } else {
    std::cerr << "usage: see the header of install_bench.cpp\n";
    return 2;
  }
  std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "\n";
  return 0;
}
