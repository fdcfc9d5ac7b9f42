// The per-installation runtime folder: the ownership record that ties it to one project root,
// the move of runtime items left in the game folder by older installations, the link and depth
// checks of the trees it touches, and the runtime layout file "Runtime/layout.json".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "game/layout.h"
#include "platform/result.h"

namespace torvi::game {

inline constexpr const char* kOwnershipRecordName = ".torvi-kalde-install.json";
inline constexpr const char* kLinkedTreeText =
    "The game folder contains a linked file or folder. Remove the link before uninstalling.";

// {"launcher":root_text,"schema":1}, compact.
std::string ownership_record_json(std::string_view root_text);
// {"client_root":"..","client_runtime":".","game_root":game_files/Game,"schema_version":1}, compact.
std::string runtime_layout_json(const GameLayout& layout);

// The runtime folder is absent, or present, owned by this root and free of links; no existing
// folder on its way up may be a link.
Status verify_runtime_ownership(const GameLayout& layout);
// Verifies; an absent runtime folder is created with its record. An existing one is never
// rewritten.
Status write_runtime_ownership(const GameLayout& layout);
// Moves "Runtime.exe", "Launcher.exe" and "Runtime" out of the game folder when any is there, then
// refreshes the layout file once the runtime's "Runtime" folder exists.
Status prepare_runtime(const GameLayout& layout);
// Writes "Runtime/layout.json" through ".layout.tmp" when its content differs.
Status write_runtime_layout(const GameLayout& layout);
// Moves one file or folder tree: a rename when possible, otherwise a verified copy. A source is
// removed only once an identical copy is in place; a different existing file is never replaced.
Status move_runtime_item(const std::filesystem::path& source, const std::filesystem::path& destination);
// Refuses links and mount points anywhere in the tree (`path` itself on another mount than the
// folder that holds it, or any entry on another mount than its own folder), and trees nested
// deeper than 64 levels below `path`.
Status inspect_game_tree(const std::filesystem::path& path, int depth);

}  // namespace torvi::game
