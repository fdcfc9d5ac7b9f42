// The three folders one installation owns (project root, its game folder, the per-installation
// runtime folder under local application data) and the one value that names them for a run, the
// installation id that names the runtime folder, the rule every catalog file path must satisfy and
// where a catalog file is installed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/file.h"
#include "platform/result.h"

namespace torvi::game {

// The game folder's name inside the project root.
inline constexpr const char* kGameFolderName = "GameFiles";

struct GameLayout {
  std::filesystem::path root;        // the canonical project root
  std::filesystem::path game_files;  // root / kGameFolderName
  std::filesystem::path runtime;     // local app data / "torvi-kalde/Clients" / installation_id(root text)
};

inline constexpr const char* kLocalAppDataUnavailable = "Windows Local AppData is unavailable.";

// Where one installation lives, resolved once when the launcher starts and handed to all that
// works on it: the service start, install, update check, reuse and uninstall. Each member is the
// value or the sentence that says why there is none. Without a project root there is neither a
// game folder nor a layout; without local application data there is a game folder (the update
// check needs no more) but no layout. Nothing on disk is created or held.
struct InstallationPlaces {
  // The canonical project root as the launcher found it, or why none was found.
  Result<std::filesystem::path> project_root = fail("");
  Result<GameLayout> layout = fail("");

  // The project root's game folder, or why there is no project root.
  Result<std::filesystem::path> game_folder() const;
};

// The places of `project_root` (the root as found, or the sentence why none was): the layout is
// derived at once, so its failure is kept beside the root.
InstallationPlaces resolve_installation_places(Result<std::filesystem::path> project_root);

// A path as text: its bytes when they are UTF-8, otherwise each ill-formed byte as U+FFFD.
// The root text of a layout (for the installation id and the ownership record) is this.
std::string path_text(const std::filesystem::path& path);

// Decimal 64-bit FNV-1a over the UTF-16 units of `text`, with only A-Z lowered first.
std::string installation_id(std::string_view text);

// Derives the layout of `project_root`; nothing is created. The local application-data folder
// is read first, so its absence wins over a missing project root.
Result<GameLayout> resolve_game_layout(const std::filesystem::path& project_root);

// Catalog paths name "Runtime.exe", "Launcher.exe" or files below "Runtime/" or "Game/", made of
// plain portable components only.
bool is_safe_catalog_path(std::string_view path);

// Where the catalog file `catalog_path` is installed: below the game folder for "Game/...",
// otherwise below the runtime folder. Checks the game folder and the project root as real
// folders and the runtime's ownership again on every call; refuses any link on the way. Nothing
// is created.
Result<std::filesystem::path> resolve_install_path(const GameLayout& layout, std::string_view catalog_path);

// Where a catalog file is installed, and what the check of its path saw on the way.
struct InstallPath {
  std::filesystem::path path;
  // Nothing has the name: it, or a folder above it, does not exist.
  bool absent = false;
};

// The install paths of one pass over many catalog files. Construction does once what
// `resolve_install_path` does on every call (the checks of the game folder and the project root,
// the runtime's ownership with its record read and its tree walked, the checks of both base
// folders) and keeps both base folders open; `resolve` then checks only the path itself and,
// relative to its open base folder, each of its components for a link. It gives what
// `resolve_install_path` would, with the folders as they were when the pass began: a pass never
// re-walks the runtime tree for each file it places there, and the next pass checks the tree
// again. Likewise a folder below a base that one path found to be a real folder is not examined
// again for the other paths below it in the same pass, nor, in a checking pass, one found
// missing. Safe to use from several threads.
class InstallPathResolver {
  // Heterogeneous lookup, so a prefix is looked up without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

 public:
  // What the pass does below the bases: a checking pass creates nothing, so a folder it found
  // missing stays missing for the pass too.
  enum class Use { placing, checking };
  explicit InstallPathResolver(const GameLayout& layout, Use use = Use::placing);
  Result<std::filesystem::path> resolve(std::string_view catalog_path) const;
  // `resolve`, with what the check saw, so callers need not examine the path again.
  Result<InstallPath> locate(std::string_view catalog_path) const;

  // `locate`, with the file at the install path opened for reading in the same look at its name:
  // the last component is opened below its open base folder without following a link (a link
  // there gives the sentence `locate` gives). `file` is empty when nothing has the name or it
  // cannot be opened.
  struct OpenedPath {
    std::filesystem::path path;
    std::optional<platform::File> file;
  };
  Result<OpenedPath> open_for_reading(std::string_view catalog_path) const;

  // The folder that holds the install path of `catalog_path`, opened one component at a time
  // below its open base folder without following a link (missing ones are created when `create`
  // is set), and the file's name in it. Refuses what `resolve` refuses, with its sentences (a link
  // on the way or at the name: "Linked game paths are unsupported."); a folder that cannot be
  // created or opened gives the system's text. Files made through it stay in that folder
  // whatever its path names by now. A folder opened so is kept for the pass and handed out again
  // only while its path, examined in one call, still names that very folder; otherwise the path
  // is walked again. With `Name::later` the name itself is left for the caller to examine
  // (`examine_name`), for one that may not need to.
  struct Parent {
    std::shared_ptr<const platform::Folder> folder;
    std::filesystem::path path;
    std::string name;
    // Nothing had the name when it was examined.
    bool absent = false;
  };
  enum class Name { examined, later };
  Result<Parent> open_parent(std::string_view catalog_path, bool create, Name name_check = Name::examined) const;
  // Examines the parent's name: a link there is refused with `resolve`'s sentence; otherwise
  // tells whether nothing has the name.
  Result<bool> examine_name(const Parent& parent) const;

 private:
  struct Base {
    std::filesystem::path path;
    std::shared_ptr<const platform::Folder> folder;
    std::optional<std::string> failure;
  };
  // A folder `open_parent` opened, with its identity.
  struct Opened {
    std::shared_ptr<const platform::Folder> folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  // At most this many are kept; then the keeping starts over.
  static constexpr std::size_t kOpenedFolders = 256;
  std::shared_ptr<const platform::Folder> reopen(const Base& base, std::string_view relative) const;
  void keep_opened(std::string_view relative, const std::shared_ptr<const platform::Folder>& folder) const;
  static Base open_base(const std::filesystem::path& path);
  // The base of `catalog_path` once the folders on the way to its last component are checked, none
  // of them a link; sets `absent` when one of them does not exist (nothing below exists then).
  Result<const Base*> check_folders(std::string_view catalog_path, bool& absent) const;

  bool known_folder(std::string_view relative) const;
  void remember_folder(std::string_view relative) const;
  bool known_missing(std::string_view relative) const;
  void remember_missing(std::string_view relative) const;

  // Why no path can be resolved (the game folder, the project root or the ownership), when so.
  std::optional<std::string> failure_;
  // Catalog path prefixes ("Game/Data") found to be real folders in this pass. The two bases
  // never share a prefix: game paths start with "Game/", the others do not.
  mutable std::shared_mutex folders_mutex_;
  mutable std::unordered_set<std::string, TextHash, std::equal_to<>> folders_;
  // Prefixes found missing, in a checking pass only.
  bool remembers_missing_ = false;
  mutable std::unordered_set<std::string, TextHash, std::equal_to<>> missing_;
  mutable std::mutex opened_mutex_;
  mutable std::unordered_map<std::string, Opened, TextHash, std::equal_to<>> opened_;
  Base game_;
  Base runtime_;
};

}  // namespace torvi::game
