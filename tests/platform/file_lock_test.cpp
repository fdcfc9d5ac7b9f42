#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
  EXPECT_EQ(second.error().text, "Resource temporarily unavailable (os error 11)");

  first->release();
  auto third = ExclusiveFileLock::acquire(temp / "update.lock");
  EXPECT_TRUE(third);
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
  EXPECT_EQ(read_text(temp / "target"), "");
}

TEST(ExclusiveFileLockTest, ExistingFileOnlyIsNeverCreated) {
  TempFolder temp;
  auto missing = ExclusiveFileLock::acquire_existing(temp / "update.lock");
  ASSERT_FALSE(missing);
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
  EXPECT_FALSE(ExclusiveFileLock::acquire(temp / "update.lock"));
  EXPECT_EQ(read_text(temp / "update.lock"), "kept");
}

}  // namespace
}  // namespace torvi::platform
