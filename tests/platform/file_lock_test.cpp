#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "fakes/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::testing::read_text;
using torvi::testing::TempFolder;
using torvi::testing::write_text;

TEST(ExclusiveFileLockTest, OneHolderAtATimeAndTheFileIsLeftAsItIs) {
  TempFolder temp;
  write_text(temp / "update.lock", "kept");
  auto first = ExclusiveFileLock::acquire(temp / "update.lock");
  ASSERT_TRUE(first) << first.error();
  auto second = ExclusiveFileLock::acquire(temp / "update.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Resource temporarily unavailable (os error 11)");

  first->release();
  auto third = ExclusiveFileLock::acquire(temp / "update.lock");
  EXPECT_TRUE(third);
  EXPECT_EQ(read_text(temp / "update.lock"), "kept");

  auto created = ExclusiveFileLock::acquire(temp / "new.lock");
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_regular_file(temp / "new.lock"));
}

TEST(ExclusiveFileLockTest, LinkOrFolderIsRefused) {
  TempFolder temp;
  write_text(temp / "target", "");
  fs::create_symlink(temp / "target", temp / "link.lock");
  fs::create_directory(temp / "folder.lock");
  EXPECT_FALSE(ExclusiveFileLock::acquire(temp / "link.lock"));
  EXPECT_FALSE(ExclusiveFileLock::acquire(temp / "folder.lock"));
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
