// Files and descriptors: the system's errors by kind, an owned descriptor, an open file with the
// few operations the core's file helpers build on, entry kinds and sizes, moves, links, removals
// and folder listings.
//
// Every fallible call gives back the system's error text ("{message} (os error {code})"); where
// callers need to tell errors apart, the error's kind is kept beside it. Nothing here retries
// beyond an interrupted call, logs or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace torvi::platform {

// What a failure of the system is, as far as the layers above tell failures apart: each caller
// asks by kind, and the system's own error numbers stay in the platform's implementation.
enum class ErrorKind {
  missing,         // no entry at the name (or at a folder on the way)
  exists,          // the name is taken
  not_a_folder,    // a folder was asked for and the name (or one on the way) is something else
  is_a_folder,     // the name is a folder where a file was asked for
  link_loop,       // an open that follows no link found one at the name
  other_mount,     // the two names lie on different mounts, which no move crosses
  would_block,     // another holder has it now (a lock taken without waiting)
  no_space,        // the disk or the user's quota is full
  not_permitted,   // a missing permission, an immutable entry or a read-only file system
  busy,            // in use: a mount point, or a program that runs
  invalid,         // the entry or the name does not suit the request
  bad_descriptor,  // no open descriptor was given
  too_many_links,  // the file has more names than the request allows
  broken_pipe,     // the reading end of a pipe has gone
  other,           // anything no caller tells apart
};

// The system's error number `error` as the player sees it: "No such file or directory (os error
// 2)". The same for the calling thread's last system error, and for the system's own error of
// `kind` (is_a_folder: "Is a directory (os error 21)"; `other` gives the input/output error).
std::string system_error_text(int error);
std::string last_system_error_text();
std::string system_error_text(ErrorKind kind);

// The kind of the system's error number `error`; `other` for a number that no kind names.
ErrorKind error_kind(int error);

// What a player does about a failure: the causes that are mended in different ways.
enum class FailureCause {
  no_space,      // the disk or the user's quota is full
  not_writable,  // a read-only file system, a missing permission or an immutable file
  other,         // anything else, such as a file that is missing or broken
};
// The cause that a failure's sentence names through the kind of its last system error text ("…
// (os error N)", as system_error_text renders it); `other` when it holds none. Read from the
// text, since a failure may reach the player through a record on disk that keeps only its
// sentence.
FailureCause failure_cause_of(std::string_view sentence);

// A failure of the system: its kind, for the callers that tell failures apart, and its text for
// the message.
struct SystemError {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  // The system's own number, for the platform's implementation alone (the layers above ask by
  // kind); 0 for an error made of a text alone.
  int error = 0;
};
template <class T>
using SystemResult = std::expected<T, SystemError>;
// The error of the system's number `error`, of the calling thread's last system error, or the
// system's own error of `kind`, each with the system's text.
SystemError system_error(int error);
SystemError last_system_error();
SystemError system_error(ErrorKind kind);

// Owns one descriptor and closes it on every path. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its close failure is not reported) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the close's own failure (a late write error shows there).
  Status close();

 private:
  int fd_ = -1;
};

// What an entry is, judged without following a link (or following it, for `stat_*`).
enum class EntryKind { regular, directory, link, other };

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  // Permission bits (07777).
  unsigned permissions = 0;
  // Names the file has (hard links).
  std::uint64_t links = 0;
  // Together the file's identity on this machine.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The mount the entry is reached through; 0 where the system does not tell.
  std::uint64_t mount = 0;
};

// Whether two entries lie on one mount: the same mount where the system tells it for both (a
// bind mount shows the device of the file system it repeats), else the same device. An entry on
// another mount than the folder that holds it is a mount point, this system's counterpart of a
// junction.
inline bool on_same_mount(const EntryInfo& a, const EntryInfo& b) {
  if (a.mount != 0 && b.mount != 0) return a.mount == b.mount;
  return a.device == b.device;
}

SystemResult<EntryInfo> lstat_info(const std::filesystem::path& path);
SystemResult<EntryInfo> stat_info(const std::filesystem::path& path);
SystemResult<EntryKind> lstat_kind(const std::filesystem::path& path);
SystemResult<EntryKind> stat_kind(const std::filesystem::path& path);
// True when the entry exists (following links); false also when it cannot be examined.
bool exists_following_links(const std::filesystem::path& path);

// How `File::open_write` treats the file at the name.
enum class WriteMode {
  keep,    // created or kept as it is; write only
  append,  // created or kept; reads anywhere, writes at the end
};
// Whether `File::open_write` may open a file that exists (a new one only fails as `exists`).
enum class Creation { when_missing, new_only };

// One open file. Opens never block on a FIFO planted at the name; a file opened for writing is
// opened without following a link at the name (a link there fails as `link_loop`).
class File {
 public:
  // An existing file for reading, following links. Any kind of entry opens; check `info()`.
  static SystemResult<File> open_read(const std::filesystem::path& path);
  // Read-only open of a name without following a link, for flushing what it holds.
  static SystemResult<File> open_no_follow(const std::filesystem::path& path);
  // For writing; a new file gets `permissions`.
  static SystemResult<File> open_write(const std::filesystem::path& path, WriteMode mode, unsigned permissions = 0644,
                                       Creation creation = Creation::when_missing);

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  Result<EntryInfo> info() const;
  // Bytes read into `buffer` at the file position (0 at the end).
  Result<std::size_t> read(std::span<char> buffer) const;
  // Bytes read into `buffer` from `offset`, leaving the file position alone (0 at the end).
  Result<std::size_t> read_at(std::span<char> buffer, std::uint64_t offset) const;
  // Every byte, or the failure (a write that makes no progress fails as `other`).
  Status write_all(std::string_view bytes) const;
  Status truncate(std::uint64_t size) const;
  Status set_permissions(unsigned permissions) const;
  // Flushes the content to disk. A kind of file that cannot be flushed counts as flushed.
  Status flush() const;
  // Starts writing the given range out to disk without waiting for it; only a head start, the
  // durability still comes from `flush`.
  void start_write_out(std::uint64_t offset, std::uint64_t length) const;
  // Tells the system the file will be read once from start to end.
  void advise_sequential() const;
  // Appends every byte of `source` from its position on, in the kernel where it can.
  Status copy_from(const File& source) const;
  // Closes now and reports the close's own failure.
  Status close() { return fd_.close(); }

 private:
  friend class Folder;
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Writes every byte to the descriptor (an interrupted or partial write goes on).
Status write_all(int fd, std::string_view bytes);

// Flushes a folder's entries to disk.
Status flush_folder(const std::filesystem::path& folder);

// Renames `source` onto `destination`, replacing what is there; `other_mount` when the two lie on
// different mounts, which no retry changes.
SystemResult<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& destination);
// Renames only when nothing exists at `destination`: `exists` when the destination appeared,
// `other_mount` when the two lie on different file systems.
SystemResult<void> rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& destination);
// A second name `destination` for the file `source`, never following a link at `source` and
// never replacing an existing `destination`.
Status hard_link(const std::filesystem::path& source, const std::filesystem::path& destination);
// Removes the name of a file (a link itself, never what it points to); a folder is refused
// (`is_a_folder`).
Status remove_file(const std::filesystem::path& path);
// Removes an empty folder.
Status remove_folder(const std::filesystem::path& folder);

// The entry names of a folder, "." and ".." left out.
struct Listing {
  std::vector<std::string> names;
  // The folder could not be opened; `error` says why.
  bool open_failed = false;
  // Why the listing stopped early, when it did (the names read so far are kept).
  std::string error;
};

// A folder held open, with entries below it examined relative to it: checks of many paths below
// one folder then walk only their own components, and a folder replaced by a link after it was
// opened is not followed.
class Folder {
 public:
  // Opens the folder itself without following a link at its name (`link_loop`; `not_a_folder`
  // for a file).
  static SystemResult<Folder> open(const std::filesystem::path& folder);
  // Opens the absolute `path` one component at a time from the top, none of them a link
  // (`link_loop` or `not_a_folder` when one is; `invalid` for a relative path or a ".." step).
  static SystemResult<Folder> open_without_links(const std::filesystem::path& path);

  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // What `relative` (below this folder) is, without following a link at its last component.
  SystemResult<EntryKind> lstat_kind(const std::filesystem::path& relative) const;
  SystemResult<EntryInfo> lstat_info_below(const std::filesystem::path& relative) const;

  // The members below take one plain entry name of this folder ("", ".", ".." and names with a
  // "/" fail as `invalid`), so nothing they do reaches past the folder held open, whatever its
  // path names by now.

  // The sub-folder `name`, itself no link (a link or a file fails as `not_a_folder` or
  // `link_loop`).
  SystemResult<Folder> open_folder(const std::string& name) const;
  // `open_folder`, and the sub-folder must lie on this folder's mount: a mount point there fails
  // as `other_mount`, so nothing done through the result reaches another file system or a folder
  // mounted from elsewhere. A mount made at `name` later is never entered through the result.
  SystemResult<Folder> open_folder_same_mount(const std::string& name) const;
  // Creates the sub-folder `name`; `exists` when the name is taken (by a link too).
  SystemResult<void> create_folder(const std::string& name, unsigned permissions = 0755) const;
  // `File::open_write` of the entry `name`: a link at the name fails (`link_loop`), never
  // followed.
  SystemResult<File> open_write(const std::string& name, WriteMode mode, unsigned permissions = 0644,
                                Creation creation = Creation::when_missing) const;
  // `File::open_read` of the entry `name`; a link at the name is followed, as there.
  SystemResult<File> open_read(const std::string& name) const;
  // `File::open_no_follow` of the entry `name`.
  SystemResult<File> open_no_follow(const std::string& name) const;
  // `relative` (below this folder) opened for reading without following a link at its last
  // component (`link_loop` there); the folders on the way are looked up as the system does. An
  // absolute or empty path fails as `invalid`.
  SystemResult<File> open_no_follow_below(const std::filesystem::path& relative) const;
  // What the entry `name` is, not following a link at it.
  SystemResult<EntryInfo> lstat_info(const std::string& name) const;
  // Renames the entry `from` onto `to` in `destination` (this folder or another on the same file
  // system), replacing what is there; a link at `to` is replaced itself.
  Status rename_replace(const std::string& from, const Folder& destination, const std::string& to) const;
  // A second name `to` in `destination` for the file `from`; a link at `from` is not followed and
  // an existing `to` is not replaced (`exists`).
  Status hard_link(const std::string& from, const Folder& destination, const std::string& to) const;
  // Removes the name `name` of a file or a link (never what it points to); a folder is refused.
  SystemResult<void> remove_file(const std::string& name) const;
  // Removes the empty sub-folder `name`.
  SystemResult<void> remove_empty_folder(const std::string& name) const;
  // Removes `name` with everything below it. A link anywhere inside is removed itself, never
  // followed; an entry already gone counts as removed. No mount is ever crossed: a mount point at
  // `name` or inside (a folder mounted there, also one mounted after the removal began) is left
  // as it is and fails the removal (`other_mount`; `busy` for a mounted file). The first failure
  // stops the removal; what was removed before it stays removed.
  Status remove_tree(const std::string& name) const;
  // Flushes the folder's own entries to disk.
  Status flush() const;
  // The folder's own kind, size and identity.
  Result<EntryInfo> info() const;
  // The entry names, "." and ".." left out.
  Listing list() const;
  // Flushes every pending write of the file system that holds this folder in one call, so files
  // flushed together cost one commit rather than one each. A failure means some write of that
  // file system failed, not necessarily one of the caller's.
  Status flush_file_system() const;

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

Listing list_folder(const std::filesystem::path& folder);

}  // namespace torvi::platform
