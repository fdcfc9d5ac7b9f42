#include "game/uninstall.h"

#include <system_error>

#include "common/files.h"
#include "game/catalog.h"
#include "game/runtime_folder.h"
#include "platform/file.h"

namespace torvi::game {
namespace {

constexpr const char* kCannotLocateRoot = "Cannot locate the launcher folder.";
constexpr const char* kOutsideInstallation = "The game folder is outside this launcher installation.";
constexpr const char* kCannotUnlock = "Cannot unlock the game installation. Close the game and retry.";
constexpr const char* kGameFilesInUse =
    "Some game files could not be removed. Close other programs using them and try Uninstall again.";
constexpr const char* kRuntimeFilesInUse = "Some runtime files are in use. Close the game and retry Uninstall.";

// Deletes the installed release record, so that from here on the game counts as not installed.
Status remove_release_record(const std::filesystem::path& root) {
  auto root_folder = platform::Folder::open_without_links(root);
  if (!root_folder) return fail(kCannotUnlock);
  auto game_folder = root_folder->open_folder_same_mount(kGameFolderName);
  if (!game_folder) return fail(kCannotUnlock);
  auto record = game_folder->lstat_info(kInstalledReleaseName);
  if (!record && record.error().kind == ErrorKind::missing) return {};
  if (!record) return fail(kCannotUnlock);
  if (!game_folder->remove_file(kInstalledReleaseName)) return fail(kCannotUnlock);
  // On disk before anything else goes: a crash from here on leaves a game that counts as not
  // installed, never a record that names removed files.
  (void)game_folder->flush();
  return {};
}

}  // namespace

Status remove_appdata_runtime(const GameLayout& layout, const UninstallHooks& hooks) {
  if (auto owned = verify_runtime_ownership(layout); !owned) return owned;
  if (!exists_following_links(layout.runtime)) return {};
  if (auto inspected = inspect_game_tree(layout.runtime, 0); !inspected) return inspected;
  if (hooks.before_emptying) hooks.before_emptying(layout.runtime);

  auto parent = platform::Folder::open_without_links(layout.runtime.parent_path());
  if (!parent) return fail(parent.error().text);
  const std::string name = layout.runtime.filename().native();
  // A folder mounted there since its inspection is left alone, like a runtime file in use.
  auto runtime = parent->open_folder_same_mount(name);
  if (!runtime) {
    return fail(runtime.error().kind == ErrorKind::other_mount ? kRuntimeFilesInUse : runtime.error().text);
  }
  const platform::Listing listing = runtime->list();
  if (!listing.error.empty()) return fail(listing.error);
  for (const auto& entry : listing.names) {
    if (entry == kOwnershipRecordName) continue;
    if (!runtime->remove_tree(entry)) return fail(kRuntimeFilesInUse);
  }
  if (auto removed = runtime->remove_file(kOwnershipRecordName); !removed) return fail(removed.error().text);
  if (auto removed = parent->remove_empty_folder(name); !removed) return fail(removed.error().text);
  return {};
}

Status run_game_uninstall(const GameLayout& layout, const UninstallHooks& hooks) {
  if (auto regular = require_regular_folder(layout.root); !regular) return regular;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(layout.root, error);
  if (error) return fail(kCannotLocateRoot);
  // Should the root have moved through a link since the layout was resolved, the layout's game
  // folder no longer lies in the root as it is now, and the check below refuses it.
  const std::filesystem::path& game_folder = layout.game_files;

  if (auto owned = verify_runtime_ownership(layout); !owned) return owned;
  const bool runtime_exists = exists_following_links(layout.runtime);
  if (runtime_exists) {
    if (auto inspected = inspect_game_tree(layout.runtime, 0); !inspected) return inspected;
  }
  const bool game_folder_exists = exists_following_links(game_folder);
  if (game_folder_exists) {
    if (auto regular = require_regular_folder(game_folder); !regular) return regular;
    const std::filesystem::path canonical = std::filesystem::canonical(game_folder, error);
    if (error) return fail(system_error_text(error.value()));
    // Component by component, each exactly: a name that differs in letter case differs.
    if (canonical != game_folder || game_folder.parent_path() != root) return fail(kOutsideInstallation);
    if (auto inspected = inspect_game_tree(game_folder, 0); !inspected) return inspected;
  }

  if (hooks.before_removal) hooks.before_removal();

  if (game_folder_exists) {
    if (auto removed = remove_release_record(root); !removed) return removed;
  }
  if (runtime_exists) {
    if (auto removed = remove_appdata_runtime(layout, hooks); !removed) return removed;
  }
  if (game_folder_exists) {
    if (hooks.before_emptying) hooks.before_emptying(game_folder);
    auto root_folder = platform::Folder::open_without_links(root);
    if (!root_folder || !root_folder->remove_tree(kGameFolderName)) return fail(kGameFilesInUse);
  }
  return {};
}

}  // namespace torvi::game
