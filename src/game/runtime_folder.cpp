/*
 * Keeps the per-installation runtime folder tied to one project root and moves runtime items out
 * of the game folder into it. The ownership record holds exactly the JSON ownership_record_json
 * builds from the root's text, and verify_runtime_ownership compares it byte for byte;
 * write_runtime_ownership, write_runtime_layout and prepare_runtime all run it first.
 * prepare_runtime drives the flow: ownership, then inspection of both sides of every item for
 * links, mount points and depth, only then the moves, and last the layout file. A move is a rename
 * where possible, otherwise a copy checked by SHA-256 before the source goes.
 */
#include "game/runtime_folder.h"

#include <array>
#include <optional>
#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "platform/file.h"

namespace torvi::game {
namespace {

// A record larger than this is foreign without being read.
constexpr std::size_t kOwnershipRecordMaxBytes = 8192;
// The top path is depth 0; an entry at depth 65 fails.
constexpr int kMaxTreeDepth = 64;
// prepare_runtime inspects and moves these in this order.
constexpr std::array<const char*, 3> kRuntimeItems = {"Runtime.exe", "Launcher.exe", "Runtime"};

constexpr const char* kForeignRuntime = "This AppData runtime belongs to another launcher installation.";
constexpr const char* kCannotInspectFile = "Cannot inspect a game file. Close the game and retry.";
constexpr const char* kMoveBlocked = "Close the game and restart the launcher to move its runtime to AppData.";

using platform::list_folder;
using platform::Listing;

// Exists without following a link: a dangling link is something that exists.
bool entry_exists(const std::filesystem::path& path) { return lstat_kind(path).has_value(); }

// Unlike entry_exists, follows links, so a link to a folder counts as a folder.
bool is_directory_following_links(const std::filesystem::path& path) {
  auto kind = stat_kind(path);
  return kind && *kind == EntryKind::directory;
}

// An existing folder is no error, so a destination folder left by an earlier attempt is reused.
Status create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

// The temporary name of a copy between file systems: the destination with its extension
// replaced (a name without one gets it appended).
std::filesystem::path moving_name(const std::filesystem::path& destination) {
  // E.g. "Launcher.exe" becomes "Launcher.torvi-kalde-moving".
  std::filesystem::path temporary = destination;
  temporary.replace_extension("torvi-kalde-moving");
  return temporary;
}

}  // namespace

// verify_runtime_ownership compares this text byte for byte, so changing key order or spacing
// would make every existing runtime foreign.
std::string ownership_record_json(std::string_view root_text) {
  nlohmann::json record = {{"launcher", std::string(root_text)}, {"schema", 1}};
  auto text = try_write_json_sorted(record);
  if (!text) std::abort();  // the root text is made well-formed by path_text
  return *text;
}

// write_runtime_layout compares these exact bytes to skip an unchanged rewrite.
std::string runtime_layout_json(const GameLayout& layout) {
  nlohmann::json record = {{"client_root", ".."},
                           {"client_runtime", "."},
                           {"game_root", path_text(layout.game_files / "Game")},
                           {"schema_version", 1}};
  auto text = try_write_json_sorted(record);
  if (!text) std::abort();
  return *text;
}

namespace {

// `path` and, for a folder, everything below it; `holder` is what the folder that holds it is.
Status inspect_entry(const std::filesystem::path& path, int depth, std::optional<platform::EntryInfo> holder) {
  // Checked first, so an entry at depth 65 fails even when it is an empty folder.
  if (depth > kMaxTreeDepth) return fail("The game folder contains an unexpected directory structure.");
  auto info = platform::lstat_info(path);
  if (!info) return fail(kCannotInspectFile);
  if (info->kind == EntryKind::link) return fail(kLinkedTreeText);
  // Only the top path arrives without a holder: its folder above is stat-ed following links, or
  // "." for a bare name such as "Runtime".
  if (!holder) {
    std::filesystem::path folder = path.parent_path();
    auto held = platform::stat_info(folder.empty() ? std::filesystem::path(".") : folder);
    if (!held) return fail(kCannotInspectFile);
    holder = *held;
  }
  // A mount point (a folder or file mounted there from elsewhere) is refused like a link: its
  // content is never the game's.
  if (!platform::on_same_mount(*info, *holder)) return fail(kLinkedTreeText);
  if (info->kind != EntryKind::directory) return {};
  Listing listing = list_folder(path);
  if (listing.open_failed) return fail("Cannot inspect the game folder.");
  // Depth-first, each child getting this folder's info as its holder; the first failing child's
  // status is returned.
  for (const auto& name : listing.names) {
    if (auto inspected = inspect_entry(path / name, depth + 1, *info); !inspected) return inspected;
  }
  // A listing error is reported only after every listed name has passed.
  if (!listing.error.empty()) return fail(listing.error);
  return {};
}

}  // namespace

Status inspect_game_tree(const std::filesystem::path& path, int depth) { return inspect_entry(path, depth, {}); }

Status verify_runtime_ownership(const GameLayout& layout) {
  // Each existing folder from the runtime folder upward must pass require_regular_folder; missing
  // ones are skipped, so a runtime not yet created passes.
  for (std::filesystem::path folder = layout.runtime;; folder = folder.parent_path()) {
    if (exists_following_links(folder)) {
      if (auto regular = require_regular_folder(folder); !regular) return regular;
    }
    if (folder == folder.parent_path() || folder.parent_path().empty()) break;
  }
  // An absent runtime folder counts as verified, which lets write_runtime_ownership create it.
  if (!exists_following_links(layout.runtime)) return {};

  const std::filesystem::path record = layout.runtime / kOwnershipRecordName;
  auto info = platform::lstat_info(record);
  // A runtime folder present without a record is refused, never adopted.
  if (!info) return fail("The runtime ownership record is missing.");
  if (info->size > kOwnershipRecordMaxBytes) return fail(kForeignRuntime);
  // One byte past the cap, so a record that grew (or a link to a larger file) never compares equal.
  auto bytes = read_file_prefix(record, kOwnershipRecordMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  // For another root's text the expected bytes differ, so that folder is foreign; only an owned
  // folder gets the full tree inspection.
  if (*bytes != ownership_record_json(path_text(layout.root))) return fail(kForeignRuntime);
  return inspect_game_tree(layout.runtime, 0);
}

Status write_runtime_ownership(const GameLayout& layout) {
  if (auto verified = verify_runtime_ownership(layout); !verified) return verified;
  // An existing folder was just verified as owned, so its record is left as it is.
  if (exists_following_links(layout.runtime)) return {};
  if (auto created = create_folders(layout.runtime); !created) return created;
  if (auto regular = require_regular_folder(layout.runtime); !regular) return regular;
  return write_file_durably(layout.runtime / kOwnershipRecordName, ownership_record_json(path_text(layout.root)));
}

Status move_runtime_item(const std::filesystem::path& source, const std::filesystem::path& destination) {
  // A rename is tried only when nothing, not even a dangling link, is at the destination; any
  // failure but other_mount stops with the source in place.
  if (!entry_exists(destination)) {
    auto renamed = rename_no_replace(source, destination);
    if (renamed) return {};
    if (renamed.error().kind != ErrorKind::other_mount) return fail(kMoveBlocked);
  }

  // Across mounts, or onto an existing destination, a folder is moved entry by entry into the
  // destination, merging with what is there, and the source folder is removed at the end.
  if (is_directory_following_links(source)) {
    if (auto created = create_folders(destination); !created) return created;
    Listing listing = list_folder(source);
    if (listing.open_failed || !listing.error.empty()) return fail(listing.error);
    for (const auto& name : listing.names) {
      if (auto moved = move_runtime_item(source / name, destination / name); !moved) return moved;
    }
    return platform::remove_folder(source);
  }

  if (!entry_exists(destination)) {
    // The copy lands under a temporary name first; a leftover temporary is inspected, which
    // refuses a link there.
    const std::filesystem::path temporary = moving_name(destination);
    if (entry_exists(temporary)) {
      if (auto inspected = inspect_game_tree(temporary, 0); !inspected) return inspected;
    }
    if (auto copied = copy_file_no_follow(source, temporary); !copied) return copied;
    auto source_digest = sha256_file_hex(source);
    if (!source_digest) return fail(source_digest.error());
    auto copy_digest = sha256_file_hex(temporary);
    if (!copy_digest) return fail(copy_digest.error());
    // Compared before anything is replaced, so a bad copy leaves the destination absent and the
    // source intact.
    if (*source_digest != *copy_digest) {
      return fail("Runtime migration verification failed. Original files are unchanged.");
    }
    if (auto replaced = replace_file(temporary, destination); !replaced) return replaced;
  }

  // Runs for every file: after a fresh copy it checks the result in place, and an already existing
  // destination with identical content lets the source go while a different one keeps it.
  auto source_digest = sha256_file_hex(source);
  if (!source_digest) return fail(source_digest.error());
  auto destination_digest = sha256_file_hex(destination);
  if (!destination_digest) return fail(destination_digest.error());
  if (*source_digest != *destination_digest) {
    return fail("Conflicting runtime files in AppData. The original files have been kept.");
  }
  return platform::remove_file(source);
}

Status write_runtime_layout(const GameLayout& layout) {
  if (auto verified = verify_runtime_ownership(layout); !verified) return verified;
  // The runtime's "Runtime" folder must already be a regular folder; it is never created here.
  const std::filesystem::path folder = layout.runtime / "Runtime";
  if (auto regular = require_regular_folder(folder); !regular) return regular;
  const std::string bytes = runtime_layout_json(layout);
  const std::filesystem::path file = folder / "layout.json";
  const std::filesystem::path temporary = folder / ".layout.tmp";
  // One byte past the expected length, so a longer file with the same beginning is not equal; a
  // read failure just leads to a rewrite.
  if (auto existing = read_file_prefix(file, bytes.size() + 1); existing && *existing == bytes) return {};
  // An existing layout file or leftover temporary is inspected, so a link in either place is
  // refused rather than written through.
  if (entry_exists(file)) {
    if (auto inspected = inspect_game_tree(file, 0); !inspected) return inspected;
  }
  if (entry_exists(temporary)) {
    if (auto inspected = inspect_game_tree(temporary, 0); !inspected) return inspected;
  }
  if (auto written = write_file_durably(temporary, bytes); !written) return written;
  return replace_file(temporary, file);
}

Status prepare_runtime(const GameLayout& layout) {
  bool any_old_item = false;
  for (const char* item : kRuntimeItems) {
    if (exists_following_links(layout.game_files / item)) any_old_item = true;
  }
  // With no runtime item left in the game folder, only ownership is verified and the layout
  // refreshed.
  if (!any_old_item) {
    if (auto verified = verify_runtime_ownership(layout); !verified) return verified;
    if (is_directory_following_links(layout.runtime / "Runtime")) return write_runtime_layout(layout);
    return {};
  }

  if (auto regular = require_regular_folder(layout.game_files); !regular) return regular;
  if (auto owned = write_runtime_ownership(layout); !owned) return owned;
  // Both locations of every item are inspected before the first move, so a link or mount point on
  // either side stops the run with nothing moved.
  for (const char* item : kRuntimeItems) {
    if (exists_following_links(layout.game_files / item)) {
      if (auto inspected = inspect_game_tree(layout.game_files / item, 0); !inspected) return inspected;
    }
    if (exists_following_links(layout.runtime / item)) {
      if (auto inspected = inspect_game_tree(layout.runtime / item, 0); !inspected) return inspected;
    }
  }
  // A failure returns at once, leaving earlier items moved and later ones in place; a rerun
  // resumes, since identical destination files let their sources be removed.
  for (const char* item : kRuntimeItems) {
    if (exists_following_links(layout.game_files / item)) {
      if (auto moved = move_runtime_item(layout.game_files / item, layout.runtime / item); !moved) return moved;
    }
  }
  if (is_directory_following_links(layout.runtime / "Runtime")) return write_runtime_layout(layout);
  return {};
}

}  // namespace torvi::game
