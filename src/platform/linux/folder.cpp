/*
 * Folders held open by descriptor with errors given as bare errno values. open walks down from "/"
 * with O_NOFOLLOW at every step, so no link is followed at any level. remove_tree recurses through
 * kind, open_folder, list and unlinkat, always acting relative to an open parent.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace torvi::platform {
namespace {

// Deeper trees than this are not removed: each level holds a descriptor open.
constexpr int kMaxRemovalDepth = 256;

// O_DIRECTORY with O_NOFOLLOW makes every open fail on a link (ELOOP) or on anything that is not a
// folder (ENOTDIR).
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno, so it must run straight after the failing call.
std::unexpected<int> last_error() { return std::unexpected(errno); }

int open_at(int folder, const char* name) {
  int fd;
  do {
    fd = ::openat(folder, name, kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One entry of a folder: a plain name, never "", "." or "..", and no "/".
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// A ".." component fails the name check with EINVAL, and so does a relative path.
FolderResult<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  const int top = open_at(AT_FDCWD, "/");
  if (top < 0) return last_error();
  OpenFolder folder{UniqueFd(top)};
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;  // a trailing "/" or a "." step stays where it is
    auto next = folder.open_folder(name);
    if (!next) return std::unexpected(next.error());
    folder = std::move(*next);
  }
  return folder;
}

FolderResult<OpenFolder> OpenFolder::open_folder(const std::string& name) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  UniqueFd fd(open_at(fd_.get(), name.c_str()));
  if (!fd) return last_error();
  return OpenFolder(std::move(fd));
}

// ENOENT becomes an empty optional instead of an error; a socket, device or FIFO is reported as
// `other`.
FolderResult<std::optional<EntryKind>> OpenFolder::kind(const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return last_error();
  }
  if (S_ISREG(status.st_mode)) return EntryKind::regular;
  if (S_ISDIR(status.st_mode)) return EntryKind::directory;
  if (S_ISLNK(status.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

// Opening "." through the held descriptor gives a new description whose position starts at the
// first entry.
FolderResult<std::vector<std::string>> OpenFolder::list() const {
  // A descriptor of its own, so the listing starts at the first entry whoever listed before.
  const int fd = open_at(fd_.get(), ".");
  if (fd < 0) return last_error();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    // errno is saved before close can change it; without a stream the descriptor is closed here by
    // hand.
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A read error drops the names gathered so far and returns only the error number.
      if (errno != 0) return last_error();
      return names;
    }
    std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

FolderResult<void> OpenFolder::remove_file(const std::string& name) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return last_error();
  return {};
}

FolderResult<void> OpenFolder::remove_empty_folder(const std::string& name) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

FolderResult<void> OpenFolder::remove_tree(const std::string& name) const { return remove_tree(name, 0); }

// Same shape as Folder::remove_tree but without the mount check. A missing entry and ENOENT at
// either removal count as removed; the first other failure stops, and what was removed before
// stays removed.
FolderResult<void> OpenFolder::remove_tree(const std::string& name, int depth) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  auto kind = this->kind(name);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return {};
  if (**kind != EntryKind::directory) {
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  // As there, depth 256 is refused before the open, so at most 256 folders are held open at once.
  if (depth >= kMaxRemovalDepth) return std::unexpected(ELOOP);
  // Opened without following a link: a folder swapped for a link since it was looked at fails
  // here instead of leading out of the tree.
  auto folder = open_folder(name);
  if (!folder) return std::unexpected(folder.error());
  auto names = folder->list();
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names) {
    if (auto removed = folder->remove_tree(entry, depth + 1); !removed) return removed;
  }
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

// Every fsync failure, EINVAL included, is returned.
FolderResult<void> OpenFolder::flush() const {
  if (::fsync(fd_.get()) != 0) return last_error();
  return {};
}

}  // namespace torvi::platform
