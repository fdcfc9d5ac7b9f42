/*
 * Finds an earlier client's copy of a catalog file so that it can be reused. A lookup computes at
 * most two paths: first one under the client root named by the project's legacy source JSON, for
 * non-default "Game/" entries only, then, if that gave none, one in the earlier edition's
 * ProgramFiles folder or its local application data runtime. Each candidate goes through
 * accept_reuse_candidate before it is returned. reuse_lookup_for shares one lazily read client
 * root across all entries and threads of an install.
 */
#include "game/legacy_source.h"

#include <memory>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "game/download.h"
#include "game/layout.h"
#include "platform/paths.h"

namespace torvi::game {
namespace {

constexpr const char* kEarlierEdition = "TorviMendar";

}  // namespace

// Walks up from the candidate itself with lstat, so a missing component or a link at any level,
// the file included, gives none before any content is read.
std::optional<std::filesystem::path> accept_reuse_candidate(const std::filesystem::path& candidate,
                                                            const Entry& entry) {
  for (std::filesystem::path step = candidate;; step = step.parent_path()) {
    auto kind = lstat_kind(step);
    if (!kind || *kind == EntryKind::link) return std::nullopt;
    // A root path is its own parent and a relative path's first component has an empty parent, so
    // "a/b" is checked as "a/b" and then "a".
    if (step == step.parent_path() || step.parent_path().empty()) break;
  }
  if (entry.default_) return std::nullopt;
  if (!file_matches_entry(candidate, entry)) return std::nullopt;
  return candidate;
}

namespace {

// The client folder that the legacy source file of the layout's project root names, or none.
std::optional<std::filesystem::path> legacy_client_root(const GameLayout& layout) {
  auto bytes = read_file_bounded(layout.root / "config/legacy-source.json", kLegacySourceMaxBytes);
  if (!bytes) return std::nullopt;
  auto source = read_json(*bytes, JsonReadOptions{.max_bytes = kLegacySourceMaxBytes});
  if (!source || !source->is_object()) return std::nullopt;
  auto schema = source->find("schema");
  auto client_root = source->find("client_root");
  // Only the integer 1: 1.0 and "1" do not count.
  if (schema == source->end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (client_root == source->end() || !client_root->is_string()) return std::nullopt;
  const std::string& root_text = client_root->get_ref<const std::string&>();
  // Text with an embedded NUL is refused, and so is a relative root, so a result is built from the
  // whole string and is absolute.
  if (root_text.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path root(root_text);
  if (!root.is_absolute()) return std::nullopt;
  return root;
}

// "Runtime/x.dll" is never looked up in the legacy client; "Game/x.dat" is, when not default and
// accepted by is_safe_catalog_path.
bool may_come_from_legacy_client(const Entry& entry) {
  return !entry.default_ && entry.path.starts_with("Game/") && is_safe_catalog_path(entry.path);
}

// The entry's file in the legacy client at `root`, when there is one.
std::optional<std::filesystem::path> legacy_client_file(const std::optional<std::filesystem::path>& root,
                                                        const Entry& entry) {
  if (!root) return std::nullopt;
  return accept_reuse_candidate(*root / entry.path, entry);
}

}  // namespace

std::optional<std::filesystem::path> find_legacy_source_file(const GameLayout& layout, const Entry& entry) {
  if (!may_come_from_legacy_client(entry)) return std::nullopt;
  return legacy_client_file(legacy_client_root(layout), entry);
}

std::optional<std::filesystem::path> find_earlier_edition_file(std::optional<std::filesystem::path> previous,
                                                               const Entry& entry) {
  // A legacy-client hit wins, so the earlier edition is consulted only when it gave none.
  if (previous) return previous;
  auto program_files = platform::program_files();
  if (!program_files) return std::nullopt;
  // As the environment spells it, never made canonical: the client folder's id is that text's.
  const std::filesystem::path base = *program_files / kEarlierEdition;
  std::filesystem::path candidate;
  // Runtime files sit in the edition's own Runtime folder when that is a directory (a link to one
  // counts), otherwise in the client folder under local application data named by installation_id
  // of the base text.
  if (entry.path.starts_with("Runtime/")) {
    std::filesystem::path runtime = base / "Runtime";
    if (auto kind = stat_kind(runtime); !kind || *kind != EntryKind::directory) {
      if (!is_valid_utf8(base.native())) return std::nullopt;
      auto app_data = platform::local_app_data();
      if (!app_data) return std::nullopt;
      runtime = *app_data / "TorviMendar/Clients" / installation_id(base.native()) / "Runtime";
    }
    // Drops the 8-character "Runtime/" prefix: "Runtime/bin/a.dll" becomes runtime / "bin/a.dll".
    candidate = runtime / entry.path.substr(8);
  } else if (entry.path == "Runtime.exe") {
    candidate = base / "TorviMendar.exe";
  } else {
    candidate = base / entry.path;
  }
  return accept_reuse_candidate(candidate, entry);
}

// Builds a fresh lookup each call, so the legacy source file is read again every time.
std::optional<std::filesystem::path> find_reuse_candidate(const GameLayout& layout, const Entry& entry) {
  return reuse_lookup_for(layout)(entry);
}

ReuseLookup reuse_lookup_for(const GameLayout& layout) {
  // Shared by all copies of the returned function: `read` makes the first entry that needs the
  // root read it once, even with several threads asking together, and `root` keeps the result,
  // possibly none.
  struct Source {
    std::once_flag read;
    std::optional<std::filesystem::path> root;
  };
  auto source = std::make_shared<Source>();
  return [layout, source](const Entry& entry) {
    std::optional<std::filesystem::path> previous;
    if (may_come_from_legacy_client(entry)) {
      // Entries that cannot come from the legacy client never trigger the read.
      std::call_once(source->read, [&] { source->root = legacy_client_root(layout); });
      previous = legacy_client_file(source->root, entry);
    }
    return find_earlier_edition_file(std::move(previous), entry);
  };
}

}  // namespace torvi::game
