/*
 * Tests the file helpers: the error text format, SHA-256 of files read in blocks, hard-linking,
 * durable writes, replacing and moving with deferred folder flushes, copying, folder checks,
 * no-replace renames, bounded reads and FileWriter. It also tests the FolderEntry forms that act
 * through a held folder handle. Files are made in a TempFolder and read back with read_text.
 * Errors are compared with system_error_text of an errno value, so the whole message must match.
 * The tests use POSIX calls (mkfifo, stat, chmod) and, for the cross-device case, /dev/shm.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/temp_folder.h"

using namespace torvi;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;
namespace fs = std::filesystem;

// The text is the system message for the errno followed by " (os error N)" with its number.
TEST(SystemErrorText, IsTheMessageThenTheCode) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(EXDEV), "Invalid cross-device link (os error 18)");
}

// Sizes sit at and one either side of 65536 and 262144, so a read loop that mishandles an exact or
// partial final block gives a different digest.
TEST(Sha256File, DigestsAcrossBlockBoundaries) {
  TempFolder dir;
  struct Case {
    std::size_t size;
    const char* digest;
  };
  // Bytes i % 251, so consecutive blocks differ; digests from an independent implementation.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {65536, "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
      {65537, "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
      {262143, "067ccdeccdcd73938e58ab56ed6a497dbcf95163d4a2e7cb03ee232499dce995"},
      {262144, "31a1f9dea0169551092d05e8bf4a446228c8c3eb4c9b713c66adcb7fd53c89be"},
      {262145, "6a102a35ef13d267bf487c1520d82b4ff541787bc8c288ccf98aeebe7686016a"},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    write_text(dir / "f", bytes);
    // Each size rewrites the same file, so every digest is taken from a freshly truncated file.
    auto digest = sha256_file_hex(dir / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, c.digest) << c.size;
  }
  write_text(dir / "abc", "abc");
  // The three-byte file must give the same digest as crypto::sha256_hex("abc").
  EXPECT_EQ(sha256_file_hex(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, LargeFilesReadAheadToTheSameDigest) {
  TempFolder dir;
  // Past the read-ahead threshold and not a whole number of its blocks.
  std::string bytes(17 * 1024 * 1024 + 12345, '\0');
  // Mixing in i >> 13 makes the byte pattern change from one large block to the next.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 13));
  write_text(dir / "big", bytes);
  EXPECT_EQ(sha256_file_hex(dir / "big").value(), crypto::sha256_hex(bytes));
}

// The file is opened before hashing, and `seen` is the length the caller believes it has.
TEST(Sha256File, AnOpenFileIsHashedToItsEndWhateverLengthWasSeen) {
  TempFolder dir;
  const std::string bytes(5000, 'q');
  write_text(dir / "f", bytes);
  // The length only spares the last read when it is right; a stale one costs that read, never bytes.
  for (std::uint64_t seen :
       {std::uint64_t{0}, std::uint64_t{4999}, std::uint64_t{5000}, std::uint64_t{5001}, std::uint64_t{1} << 30}) {
    auto file = platform::File::open_read(dir / "f");
    ASSERT_TRUE(file);
    EXPECT_EQ(sha256_file_hex(*file, seen).value(), crypto::sha256_hex(bytes)) << seen;
  }
}

TEST(LinkSoleFile, NamesOnlyARegularFileThatHasNoOtherName) {
  TempFolder dir;
  write_text(dir / "sole", "a");
  ASSERT_TRUE(link_sole_file(dir / "sole", dir / "second"));
  // After success the file has two names sharing one content.
  EXPECT_EQ(fs::hard_link_count(dir / "sole"), 2u);
  EXPECT_EQ(read_text(dir / "second"), "a");

  write_text(dir / "taken", "b");
  // The link points at a name that does not exist, so only a call that refuses links outright
  // gives EINVAL here.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  struct Case {
    const char* source;
    const char* destination;
    int error;
  };
  const Case cases[] = {
      {"sole", "again", EMLINK},    // already has two names
      {"link", "named", EINVAL},    // a link is not followed
      {"taken", "second", EEXIST},  // never replaces
      {"missing", "named", ENOENT},
  };
  for (const auto& c : cases) {
    // The expected error is checked as full text for each case, in turn.
    EXPECT_EQ(link_sole_file(dir / c.source, dir / c.destination).error(), system_error_text(c.error)) << c.source;
  }
  // No failed call leaves a new entry behind, not even a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "again")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "named")));
  EXPECT_EQ(read_text(dir / "second"), "a");
  // The refused second link did not change the count.
  EXPECT_EQ(fs::hard_link_count(dir / "sole"), 2u);
}

TEST(Sha256File, RefusesMissingFilesFoldersAndFifos) {
  TempFolder dir;
  EXPECT_EQ(sha256_file_hex(dir / "missing").error(), system_error_text(ENOENT));
  // A folder is refused with EISDIR, and a FIFO with EINVAL, rather than read.
  EXPECT_EQ(sha256_file_hex(dir.path()).error(), system_error_text(EISDIR));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(sha256_file_hex(dir / "fifo").error(), system_error_text(EINVAL));
}

TEST(WriteFileDurably, LeavesExactlyTheNewBytesAndRefusesLinks) {
  TempFolder dir;
  write_text(dir / "f", "a much longer old content");
  // The new content is shorter than the old, so the check shows no old tail is left behind.
  ASSERT_TRUE(write_file_durably(dir / "f", "new"));
  EXPECT_EQ(read_text(dir / "f"), "new");

  write_text(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  auto linked = write_file_durably(dir / "link", "x");
  // A link at the written name is refused with ELOOP, and its target keeps its bytes.
  EXPECT_EQ(linked.error(), system_error_text(ELOOP));
  EXPECT_EQ(read_text(dir / "target"), "keep");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(write_file_durably(dir / "fifo", "x"));  // never blocks on a planted FIFO
  // A missing parent folder is reported, not created.
  EXPECT_EQ(write_file_durably(dir / "no" / "f", "x").error(), system_error_text(ENOENT));
}

TEST(ReplaceFile, ReplacesAndNeverCopiesAcrossFileSystems) {
  TempFolder dir;
  write_text(dir / "src", "new");
  write_text(dir / "dst", "old");
  // The source name is gone afterwards, so this is a move, not a copy.
  ASSERT_TRUE(replace_file(dir / "src", dir / "dst"));
  EXPECT_EQ(read_text(dir / "dst"), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));

  EXPECT_EQ(replace_file(dir / "gone", dir / "dst").error(), system_error_text(ENOENT));

  // The cross-device part needs a folder on another file system, so it is skipped when /dev/shm is
  // absent or shares the device.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempFolder other("/dev/shm");
  struct stat a {
  }, b{};
  ::stat(dir.path().c_str(), &a);
  ::stat(other.path().c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  write_text(other / "src", "elsewhere");
  // Across file systems the call fails with EXDEV instead of copying, and leaves both files as
  // they were.
  EXPECT_EQ(replace_file(other / "src", dir / "dst").error(), system_error_text(EXDEV));
  EXPECT_EQ(read_text(other / "src"), "elsewhere");
  EXPECT_EQ(read_text(dir / "dst"), "new");
}

TEST(MoveFlushedFile, ReplacesAtOnceAndFlushesEachFolderOnce) {
  TempFolder dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_text(dir / "a" / "new", "new");
  write_text(dir / "b" / "old", "old");
  write_text(dir / "b" / "second", "2");
  // Collects the folders touched by moves so that they are flushed later in one call.
  FolderFlushes pending;
  ASSERT_TRUE(move_flushed_file(dir / "a" / "new", dir / "b" / "old", pending));
  ASSERT_TRUE(move_flushed_file(dir / "b" / "second", dir / "b" / "third", pending));
  EXPECT_EQ(read_text(dir / "b" / "old"), "new");
  EXPECT_EQ(read_text(dir / "b" / "third"), "2");
  EXPECT_FALSE(fs::exists(dir / "a" / "new"));
  // Both moves, one between folders and one within b, are flushed together.
  EXPECT_TRUE(pending.flush());

  // A failed move leaves the source, and a folder that vanished fails the flush with its text.
  write_text(dir / "a" / "kept", "k");
  // A move into a missing folder fails with ENOENT, and the source keeps its name and bytes.
  EXPECT_EQ(move_flushed_file(dir / "a" / "kept", dir / "missing" / "x", pending).error(), system_error_text(ENOENT));
  EXPECT_EQ(read_text(dir / "a" / "kept"), "k");
  ASSERT_TRUE(move_flushed_file(dir / "a" / "kept", dir / "b" / "kept", pending));
  fs::remove_all(dir / "a");
  // Folder a was recorded by the last move and then removed, so the flush reports ENOENT.
  EXPECT_EQ(pending.flush().error(), system_error_text(ENOENT));
  // A second flush succeeds, so the recorded folders are cleared even when a flush fails.
  EXPECT_TRUE(pending.flush()) << "the folders were forgotten";
}

TEST(CopyFileDurably, CopiesLikeTheOrdinaryCopy) {
  TempFolder dir;
  write_text(dir / "src", std::string(300000, 'q'));
  ::chmod((dir / "src").c_str(), 0640);
  ASSERT_TRUE(copy_file_durably(dir / "src", dir / "dst"));
  EXPECT_EQ(read_text(dir / "dst"), std::string(300000, 'q'));
  // The mode 0640 of the source is carried over to the copy.
  EXPECT_EQ(fs::status(dir / "dst").permissions(), fs::perms(0640));
  fs::create_symlink(dir / "src", dir / "link");
  // A link at the destination is refused rather than written through.
  EXPECT_FALSE(copy_file_durably(dir / "dst", dir / "link"));
}

TEST(RequireRegularFolder, PassesOnlyRealFolders) {
  TempFolder dir;
  fs::create_directory(dir / "folder");
  write_text(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "linked");
  EXPECT_TRUE(require_regular_folder(dir / "folder"));
  EXPECT_EQ(require_regular_folder(dir / "missing").error(), system_error_text(ENOENT));
  // A file and a link to a folder both give kNotRegularFolderText rather than an errno text.
  EXPECT_EQ(require_regular_folder(dir / "file").error(), kNotRegularFolderText);
  EXPECT_EQ(require_regular_folder(dir / "linked").error(), kNotRegularFolderText);
}

TEST(RenameNoReplace, NeverReplacesAnExistingEntry) {
  TempFolder dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "full");
  // The error kind is compared here instead of the text, so the test does not depend on which
  // errno the rename reports.
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b").error().kind, ErrorKind::exists);
  // A plain rename would replace the empty folder.
  EXPECT_EQ(rename_no_replace(dir / "full", dir / "empty").error().kind, ErrorKind::exists);
  EXPECT_EQ(read_text(dir / "b"), "b");
  // A free destination name is taken normally.
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(read_text(dir / "c"), "a");
}

TEST(CopyFileNoFollow, CopiesBytesAndModeButNotThroughALink) {
  TempFolder dir;
  std::string bytes(200000, 'z');
  write_text(dir / "src", bytes);
  ::chmod((dir / "src").c_str(), 0755);
  write_text(dir / "dst", "longer old content that must go");
  // The destination held longer old content, which must not survive past the new bytes.
  ASSERT_TRUE(copy_file_no_follow(dir / "src", dir / "dst"));
  EXPECT_EQ(read_text(dir / "dst"), bytes);
  // Only the owner execute bit is checked, so the test does not depend on the umask.
  EXPECT_EQ(fs::status(dir / "dst").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  write_text(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "link");
  // ELOOP at a linked destination; the link's target is untouched.
  EXPECT_EQ(copy_file_no_follow(dir / "src", dir / "link").error(), system_error_text(ELOOP));
  EXPECT_EQ(read_text(dir / "victim"), "keep");
}

TEST(ReadFile, BoundedAndPrefixReads) {
  TempFolder dir;
  write_text(dir / "f", "0123456789");
  EXPECT_EQ(read_file_bounded(dir / "f", 10).value(), "0123456789");
  // The bound is an inclusive maximum: 10 bytes pass a bound of 10 and fail a bound of 9.
  EXPECT_FALSE(read_file_bounded(dir / "f", 9));
  EXPECT_EQ(read_file_prefix(dir / "f", 4).value(), "0123");
  // A prefix longer than the file gives the whole file.
  EXPECT_EQ(read_file_prefix(dir / "f", 40).value(), "0123456789");
  EXPECT_EQ(read_file_prefix(dir.path(), 4).error(), system_error_text(EISDIR));
}

TEST(FileWriter, WritesBlocksWithItsModeAndRefusesLinks) {
  TempFolder dir;
  write_text(dir / "old.exe", std::string(5000, 'o'));
  fs::permissions(dir / "old.exe", static_cast<fs::perms>(0600));
  {
    // Opens an existing 0600 file of 5000 bytes; the writer truncates it and sets the given mode.
    auto writer = FileWriter::create(dir / "old.exe", 0755);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write("first "));
    ASSERT_TRUE(writer->write("second"));
    ASSERT_TRUE(writer->flush());
    ASSERT_TRUE(writer->close());
  }
  EXPECT_EQ(read_text(dir / "old.exe"), "first second");
  // Masked with perms::all so that only the permission bits are compared.
  EXPECT_EQ(fs::status(dir / "old.exe").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  fs::create_symlink(dir / "old.exe", dir / "link.exe");
  auto through_link = FileWriter::create(dir / "link.exe", 0755);
  ASSERT_FALSE(through_link);
  // A link at the path is refused with ELOOP, and the target keeps what was written before.
  EXPECT_EQ(through_link.error(), system_error_text(ELOOP));
  EXPECT_EQ(read_text(dir / "old.exe"), "first second");
  fs::create_directories(dir / "folder");
  // A folder at the path cannot be opened as a file to write.
  EXPECT_FALSE(FileWriter::create(dir / "folder", 0755));
}

// The helpers that take a name in a held folder act in that folder after its path was swapped
// for a link to another folder, and treat a second name or a link at a written name as the path
// forms do.
TEST(FolderEntryHelpers, WriteCopyLinkAndMoveInsideTheHeldFolderOnly) {
  TempFolder dir;
  write_text(dir / "outside" / "record", "outside");
  write_text(dir / "outside" / "other", "outside other");
  write_text(dir / "source", "source bytes");
  fs::create_directories(dir / "held");
  // The handle is opened while dir/held is still a real folder.
  auto held = platform::Folder::open(dir / "held");
  ASSERT_TRUE(held);
  const fs::path where = dir / "held";
  // The folder is moved to real and a link to outside is placed at its old path. Calls that used
  // the path would land in outside, while calls through the handle land in real.
  fs::rename(dir / "held", dir / "real");
  fs::create_directory_symlink(dir / "outside", dir / "held");
  // Each FolderEntry pairs the held handle with the old path and a name.
  auto at = [&](const char* name) { return FolderEntry{*held, where, name}; };

  ASSERT_TRUE(write_file_durably(at("record.tmp"), "record"));
  ASSERT_TRUE(replace_file(at("record.tmp"), at("record")));
  ASSERT_TRUE(copy_file_no_follow(dir / "source", at("copy")));
  ASSERT_TRUE(copy_file_durably(at("copy"), at("copy.tmp")));
  FolderFlushes pending;
  ASSERT_TRUE(move_flushed_file(at("copy.tmp"), at("other"), pending));
  EXPECT_TRUE(pending.flush()) << "a folder no longer at its path is left to the check that follows";
  ASSERT_TRUE(link_sole_file(at("record"), at("record.link")));
  // record already has the name record.link, so a further link is refused with EMLINK.
  EXPECT_EQ(link_sole_file(at("record"), at("again")).error(), system_error_text(EMLINK));
  EXPECT_EQ(sha256_file_hex(at("other")).value(), crypto::sha256_hex("source bytes"));
  EXPECT_EQ(read_text(dir / "real" / "record"), "record");
  EXPECT_EQ(read_text(dir / "real" / "other"), "source bytes");
  EXPECT_FALSE(fs::exists(dir / "real" / "again"));

  // A second name at a written name is replaced by a file of its own; a link there fails.
  fs::create_hard_link(dir / "outside" / "other", dir / "real" / "second");
  // Writing and copying to second give it content of its own, and outside/other keeps its bytes.
  ASSERT_TRUE(write_file_durably(at("second"), "mine"));
  ASSERT_TRUE(copy_file_no_follow(dir / "source", at("second")));
  fs::create_symlink(dir / "outside" / "other", dir / "real" / "link");
  EXPECT_EQ(write_file_durably(at("link"), "x").error(), system_error_text(ELOOP));
  EXPECT_EQ(copy_file_durably(at("copy"), at("link")).error(), system_error_text(ELOOP));
  // The files in outside were never written through the link at held.
  EXPECT_EQ(read_text(dir / "outside" / "record"), "outside");
  EXPECT_EQ(read_text(dir / "outside" / "other"), "outside other");
  // Outside still holds only its two original entries, so nothing was created there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 2);
}
