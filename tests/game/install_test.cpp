#include "game/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "game/download.h"
#include "game/update_check.h"
#include "support/game_service_fixture.h"

namespace torvi::game {
namespace {

using test_support::GameServiceTest;
using InstallTest = GameServiceTest;
using test_support::read_text;
using test_support::tree_snapshot;
using test_support::write_text;

// The digests fetched, sorted: files are fetched several at once, so the order of the log
// across files is not defined.
std::vector<std::string> blobs_fetched(const test_support::DevService& service) {
  std::vector<std::string> digests;
  for (const auto& line : service.blob_log()) {
    auto start = line.find("/blobs/") + 7;
    digests.push_back(line.substr(start, 64));
  }
  std::sort(digests.begin(), digests.end());
  return digests;
}

// The log lines of one blob, in the order its requests were served.
std::vector<std::string> requests_for(const test_support::DevService& service, const std::string& digest) {
  std::vector<std::string> lines;
  for (const auto& line : service.blob_log()) {
    if (line.find("/blobs/" + digest) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::uint64_t complete_cache_bytes(const std::filesystem::path& cache) {
  std::uint64_t bytes = 0;
  for (const auto& item : std::filesystem::directory_iterator(cache)) {
    if (!item.path().filename().string().ends_with(".part")) bytes += item.file_size();
  }
  return bytes;
}

TEST_F(InstallTest, FreshInstallRepairAndUpdateFetchOnlyWhatIsMissing) {
  const std::string big1 = big_content(1);
  {
    auto service = start(temp_ / "release1", 1);
    ASSERT_TRUE(install()) << updates_.record->snapshot().message;
    const auto status = updates_.record->snapshot();
    EXPECT_EQ(status.phase, "complete");
    EXPECT_EQ(status.message, "Game files are installed and verified.");
    EXPECT_EQ(status.downloaded, status.total);
    EXPECT_EQ(status.version, 1u);
    EXPECT_FALSE(status.available);
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big1);
    EXPECT_EQ(read_text(installed("Runtime/native/python/runtime.json")), "{\"python\":\"3.11\"}");
    EXPECT_TRUE(installed("Runtime.exe").string().starts_with((temp_ / "local").string()));
    EXPECT_EQ(read_installed_release(game_folder(), pair_->public_text())->version, 1u);
    // The cache no longer holds the release's files.
    EXPECT_TRUE(std::filesystem::is_empty(cache()));
    // Big file in two ranges, every other file whole.
    const auto log = service->blob_log();
    EXPECT_EQ(log.size(), 2u + 7u);
    const auto big_requests = requests_for(*service, sha(big1));
    ASSERT_EQ(big_requests.size(), 2u);
    EXPECT_NE(big_requests[0].find("range=bytes=0-8388607 status=206"), std::string::npos) << big_requests[0];
    EXPECT_NE(big_requests[1].find("range=bytes=8388608-9441504 status=206"), std::string::npos) << big_requests[1];

    // A repair with everything in place fetches nothing and rewrites the record.
    std::filesystem::remove(game_folder() / ".game-release.json");
    write_text(game_folder() / "Game" / "unrelated.txt", "mine");
    ASSERT_TRUE(install());
    EXPECT_EQ(service->blob_log().size(), log.size());
    EXPECT_TRUE(read_installed_release(game_folder(), pair_->public_text()));
    EXPECT_EQ(read_text(game_folder() / "Game" / "unrelated.txt"), "mine");

    // A changed file and a removed one are fetched again; the player's settings stay.
    std::string changed = big1;
    changed[5000] ^= 1;
    write_text(installed("Game/Data/big.pak"), changed);
    std::filesystem::remove(installed("Game/torvi.exe"));
    write_text(installed("Game/setting.ini"), "[graphics]\nquality=ultra\n");
    ASSERT_TRUE(install());
    EXPECT_EQ(service->blob_log().size(), log.size() + 3);
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big1);
    EXPECT_EQ(read_text(installed("Game/setting.ini")), "[graphics]\nquality=ultra\n");
  }
  {
    // A newer release reuses every unchanged file.
    write_release(temp_ / "release2", 2);
    auto service = start(temp_ / "release2", 2);
    ASSERT_TRUE(install());
    EXPECT_EQ(updates_.record->snapshot().version, 2u);
    auto fetched = blobs_fetched(*service);
    const std::string big2 = big_content(2);
    const std::string game2 =
        "\x7f"
        "ELF game 2";
    std::vector<std::string> expected{sha(big2), sha(big2), sha(game2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fetched, expected);
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big2);
  }
  {
    // Release 1 again is refused, and nothing changes.
    auto service = start(temp_ / "release1", 1);
    EXPECT_EQ(install().error(), "Refusing an older game release.");
    EXPECT_TRUE(service->blob_log().empty());
    EXPECT_EQ(read_installed_release(game_folder(), pair_->public_text())->version, 2u);
  }
}

TEST_F(InstallTest, ResumesAPartFileAfterTheConnectionDrops) {
  const std::string big = big_content(1);
  auto service =
      start(temp_ / "release1", 1,
            {"--fault", "drop", "--fault-count", "1", "--fault-offset", "3000000", "--fault-blob", sha(big)});
  EXPECT_EQ(install().error(), "Game download interrupted. Retry to resume.");
  const auto part = cache() / (sha(big) + ".part");
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_EQ(std::filesystem::file_size(part), 3000000u);
  EXPECT_FALSE(std::filesystem::exists(installed("Game/Data/big.pak")));
  expect_cache_sound();

  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big);
  const auto log = requests_for(*service, sha(big));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("range=bytes=0-8388607 status=206 sent=3000000 fault=drop"), std::string::npos) << log[0];
  // The next request starts exactly where the broken one stopped, and reaches the end of the
  // file in one range: no byte is fetched twice.
  EXPECT_NE(log[1].find("range=bytes=3000000-9441504 status=206 sent=6441505"), std::string::npos) << log[1];
}

TEST_F(InstallTest, ManyFilesAtOnceResumeEveryBrokenPartAndNeverCountPastTheTotal) {
  const auto release = temp_ / "many";
  write_release(release, 1);
  std::map<std::string, std::string> assets;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Game/Assets/a" + std::to_string(i) + ".bin";
    assets[path] = std::string(2000 + 97 * i, static_cast<char>('a' + i % 26)) + std::to_string(i);
    write_text(release / path, assets[path]);
  }
  // The first six responses, whichever files they carry, break after their first 1000 bytes;
  // the first failure stops the other downloads wherever they are.
  auto service = start(release, 1, {"--fault", "drop", "--fault-count", "6", "--fault-offset", "1000"});

  std::atomic<bool> done{false};
  std::atomic<bool> over_total{false};
  std::jthread watcher([&] {
    while (!done) {
      const auto status = updates_.record->snapshot();
      if (status.downloaded > status.total) over_total = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  struct StopWatcher {
    std::atomic<bool>& done;
    ~StopWatcher() { done = true; }
  } stop_watcher{done};
  // After each broken attempt, the length of every part file; the next attempt's first request
  // for that file must start exactly there.
  Status result;
  int attempts = 0;
  std::map<std::string, std::uintmax_t> kept;
  std::size_t seen = 0;
  do {
    result = install();
    ++attempts;
    const auto log = service->blob_log();
    for (const auto& [digest, length] : kept) {
      auto first =
          std::find_if(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end(),
                       [&](const std::string& line) { return line.find("/blobs/" + digest) != std::string::npos; });
      // A later failure may stop the downloads before this file's turn comes, and a part that
      // was complete is verified and moved without a request; either way it is scanned again.
      if (first == log.end()) continue;
      EXPECT_NE(first->find("range=bytes=" + std::to_string(length) + "-"), std::string::npos) << *first;
    }
    seen = log.size();
    kept.clear();
    if (!result) {
      EXPECT_EQ(result.error(), "Game download interrupted. Retry to resume.");
      EXPECT_FALSE(std::filesystem::exists(game_folder() / "Game"));
      expect_cache_sound();
      for (const auto& item : std::filesystem::directory_iterator(cache())) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".part") && item.file_size() > 0) kept[name.substr(0, 64)] = item.file_size();
      }
    }
  } while (!result && attempts < 10);
  done = true;
  watcher.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(attempts, 1);
  EXPECT_FALSE(over_total);
  EXPECT_EQ(updates_.record->snapshot().downloaded, updates_.record->snapshot().total);
  int dropped = 0;
  for (const auto& line : service->blob_log()) dropped += line.find("fault=drop") != std::string::npos;
  EXPECT_EQ(dropped, 6);
  for (const auto& [path, content] : assets) EXPECT_EQ(read_text(installed(path)), content) << path;
  EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
}

TEST_F(InstallTest, EntriesWithOneContentAreFetchedOnceAndPlacedAtEveryPath) {
  const auto release = temp_ / "copies";
  write_release(release, 1);
  const std::string shared(70000, 'z');
  write_text(release / "Game" / "Copies" / "one.bin", shared);
  write_text(release / "Game" / "Copies" / "two.bin", shared);
  write_text(release / "Game" / "Other" / "three.bin", shared);
  auto service = start(release, 1);
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  const auto fetched = blobs_fetched(*service);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), sha(shared)), 1);
  for (const char* path : {"Game/Copies/one.bin", "Game/Copies/two.bin", "Game/Other/three.bin"}) {
    EXPECT_EQ(read_text(installed(path)), shared) << path;
  }
  EXPECT_EQ(updates_.record->snapshot().downloaded, updates_.record->snapshot().total);
  EXPECT_TRUE(std::filesystem::is_empty(cache()));
}

struct stat status_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const struct stat x = status_of(a);
  const struct stat y = status_of(b);
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::vector<std::filesystem::path> temporaries_below(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (item.path().filename().string().starts_with("~install")) found.push_back(item.path());
  }
  return found;
}

TEST_F(InstallTest, FetchedFilesUsedOnceShareTheirCacheFileUntilTheCleanUpAndNoOtherDoes) {
  const auto release = temp_ / "shared";
  write_release(release, 1);
  const std::string shared(30000, 'q');
  write_text(release / "Game" / "Copies" / "one.bin", shared);
  write_text(release / "Game" / "Copies" / "two.bin", shared);
  auto service = start(release, 1);
  // The record cannot be written, so the install stops after placing and verifying everything,
  // with the cache still full: what a crash before the clean-up would leave.
  std::filesystem::create_directories(game_folder() / ".game-release.tmp");
  ASSERT_FALSE(install());
  const std::string game =
      "\x7f"
      "ELF game 1";
  const std::string settings = "[graphics]\nquality=medium\n";
  EXPECT_EQ(read_text(installed("Game/torvi.exe")), game);
  EXPECT_TRUE(same_file(installed("Game/torvi.exe"), cache() / sha(game)));
  EXPECT_TRUE(same_file(installed("Runtime.exe"), cache() / sha("\x7f"
                                                                "ELF runtime")));
  // The player's settings and a content needed at two places are copies.
  EXPECT_EQ(read_text(installed("Game/setting.ini")), settings);
  EXPECT_FALSE(same_file(installed("Game/setting.ini"), cache() / sha(settings)));
  EXPECT_EQ(status_of(installed("Game/setting.ini")).st_nlink, 1u);
  for (const char* path : {"Game/Copies/one.bin", "Game/Copies/two.bin"}) {
    EXPECT_EQ(read_text(installed(path)), shared) << path;
    EXPECT_EQ(status_of(installed(path)).st_nlink, 1u) << path;
  }
  EXPECT_TRUE(temporaries_below(temp_.path()).empty());

  // A change through the installed name reaches the cache name too; the next install finds both
  // wrong, fetches the file again and places it.
  write_text(installed("Game/torvi.exe"), "changed");
  EXPECT_EQ(read_text(cache() / sha(game)), "changed");
  std::filesystem::remove(game_folder() / ".game-release.tmp");
  const auto fetched_before = service->blob_log().size();
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  EXPECT_EQ(service->blob_log().size(), fetched_before + 1);
  EXPECT_EQ(read_text(installed("Game/torvi.exe")), game);
  EXPECT_TRUE(std::filesystem::is_empty(cache()));
  for (const char* path : {"Game/torvi.exe", "Game/Data/big.pak", "Runtime.exe", "Game/setting.ini"}) {
    EXPECT_EQ(status_of(installed(path)).st_nlink, 1u) << path;
  }
  EXPECT_TRUE(temporaries_below(temp_.path()).empty());

  // Each of the two places has a file of its own.
  write_text(installed("Game/Copies/one.bin"), "mine");
  EXPECT_EQ(read_text(installed("Game/Copies/two.bin")), shared);
}

TEST_F(InstallTest, EveryContentFaultIsRefusedAndLeavesNothingCorrupt) {
  struct Case {
    std::vector<std::string> fault;
    const char* expected;
  };
  const Case cases[] = {
      {{"--fault", "wrong-content-range"}, "Invalid game download range."},
      {{"--fault", "ok-to-range"}, "Invalid game download range."},
      {{"--fault", "partial-to-plain"}, "Invalid game download range."},
      {{"--fault", "short-length"}, "Invalid game download range."},
      {{"--fault", "extra-byte"}, "The game download exceeded its expected size."},
      {{"--fault", "truncate"}, "Game download was truncated. Retry to resume."},
      {{"--fault", "stall", "--slow-ms", "4000"}, "Game download interrupted. Retry to resume."},
      {{"--fault", "wrong-digest", "--fault-offset", "0"}, "A game file failed verification. Retry the download."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[1]);
    std::filesystem::remove_all(game_folder());
    std::vector<std::string> args = c.fault;
    args.insert(args.end(), {"--fault-count", "1"});
    auto service = start(temp_ / "release1", 1, args);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(game_folder() / "Game"));
    EXPECT_FALSE(std::filesystem::exists(game_folder() / ".game-release.json"));
    expect_cache_sound();
    // The next install, with the fault spent, completes from what was kept.
    ASSERT_TRUE(install()) << updates_.record->snapshot().message;
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
  }
}

// Every name the install writes, creates or renames onto, with a trap planted there that leads
// into a canary folder beside the sandbox: a second (hard) name of a canary file, a symbolic link
// to a canary file, to a canary name that does not exist yet or to the canary folder itself, or a
// folder the install writes into swapped for a link to the canary after the install checked it.
// Each case either completes or ends with its sentence, not one byte or name of the canary
// changes, and once the trap is gone the next install completes.
TEST_F(InstallTest, TrapsPlantedAtWrittenNamesNeverReachTheCanary) {
  namespace fs = std::filesystem;
  const fs::path canary = temp_ / "canary";
  write_text(canary / "long.bin", std::string(14000000, 'L'));
  write_text(canary / "prefix.bin", std::string("commo"));  // a valid start of a part file
  write_text(canary / "record.bin", std::string("canary record"));
  const auto before = tree_snapshot(canary);
  const std::string big = big_content(1);
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;  // the runtime folder stays from here on
  const fs::path runtime = installed("Runtime.exe").parent_path();
  const fs::path data = game_folder() / "Game" / "Data";
  // The name of each placing thread, in two folders. The files of "Game/Data" get their cache
  // file's second name directly, so the traps there meet only the clean-up; the player's file in
  // "Game" is copied through them.
  std::vector<fs::path> placement_names;
  for (const fs::path& folder : {data, game_folder() / "Game"}) {
    placement_names.push_back(folder / "~install.tmp");
    for (int worker = 1; worker < 8; ++worker) {
      placement_names.push_back(folder / ("~install-" + std::to_string(worker) + ".tmp"));
    }
  }

  enum class Trap { hard_link, symbolic_link, swapped_folder };
  struct Case {
    const char* what;
    Trap trap;
    std::vector<fs::path> names;
    fs::path target;
    const char* sentence;   // none: the install completes
    fs::path missing = {};  // removed first, so that the install places it again
    int reach = 1;          // a swap waits for the install to reach the folder this often
  };
  const char* invalid_cache_file = "Invalid download cache file.";
  const Case cases[] = {
      {"release record's temporary name",
       Trap::hard_link,
       {game_folder() / ".game-release.tmp"},
       canary / "record.bin",
       nullptr},
      {"part file longer than the content",
       Trap::hard_link,
       {cache() / (sha(big) + ".part")},
       canary / "long.bin",
       nullptr},
      {"part file with a valid start",
       Trap::hard_link,
       {cache() / (sha("common assets") + ".part")},
       canary / "prefix.bin",
       nullptr},
      {"placement temporaries", Trap::hard_link, placement_names, canary / "record.bin", nullptr},
      {"release record", Trap::hard_link, {game_folder() / ".game-release.json"}, canary / "record.bin", nullptr},
      {"cache file", Trap::hard_link, {cache() / sha("common assets")}, canary / "prefix.bin", nullptr},
      {"release record's temporary name",
       Trap::symbolic_link,
       {game_folder() / ".game-release.tmp"},
       canary / "record.bin",
       nullptr},
      {"release record's temporary name, dangling",
       Trap::symbolic_link,
       {game_folder() / ".game-release.tmp"},
       canary / "absent.bin",
       nullptr},
      {"release record", Trap::symbolic_link, {game_folder() / ".game-release.json"}, canary / "record.bin", nullptr},
      {"part file", Trap::symbolic_link, {cache() / (sha(big) + ".part")}, canary / "long.bin", invalid_cache_file},
      {"part file, dangling",
       Trap::symbolic_link,
       {cache() / (sha("common assets") + ".part")},
       canary / "absent.bin",
       invalid_cache_file},
      {"cache file", Trap::symbolic_link, {cache() / sha("common assets")}, canary / "prefix.bin", invalid_cache_file},
      {"placement temporaries", Trap::symbolic_link, placement_names, canary / "record.bin", nullptr},
      {"placement temporary in the runtime",
       Trap::symbolic_link,
       {runtime / "~install.tmp"},
       canary / "record.bin",
       kLinkedTreeText},
      {"runtime layout's temporary name",
       Trap::symbolic_link,
       {runtime / "Runtime" / ".layout.tmp"},
       canary / "absent.bin",
       kLinkedTreeText},
      {"game data folder", Trap::symbolic_link, {data}, canary, "Linked game paths are unsupported."},
      {"cache folder", Trap::symbolic_link, {cache()}, canary, "The update directory must be a regular folder."},
      {"game folder", Trap::symbolic_link, {game_folder()}, canary, "The update directory must be a regular folder."},
      // The writes go on in the folder that was checked and opened: the downloads complete, a
      // placed file lands in the folder moved aside, and the check after the placement finds the
      // link that took its place.
      {"download cache, before the downloads", Trap::swapped_folder, {cache()}, canary, nullptr},
      {"game folder, before the cache is made in it",
       Trap::swapped_folder,
       {game_folder()},
       canary,
       "The update directory must be a regular folder."},
      {"game folder, before the placement",
       Trap::swapped_folder,
       {game_folder()},
       canary,
       "The update directory must be a regular folder.",
       {},
       2},
      {"game data folder, before its file is placed",
       Trap::swapped_folder,
       {data},
       canary,
       "Linked game paths are unsupported."},
      {"runtime folder, before its file is placed",
       Trap::swapped_folder,
       {runtime / "Runtime" / "native" / "python"},
       canary,
       kLinkedTreeText,
       runtime / "Runtime" / "native" / "python" / "runtime.json"},
  };
  // A swap waits for the install to reach the folder, then exchanges it in one step for a link
  // to the canary (other threads of the install never see the name missing) and keeps the folder
  // aside under the name ".real".
  std::mutex swap_mutex;
  std::optional<fs::path> swap;
  int reached = 0;
  int reach = 0;
  options_.before_writing_into = [&](const fs::path& folder) {
    std::lock_guard lock(swap_mutex);
    if (!swap || folder != *swap || ++reached < reach) return;
    const fs::path real = folder.string() + ".real";
    fs::create_directory_symlink(canary, real);
    ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0) << folder;
    swap.reset();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trap == Trap::hard_link       ? "hard link: "
                             : c.trap == Trap::symbolic_link ? "symbolic link: "
                                                             : "folder swapped for a link: ") +
                 c.what);
    fs::remove_all(game_folder());
    if (!c.missing.empty()) fs::remove(c.missing);
    for (const fs::path& name : c.names) {
      fs::create_directories(name.parent_path());
      if (c.trap == Trap::hard_link) {
        fs::create_hard_link(c.target, name);
      } else if (c.trap == Trap::symbolic_link) {
        fs::create_symlink(c.target, name);
      } else {
        fs::create_directories(name);
        std::lock_guard lock(swap_mutex);
        swap = name;
        reached = 0;
        reach = c.reach;
      }
    }
    const Status result = install();
    EXPECT_FALSE(swap) << "the install never reached the folder";
    EXPECT_TRUE(tree_snapshot(canary) == before);
    if (c.sentence == nullptr) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.sentence);
      for (const fs::path& name : c.names) {
        fs::remove(name);
        fs::remove_all(name.string() + ".real");
      }
      ASSERT_TRUE(install()) << updates_.record->snapshot().message;
    }
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big);
    EXPECT_EQ(read_text(installed("Game/Data/common.pak")), "common assets");
    EXPECT_TRUE(temporaries_below(temp_.path()).empty());
  }
  // The durable write and the copy under every other written name refuse to write through a
  // second name the same way.
  const fs::path temporary = temp_ / "layout.tmp";
  fs::create_hard_link(canary / "record.bin", temporary);
  ASSERT_TRUE(write_file_durably(temporary, "new layout"));
  EXPECT_EQ(read_text(temporary), "new layout");
  const fs::path copy = temp_ / "moving.tmp";
  fs::create_hard_link(canary / "long.bin", copy);
  ASSERT_TRUE(copy_file_no_follow(canary / "prefix.bin", copy));
  EXPECT_EQ(read_text(copy), "commo");
  EXPECT_TRUE(tree_snapshot(canary) == before);
}

// What a kill during placement, or a copy that filled the disk, leaves beside the game files.
TEST_F(InstallTest, PlacementTemporariesLeftByAnEarlierRunAreRemoved) {
  namespace fs = std::filesystem;
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  // Files changed since, so that the repair places into their folders again, and the copies a
  // killed placement of them would have left, under each thread's name.
  write_text(installed("Game/Data/big.pak"), "changed");
  write_text(installed("Runtime/native/python/runtime.json"), "changed");
  write_text(installed("Game/Data/big.pak").parent_path() / "~install.tmp", "partial copy");
  write_text(installed("Game/Data/big.pak").parent_path() / "~install-3.tmp", "partial copy");
  write_text(installed("Runtime/native/python/runtime.json").parent_path() / "~install.tmp", "partial");
  // Runtime files are placed under "~install.tmp" alone, so only the clean-up removes this one.
  write_text(installed("Runtime/native/python/runtime.json").parent_path() / "~install-2.tmp", "partial");
  write_text(installed("Game/Data/big.pak").parent_path() / "~install-x.tmp", "not ours");
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  for (const fs::path& tree : {game_folder(), installed("Runtime.exe").parent_path()}) {
    for (const auto& item : fs::recursive_directory_iterator(tree)) {
      const std::string name = item.path().filename().string();
      if (name == "~install-x.tmp") continue;
      EXPECT_FALSE(name.starts_with("~install")) << item.path();
    }
  }
  EXPECT_TRUE(fs::exists(installed("Game/Data/big.pak").parent_path() / "~install-x.tmp"));
  EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
}

// Downloads run several at once, and the first failure in time is the outcome: here the later
// file's range, refused at its response head, while the earlier file in catalog order stalls in
// its body; the stalled download ends at once rather than at its time-out.
TEST_F(InstallTest, TheFirstFailureIsReportedAndEndsTheDownloadsInFlightAtOnce) {
  std::string early(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<char>(i * 7 + (i >> 13));
  write_text(temp_ / "release1" / "Game" / "Data" / "aaa.pak", early);  // before big.pak in catalog order
  auto service = start(temp_ / "release1", 1,
                       {"--blob-fault", sha(early) + "=stall", "--slow-ms", "60000",  //
                        "--blob-fault", sha(big_content(1)) + "=wrong-content-range"});
  options_.settings.client.idle_timeout = std::chrono::seconds(30);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(game_folder());
    const auto begin = std::chrono::steady_clock::now();
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid game download range.");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  }
}

// A release of the fixture's files and `count` small ones, "Game/Assets/a{i}.bin".
void add_small_files(const std::filesystem::path& release, int count,
                     std::map<std::string, std::string>* contents = nullptr) {
  for (int i = 0; i < count; ++i) {
    const std::string path = "Game/Assets/a" + std::to_string(i) + ".bin";
    const std::string content = std::string(3000 + 61 * i, static_cast<char>('a' + i % 26)) + std::to_string(i);
    write_text(release / path, content);
    if (contents != nullptr) (*contents)[path] = content;
  }
}

// A content network that takes connections and never answers, at the handshake or at the
// request: whatever the number of files, the install ends one time-out after its first downloads
// began, and none starts after that first failure.
TEST_F(InstallTest, ASilentContentNetworkEndsTheInstallWithinOneTimeOut) {
  const auto release = temp_ / "many";
  write_release(release, 1);
  add_small_files(release, 50);
  struct Case {
    const char* fault;
    const char* started;  // the log line of each download begun
  };
  for (const Case& c : {Case{"no-handshake", "ACCEPT content"}, Case{"silent", "fault=silent"}}) {
    SCOPED_TRACE(c.fault);
    auto service = start(release, 1, {"--fault", c.fault, "--log-connections"});
    options_.settings.client.connect_timeout = std::chrono::seconds(2);
    options_.settings.client.idle_timeout = std::chrono::seconds(2);
    const auto begin = std::chrono::steady_clock::now();
    auto result = install();
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Game download interrupted. Retry to resume.");
    EXPECT_LT(took, std::chrono::seconds(2 + 8));
    const std::size_t started = service->count_log_lines(c.started);
    EXPECT_GE(started, 1u);
    EXPECT_LE(started, 4u);
  }
}

// Content servers that end their kept connections, after every response without saying so or
// once they are idle: every request still finds a connection, and a large install completes.
TEST_F(InstallTest, AServerThatEndsKeptConnectionsNeverFailsAnInstall) {
  const auto release = temp_ / "many";
  write_release(release, 1);
  std::map<std::string, std::string> contents;
  add_small_files(release, 60, &contents);
  for (const auto& flags :
       std::vector<std::vector<std::string>>{{"--fault", "one-per-connection"}, {"--close-idle-ms", "2"}}) {
    SCOPED_TRACE(flags[0]);
    std::filesystem::remove_all(game_folder());
    auto service = start(release, 1, flags);
    ASSERT_TRUE(install()) << updates_.record->snapshot().message;
    for (const auto& [path, content] : contents) EXPECT_EQ(read_text(installed(path)), content) << path;
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
  }
}

// A response head that comes one byte at a time, past the response time-out: the download fails
// at that bound, not when the head would end; a cancel while the head (of a content or of the
// catalog) is awaited ends the install within about a second; and the next install completes.
TEST_F(InstallTest, ATricklingHeadFailsAtTheBoundAndACancelEndsItsWaitAtOnce) {
  // One head byte every 100 ms: about 30 s for a head.
  const std::vector<std::string> trickle = {"--fault", "trickle-head", "--slow-ms", "100", "--fault-offset", "150"};
  {
    auto service = start(temp_ / "release1", 1, trickle);
    options_.settings.client.idle_timeout = std::chrono::seconds(2);
    const auto begin = std::chrono::steady_clock::now();
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Game download interrupted. Retry to resume.");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2 + 8));
  }
  for (const auto& flags : {trickle, std::vector<std::string>{"--catalog-fault", "trickle-head", "--slow-ms", "100"}}) {
    SCOPED_TRACE(flags[1]);
    auto service = start(temp_ / "release1", 1, flags);
    options_.settings.client.idle_timeout = std::chrono::seconds(60);
    Status result;
    std::atomic<bool> ended{false};
    std::jthread job([&] {
      result = install();
      ended = true;
    });
    // The requests are on their way: the catalog's, or the downloads' once they began.
    const bool catalog = flags[0] == "--catalog-fault";
    for (int i = 0; i < 1000 && !ended; ++i) {
      if (catalog || updates_.record->snapshot().phase == "downloading") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_FALSE(ended);
    const auto asked = std::chrono::steady_clock::now();
    *updates_.cancel_requested = true;
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kDownloadCancelled);
  }
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
}

// A crash after a group of downloads reached the disk and before any of them got its digest
// name: the install runs in a child process that kills itself there once the part file of a
// content served with wrong bytes is complete. No digest name may then hold wrong bytes, and the
// next installs verify every kept part before they use it.
TEST_F(InstallTest, ACrashBetweenAFlushGroupAndItsMovesLeavesNoDigestNameWithWrongContent) {
  const std::string wrong = sha("common assets");
  const auto wrong_part = cache() / (wrong + ".part");
  auto service = start(temp_ / "release1", 1,
                       {"--fault", "wrong-digest", "--fault-offset", "0", "--fault-count", "1", "--fault-blob", wrong});
  options_.after_download_flush = [&] {
    std::error_code error;
    if (std::filesystem::file_size(wrong_part, error) == std::string("common assets").size()) ::raise(SIGKILL);
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)install();
    ::_exit(3);  // the crash point was never reached
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << "child status " << wait_status;
  options_.after_download_flush = nullptr;

  expect_cache_sound();
  EXPECT_TRUE(std::filesystem::exists(wrong_part));
  EXPECT_FALSE(std::filesystem::exists(cache() / wrong));
  EXPECT_FALSE(std::filesystem::exists(game_folder() / ".game-release.json"));

  // The kept part with wrong bytes is checked before use, refused and removed ...
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "A game file failed verification. Retry the download.");
  EXPECT_FALSE(std::filesystem::exists(wrong_part));
  expect_cache_sound();
  // ... and the next install fetches it again and completes with every file as published.
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  EXPECT_EQ(read_text(installed("Game/Data/common.pak")), "common assets");
  EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
}

// An installed file is checked and opened in one look at its name, and a cache name in one look
// too: a link at an installed file's name is refused, not followed, even where it leads to the
// right bytes, and a dangling link at a cache name is not taken for a free name.
TEST_F(InstallTest, LinksAtInstalledAndCachedNamesAreRefusedWhereverTheyLead) {
  namespace fs = std::filesystem;
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  const fs::path game = installed("Game/torvi.exe");
  fs::copy_file(game, temp_ / "torvi-copy.exe");
  fs::remove(game);
  fs::create_symlink(temp_ / "torvi-copy.exe", game);
  EXPECT_EQ(install().error(), "Linked game paths are unsupported.");
  EXPECT_TRUE(fs::is_symlink(game));
  fs::remove(game);

  const fs::path common = installed("Game/Data/common.pak");
  fs::remove(common);
  fs::create_symlink(temp_ / "absent.bin", cache() / sha("common assets"));
  EXPECT_EQ(install().error(), "Invalid download cache file.");
  EXPECT_FALSE(fs::exists(temp_ / "absent.bin"));
  EXPECT_TRUE(fs::is_symlink(cache() / sha("common assets")));
  fs::remove(cache() / sha("common assets"));
  ASSERT_TRUE(install()) << updates_.record->snapshot().message;
  EXPECT_EQ(read_text(common), "common assets");
  EXPECT_EQ(read_text(game),
            "\x7f"
            "ELF game 1");
}

TEST_F(InstallTest, CancelDuringDownloadKeepsThePartForTheNextInstall) {
  const std::string big = big_content(1);
  const auto part = cache() / (sha(big) + ".part");
  {
    auto service = start(temp_ / "release1", 1, {"--fault", "slow", "--slow-ms", "5"});
    Status result;
    std::thread job([&] { result = install(); });
    for (int i = 0; i < 2000; ++i) {
      auto status = updates_.record->snapshot();
      if (status.phase == "downloading" && status.downloaded > 500000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *updates_.cancel_requested = true;
    job.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled. Verified downloads will be reused when you retry.");
    ASSERT_TRUE(std::filesystem::exists(part));
    // The files completed meanwhile on the other connections, and the part file's length.
    EXPECT_EQ(updates_.record->snapshot().downloaded, std::filesystem::file_size(part) + complete_cache_bytes(cache()));
    EXPECT_LT(std::filesystem::file_size(part), 8388608u);
    EXPECT_FALSE(std::filesystem::exists(game_folder() / "Game"));
  }
  const auto kept = std::filesystem::file_size(part);
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install());
  const auto log = requests_for(*service, sha(big));
  ASSERT_FALSE(log.empty());
  const NextRange next = next_download_range(kept, big.size());
  EXPECT_NE(log[0].find("range=bytes=" + std::to_string(kept) + "-" + std::to_string(next.last) + " "),
            std::string::npos)
      << log[0];
}

// An install that ends before it completes offers what a check of the game folder then offers:
// a repair of the installed release nothing, an update its release, and any release once the old
// record is gone.
TEST_F(InstallTest, AnInstallThatEndsEarlyOffersWhatACheckWould) {
  enum class End { cancel, download_fails, placement_fails };
  struct Case {
    const char* name;
    std::uint64_t catalog;
    End end;
    const char* error;
    std::optional<std::uint64_t> available;
  };
  const char* const kInterrupted = "Game download interrupted. Retry to resume.";
  const char* const kInUse = "A game file is in use. Close the game and retry installation.";
  const Case cases[] = {
      {"cancelled repair", 6, End::cancel, kDownloadCancelled, std::nullopt},
      {"cancelled update", 7, End::cancel, kDownloadCancelled, 7},
      {"failed update", 7, End::download_fails, kInterrupted, 7},
      {"repair failed once the record was removed", 6, End::placement_fails, kInUse, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game_folder());
    {
      auto service = start(temp_ / "release1", 6);
      ASSERT_TRUE(install()) << updates_.record->snapshot().message;
    }
    // One file to fetch: the game's executable.
    const auto exe = installed("Game/torvi.exe");
    std::filesystem::remove(exe);
    std::vector<std::string> faults;
    if (c.end == End::cancel) {
      options_.before_writing_into = [&](const std::filesystem::path& folder) {
        if (folder == cache()) *updates_.cancel_requested = true;
      };
    } else if (c.end == End::download_fails) {
      faults = {"--fault", "drop", "--fault-count", "1", "--fault-offset", "3"};
    } else {
      // A folder where the file goes: the move over it fails.
      write_text(exe / "kept.txt", "mine");
    }
    auto service = start(temp_ / "release1", static_cast<int>(c.catalog), faults);
    auto result = install();
    options_.before_writing_into = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const GameUpdateStatus status = updates_.record->snapshot();
    EXPECT_EQ(status.available, c.available);
    EXPECT_EQ(status.version, 6u);

    auto check = run_game_update_check(game_folder(), options_.settings);
    ASSERT_TRUE(check) << check.error();
    GameUpdateRecord record(status);
    EXPECT_EQ(record_game_update_check(record, *check).available, c.available);
  }
}

TEST_F(InstallTest, ACachedFileIsPlacedWithoutFetching) {
  const std::string game =
      "\x7f"
      "ELF game 1";
  write_text(cache() / sha(game), game);
  auto service = start(temp_ / "release1", 1);
  ASSERT_TRUE(install());
  auto fetched = blobs_fetched(*service);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), sha(game)), 0);
  EXPECT_EQ(read_text(installed("Game/torvi.exe")), game);
  EXPECT_FALSE(std::filesystem::exists(cache() / sha(game)));
}

}  // namespace
}  // namespace torvi::game
