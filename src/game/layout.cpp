/*
 * Maps a project root to its game folder and its per-installation runtime folder, checks catalog
 * file paths, and resolves each one to a place below one of those two base folders.
 * InstallPathResolver checks the root, the game folder and the runtime ownership once, then keeps
 * both bases open. Its lookups walk a catalog path relative to the open base, refusing any link,
 * while mutex-guarded caches of known, missing and opened folders are shared by the threads of one
 * pass. open_parent goes further by opening each folder on the way, so files made later land in
 * the folder that was actually checked.
 */
#include "game/layout.h"

#include <array>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "game/runtime_folder.h"
#include "platform/paths.h"

namespace torvi::game {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes) {
  // Callers pass a non-empty view; the lead byte gives the length, e.g. 0xC3 has top bits 110, so
  // a 2-byte sequence is expected, and a stray continuation byte (10xxxxxx) matches none of the
  // patterns and gives 0.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the input counts as ill-formed rather than reading past it.
  if (length == 0 || length > bytes.size()) return 0;
  return is_valid_utf8(bytes.substr(0, length)) ? length : 0;
}

constexpr const char* kLinkedGamePath = "Linked game paths are unsupported.";

// Only ASCII letters, digits, space and ( ) + - . _ pass, so separators, drive colons, wildcards
// and every non-ASCII byte are refused.
bool is_allowed_component_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '+' || c == '-' || c == '.' || c == '_';
}

bool is_reserved_device_stem(std::string_view component) {
  // The stem ends at the first dot, so "con.txt" and "Com1.dll" both yield reserved stems, while
  // "COM10" (five letters) and "CONSOLE" do not.
  std::string stem = ascii_upper(component.substr(0, component.find('.')));
  // A component that starts with a dot has an empty stem and is never a device name.
  if (stem.empty()) return false;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Valid input is returned whole; otherwise each ill-formed byte becomes one U+FFFD and the scan
// moves on by a single byte, so "a\xFFb" gives "a", U+FFFD, "b".
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    std::size_t length = utf8_sequence_length(rest);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      text.append(rest.substr(0, length));
      rest.remove_prefix(length);
    }
  }
  return text;
}

// The game folder of a canonical project root: the layout's and the places' alike.
std::filesystem::path game_folder_of(const std::filesystem::path& root) { return root / kGameFolderName; }

}  // namespace

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string installation_id(std::string_view text) {
  // Lowering only ASCII means spellings of the root that differ in A-Z case give the same id.
  auto units = utf8_to_utf16(lossy_utf8(text));  // always well-formed after the lossy pass
  return std::to_string(fnv1a64_utf16(ascii_lower(units.value_or(u""))));
}

// The canonical form resolves links and dot components, so every spelling of one root gives the
// same runtime folder name.
Result<GameLayout> resolve_game_layout(const std::filesystem::path& project_root) {
  auto app_data = platform::local_app_data();
  if (!app_data) return fail(kLocalAppDataUnavailable);
  if (auto regular = require_regular_folder(project_root); !regular) return fail(regular.error());
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(project_root, error);
  if (error) return fail(system_error_text(error.value()));
  GameLayout layout;
  layout.root = std::move(canonical);
  layout.game_files = game_folder_of(layout.root);
  layout.runtime = *app_data / "torvi-kalde/Clients" / installation_id(path_text(layout.root));
  return layout;
}

Result<std::filesystem::path> InstallationPlaces::game_folder() const {
  if (!project_root) return fail(project_root.error());
  // The root is canonical already, so this is also the layout's game folder when there is one.
  return game_folder_of(*project_root);
}

// The layout is derived only from a root that was found; otherwise it carries the root's own
// failure sentence.
InstallationPlaces resolve_installation_places(Result<std::filesystem::path> project_root) {
  InstallationPlaces places;
  if (project_root) {
    places.layout = resolve_game_layout(*project_root);
  } else {
    places.layout = fail(project_root.error());
  }
  // Moved only after the layout used it.
  places.project_root = std::move(project_root);
  return places;
}

bool is_safe_catalog_path(std::string_view path) {
  // Besides the length cap, a path must be one of the two exact file names or begin with one of
  // the two folder prefixes; a bare "Runtime" or "Game" is refused.
  if (path.empty() || path.size() > 220) return false;
  if (path != "Runtime.exe" && path != "Launcher.exe" && !path.starts_with("Runtime/") && !path.starts_with("Game/")) {
    return false;
  }
  std::string_view rest = path;
  // Each slash-separated component is checked in turn, e.g. "Game/Data/a.pak" checks "Game",
  // "Data", "a.pak"; "Game//x" fails on the empty component, "Game/a/../b" on "..".
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    for (char c : component) {
      if (!is_allowed_component_byte(c)) return false;
    }
    if (is_reserved_device_stem(component)) return false;
    // The last component passed every check, so the whole path is accepted.
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::filesystem::path> resolve_install_path(const GameLayout& layout, std::string_view catalog_path) {
  return InstallPathResolver(layout).resolve(catalog_path);
}

// Missing folders are remembered only in a checking pass, because a placing pass creates folders
// as it goes.
InstallPathResolver::InstallPathResolver(const GameLayout& layout, Use use) : remembers_missing_(use == Use::checking) {
  // The game folder, then the project root it lies in: either may have been removed or swapped
  // for a link since the layout was resolved.
  for (const std::filesystem::path* folder : {&layout.game_files, &layout.root}) {
    if (auto regular = require_regular_folder(*folder); !regular) {
      failure_ = regular.error();
      return;
    }
  }
  // When any check fails, the bases are left unopened; every lookup tests failure_ before touching
  // them.
  if (auto owned = verify_runtime_ownership(layout); !owned) {
    failure_ = owned.error();
    return;
  }
  game_ = open_base(layout.game_files);
  runtime_ = open_base(layout.runtime);
}

InstallPathResolver::Base InstallPathResolver::open_base(const std::filesystem::path& path) {
  Base base;
  base.path = path;
  // A base that is not a real folder or cannot be opened keeps its sentence, and lookups through
  // it give that sentence.
  if (auto regular = require_regular_folder(path); !regular) {
    base.failure = regular.error();
  } else if (auto folder = platform::Folder::open(path); !folder) {
    base.failure = folder.error().text;
  } else {
    base.folder = std::make_shared<const platform::Folder>(std::move(*folder));
  }
  return base;
}

Result<std::filesystem::path> InstallPathResolver::resolve(std::string_view catalog_path) const {
  auto place = locate(catalog_path);
  if (!place) return fail(place.error());
  return std::move(place->path);
}

Result<const InstallPathResolver::Base*> InstallPathResolver::check_folders(std::string_view catalog_path,
                                                                            bool& absent) const {
  if (!is_safe_catalog_path(catalog_path)) return fail("Invalid game file path.");
  if (failure_) return fail(*failure_);
  // Game paths resolve below the game folder, everything else below the runtime folder.
  const Base& base = catalog_path.starts_with("Game/") ? game_ : runtime_;
  if (base.failure) return fail(*base.failure);
  // Each folder, relative to the open base: the folders above the base were checked when the
  // pass began. Below a folder that does not exist nothing exists either.
  for (std::size_t slash = catalog_path.find('/'); slash != std::string_view::npos;
       slash = catalog_path.find('/', slash + 1)) {
    // Prefixes grow one folder at a time: "Game", then "Game/Data" for "Game/Data/a.pak".
    const std::string_view prefix = catalog_path.substr(0, slash);
    if (known_folder(prefix)) continue;
    if (known_missing(prefix)) {
      absent = true;
      break;
    }
    auto kind = base.folder->lstat_kind(std::filesystem::path(prefix));
    if (kind && *kind == EntryKind::link) return fail(kLinkedGamePath);
    if (!kind && kind.error().kind == ErrorKind::missing) {
      absent = true;
      remember_missing(prefix);
      break;
    }
    if (kind && *kind == EntryKind::directory) remember_folder(prefix);
  }
  return &base;
}

// Once no folder on the way is missing, the name itself is examined; a link there is refused, and
// only a "missing" error marks it absent.
Result<InstallPath> InstallPathResolver::locate(std::string_view catalog_path) const {
  InstallPath place;
  auto base = check_folders(catalog_path, place.absent);
  if (!base) return fail(base.error());
  if (!place.absent) {
    auto kind = (*base)->folder->lstat_kind(std::filesystem::path(catalog_path));
    if (kind && *kind == EntryKind::link) return fail(kLinkedGamePath);
    place.absent = !kind && kind.error().kind == ErrorKind::missing;
  }
  place.path = (*base)->path / std::filesystem::path(catalog_path);
  return place;
}

// Any open error except a link loop leaves file empty without failing; a link loop is reported as
// a linked path.
Result<InstallPathResolver::OpenedPath> InstallPathResolver::open_for_reading(std::string_view catalog_path) const {
  OpenedPath place;
  bool absent = false;
  auto base = check_folders(catalog_path, absent);
  if (!base) return fail(base.error());
  if (!absent) {
    auto file = (*base)->folder->open_no_follow_below(std::filesystem::path(catalog_path));
    if (!file && file.error().kind == ErrorKind::link_loop) return fail(kLinkedGamePath);
    if (file) place.file = std::move(*file);
  }
  place.path = (*base)->path / std::filesystem::path(catalog_path);
  return place;
}

bool InstallPathResolver::known_folder(std::string_view relative) const {
  // Lookups take the shared lock so many threads can read at once; inserts take it exclusively.
  std::shared_lock lock(folders_mutex_);
  return folders_.find(relative) != folders_.end();
}

void InstallPathResolver::remember_folder(std::string_view relative) const {
  std::unique_lock lock(folders_mutex_);
  folders_.emplace(relative);
}

bool InstallPathResolver::known_missing(std::string_view relative) const {
  // Outside a checking pass nothing is ever looked up as missing, so a folder made by the
  // placement is not hidden by an earlier miss.
  if (!remembers_missing_) return false;
  std::shared_lock lock(folders_mutex_);
  return missing_.find(relative) != missing_.end();
}

void InstallPathResolver::remember_missing(std::string_view relative) const {
  if (!remembers_missing_) return;
  std::unique_lock lock(folders_mutex_);
  missing_.emplace(relative);
}

Result<InstallPathResolver::Parent> InstallPathResolver::open_parent(std::string_view catalog_path, bool create,
                                                                     Name name_check) const {
  if (!is_safe_catalog_path(catalog_path)) return fail("Invalid game file path.");
  if (failure_) return fail(*failure_);
  const Base& base = catalog_path.starts_with("Game/") ? game_ : runtime_;
  if (base.failure) return fail(*base.failure);
  const std::size_t last = catalog_path.rfind('/');
  std::string_view rest = catalog_path;
  std::shared_ptr<const platform::Folder> held;
  std::filesystem::path path = base.path;
  // A path with no slash has its parent in the base folder itself.
  if (last == std::string_view::npos) {
    held = base.folder;
  } else if ((held = reopen(base, catalog_path.substr(0, last)))) {
    path /= std::filesystem::path(catalog_path.substr(0, last));
    rest.remove_prefix(last + 1);
  }
  if (!held) {
    // Each folder on the way is opened below the one before it without following a link: the
    // open itself is the check, so a folder swapped for a link at any time before is never
    // entered.
    std::optional<platform::Folder> opened;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      const platform::Folder& at = opened ? *opened : *base.folder;
      const std::string name(rest.substr(0, slash));
      auto next = at.open_folder(name);
      // An "exists" error on create means the folder appeared meanwhile, e.g. made by another
      // thread, so it is opened rather than refused.
      if (!next && next.error().kind == ErrorKind::missing && create) {
        auto made = at.create_folder(name);
        if (!made && made.error().kind != ErrorKind::exists) return fail(made.error().text);
        next = at.open_folder(name);
      }
      if (!next) {
        // The failed open is examined once more to tell a link on the way from any other error.
        auto info = at.lstat_info(name);
        if (info && info->kind == EntryKind::link) return fail(kLinkedGamePath);
        return fail(next.error().text);
      }
      opened = std::move(*next);
      path /= name;
    }
    // Here the path had at least one slash, so the loop opened a folder and opened holds it.
    held = std::make_shared<const platform::Folder>(std::move(*opened));
    keep_opened(catalog_path.substr(0, last), held);
  }
  Parent parent{std::move(held), std::move(path), std::string(rest)};
  if (name_check == Name::examined) {
    auto absent = examine_name(parent);
    if (!absent) return fail(absent.error());
    parent.absent = *absent;
  }
  return parent;
}

Result<bool> InstallPathResolver::examine_name(const Parent& parent) const {
  // Errors other than "missing" count as something having the name.
  auto info = parent.folder->lstat_info(parent.name);
  if (info && info->kind == EntryKind::link) return fail(kLinkedGamePath);
  return !info && info.error().kind == ErrorKind::missing;
}

std::shared_ptr<const platform::Folder> InstallPathResolver::reopen(const Base& base, std::string_view relative) const {
  Opened kept;
  {
    // The entry is copied under the lock and examined after it is released, so the slower stat
    // does not block other threads.
    std::lock_guard lock(opened_mutex_);
    auto it = opened_.find(relative);
    if (it == opened_.end()) return nullptr;
    kept = it->second;
  }
  // One look at the whole path: it still leads to the folder held, so what is made through that
  // folder lands where the path names, whatever lies on the way.
  auto now = base.folder->lstat_info_below(std::filesystem::path(relative));
  // Matching device and inode prove the path still names the held folder; any change falls back to
  // a fresh walk.
  if (!now || now->kind != EntryKind::directory || now->device != kept.device || now->inode != kept.inode) {
    return nullptr;
  }
  return kept.folder;
}

void InstallPathResolver::keep_opened(std::string_view relative,
                                      const std::shared_ptr<const platform::Folder>& folder) const {
  auto info = folder->info();
  // A folder whose identity cannot be read is not cached; reopen would have nothing to compare
  // against.
  if (!info) return;
  std::lock_guard lock(opened_mutex_);
  // At 256 entries the whole cache is dropped instead of evicting single entries.
  if (opened_.size() >= kOpenedFolders) opened_.clear();
  opened_.insert_or_assign(std::string(relative), Opened{folder, info->device, info->inode});
}

}  // namespace torvi::game
