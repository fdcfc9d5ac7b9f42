#include "game/install.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/http.h"
#include "game/download.h"
#include "game/layout.h"
#include "game/runtime.h"
#include "launcher/service_bridge.h"

namespace torvi::game {

namespace {

constexpr const char* kNotAuthorized = "Sign in and close the game before installing.";
constexpr const char* kOlderRelease = "Refusing an older game release.";
constexpr const char* kInvalidGameFolder = "Invalid game folder.";
constexpr const char* kCannotWriteGameFolder = "Cannot write the game folder. Check permissions and disk space.";
constexpr const char* kCannotReuse = "Could not reuse installed game files. Check disk space.";
constexpr const char* kCannotInstall = "Cannot install game files. Check disk space.";
constexpr const char* kFileInUse = "A game file is in use. Close the game and retry installation.";
constexpr const char* kFinalVerificationFailed = "Final game verification failed. Retry installation.";

constexpr const char* kDownloadsFolder = ".downloads";
constexpr const char* kReleaseTemporaryName = ".game-release.tmp";
// The placement copy lies beside its destination so that the move never crosses file systems
// (runtime files are placed outside the game folder). The "~" keeps it out of every catalog's
// names.
constexpr const char* kPlacementTemporaryName = "~install.tmp";

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Status create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

bool valid_authorization(const Result<nlohmann::json>& reply) {
  if (!reply->is_object()) return false;
  auto username = reply->find("username");
  auto active_run = reply->find("active_run");
  return username != reply->end() && username->is_string() && active_run != reply->end() &&
         active_run->is_boolean() && !active_run->get<bool>();
}

}  // namespace

Status check_install_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(kDownloadCancelled);
  return {};
}

Status run_game_install(const std::filesystem::path& game_folder, std::shared_ptr<GameStatusRecord> status,
                        std::shared_ptr<std::atomic<bool>> cancel, const InstallOptions& options) {
  const std::filesystem::path& G = game_folder;
  const GameSettings& settings = options.settings;

  if (auto made = create_folders(G); !made) return made;
  if (auto regular = require_regular_folder(G); !regular) return regular;

  auto fetched = fetch_game_catalog(settings);
  if (!fetched) return fail(fetched.error());
  const Catalog& catalog = fetched->catalog;

  if (auto installed = read_installed_release(G, settings.update_public_key);
      installed && installed->version > catalog.version) {
    return fail(kOlderRelease);
  }

  if (!G.has_parent_path() || G.parent_path() == G) return fail(kInvalidGameFolder);
  auto layout = resolve_game_layout(G.parent_path());
  if (!layout) return fail(layout.error());
  if (auto prepared = prepare_runtime(*layout); !prepared) return prepared;
  if (auto owned = write_runtime_ownership(*layout); !owned) return owned;

  const std::filesystem::path C = G / kDownloadsFolder;
  {
    std::error_code error;
    std::filesystem::create_directories(C, error);
    if (error) return fail(kCannotWriteGameFolder);
  }
  if (auto regular = require_regular_folder(C); !regular) return regular;

  const std::uint64_t total = catalog.total_size();
  status->update([&](GameUpdateStatus& s) {
    s.available = catalog.version;
    s.downloaded = 0;
    s.total = total;
  });
  set_game_update_status(*status, "verifying", "Checking installed game files...");

  // Verification: what already lies in its place stays untouched.
  std::uint64_t base = 0;
  std::vector<const Entry*> missing;
  for (const Entry& entry : catalog.files) {
    if (auto cancelled = check_install_cancelled(*cancel); !cancelled) return cancelled;
    auto place = resolve_install_path(G, entry.path);
    if (!place) return fail(place.error());
    const bool in_place = (entry.default_ && is_regular_following_links(*place)) || file_matches_entry(*place, entry);
    if (in_place) {
      base += entry.size;
    } else {
      missing.push_back(&entry);
    }
  }

  auto client = http::build_http_client(settings.client);
  if (!client) return fail(client.error());
  set_game_update_status(*status, "downloading", "Downloading missing or changed game files...");

  // Download: each missing file into the cache, from the cache itself, an earlier client or the
  // content network.
  std::uint64_t counted = base;
  for (const Entry* entry : missing) {
    if (auto cancelled = check_install_cancelled(*cancel); !cancelled) return cancelled;
    const std::filesystem::path cached = C / entry->sha256;
    if (!file_matches_entry(cached, *entry)) {
      if (options.reuse) {
        if (auto candidate = options.reuse(G, *entry)) {
          if (!copy_file_no_follow(*candidate, cached)) return fail(kCannotReuse);
        }
      }
      if (!file_matches_entry(cached, *entry)) {
        if (auto fetched_file = download_game_file(**client, settings.download_base, C, *entry, *cancel, *status,
                                                   counted);
            !fetched_file) {
          return fetched_file;
        }
      }
    }
    counted += entry->size;
    status->update([&](GameUpdateStatus& s) { s.downloaded = counted; });
  }
  client->reset();

  if (auto cancelled = check_install_cancelled(*cancel); !cancelled) return cancelled;
  set_game_update_status(*status, "installing", "Installing verified game files...");

  const std::filesystem::path record = G / kInstalledReleaseName;
  if (exists_following_links(record)) {
    std::error_code error;
    std::filesystem::remove(record, error);
    if (error) return fail(system_error_text(error.value()));
  }

  // Placement of the missing files only.
  for (const Entry* entry : missing) {
    auto place = resolve_install_path(G, entry->path);
    if (!place) return fail(place.error());
    if (auto made = create_folders(place->parent_path()); !made) return made;
    // Again, so that the folders just created are checked for links too.
    if (auto again = resolve_install_path(G, entry->path); !again) return fail(again.error());
    const std::filesystem::path temporary = place->parent_path() / kPlacementTemporaryName;
    if (!copy_file_no_follow(C / entry->sha256, temporary)) return fail(kCannotInstall);
    if (!replace_file(temporary, *place)) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return fail(kFileInUse);
    }
  }

  // Final verification of every file the player may not change.
  for (const Entry& entry : catalog.files) {
    if (entry.default_) continue;
    auto place = resolve_install_path(G, entry.path);
    if (!place) return fail(place.error());
    if (!file_matches_entry(*place, entry)) return fail(kFinalVerificationFailed);
  }

  if (auto written = write_runtime_layout(*layout); !written) return written;
  const std::filesystem::path temporary_record = G / kReleaseTemporaryName;
  if (auto written = write_file_durably(temporary_record, fetched->body); !written) return written;
  if (auto moved = replace_file(temporary_record, record); !moved) return moved;

  for (const Entry& entry : catalog.files) {
    std::error_code ignored;
    std::filesystem::remove(C / entry.sha256, ignored);
  }

  status->update([&](GameUpdateStatus& s) {
    s.version = catalog.version;
    s.available.reset();
    s.downloaded = s.total;
  });
  set_game_update_status(*status, "complete", "Game files are installed and verified.");
  return {};
}

Status install_game(launcher::NativeState& state, GameUpdates& updates, Runtime& runtime,
                    const InstallOptions& options) {
  if (state.operation_in_progress.exchange(true)) return fail(kUpdateAlreadyRunning);
  updates.cancel_requested->exchange(false);
  std::shared_ptr<GameStatusRecord> status = updates.record;
  std::shared_ptr<std::atomic<bool>> cancel = updates.cancel_requested;

  std::optional<std::string> message;
  std::filesystem::path game_folder;
  {
    std::unique_lock lock(state.service_lock);
    auto reply = options.authorize ? options.authorize(state.service)
                                   : launcher::send_service_request(state.service, "authorize_install",
                                                                    nlohmann::json::object());
    if (!reply) {
      message = reply.error();
    } else if (!valid_authorization(reply)) {
      message = kNotAuthorized;
    } else if (!state.service.project_root) {
      message = state.service.project_root.error();
    } else {
      game_folder = *state.service.project_root / "GameFiles";
    }
  }

  if (!message) {
    set_game_update_status(*status, "verifying", "Checking the signed game catalog...");
    try {
      auto job = runtime.spawn_blocking(
          [game_folder, status, cancel, options] { return run_game_install(game_folder, status, cancel, options); });
      Status outcome = job.get();
      if (!outcome) message = outcome.error();
    } catch (const std::exception& error) {
      message = error.what();
    }
  }

  if (message) set_game_update_status(*status, "error", *message);
  state.operation_in_progress.store(false);
  if (message) return fail(*message);
  return {};
}

}  // namespace torvi::game
