// Folders opened once and worked on through their descriptor: entries are examined, listed and
// removed relative to the opened folder. A path text that another process swaps for a link in
// the meantime is never resolved again, and no link is ever followed, so a removal stays inside
// the tree it was given.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace torvi::platform {

// The system's error number of a failed call.
template <class T>
using FolderResult = std::expected<T, int>;

class OpenFolder {
 public:
  OpenFolder(OpenFolder&&) noexcept = default;
  OpenFolder& operator=(OpenFolder&&) noexcept = default;

  // Opens the absolute `path` one component at a time from the top, none of them a link (ELOOP
  // or ENOTDIR when one is).
  static FolderResult<OpenFolder> open(const std::filesystem::path& path);
  // The sub-folder `name`, itself no link.
  FolderResult<OpenFolder> open_folder(const std::string& name) const;

  // The kind of the entry `name`, not following a link; none when there is no such entry.
  FolderResult<std::optional<EntryKind>> kind(const std::string& name) const;
  // The entry names, "." and ".." left out.
  FolderResult<std::vector<std::string>> list() const;
  // Removes the name `name` of a file or a link (never what a link points to).
  FolderResult<void> remove_file(const std::string& name) const;
  // Removes the empty sub-folder `name`.
  FolderResult<void> remove_empty_folder(const std::string& name) const;
  // Removes `name` with everything below it. A link anywhere inside is removed itself, never
  // followed; an entry already gone counts as removed. The first failure stops the removal;
  // what was removed before it stays removed.
  FolderResult<void> remove_tree(const std::string& name) const;
  // Flushes the folder's entries to disk.
  FolderResult<void> flush() const;

 private:
  explicit OpenFolder(UniqueFd fd) : fd_(std::move(fd)) {}
  FolderResult<void> remove_tree(const std::string& name, int depth) const;
  UniqueFd fd_;
};

}  // namespace torvi::platform
