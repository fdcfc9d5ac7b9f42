// File helpers shared by the game installation and the launcher update: the SHA-256 digest
// of a file, the durable write of a small file, the replace-existing move, the regular-folder
// check, and the few compositions (link-safe copy, sole-name link, batched folder flushes,
// bounded reads) that the runtime migration and the installers build on. The system calls
// themselves lie behind platform/file.h.
//
// Every fallible helper gives back its value or one message: the system's error text
// ("{message} (os error {code})") unless a sentence of its own is documented. None retries,
// logs or keeps state; callers decide what a failure means for the player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "platform/result.h"

namespace torvi {

inline constexpr const char* kNotRegularFolderText = "The update directory must be a regular folder.";
// Folders that carry some other kind of reparse data; Linux file systems have no such entry, so
// the check below never gives it, but it is part of the sentence set callers show.
inline constexpr const char* kJunctionFolderText = "An update folder cannot be a junction.";

// The platform's error texts and entry checks, under the names the core uses.
using platform::EntryKind;
using platform::ErrorKind;
using platform::exists_following_links;
using platform::flush_folder;
using platform::last_system_error_text;
using platform::lstat_kind;
using platform::remove_file;
using platform::rename_no_replace;
using platform::stat_kind;
using platform::system_error_text;

// One entry of a folder held open (platform::Folder). The helpers that take one work on the name
// relative to that folder, so what they write, link or move stays in it even when its path has
// been swapped for a link since it was checked and opened.
struct FolderEntry {
  const platform::Folder& folder;
  // The path the folder was opened at; only the batched flushes reach the folder by it again.
  const std::filesystem::path& where;
  std::string name;
};

// 64 lower-case hexadecimal digits of the SHA-256 digest of the file's bytes, streamed in
// constant memory (256 KiB blocks; a file of 16 MiB or more is read ahead on a second thread in
// a ring of four 1 MiB blocks). Follows links. A folder or any other non-regular file is
// refused with the system's text of `is_a_folder` / `invalid`.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
Result<std::string> sha256_file_hex(const FolderEntry& file);
// The same for a file already open, from its position to its end; `size` is its length as last
// seen, which only chooses how it is read.
Result<std::string> sha256_file_hex(const platform::File& file, std::uint64_t size);

// Creates or truncates `path`, writes every byte and flushes the file to disk. The destination
// is opened without following a link (a link there fails) and must be a regular file. A partly
// written file stays as it is; for an atomic result write a temporary name and `replace_file`.
Status write_file_durably(const std::filesystem::path& path, std::string_view bytes);
Status write_file_durably(const FolderEntry& file, std::string_view bytes);

// Moves `source` onto `destination`, replacing an existing file, and returns only once the move
// is on disk: the source is flushed, renamed, then the destination folder (and the source folder
// when it differs) is flushed. Never copies: a move to another file system fails (`other_mount`).
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& destination);
// The same with the error's kind kept beside the text, for callers that must tell a failure no
// retry can mend (`other_mount`: the two lie on different mounts); a failed flush is `other`.
platform::SystemResult<void> replace_file_keeping_kind(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);
// The same between two held folders (or within one): both folders are flushed by their handles.
Status replace_file(const FolderEntry& source, const FolderEntry& destination);

// Passes only a real directory, judged without following a link. An entry that cannot be read
// gives the system's text; a link, a file or anything else gives kNotRegularFolderText.
Status require_regular_folder(const std::filesystem::path& folder);
// `require_regular_folder`, and the folder must lie on the mount of the folder that holds it: a
// mount point (another file system, or a folder bind-mounted there) is refused with
// kNotRegularFolderText, as this system's counterpart of a junction. For folders whose files are
// moved out into the folder that holds them, which no move across mounts can do.
Status require_regular_folder_on_parent_mount(const std::filesystem::path& folder);

// Copies the bytes of the regular file `source` to `destination`, created or truncated; a link at
// the destination fails instead of being followed. Not flushed: a following `replace_file`
// makes the copy durable. Keeps the source's permission bits.
Status copy_file_no_follow(const std::filesystem::path& source, const std::filesystem::path& destination);
Status copy_file_no_follow(const std::filesystem::path& source, const FolderEntry& destination);

// `copy_file_no_follow`, and the copy is flushed to disk before it is closed.
Status copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination);
Status copy_file_durably(const FolderEntry& source, const FolderEntry& destination);

// Gives the regular file `source` the new name `destination` (a hard link; no byte is copied) when
// `source` has no other name. A link at `source` is not followed, and an existing `destination`
// is not replaced (`exists`). Fails with the system's text: `other_mount` across file systems,
// `not_permitted` where the file system has no hard links (and for a folder), `too_many_links`
// when `source` already has other names, `invalid` when it is not a regular file. On failure a
// `destination` that was absent is left absent (the name a failed check made is removed again).
Status link_sole_file(const std::filesystem::path& source, const std::filesystem::path& destination);
Status link_sole_file(const FolderEntry& source, const FolderEntry& destination);

// Folders whose entries changed through `move_flushed_file` and are still to be flushed. Many
// moves into a few folders then cost one flush per folder rather than one per move. Safe to use
// from several threads.
class FolderFlushes {
 public:
  void add(const std::filesystem::path& folder);
  // A held folder, flushed through its path `where` only while that path still names it (the
  // first folder added under a path is the one flushed).
  Status add(const platform::Folder& folder, const std::filesystem::path& where);
  // Flushes every folder added so far, each once, and forgets them. Every folder is tried; the
  // first failure's system text is given back.
  Status flush();

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
  // The held folders by the path they were opened at, with the identity each had then.
  std::map<std::filesystem::path, std::pair<std::uint64_t, std::uint64_t>> held_;
};

// The replace-existing move of `replace_file` for a source whose content the caller has already
// flushed, with the flush of the folder(s) handed to `pending`: the move is on disk once
// `pending.flush()` has succeeded. Until then a crash may leave the source under its old name,
// never a destination without its content. Never copies (`other_mount` across file systems).
Status move_flushed_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                         FolderFlushes& pending);
Status move_flushed_file(const FolderEntry& source, const FolderEntry& destination, FolderFlushes& pending);

// Reads the whole regular file when it holds at most `max_bytes`; a longer file gives
// "the file is larger than {max_bytes} bytes" (callers replace it with their sentence).
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Reads at most `max_bytes` bytes from the start of the regular file; a longer file is cut.
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// A file written block by block: created or truncated at `path` without following a link there
// (it must be a regular file), given `permissions`, flushed to disk on request. Movable; the file
// is closed with the object.
class FileWriter {
 public:
  static Result<FileWriter> create(const std::filesystem::path& path, unsigned permissions);
  FileWriter(FileWriter&&) noexcept = default;
  FileWriter& operator=(FileWriter&&) = delete;

  // Every byte, or the system's text.
  Status write(std::string_view bytes);
  Status flush();
  // Closes now and reports the close's own failure.
  Status close();

 private:
  explicit FileWriter(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

}  // namespace torvi
