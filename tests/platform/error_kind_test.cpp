#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;

// The failures that the layers above tell apart, met as the system gives them.
TEST(ErrorKindTest, SystemFailuresCarryTheKindTheirCallersAskFor) {
  torvi::test_support::TempFolder dir;
  torvi::test_support::write_text(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  auto held = Folder::open(dir.path());
  ASSERT_TRUE(held) << held.error().text;

  EXPECT_EQ(held->lstat_info("absent").error().kind, ErrorKind::missing);
  EXPECT_EQ(held->create_folder("folder").error().kind, ErrorKind::exists);
  EXPECT_EQ(held->open_folder("file").error().kind, ErrorKind::not_a_folder);
  EXPECT_EQ(held->open_write("folder", WriteMode::keep).error().kind, ErrorKind::is_a_folder);
  EXPECT_EQ(held->open_write("link", WriteMode::keep).error().kind, ErrorKind::link_loop);
  EXPECT_EQ(held->open_folder("folder/..").error().kind, ErrorKind::invalid);

  auto lock = ExclusiveFileLock::acquire(dir / "lock");
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_EQ(ExclusiveFileLock::acquire(dir / "lock").error().kind, ErrorKind::would_block);
  EXPECT_EQ(ExclusiveFileLock::adopt(-1, dir / "lock").error().kind, ErrorKind::bad_descriptor);
}

// Numbers that the callers treat alike share a kind; any number they do not tell apart is `other`.
// The error keeps the system's number and text either way.
TEST(ErrorKindTest, NumbersTreatedAlikeShareAKind) {
  const struct {
    ErrorKind kind;
    std::vector<int> errors;
  } groups[] = {
      {ErrorKind::would_block, {EWOULDBLOCK, EAGAIN}},      {ErrorKind::no_space, {ENOSPC, EDQUOT}},
      {ErrorKind::not_permitted, {EPERM, EACCES, EROFS}},   {ErrorKind::busy, {EBUSY, ETXTBSY}},
      {ErrorKind::other, {EIO, ENOTEMPTY, 0, -1, 1 << 20}},
  };
  for (const auto& group : groups) {
    for (int error : group.errors) {
      SCOPED_TRACE(error);
      EXPECT_EQ(error_kind(error), group.kind);
      const SystemError made = system_error(error);
      EXPECT_EQ(made.kind, group.kind);
      EXPECT_EQ(made.error, error);
      EXPECT_EQ(made.text, system_error_text(error));
    }
  }
}

// The core makes these where it refuses an entry itself; the player reads the sentence the system
// would have given.
TEST(ErrorKindTest, AnErrorMadeByKindHasTheSystemsOwnText) {
  EXPECT_EQ(system_error_text(ErrorKind::is_a_folder), "Is a directory (os error 21)");
  EXPECT_EQ(system_error_text(ErrorKind::invalid), "Invalid argument (os error 22)");
  EXPECT_EQ(system_error_text(ErrorKind::too_many_links), "Too many links (os error 31)");
  EXPECT_EQ(system_error_text(ErrorKind::other), "Input/output error (os error 5)");
  const SystemError descriptor = system_error(ErrorKind::bad_descriptor);
  EXPECT_EQ(descriptor.kind, ErrorKind::bad_descriptor);
  EXPECT_EQ(descriptor.text, "Bad file descriptor (os error 9)");

  // Every kind (`other` is the last) made and read back as itself.
  for (int k = 0; k <= static_cast<int>(ErrorKind::other); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    SCOPED_TRACE(k);
    const SystemError made = system_error(kind);
    EXPECT_EQ(made.kind, kind);
    EXPECT_EQ(error_kind(made.error), kind);
    EXPECT_EQ(made.text, system_error_text(made.error));
    EXPECT_EQ(system_error_text(kind), made.text);
  }
}

}  // namespace
}  // namespace torvi::platform
