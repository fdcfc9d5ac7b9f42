/*
 * Linux system calls behind the platform's file layer: error numbers are mapped to error kinds and
 * readable texts, and files and folders are opened, examined, read, written, flushed, renamed and
 * removed. A failure comes back either as a SystemError holding kind, text and number, or as a
 * failed Status or Result holding only the text, whose trailing " (os error N)" failure_cause_of
 * later reads back. Folder methods act relative to the descriptor they hold, and most of them
 * first check that each name is a single entry name. remove_tree walks down through
 * open_folder_same_mount, list and the single-entry removals. Opens and reads are repeated when a
 * signal interrupts them.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

namespace torvi::platform {

// The GNU strerror_r may return a pointer to text of its own instead of filling `buffer`, so the
// returned `message` is used and never `buffer`. The suffix is the mark that failure_cause_of
// searches for: ENOSPC gives "No space left on device (os error 28)".
std::string system_error_text(int error) {
  char buffer[256];
  const char* message = ::strerror_r(error, buffer, sizeof buffer);  // GNU form
  return std::string(message) + " (os error " + std::to_string(error) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

namespace {

// The numbers of each kind; an error made by kind gets the first number of its kind, and a kind
// without one here (`other`) the input/output error.
constexpr std::pair<int, ErrorKind> kErrorKinds[] = {
    {ENOENT, ErrorKind::missing},
    {EEXIST, ErrorKind::exists},
    {ENOTDIR, ErrorKind::not_a_folder},
    {EISDIR, ErrorKind::is_a_folder},
    {ELOOP, ErrorKind::link_loop},
    {EXDEV, ErrorKind::other_mount},
    {EWOULDBLOCK, ErrorKind::would_block},  // also EAGAIN, the same number here
    {ENOSPC, ErrorKind::no_space},
    {EDQUOT, ErrorKind::no_space},
    {EPERM, ErrorKind::not_permitted},  // also what an immutable file gives
    {EACCES, ErrorKind::not_permitted},
    {EROFS, ErrorKind::not_permitted},
    {EBUSY, ErrorKind::busy},
    {ETXTBSY, ErrorKind::busy},
    {EINVAL, ErrorKind::invalid},
    {EBADF, ErrorKind::bad_descriptor},
    {EMLINK, ErrorKind::too_many_links},
    {EPIPE, ErrorKind::broken_pipe},
};

// The first pair of that kind wins: no_space gives ENOSPC and never EDQUOT, and not_permitted
// gives EPERM. A kind not listed, such as `other`, gives EIO.
int error_number(ErrorKind kind) {
  for (const auto& [number, named] : kErrorKinds) {
    if (named == kind) return number;
  }
  return EIO;
}

}  // namespace

// The reverse lookup lets several numbers share one kind: both ENOSPC and EDQUOT become no_space.
// Any number not listed becomes `other`.
ErrorKind error_kind(int error) {
  for (const auto& [number, kind] : kErrorKinds) {
    if (number == error) return kind;
  }
  return ErrorKind::other;
}

std::string system_error_text(ErrorKind kind) { return system_error_text(error_number(kind)); }

// rfind takes the last mark, so a message whose own text holds the mark earlier still yields its
// final number. "... (os error 13)" is EACCES, which is not_permitted and so not_writable. A
// missing mark, non-digits or no ')' after the digits give `other`.
FailureCause failure_cause_of(std::string_view sentence) {
  constexpr std::string_view kMark = " (os error ";
  const std::size_t at = sentence.rfind(kMark);
  if (at == std::string_view::npos) return FailureCause::other;
  int error = 0;
  const char* first = sentence.data() + at + kMark.size();
  const char* last = sentence.data() + sentence.size();
  auto [end, status] = std::from_chars(first, last, error);
  // `end == last` is tested before `*end`, so a text cut off right after its digits is never read
  // past its end.
  if (status != std::errc() || end == last || *end != ')') return FailureCause::other;
  switch (error_kind(error)) {
    case ErrorKind::no_space:
      return FailureCause::no_space;
    case ErrorKind::not_permitted:
      return FailureCause::not_writable;
    default:
      return FailureCause::other;
  }
}

// Kind and text both come from the same number, so they always agree.
SystemError system_error(int error) { return SystemError{error_kind(error), system_error_text(error), error}; }

SystemError last_system_error() { return system_error(errno); }

// The number is the representative chosen by error_number, so the kind survives the round trip but
// the original number may not.
SystemError system_error(ErrorKind kind) { return system_error(error_number(kind)); }

namespace {

// Only the text is kept. It must be called straight after the failing call, before anything else
// can change errno.
Status last_failure() { return fail(last_system_error_text()); }

// `mode` matters only together with O_CREAT; otherwise the system ignores it.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An entry that is neither a file, a folder nor a link keeps the kind EntryInfo starts with.
EntryInfo info_of(const struct statx& status) {
  EntryInfo info;
  if (S_ISREG(status.stx_mode)) {
    info.kind = EntryKind::regular;
  } else if (S_ISDIR(status.stx_mode)) {
    info.kind = EntryKind::directory;
  } else if (S_ISLNK(status.stx_mode)) {
    info.kind = EntryKind::link;
  }
  info.size = status.stx_size;
  // Only the permission and special bits are kept: mode 0100644 gives 0644.
  info.permissions = status.stx_mode & 07777;
  info.links = status.stx_nlink;
  // statx reports the device as a major and a minor number, so they are joined back into one
  // device number that can be compared with stat's st_dev.
  info.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  info.inode = status.stx_ino;
  // `mount` stays unset unless the kernel reports that it filled in the mount id.
  if ((status.stx_mask & STATX_MNT_ID) != 0) info.mount = status.stx_mnt_id;
  return info;
}

// What `path` below `folder` is (AT_FDCWD: a path of its own; "" with AT_EMPTY_PATH: the folder
// itself), with the mount it is reached through where the system tells.
SystemResult<EntryInfo> info_at(int folder, const char* path, int flags) {
  struct statx status {};
  // With AT_NO_AUTOMOUNT, looking at an automount point does not trigger a mount.
  if (::statx(folder, path, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) {
    return std::unexpected(last_system_error());
  }
  return info_of(status);
}

// The empty path with AT_EMPTY_PATH describes the open file itself, so a rename or swap of its
// path after the open does not matter. The error is turned into a text-only failure.
Result<EntryInfo> info_of_descriptor(int fd) {
  auto info = info_at(fd, "", AT_EMPTY_PATH);
  if (!info) return fail(info.error().text);
  return *info;
}

}  // namespace

// The descriptor is not closed when it is the same one passed in, so reset(get()) keeps the
// descriptor open instead of closing the one it goes on holding.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// The descriptor is released first, so the object is empty even when close fails. An empty object
// closes with success.
Status UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return last_failure();
  return {};
}

// A link as the last component is described itself; stat_info below describes what it points to.
SystemResult<EntryInfo> lstat_info(const std::filesystem::path& path) {
  return info_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}
SystemResult<EntryInfo> stat_info(const std::filesystem::path& path) { return info_at(AT_FDCWD, path.c_str(), 0); }

SystemResult<EntryKind> lstat_kind(const std::filesystem::path& path) {
  auto info = lstat_info(path);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->kind;
}

SystemResult<EntryKind> stat_kind(const std::filesystem::path& path) {
  auto info = stat_info(path);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->kind;
}

// Any failure counts as absent, including a dangling link, a missing permission or a component
// that is no folder.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
// from becoming the controlling one. A link at `path` is followed.
SystemResult<File> File::open_read(const std::filesystem::path& path) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

// A link as the last component fails with ELOOP; links in leading components are still followed.
SystemResult<File> File::open_no_follow(const std::filesystem::path& path) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

// `keep` opens write-only with the position at 0, and the existing contents are not cut; any other
// mode opens for reading and appending. new_only fails with EEXIST when the name exists, even as a
// link. `permissions`, reduced by the umask, apply only to a file created here.
SystemResult<File> File::open_write(const std::filesystem::path& path, WriteMode mode, unsigned permissions,
                                    Creation creation) {
  int flags = mode == WriteMode::keep ? O_WRONLY : O_RDWR | O_APPEND;
  if (creation == Creation::new_only) flags |= O_EXCL;
  UniqueFd fd(open_retry(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                         static_cast<mode_t>(permissions)));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

Result<EntryInfo> File::info() const { return info_of_descriptor(fd_.get()); }

// A short count is possible, and 0 means end of file. An interrupted read is repeated; on a
// non-blocking pipe with no data the read fails.
Result<std::size_t> File::read(std::span<char> buffer) const {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error_text());
  }
}

// pread leaves the file position where it was, so it can be mixed with `read` and `write_all`.
Result<std::size_t> File::read_at(std::span<char> buffer, std::uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error_text());
  }
}

// Partial writes are continued from where they stopped: 10 bytes taken as 6 and then 4 make two
// calls. A write of 0 bytes with bytes still left is reported as EIO, so the loop cannot spin.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (n == 0) return fail(system_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::write_all(std::string_view bytes) const { return platform::write_all(fd_.get(), bytes); }

Status File::truncate(std::uint64_t size) const {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return last_failure();
  return {};
}

Status File::set_permissions(unsigned permissions) const {
  if (::fchmod(fd_.get(), static_cast<mode_t>(permissions)) != 0) return last_failure();
  return {};
}

// An fsync that fails with EINVAL, as it does for a file that cannot be synced, counts as success.
Status File::flush() const {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return last_failure();
  return {};
}

// This only starts the write-out and does not wait for it; its result is not looked at, and
// nothing is certain to be on disk until `flush`.
void File::start_write_out(std::uint64_t offset, std::uint64_t length) const {
  ::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Offset 0 with length 0 covers the whole file up to its end.
void File::advise_sequential() const { ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

// Copies from the source's current position to its end, at this file's current position, at most 1
// GiB per kernel call. Both positions move as bytes are copied, so when EXDEV, EINVAL, ENOSYS or
// EOPNOTSUPP stop the kernel copy partway, the buffer loop goes on from there.
Status File::copy_from(const File& source) const {
  for (;;) {
    const ssize_t n = ::copy_file_range(source.fd_.get(), nullptr, fd_.get(), nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return last_failure();
  }
  // No copy in the kernel between these two: through a buffer instead.
  constexpr std::size_t kBlock = 65536;
  // A 64 KiB block on the heap instead of the stack.
  auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto n = source.read(std::span(buffer.get(), kBlock));
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto written = write_all(std::string_view(buffer.get(), *n)); !written) return written;
  }
}

// Syncing the folder makes an entry created, renamed or removed in it durable, not just the file's
// contents.
Status flush_folder(const std::filesystem::path& folder) {
  UniqueFd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_failure();
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_failure();
  return {};
}

// An existing destination is replaced in one step; source and destination must be on the same file
// system (EXDEV otherwise).
SystemResult<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) return std::unexpected(last_system_error());
  return {};
}

// RENAME_NOREPLACE fails with EEXIST when the destination exists. Only EINVAL, given where the
// flag is not supported, leads to the check below.
SystemResult<void> rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(last_system_error());
  // A file system without RENAME_NOREPLACE: check, then rename (same user only can race this).
  struct stat status {};
  // lstat counts a dangling link at the destination as existing.
  if (::lstat(destination.c_str(), &status) == 0) return std::unexpected(system_error(EEXIST));
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  return std::unexpected(last_system_error());
}

// With flags 0, a link as the source is itself linked, not what it points to.
Status hard_link(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) != 0) return last_failure();
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_failure();
  return {};
}

Status remove_folder(const std::filesystem::path& folder) {
  if (::rmdir(folder.c_str()) != 0) return last_failure();
  return {};
}

// O_NOFOLLOW refuses only a link as the last component; links in the leading components are
// followed.
SystemResult<Folder> Folder::open(const std::filesystem::path& folder) {
  UniqueFd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_system_error());
  return Folder(std::move(fd));
}

SystemResult<EntryKind> Folder::lstat_kind(const std::filesystem::path& relative) const {
  auto info = lstat_info_below(relative);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->kind;
}

// `relative` may hold several components; only the last one is left unfollowed.
SystemResult<EntryInfo> Folder::lstat_info_below(const std::filesystem::path& relative) const {
  return info_at(fd_.get(), relative.c_str(), AT_SYMLINK_NOFOLLOW);
}

namespace {

// One entry of a folder: a plain name, never "", "." or "..", and no "/".
bool is_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// errno is cleared before each readdir because a null result means both the end and a failure. On
// failure, the names read so far stay in `listing` next to the error text.
void read_entries(DIR* dir, Listing& listing) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) listing.error = last_system_error_text();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
}

int open_at_retry(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder opened anew through its own descriptor: an open of its own (a listing's position is
// not shared), never a lookup by path.
int reopen(int folder) { return open_at_retry(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

// Every component is opened by open_folder from the folder reached so far, so a link at any level
// fails and no path text is resolved twice. A ".." component fails the entry-name check, so
// "/a/../b" gives EINVAL, as does a relative path.
SystemResult<Folder> Folder::open_without_links(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(system_error(EINVAL));
  auto folder = open("/");
  if (!folder) return folder;
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;  // a trailing "/" or a "." step stays where it is
    auto next = folder->open_folder(name);
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

// A name that is empty, "." or "..", or that holds a '/', gives EINVAL before any system call.
SystemResult<Folder> Folder::open_folder(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  UniqueFd fd(open_at_retry(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_system_error());
  return Folder(std::move(fd));
}

// Both folders are compared with on_same_mount; when they differ, the sub-folder is closed on
// return and EXDEV is given.
SystemResult<Folder> Folder::open_folder_same_mount(const std::string& name) const {
  auto folder = open_folder(name);
  if (!folder) return folder;
  // Judged on the folder opened, so a mount made at the name after the open is never entered.
  auto here = info_at(fd_.get(), "", AT_EMPTY_PATH);
  if (!here) return std::unexpected(here.error());
  auto there = info_at(folder->fd_.get(), "", AT_EMPTY_PATH);
  if (!there) return std::unexpected(there.error());
  if (!on_same_mount(*here, *there)) return std::unexpected(system_error(EXDEV));
  return folder;
}

// `permissions` are reduced by the umask; an existing name gives EEXIST.
SystemResult<void> Folder::create_folder(const std::string& name, unsigned permissions) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  if (::mkdirat(fd_.get(), name.c_str(), static_cast<mode_t>(permissions)) != 0)
    return std::unexpected(last_system_error());
  return {};
}

SystemResult<File> Folder::open_write(const std::string& name, WriteMode mode, unsigned permissions,
                                      Creation creation) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  int flags = mode == WriteMode::keep ? O_WRONLY : O_RDWR | O_APPEND;
  if (creation == Creation::new_only) flags |= O_EXCL;
  UniqueFd fd(open_at_retry(fd_.get(), name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                            static_cast<mode_t>(permissions)));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

// Unlike open_no_follow, a link at `name` is followed.
SystemResult<File> Folder::open_read(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  UniqueFd fd(open_at_retry(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

SystemResult<File> Folder::open_no_follow(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  UniqueFd fd(open_at_retry(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

// Unlike the single-name methods, `relative` may hold several components; links among the leading
// ones are followed and only the last is refused.
SystemResult<File> Folder::open_no_follow_below(const std::filesystem::path& relative) const {
  if (relative.empty() || relative.is_absolute()) return std::unexpected(system_error(EINVAL));
  UniqueFd fd(open_at_retry(fd_.get(), relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_system_error());
  return File(std::move(fd));
}

SystemResult<EntryInfo> Folder::lstat_info(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  return info_at(fd_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
}

// Both folders must be on the same file system (EXDEV otherwise); an existing `to` is replaced.
Status Folder::rename_replace(const std::string& from, const Folder& destination, const std::string& to) const {
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(system_error_text(EINVAL));
  if (::renameat(fd_.get(), from.c_str(), destination.fd_.get(), to.c_str()) != 0) return last_failure();
  return {};
}

Status Folder::hard_link(const std::string& from, const Folder& destination, const std::string& to) const {
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(system_error_text(EINVAL));
  if (::linkat(fd_.get(), from.c_str(), destination.fd_.get(), to.c_str(), 0) != 0) return last_failure();
  return {};
}

// Without AT_REMOVEDIR a folder is refused (EISDIR); a link is removed as itself.
SystemResult<void> Folder::remove_file(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return std::unexpected(last_system_error());
  return {};
}

SystemResult<void> Folder::remove_empty_folder(const std::string& name) const {
  if (!is_entry_name(name)) return std::unexpected(system_error(EINVAL));
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_system_error());
  return {};
}

namespace {

// Deeper trees than this are not removed: each level holds a descriptor open.
constexpr int kMaxRemovalDepth = 256;

// Removes depth-first: an entry missing at the look counts as removed, and anything that is not a
// folder, links included, is unlinked. An entry that vanishes between the look and the removal
// also counts as removed. The named folder is depth 0 and each level below adds 1.
Status remove_tree_at(const Folder& parent, const std::string& name, int depth) {
  auto info = parent.lstat_info(name);
  if (!info) {
    if (info.error().kind == ErrorKind::missing) return {};
    return fail(info.error().text);
  }
  if (info->kind != EntryKind::directory) {
    if (auto removed = parent.remove_file(name); !removed && removed.error().kind != ErrorKind::missing) {
      return fail(removed.error().text);
    }
    return {};
  }
  // A folder met at depth 256 fails with ELOOP before it is opened, so at most 256 descriptors
  // from the removal are open at once.
  if (depth >= kMaxRemovalDepth) return fail(system_error_text(ELOOP));
  // Opened without following a link and never across a mount: a folder swapped for a link or
  // mounted over since it was looked at fails here instead of leading out of the tree.
  auto folder = parent.open_folder_same_mount(name);
  if (!folder) return fail(folder.error().text);
  // The names are read once; an entry added afterwards makes the final folder removal fail as not
  // empty.
  Listing listing = folder->list();
  if (!listing.error.empty()) return fail(listing.error);
  for (const auto& entry : listing.names) {
    if (auto removed = remove_tree_at(*folder, entry, depth + 1); !removed) return removed;
  }
  if (auto removed = parent.remove_empty_folder(name); !removed && removed.error().kind != ErrorKind::missing) {
    return fail(removed.error().text);
  }
  return {};
}

}  // namespace

Status Folder::remove_tree(const std::string& name) const {
  if (!is_entry_name(name)) return fail(system_error_text(EINVAL));
  return remove_tree_at(*this, name, 0);
}

// As in File::flush, EINVAL from fsync counts as success.
Status Folder::flush() const {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return last_failure();
  return {};
}

Result<EntryInfo> Folder::info() const { return info_of_descriptor(fd_.get()); }

// `reopen` gives the stream its own descriptor and its own position, so this folder's descriptor
// stays open and untouched.
Listing Folder::list() const {
  Listing listing;
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // The stream takes a descriptor of its own, so this folder stays open.
  UniqueFd fd(reopen(fd_.get()));
  // When fdopendir fails, `fd` still owns the new descriptor and closes it on return, after errno
  // has been read.
  std::unique_ptr<DIR, Closer> dir(fd ? ::fdopendir(fd.get()) : nullptr);
  if (!dir) {
    listing.open_failed = true;
    listing.error = last_system_error_text();
    return listing;
  }
  (void)fd.release();
  ::rewinddir(dir.get());
  read_entries(dir.get(), listing);
  return listing;
}

// syncfs flushes the whole file system that holds this folder, not just the folder.
Status Folder::flush_file_system() const {
  if (::syncfs(fd_.get()) != 0) return last_failure();
  return {};
}

// Links in `folder` are followed. Names come in the order readdir gives, without sorting.
Listing list_folder(const std::filesystem::path& folder) {
  Listing listing;
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(folder.c_str()));
  if (!dir) {
    listing.open_failed = true;
    listing.error = last_system_error_text();
    return listing;
  }
  read_entries(dir.get(), listing);
  return listing;
}

}  // namespace torvi::platform
