// Reuse of an earlier game client's files: a client named by "config/legacy-source.json" of the
// project root, then the earlier edition's installation under ProgramFiles and local application
// data. A candidate is one computed path per catalog file (nothing is searched), accepted only as
// a plain file with no link anywhere on its path and the catalog's size and digest. Earlier
// clients are only ever read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "game/catalog.h"
#include "game/layout.h"

namespace torvi::game {

inline constexpr std::size_t kLegacySourceMaxBytes = 8192;

// The entry's file in the client that the legacy source file of the layout's project root names;
// only "Game/" files that are not the player's own. Never fails: anything amiss gives none.
std::optional<std::filesystem::path> find_legacy_source_file(const GameLayout& layout, const Entry& entry);

// `previous` when there is one; otherwise the entry's file in the earlier edition.
std::optional<std::filesystem::path> find_earlier_edition_file(std::optional<std::filesystem::path> previous,
                                                               const Entry& entry);

// `candidate` when it may be reused: it and every folder above it exist and none is a link, the
// entry is not a default one, and the file matches the entry's size and digest.
std::optional<std::filesystem::path> accept_reuse_candidate(const std::filesystem::path& candidate, const Entry& entry);

// Both lookups in order, as the install takes them.
std::optional<std::filesystem::path> find_reuse_candidate(const GameLayout& layout, const Entry& entry);

// A file of an earlier game client with the entry's content, or none; asked for several entries
// at once, from different threads.
using ReuseLookup = std::function<std::optional<std::filesystem::path>(const Entry&)>;

// `find_reuse_candidate` for the entries of one install in `layout`: the legacy source file is
// read once, when the first entry asks, rather than once for every entry.
ReuseLookup reuse_lookup_for(const GameLayout& layout);

}  // namespace torvi::game
