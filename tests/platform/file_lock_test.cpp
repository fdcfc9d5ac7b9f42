/*
 * Tests ExclusiveFileLock, which takes an exclusive lock on a file by path. acquire creates the
 * file when it is missing, acquire_existing never creates it, and adopt takes over a descriptor
 * that is already open. While the lock is held, any other attempt fails with EWOULDBLOCK, and the
 * file's contents are never changed. Links, folders and FIFOs are refused with their own error
 * numbers rather than being taken as held. adopt checks that the descriptor is the lock file at
 * that path and sets close-on-exec only when it succeeds.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

TEST(ExclusiveFileLockTest, OneHolderAtATimeAndTheFileIsLeftAsItIs) {
  TempFolder temp;
  write_text(temp / "update.lock", "kept");
  auto first = ExclusiveFileLock::acquire(temp / "update.lock");
  ASSERT_TRUE(first) << first.error().text;
  auto second = ExclusiveFileLock::acquire(temp / "update.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error, EWOULDBLOCK);
  // The text follows the "<system sentence> (os error N)" form that system_error_text gives.
  EXPECT_EQ(second.error().text, "Resource temporarily unavailable (os error 11)");

  first->release();
  auto third = ExclusiveFileLock::acquire(temp / "update.lock");
  EXPECT_TRUE(third);
  // Neither taking nor releasing the lock truncates or writes the file.
  EXPECT_EQ(read_text(temp / "update.lock"), "kept");

  auto created = ExclusiveFileLock::acquire(temp / "new.lock");
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_regular_file(temp / "new.lock"));
}

// Each is told apart from a lock that another holder has, for either way of opening.
TEST(ExclusiveFileLockTest, LinkFolderOrFifoIsRefusedAsUnusableNotAsHeld) {
  TempFolder temp;
  write_text(temp / "target", "");
  fs::create_symlink(temp / "target", temp / "link.lock");
  fs::create_directory(temp / "folder.lock");
  ASSERT_EQ(::mkfifo((temp / "fifo.lock").c_str(), 0644), 0);
  const struct {
    const char* name;
    int error;
  } cases[] = {{"link.lock", ELOOP}, {"folder.lock", EISDIR}, {"fifo.lock", EINVAL}};
  for (const auto& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", existing only" : ""));
      auto lock =
          existing ? ExclusiveFileLock::acquire_existing(temp / c.name) : ExclusiveFileLock::acquire(temp / c.name);
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().error, c.error);
    }
  }
  // The link was not followed to open or write its target.
  EXPECT_EQ(read_text(temp / "target"), "");
}

TEST(ExclusiveFileLockTest, ExistingFileOnlyIsNeverCreated) {
  TempFolder temp;
  auto missing = ExclusiveFileLock::acquire_existing(temp / "update.lock");
  ASSERT_FALSE(missing);
  // A missing file gives ENOENT, and no file is left behind.
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_FALSE(fs::exists(temp / "update.lock"));

  write_text(temp / "update.lock", "kept");
  auto held = ExclusiveFileLock::acquire(temp / "update.lock");
  ASSERT_TRUE(held);
  auto busy = ExclusiveFileLock::acquire_existing(temp / "update.lock");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().error, EWOULDBLOCK);
  held->release();
  auto taken = ExclusiveFileLock::acquire_existing(temp / "update.lock");
  ASSERT_TRUE(taken);
  // A lock taken by acquire_existing blocks acquire just as well.
  EXPECT_FALSE(ExclusiveFileLock::acquire(temp / "update.lock"));
  EXPECT_EQ(read_text(temp / "update.lock"), "kept");
}

// A child is handed the holder's descriptor; adopting it keeps the one lock, with no moment free.
TEST(ExclusiveFileLockTest, AdoptedDescriptorKeepsTheLockThatItsHolderTook) {
  TempFolder temp;
  const fs::path path = temp / "update.lock";
  auto holder = ExclusiveFileLock::acquire(path);
  ASSERT_TRUE(holder);
  // dup gives a second descriptor of the same open file, so the lock the holder took already
  // covers it.
  auto adopted = ExclusiveFileLock::adopt(::dup(holder->descriptor()), path);  // the same open file
  ASSERT_TRUE(adopted) << adopted.error().text;
  // An adopted descriptor is marked close-on-exec, so it is not handed on to further children.
  EXPECT_EQ(::fcntl(adopted->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  holder->release();
  // Releasing the holder does not free the lock while the adopted descriptor still holds it.
  EXPECT_EQ(ExclusiveFileLock::acquire(path).error().error, EWOULDBLOCK);
  adopted->release();
  EXPECT_TRUE(ExclusiveFileLock::acquire(path));
}

TEST(ExclusiveFileLockTest, OnlyADescriptorOfTheLockFileItselfIsAdopted) {
  TempFolder temp;
  const fs::path path = temp / "update.lock";
  write_text(path, "");
  write_text(temp / "other", "");
  fs::create_symlink(path, temp / "link.lock");
  // Opened to be handed on, so that a refusal that marked it not to be would show.
  UniqueFd lock_file(::open(path.c_str(), O_RDWR));
  UniqueFd other(::open((temp / "other").c_str(), O_RDWR | O_CLOEXEC));
  const struct {
    const char* what;
    int fd;
    fs::path path;
    int error;
  } cases[] = {
      {"another file", other.get(), path, EINVAL},
      {"a link to the lock file", lock_file.get(), temp / "link.lock", EINVAL},
      {"a folder", lock_file.get(), temp.path(), EINVAL},
      {"no lock file", lock_file.get(), temp / "missing.lock", EINVAL},
      {"a closed descriptor", 1000, path, EBADF},
      {"no descriptor", -1, path, EBADF},
  };
  for (const auto& c : cases) {
    auto adopted = ExclusiveFileLock::adopt(c.fd, c.path);
    ASSERT_FALSE(adopted) << c.what;
    EXPECT_EQ(adopted.error().error, c.error) << c.what;
  }
  // None of the refused adopts set close-on-exec on the caller's descriptor.
  EXPECT_EQ(::fcntl(lock_file.get(), F_GETFD), 0);  // left as it was

  // Another open file of the lock file is adopted only while nobody else holds the lock.
  auto held = ExclusiveFileLock::acquire(path);
  ASSERT_TRUE(held);
  // A separate open of the lock file must take the lock itself, so it fails while another holder
  // has it.
  EXPECT_EQ(ExclusiveFileLock::adopt(lock_file.get(), path).error().error, EWOULDBLOCK);
  EXPECT_EQ(::fcntl(lock_file.get(), F_GETFD), 0);  // left as it was
  held->release();
  // lock_file gives up its descriptor to the adopted lock, which now takes the lock and keeps
  // others out.
  auto adopted = ExclusiveFileLock::adopt(lock_file.release(), path);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(ExclusiveFileLock::acquire(path).error().error, EWOULDBLOCK);
}

}  // namespace
}  // namespace torvi::platform
