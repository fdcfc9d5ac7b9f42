/*
 * Tests downloading one game file into a cache folder, where each content is stored under its
 * digest name and a "<digest>.part" file holds the bytes received so far. The first test checks
 * only the range arithmetic. The fixture tests start a local dev service, build a client from the
 * fixture's settings and call download_game_file. They then read the service's blob log to see
 * which ranges were requested, and the update record to see the counted progress.
 */
#include "game/download.h"

#include <sys/stat.h>

#include "support/game_service_fixture.h"

namespace torvi::game {
namespace {

using test_support::GameServiceTest;
using test_support::read_text;
using test_support::write_text;

// Each case gives the bytes already held and the content size, then the expected inclusive range
// and whether a ranged request is used. A range spans at most 8388608 bytes: from 8388608 of
// 20000000 it ends at 16777215, and from 16777216 it is clipped to 19999999. A request from byte 0
// that covers the whole content (5000000 bytes, or exactly 8388608) is unranged, while any resume
// is ranged, even one that reaches the end.
TEST(DownloadRange, FollowsTheWorkedExamples) {
  struct Case {
    std::uint64_t have, size, first, last;
    bool ranged;
  };
  const Case cases[] = {
      {0, 5000000, 0, 4999999, false},
      {0, 20000000, 0, 8388607, true},
      {8388608, 20000000, 8388608, 16777215, true},
      {16777216, 20000000, 16777216, 19999999, true},
      {1000000, 5000000, 1000000, 4999999, true},
      {0, 8388608, 0, 8388607, false},
      {0, 8388609, 0, 8388607, true},
      {8388608, 8388609, 8388608, 8388608, true},
  };
  for (const Case& c : cases) {
    const NextRange range = next_download_range(c.have, c.size);
    EXPECT_EQ(range.first, c.first) << c.have << "/" << c.size;
    EXPECT_EQ(range.last, c.last) << c.have << "/" << c.size;
    EXPECT_EQ(range.ranged, c.ranged) << c.have << "/" << c.size;
  }
}

// Starts release 1 of the dev service for each test, builds the client and creates the cache
// folder the downloads write into.
class DownloadTest : public GameServiceTest {
 protected:
  void SetUp() override {
    GameServiceTest::SetUp();
    service_ = start(temp_ / "release1", 1);
    client_ = std::move(*http::build_http_client(options_.settings.client));
    std::filesystem::create_directories(cache());
  }
  // base is the count the progress starts from: the next test passes 1000 and expects the record
  // to end at 1000 plus the content size.
  Status fetch(const Entry& entry, std::uint64_t base = 0) {
    return download_game_file(*client_, options_.settings.download_base, cache(), entry, cancel_, *updates_.record,
                              base);
  }
  Entry entry_for(const std::string& content) {
    return Entry{"Game/Data/big.pak", content.size(), sha(content), false};
  }

  std::unique_ptr<test_support::DevService> service_;
  std::unique_ptr<http::Client> client_;
  std::atomic<bool> cancel_{false};
};

TEST_F(DownloadTest, FetchesIntoTheCacheAndCountsProgressFromBase) {
  const std::string big = big_content(1);
  ASSERT_TRUE(fetch(entry_for(big), 1000));
  EXPECT_TRUE(read_text(cache() / sha(big)) == big);
  EXPECT_FALSE(std::filesystem::exists(cache() / (sha(big) + ".part")));
  EXPECT_EQ(updates_.record->snapshot().downloaded, 1000 + big.size());
  for (const auto& line : service_->log()) EXPECT_NE(line.find("cache-control=-"), std::string::npos) << line;
}

// A part longer than the content is discarded and fetched again from byte 0. A part of exactly the
// content's length is verified and moved without a request, and if its bytes are wrong it is
// removed with the verification error.
TEST_F(DownloadTest, PartFilesLongerThanTheContentStartOverAndCompleteOnesNeedNoRequest) {
  const std::string big = big_content(1);
  const auto part = cache() / (sha(big) + ".part");
  write_text(part, big + "trailing junk");
  ASSERT_TRUE(fetch(entry_for(big)));
  ASSERT_FALSE(service_->blob_log().empty());
  EXPECT_NE(service_->blob_log()[0].find("range=bytes=0-8388607 "), std::string::npos);
  std::filesystem::remove(cache() / sha(big));

  // From here on no fetch may reach the service, so the blob log must stay at this count.
  const auto before = service_->blob_log().size();
  write_text(part, big);
  ASSERT_TRUE(fetch(entry_for(big)));
  std::string wrong = big;
  // One flipped bit keeps the length right, so only the digest check can catch it.
  wrong[7] ^= 1;
  write_text(part, wrong);
  std::filesystem::remove(cache() / sha(big));
  EXPECT_EQ(fetch(entry_for(big)).error(), "A game file failed verification. Retry the download.");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(service_->blob_log().size(), before);

  // Empty content: no request, verified at once.
  Entry empty{"Game/empty", 0, sha(""), false};
  ASSERT_TRUE(fetch(empty));
  EXPECT_TRUE(std::filesystem::exists(cache() / sha("")));
  EXPECT_EQ(service_->blob_log().size(), before);
}

// The resume trusts the kept prefix and asks only from byte 1000000, so the flipped byte is found
// only when the whole file is hashed. Both names are then gone, and the retry starts from zero.
TEST_F(DownloadTest, AKeptPartWithWrongBytesIsCaughtAfterItIsResumed) {
  const std::string big = big_content(1);
  const auto part = cache() / (sha(big) + ".part");
  std::string kept = big.substr(0, 1000000);
  kept[10] ^= 1;
  write_text(part, kept);
  EXPECT_EQ(fetch(entry_for(big)).error(), "A game file failed verification. Retry the download.");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(cache() / sha(big)));
  ASSERT_FALSE(service_->blob_log().empty());
  EXPECT_NE(service_->blob_log()[0].find("range=bytes=1000000-"), std::string::npos) << service_->blob_log()[0];
  // The next attempt starts over and completes.
  ASSERT_TRUE(fetch(entry_for(big)));
  EXPECT_TRUE(read_text(cache() / sha(big)) == big);
}

// With flush groups, a finished download keeps its part name until its group is flushed.
// after_flush records that the part then held every byte while the digest name was still absent,
// and finish() runs inside the scope, before groups is destroyed.
TEST_F(DownloadTest, ADownloadHandedToAFlushGroupGetsItsNameOnlyOnceItsGroupIsOnDisk) {
  const std::string big = big_content(1);
  const auto part = cache() / (sha(big) + ".part");
  FolderFlushes folder_flushes;
  std::vector<std::string> failures;
  bool unnamed_when_flushed = false;
  {
    auto held = platform::Folder::open(cache());
    ASSERT_TRUE(held);
    PartFlushGroups groups(std::make_shared<const platform::Folder>(std::move(*held)), folder_flushes);
    groups.after_flush = [&] {
      unnamed_when_flushed =
          !std::filesystem::exists(cache() / sha(big)) && std::filesystem::file_size(part) == big.size();
    };
    DownloadHooks hooks;
    hooks.flush_groups = &groups;
    hooks.group_failure = [&](std::string message) { failures.push_back(message); };
    ASSERT_TRUE(download_game_file(*client_, options_.settings.download_base, cache(), entry_for(big), cancel_, hooks));
    groups.finish();
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(unnamed_when_flushed);
  EXPECT_TRUE(read_text(cache() / sha(big)) == big);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_TRUE(folder_flushes.flush());
}

// A directory, a symbolic link or a FIFO at the part name or the digest name is refused before any
// request is sent, and the linked file keeps its contents.
TEST_F(DownloadTest, RefusesAnythingButAPlainFileUnderACacheName) {
  const std::string big = big_content(1);
  const Entry entry = entry_for(big);
  const auto part = cache() / (entry.sha256 + ".part");
  const auto target = cache() / entry.sha256;
  write_text(temp_ / "elsewhere", "x");
  auto reset = [&] {
    std::filesystem::remove_all(part);
    std::filesystem::remove_all(target);
  };
  const std::vector<std::function<void()>> plant = {
      [&] { std::filesystem::create_directory(part); },
      [&] { std::filesystem::create_directory(target); },
      [&] { std::filesystem::create_symlink(temp_ / "elsewhere", part); },
      [&] { std::filesystem::create_symlink(temp_ / "elsewhere", target); },
      [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
  };
  for (std::size_t i = 0; i < plant.size(); ++i) {
    reset();
    plant[i]();
    EXPECT_EQ(fetch(entry).error(), "Invalid download cache file.") << i;
  }
  reset();
  EXPECT_EQ(read_text(temp_ / "elsewhere"), "x");
  EXPECT_TRUE(service_->blob_log().empty());
}

// The read deadline scaled down a hundredfold: 180 s become 1.8 s, so one byte every 2 s over a
// 200-s window becomes one byte every 20 ms over 2 s.
TEST_F(DownloadTest, ABodyThatKeepsComingIsWaitedForAndOneThatStallsPastTheDeadlineIsNot) {
  // At one byte every 20 ms the 100 bytes take about 2 s, longer than the 1.8-s deadline, yet no
  // single gap reaches it.
  std::string drip(100, '\0');
  for (std::size_t i = 0; i < drip.size(); ++i) drip[i] = static_cast<char>('a' + i % 26);
  write_text(temp_ / "drip" / "Game" / "drip.bin", drip);
  const Entry entry{"Game/drip.bin", drip.size(), sha(drip), false};
  auto connect = [&](std::vector<std::string> fault) {
    auto service = start(temp_ / "drip", 1, std::move(fault));
    options_.settings.client.idle_timeout = std::chrono::milliseconds(1800);
    client_ = std::move(*http::build_http_client(options_.settings.client));
    return service;
  };
  {
    auto service = connect({"--fault", "drip", "--slow-ms", "20"});
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(fetch(entry));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1800));  // it did drip
    EXPECT_EQ(read_text(cache() / entry.sha256), drip);
  }
  std::filesystem::remove(cache() / entry.sha256);
  {
    // Forty bytes arrive and then a 4000-ms pause, well past the 1.8-s deadline, ends the download
    // as interrupted.
    auto service = connect({"--fault", "stall", "--fault-offset", "40", "--slow-ms", "4000"});
    EXPECT_EQ(fetch(entry).error(), "Game download interrupted. Retry to resume.");
    // The bytes before the stall are kept for the next attempt.
    EXPECT_EQ(read_text(cache() / (entry.sha256 + ".part")), drip.substr(0, 40));
  }
}

// The downloads of one connection receive into its one block, which is never cleared: a file
// smaller than the one before it, and a kept part whose bytes are read back through the block,
// each get exactly their own bytes.
TEST_F(DownloadTest, OneBlockForEveryFileOfAConnectionCarriesNothingFromFileToFile) {
  // Deterministic bytes that differ by seed, so a byte carried over from another file would change
  // the digest.
  auto bytes = [](std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 37 + seed) ^ (i >> 9));
    return data;
  };
  struct File {
    const char* path;
    std::string content;
    std::size_t kept;  // bytes already in its part file
  };
  // Sizes set against the block: over two blocks, then a far smaller file, then just over a block
  // resumed from 70000 kept bytes, then 3 bytes.
  const File files[] = {
      {"Game/large.bin", bytes(2 * kDownloadBlockBytes + 777, 1), 0},
      {"Game/small.bin", bytes(1000, 2), 0},
      {"Game/resumed.bin", bytes(kDownloadBlockBytes + 5000, 3), 70000},
      {"Game/tiny.bin", bytes(3, 4), 0},
  };
  for (const File& file : files) write_text(temp_ / "sizes" / file.path, file.content);
  auto service = start(temp_ / "sizes", 1);
  client_ = std::move(*http::build_http_client(options_.settings.client));
  // Pre-filled with 0x5a so that any byte the current download did not write would show up in its
  // file.
  std::vector<char> block(kDownloadBlockBytes, '\x5a');
  DownloadHooks hooks;
  hooks.buffer = block;
  for (const File& file : files) {
    const Entry entry = {file.path, file.content.size(), sha(file.content), false};
    if (file.kept > 0) write_text(cache() / (entry.sha256 + ".part"), file.content.substr(0, file.kept));
    ASSERT_TRUE(download_game_file(*client_, options_.settings.download_base, cache(), entry, cancel_, hooks))
        << file.path;
    EXPECT_TRUE(read_text(cache() / entry.sha256) == file.content) << file.path;
  }
  // Only the last request for the resumed digest decides, and it must ask from byte 70000 on.
  const std::string resumed = sha(files[2].content);
  bool asked_for_the_rest = false;
  for (const auto& line : service->blob_log()) {
    if (line.find(resumed) != std::string::npos)
      asked_for_the_rest = line.find("range=bytes=70000-") != std::string::npos;
  }
  EXPECT_TRUE(asked_for_the_rest);
}

TEST_F(DownloadTest, ACancelSetBeforehandSendsNothing) {
  cancel_ = true;
  EXPECT_EQ(fetch(entry_for(big_content(1))).error(), kDownloadCancelled);
  EXPECT_TRUE(service_->blob_log().empty());
}

}  // namespace
}  // namespace torvi::game
