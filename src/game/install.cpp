#include "game/install.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.h"
#include "common/http.h"
#include "game/download.h"
#include "game/layout.h"
#include "game/runtime_folder.h"
#include "game/update_check.h"
#include "platform/file.h"

namespace torvi::game {

namespace {

constexpr const char* kOlderRelease = "Refusing an older game release.";
constexpr const char* kCannotWriteGameFolder = "Cannot write the game folder. Check permissions and disk space.";
constexpr const char* kCannotReuse = "Could not reuse installed game files. Check disk space.";
constexpr const char* kCannotInstall = "Cannot install game files. Check disk space.";
constexpr const char* kFileInUse = "A game file is in use. Close the game and retry installation.";
constexpr const char* kFinalVerificationFailed = "Final game verification failed. Retry installation.";

constexpr const char* kDownloadsFolder = ".downloads";
constexpr const char* kReleaseTemporaryName = ".game-release.tmp";
// The placement copy lies beside its destination so that the move never crosses file systems
// (runtime files are placed outside the game folder). The "~" keeps it out of every catalog's
// names.
constexpr const char* kPlacementTemporaryName = "~install.tmp";

// "~install.tmp" or "~install-{n}.tmp": a placement's temporary name, of this run or of one that
// a kill or a full disk ended.
bool is_placement_temporary(std::string_view name) {
  if (name == kPlacementTemporaryName) return true;
  if (!name.starts_with("~install-") || !name.ends_with(".tmp")) return false;
  const std::string_view number = name.substr(9, name.size() - 9 - 4);
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A folder opened after its check: a link or a file found there now is what the check refuses.
Result<platform::Folder> held_regular(platform::SystemResult<platform::Folder> folder) {
  if (!folder && (folder.error().kind == ErrorKind::link_loop || folder.error().kind == ErrorKind::not_a_folder)) {
    return fail(kNotRegularFolderText);
  }
  if (!folder) return fail(folder.error().text);
  return std::move(*folder);
}

// Removes the placement temporaries left in `folder`; a name that cannot be removed is left.
void remove_placement_temporaries(const platform::Folder& folder) {
  for (const std::string& name : folder.list().names) {
    if (is_placement_temporary(name)) (void)folder.remove_file(name);  // the name only, never what a link names
  }
}

// The folder `path` checked as a regular folder and held open, so that what the install writes
// there later stays in it even if the path is swapped for a link meanwhile.
Result<platform::Folder> hold_regular_folder(const std::filesystem::path& path) {
  if (auto regular = require_regular_folder(path); !regular) return fail(regular.error());
  return held_regular(platform::Folder::open(path));
}

// Threads of the passes over many files (the checks): their open, hash and flush
// latencies overlap, and large files start first so the longest one does not end the pass late.
unsigned pass_threads() { return std::clamp(processor_count(), 2u, 8u); }

// Connections the downloads of one install use at once; each fetches whole files, so every part
// file still grows from its start and resumes at its length.
constexpr unsigned kDownloadConnections = 4;

// Threads of the placement, which flushes the files it copies one by one: a file system commits
// the flushes in flight together, so many of them at once cost little more than one.
constexpr unsigned kFlushingThreads = 64;

// The blocking threads of the passes: the caller's task pool, or else one of the process that
// lives as long as it does (for callers that have none, such as a tool or a test).
TaskPool& pass_pool(TaskPool* given) {
  if (given != nullptr) return *given;
  static TaskPool* const own = new TaskPool(TaskPoolOptions{.workers = 1});
  return *own;
}

// Indices 0..count-1, the largest size first, catalog order among equal sizes.
template <class SizeOf>
std::vector<std::size_t> largest_first(std::size_t count, SizeOf size_of) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
  return order;
}

// The first failure of a pass that runs on several threads, which is its outcome; the others
// stop at their next check of `stopped` (what they report then is not kept).
class FirstFailure {
 public:
  void record(std::string message) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(message);
    stop_.store(true);
  }
  bool stopped() const { return stop_.load(); }
  const std::atomic<bool>& stop_flag() const { return stop_; }
  Status status() const {
    std::lock_guard lock(mutex_);
    if (message_) return fail(*message_);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;
  std::atomic<bool> stop_{false};
};

bool is_regular(const platform::File& file) {
  auto info = file.info();
  return info && info->kind == EntryKind::regular;
}

// Creates the folder with its missing parents; tells whether any was created.
Result<bool> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  const bool created = std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return created;
}

// How one entry stands against its install path in a check pass.
enum class Found : char { unchecked, in_place, not_in_place, unresolved };

// Checks every entry with `in_place(entry, file)`, the file at its install path opened for
// reading (a link at its name is refused, not followed), on a few threads. Gives one finding per
// entry and, for the unresolved ones, the path's message. Entries still unchecked when the
// cancel flag was seen stay `unchecked`.
template <class InPlace>
std::vector<Found> check_install_paths(TaskPool& tasks, const GameLayout& layout,
                                       const std::vector<const Entry*>& entries, const std::atomic<bool>* cancel,
                                       std::vector<std::string>& messages, InPlace in_place) {
  std::vector<Found> found(entries.size(), Found::unchecked);
  messages.assign(entries.size(), std::string());
  const auto order = largest_first(entries.size(), [&](std::size_t i) { return entries[i]->size; });
  const InstallPathResolver paths(layout, InstallPathResolver::Use::checking);
  parallel_for(tasks, order.size(), pass_threads(), [&](std::size_t k, unsigned) {
    if (cancel != nullptr && cancel->load()) return;
    const std::size_t i = order[k];
    auto place = paths.open_for_reading(entries[i]->path);
    if (!place) {
      messages[i] = place.error();
      found[i] = Found::unresolved;
      return;
    }
    found[i] = place->file && in_place(*entries[i], *place->file) ? Found::in_place : Found::not_in_place;
  });
  return found;
}

}  // namespace

Status check_install_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(kDownloadCancelled);
  return {};
}

Result<std::vector<const Entry*>> find_missing_files(const GameLayout& layout, const std::vector<Entry>& files,
                                                     const std::atomic<bool>& cancel, TaskPool* tasks) {
  std::vector<const Entry*> entries;
  entries.reserve(files.size());
  for (const Entry& entry : files) entries.push_back(&entry);
  std::vector<std::string> messages;
  const auto found = check_install_paths(
      pass_pool(tasks), layout, entries, &cancel, messages, [](const Entry& entry, const platform::File& file) {
        return (entry.default_ && is_regular(file)) || file_matches_entry(file, entry);
      });
  // Read in catalog order, so the outcome is the one a check entry by entry would have had.
  std::vector<const Entry*> missing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    switch (found[i]) {
      case Found::unchecked:
        return fail(kDownloadCancelled);
      case Found::unresolved:
        return fail(messages[i]);
      case Found::not_in_place:
        missing.push_back(entries[i]);
        break;
      case Found::in_place:
        break;
    }
  }
  return missing;
}

namespace {

// The files that go through the cache in one download task: every missing entry with one
// content, in catalog order. One task per content, so no two downloads share a part file.
struct DownloadTask {
  std::vector<const Entry*> entries;
  // Whether this install fetched the content: its cache file was then flushed before it got its
  // digest name and has no other name. Set by the one thread that runs the task.
  bool fetched = false;
};

std::vector<DownloadTask> group_by_content(const std::vector<const Entry*>& missing) {
  std::vector<DownloadTask> tasks;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Entry* entry : missing) {
    auto [it, added] = index.try_emplace(entry->sha256, tasks.size());
    if (added) tasks.emplace_back();
    tasks[it->second].entries.push_back(entry);
  }
  return tasks;
}

// What the downloads of one install share: each content is taken step by step from the cache, an
// earlier client or the content network, and counted in `downloaded` with its whole size once
// it is in the cache.
struct CacheFill {
  http::Client& client;
  const GameLayout& layout;
  const std::filesystem::path& C;
  const std::shared_ptr<const platform::Folder>& cache;
  const InstallOptions& options;
  const ReuseLookup& reuse;
  const std::atomic<bool>& cancel;
  FirstFailure& failure;
  FolderFlushes& cache_flushes;
  PartFlushGroups& flush_groups;
  GameUpdateRecord& record;
  // The cache's names when the pass began, or none when they could not all be read: a content
  // whose name was not there then is absent until its own task puts it there, so its first entry
  // need not look (in a cache folder that 20,000 downloads fill, a failed look costs as much as a
  // found one).
  const std::optional<std::unordered_set<std::string>>& listed;

  // Every entry of `task`; `buffer` is the block of the connection the task runs on.
  Status bring(DownloadTask& task, std::span<char> buffer) const {
    for (const Entry* entry : task.entries) {
      if (auto cancelled = check_install_cancelled(cancel); !cancelled) return cancelled;
      if (failure.stopped()) return fail(kDownloadCancelled);
      const FolderEntry cached{*cache, C, entry->sha256};
      // The bytes of this file's part file already counted in `downloaded`.
      std::uint64_t reported = 0;
      const bool unlisted = listed && entry == task.entries.front() && !listed->contains(entry->sha256);
      const CachedFile found = unlisted ? CachedFile::absent : examine_cached_file(cached, *entry);
      if (found != CachedFile::matches) {
        bool copied = false;
        if (auto candidate = reuse ? reuse(*entry) : std::nullopt) {
          // A cache name left by a crash may still share its file with an installed one (see the
          // placement): the copy goes to a new file rather than through that one.
          if (found != CachedFile::absent) (void)cache->remove_file(cached.name);
          if (!copy_file_no_follow(*candidate, cached)) return fail(kCannotReuse);
          copied = true;
        }
        if (!copied || !file_matches_entry(cached, *entry)) {
          if (auto fetched = download(task, *entry, buffer, !copied && found == CachedFile::absent, reported);
              !fetched) {
            return fetched;
          }
          task.fetched = true;
        }
      }
      record.update([&](GameUpdateStatus& s) { s.downloaded += entry->size - reported; });
    }
    return {};
  }

  // The download of `entry`; `reported` follows its part file's length as counted in `downloaded`.
  Status download(const DownloadTask& task, const Entry& entry, std::span<char> buffer, bool target_absent,
                  std::uint64_t& reported) const {
    DownloadHooks hooks;
    hooks.cache_folder = cache;
    hooks.target_absent = target_absent;
    hooks.buffer = buffer;
    hooks.stop = &failure.stop_flag();
    hooks.folder_flushes = &cache_flushes;
    hooks.progress = [&](std::uint64_t have) {
      record.update([&](GameUpdateStatus& s) { s.downloaded += have - reported; });
      reported = have;
    };
    // A content that more entries share must be in the cache before the next one looks.
    if (task.entries.size() == 1) {
      hooks.flush_groups = &flush_groups;
      hooks.group_failure = [&failure = failure](std::string message) { failure.record(std::move(message)); };
    }
    return download_game_file(client, options.settings.download_base, C, entry, cancel, hooks);
  }
};

// The placement pass: only the missing files, each through a second name of its cache file or
// a flushed copy beside its destination, and a replace-existing move. The folders that received
// files are flushed once each when the pass ends, and always before the record is written: the
// record never reaches the disk before a file it names, and a move that a crash undoes leaves the
// earlier file (or none) in place, which the next install's verification finds and repairs.
//
// The files placed by a second name of their cache file instead of a copy (`linkable`): contents
// fetched by this install (flushed before they got their digest name, so the data is already
// durable), needed at one place only, and not the player's own files, which the player edits and
// which therefore never share their file with a cache name. Until the clean-up removes the cache
// names, such a file has two; should a crash come first, the next install still hashes every
// installed file in place and every cache file before it uses it (and replaces a cache file
// rather than writing through it), so a later change through either name is caught.
class Placement {
 public:
  using BeforeWriting = std::function<void(const std::filesystem::path& folder)>;

  // `cache` is the download cache as held at `cache_path`; `items` counts the files the pass may
  // place.
  Placement(const GameLayout& layout, std::unordered_set<const Entry*> linkable, const platform::Folder& cache,
            const std::filesystem::path& cache_path, const BeforeWriting& before_writing_into, std::size_t items)
      : paths_(layout),
        linkable_(std::move(linkable)),
        cache_(cache),
        cache_path_(cache_path),
        before_writing_into_(before_writing_into),
        failures_(items) {}

  // Places `entry`, item `item` of the pass, through the temporary name `temporary_name`. A
  // failure is kept for the item and stops the pass at the items not begun yet.
  void place(std::size_t item, const Entry& entry, const std::string& temporary_name) {
    if (auto placed = place_entry(entry, temporary_name); !placed) {
      failures_[item] = placed.error();
      failure_.record(placed.error());
    }
  }
  bool stopped() const { return failure_.stopped(); }

  // Flushes the folders placed into and removes the placement temporaries there (of this run or
  // of one that ended early). Gives the failure of the first item in catalog order among those
  // that failed, else the flush's.
  Status finish() {
    const Status flushed = flushes_.flush();
    for (const auto& [folder, catalog_path] : placed_folders_) {
      if (auto parent = paths_.open_parent(catalog_path, false)) remove_placement_temporaries(*parent->folder);
    }
    for (const auto& message : failures_) {
      if (message) return fail(*message);
    }
    return flushed;
  }

 private:
  Status place_entry(const Entry& entry, const std::string& temporary_name) {
    // The folders are checked, created and opened one by one without following a link, so
    // those just created are checked too. What is made below stays in the folder opened here,
    // even once its path names something else; the final check then finds the path changed.
    auto parent = paths_.open_parent(entry.path, true, InstallPathResolver::Name::later);
    if (!parent) return fail(parent.error());
    if (before_writing_into_) before_writing_into_(parent->path);
    const FolderEntry temporary{*parent->folder, parent->path, temporary_name};
    const FolderEntry cached{cache_, cache_path_, entry.sha256};
    const FolderEntry place{*parent->folder, parent->path, parent->name};
    {
      std::lock_guard lock(folders_mutex_);
      placed_folders_.try_emplace(parent->path, entry.path);
    }
    // Where nothing has the name, the second name goes there at once: a link is made only where
    // the name is free, so it never replaces anything, and the name needs no look beforehand.
    if (linkable_.contains(&entry) && link_sole_file(cached, place)) return flushes_.add(*parent->folder, parent->path);
    // The name is taken, or has no second name of the cache file: it is examined, then replaced.
    if (auto examined = paths_.examine_name(*parent); !examined) return fail(examined.error());
    // A temporary name that a crash left may be a second name of a cache file: it is removed,
    // never written through. A link that cannot be made (another file system, no hard links
    // there) falls back to the copy.
    (void)parent->folder->remove_file(temporary_name);
    const bool linked = linkable_.contains(&entry) && link_sole_file(cached, temporary);
    if (!linked && !copy_file_durably(cached, temporary)) {
      (void)parent->folder->remove_file(temporary_name);  // a full disk leaves no partial copy behind
      return fail(kCannotInstall);
    }
    if (!move_flushed_file(temporary, place, flushes_)) {
      (void)parent->folder->remove_file(temporary_name);
      return fail(kFileInUse);
    }
    return {};
  }

  const InstallPathResolver paths_;
  const std::unordered_set<const Entry*> linkable_;
  const platform::Folder& cache_;
  const std::filesystem::path& cache_path_;
  const BeforeWriting& before_writing_into_;
  std::vector<std::optional<std::string>> failures_;
  FirstFailure failure_;
  FolderFlushes flushes_;
  // The folders placed into, where temporaries of an earlier run that ended early may lie, each
  // with a catalog path placed there (to open it again without following a link).
  std::mutex folders_mutex_;
  std::map<std::filesystem::path, std::string_view> placed_folders_;
};

// One run of the install. Each phase leaves what the next one needs in the job; the first phase
// that fails ends the run with its sentence.
class InstallJob {
 public:
  // The places have a game folder; the caller has checked that.
  InstallJob(const InstallationPlaces& places, std::shared_ptr<GameUpdateRecord> record,
             std::shared_ptr<std::atomic<bool>> cancel, const InstallOptions& options)
      : places_(places),
        game_folder_(places.game_folder().value()),
        cache_(game_folder_ / kDownloadsFolder),
        options_(options),
        pool_(pass_pool(options.tasks)),
        record_(std::move(record)),
        cancel_(std::move(cancel)) {}

  // The game folder, the signed catalog against the installed release, the runtime folder and
  // the download cache.
  Status prepare();
  // What already lies in its place stays untouched.
  Status verify();
  // Each missing content into the cache.
  Status fetch();
  // The missing files from the cache into their places.
  Status place();
  // Every file the player may not change, once more.
  Status final_check();
  // The runtime layout and the release record.
  Status record();
  // The cache files of the release.
  Status clean_up();
  // After a phase failed or was cancelled: the release offered is what a check would offer
  // beside the release still installed, so a repair that ends early offers no update.
  void offer_as_check_would();

 private:
  const Catalog& catalog() const { return fetched_->catalog; }
  // The installation's layout; every phase after the preparation runs only once it was found.
  const GameLayout& layout() const { return *places_.layout; }
  // Removes the installed release record before the first file is placed.
  Status drop_release_record();
  // The missing entries that may be placed by a second name of their cache file (see Placement).
  std::unordered_set<const Entry*> linkable_entries() const;

  const InstallationPlaces& places_;
  const std::filesystem::path game_folder_;
  const std::filesystem::path cache_;
  const InstallOptions& options_;
  TaskPool& pool_;
  std::shared_ptr<GameUpdateRecord> record_;
  std::shared_ptr<std::atomic<bool>> cancel_;

  // The game folder and the download cache as checked and opened: every name the install writes
  // directly into them is made relative to these.
  std::optional<platform::Folder> game_;
  std::shared_ptr<const platform::Folder> cache_folder_;
  std::optional<FetchedCatalog> fetched_;
  // The release the installed release record names while it is there; none once it is removed.
  std::optional<std::uint64_t> installed_;
  bool offered_ = false;               // `available` names the catalog's release
  std::vector<const Entry*> missing_;  // in catalog order
  std::vector<DownloadTask> tasks_;    // the missing entries by content
};

Status InstallJob::prepare() {
  const std::filesystem::path& G = game_folder_;
  const GameSettings& settings = options_.settings;

  if (auto made = create_folders(G); !made) return fail(made.error());
  auto game = hold_regular_folder(G);
  if (!game) return fail(game.error());
  game_ = std::move(*game);

  // A cancel ends the catalog's fetch too, whatever it waits for.
  GameSettings catalog_settings = settings;
  catalog_settings.client.stop_requested = [&cancel = *cancel_] { return cancel.load(); };
  auto fetched = fetch_game_catalog(catalog_settings);
  if (!fetched) return cancel_->load() ? fail(kDownloadCancelled) : fail(fetched.error());
  fetched_ = std::move(*fetched);

  if (auto installed = read_installed_release(G, settings.update_public_key)) installed_ = installed->version;
  if (installed_ && *installed_ > catalog().version) return fail(kOlderRelease);

  if (!places_.layout) return fail(places_.layout.error());
  // The project root found at start-up is still a real folder.
  if (auto regular = require_regular_folder(layout().root); !regular) return regular;
  if (auto prepared = prepare_runtime(layout()); !prepared) return prepared;
  if (auto owned = write_runtime_ownership(layout()); !owned) return owned;

  // Made, checked and opened in the game folder held since its check, never through its path.
  if (options_.before_writing_into) options_.before_writing_into(G);
  if (auto made = game_->create_folder(kDownloadsFolder); !made && made.error().kind != ErrorKind::exists) {
    return fail(kCannotWriteGameFolder);
  }
  // The open refuses a link or anything but a folder there.
  auto cache = held_regular(game_->open_folder(kDownloadsFolder));
  if (!cache) return fail(cache.error());
  cache_folder_ = std::make_shared<const platform::Folder>(std::move(*cache));
  return {};
}

Status InstallJob::verify() {
  const std::uint64_t total = catalog().total_size();
  record_->update([&](GameUpdateStatus& s) {
    s.available = catalog().version;
    s.downloaded = 0;
    s.total = total;
  });
  offered_ = true;
  set_game_update_status(*record_, "verifying", "Checking installed game files...");

  auto found_missing = find_missing_files(layout(), catalog().files, *cancel_, &pool_);
  if (!found_missing) return fail(found_missing.error());
  missing_ = std::move(*found_missing);
  return {};
}

Status InstallJob::fetch() {
  std::uint64_t base = catalog().total_size();
  for (const Entry* entry : missing_) base -= entry->size;

  // Several contents at once over the client's connections. The first failure is the outcome:
  // no download starts after it, and those in flight end at once, whatever they wait for, as
  // they do on a cancel; their part files stay for the next install.
  FirstFailure failure;
  http::ClientSettings client_settings = options_.settings.client;
  client_settings.stop_requested = [&cancel = *cancel_, &failure] { return cancel.load() || failure.stopped(); };
  auto client = http::build_http_client(client_settings);
  if (!client) return fail(client.error());
  set_game_update_status(*record_, "downloading", "Downloading missing or changed game files...");
  record_->update([&](GameUpdateStatus& s) { s.downloaded = base; });

  tasks_ = group_by_content(missing_);
  if (options_.before_writing_into) options_.before_writing_into(cache_);
  {
    const auto order = largest_first(tasks_.size(), [&](std::size_t i) { return tasks_[i].entries.front()->size; });
    // The moves into the cache are flushed once, with the folder, when the pass ends (also when
    // it failed). Nothing reads the cache before that, and a move that a crash undoes leaves the
    // verified, flushed part file, which the next install verifies and moves without a request.
    FolderFlushes cache_flushes;
    {
      // Downloads whose bytes have all arrived are flushed in groups, each checked and moved to
      // its digest name only once its group is on disk. Those left when the connections stop
      // (also after a failure or a cancel) are still flushed and checked, so every part file
      // whose bytes all arrived is kept for the next install.
      PartFlushGroups flush_groups(cache_folder_, cache_flushes);
      flush_groups.after_flush = options_.after_download_flush;
      const ReuseLookup reuse = options_.reuse ? options_.reuse(layout()) : ReuseLookup();
      std::optional<std::unordered_set<std::string>> listed;
      if (!tasks_.empty()) {
        if (platform::Listing names = cache_folder_->list(); !names.open_failed && names.error.empty()) {
          listed.emplace(std::make_move_iterator(names.names.begin()), std::make_move_iterator(names.names.end()));
        }
      }
      const CacheFill fill{**client, layout(), cache_,        cache_folder_, options_, reuse,
                           *cancel_, failure,  cache_flushes, flush_groups,  *record_, listed};
      // One receiving block per connection, used by one file after the other.
      const std::size_t connections = std::min<std::size_t>(kDownloadConnections, order.size());
      std::vector<std::unique_ptr<char[]>> blocks(connections);
      for (auto& block : blocks) block = std::make_unique_for_overwrite<char[]>(kDownloadBlockBytes);
      parallel_for(pool_, order.size(), kDownloadConnections, [&](std::size_t k, unsigned worker) {
        if (failure.stopped()) return;
        if (auto brought = fill.bring(tasks_[order[k]], std::span(blocks[worker].get(), kDownloadBlockBytes));
            !brought) {
          failure.record(brought.error());
        }
      });
      flush_groups.finish();
    }
    const Status flushed = cache_flushes.flush();
    if (auto failed = failure.status(); !failed) return failed;
    if (!flushed) return flushed;
  }
  client->reset();

  return check_install_cancelled(*cancel_);
}

Status InstallJob::place() {
  set_game_update_status(*record_, "installing", "Installing verified game files...");
  if (auto dropped = drop_release_record(); !dropped) return dropped;

  Placement placement(layout(), linkable_entries(), *cache_folder_, cache_, options_.before_writing_into,
                      missing_.size());
  // The few runtime files are placed first, one at a time, so that they share one temporary
  // name; the game files follow on many threads, one temporary name per thread.
  std::vector<std::size_t> game_files;
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    if (missing_[i]->path.starts_with("Game/")) {
      game_files.push_back(i);
    } else if (!placement.stopped()) {
      placement.place(i, *missing_[i], kPlacementTemporaryName);
    }
  }
  std::stable_sort(game_files.begin(), game_files.end(),
                   [&](std::size_t a, std::size_t b) { return missing_[a]->size > missing_[b]->size; });
  // One temporary name per thread, so two placements into one folder never meet.
  std::vector<std::string> temporary_names{kPlacementTemporaryName};
  for (unsigned worker = 1; worker < kFlushingThreads; ++worker) {
    temporary_names.push_back("~install-" + std::to_string(worker) + ".tmp");
  }
  parallel_for(pool_, game_files.size(), kFlushingThreads, [&](std::size_t k, unsigned worker) {
    if (!placement.stopped()) placement.place(game_files[k], *missing_[game_files[k]], temporary_names[worker]);
  });
  return placement.finish();
}

Status InstallJob::drop_release_record() {
  if (options_.before_writing_into) options_.before_writing_into(game_folder_);
  // The name goes whatever it is (a link there too, never what it names).
  if (!game_->lstat_info(kInstalledReleaseName)) return {};
  if (auto removed = game_->remove_file(kInstalledReleaseName); !removed) return fail(removed.error().text);
  installed_.reset();
  // The removal reaches the disk before any placed file can: a crash while files are placed
  // must not leave the old record claiming them.
  return game_->flush();
}

std::unordered_set<const Entry*> InstallJob::linkable_entries() const {
  std::unordered_set<const Entry*> linkable;
  for (const DownloadTask& task : tasks_) {
    if (task.fetched && task.entries.size() == 1 && !task.entries.front()->default_) {
      linkable.insert(task.entries.front());
    }
  }
  return linkable;
}

Status InstallJob::final_check() {
  std::vector<const Entry*> fixed;
  for (const Entry& entry : catalog().files) {
    if (!entry.default_) fixed.push_back(&entry);
  }
  std::vector<std::string> messages;
  const auto found = check_install_paths(
      pool_, layout(), fixed, nullptr, messages,
      [](const Entry& entry, const platform::File& file) { return file_matches_entry(file, entry); });
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (found[i] == Found::unresolved) return fail(messages[i]);
    if (found[i] != Found::in_place) return fail(kFinalVerificationFailed);
  }
  return {};
}

Status InstallJob::record() {
  if (auto written = write_runtime_layout(layout()); !written) return written;
  const FolderEntry temporary{*game_, game_folder_, kReleaseTemporaryName};
  // A name left there is dropped rather than written through: a link planted there would make the
  // durable write fail for good.
  (void)game_->remove_file(temporary.name);
  if (auto written = write_file_durably(temporary, fetched_->body); !written) return written;
  return replace_file(temporary, FolderEntry{*game_, game_folder_, kInstalledReleaseName});
}

Status InstallJob::clean_up() {
  std::vector<const std::string*> digests;
  for (const Entry& entry : catalog().files) digests.push_back(&entry.sha256);
  std::sort(digests.begin(), digests.end(), [](auto a, auto b) { return *a < *b; });
  digests.erase(std::unique(digests.begin(), digests.end(), [](auto a, auto b) { return *a == *b; }), digests.end());
  // One after the other, on this thread: every removal holds the one cache folder, so threads
  // beside each other would only wait, or spin, for it in turn.
  for (const std::string* digest : digests) (void)cache_folder_->remove_file(*digest);

  record_->update([&](GameUpdateStatus& s) {
    s.version = catalog().version;
    s.available.reset();
    s.downloaded = s.total;
  });
  set_game_update_status(*record_, "complete", "Game files are installed and verified.");
  return {};
}

void InstallJob::offer_as_check_would() {
  if (!offered_) return;
  record_->update([&](GameUpdateStatus& s) { s.available = offered_release(installed_, catalog().version); });
}

}  // namespace

Status run_game_install(const InstallationPlaces& places, std::shared_ptr<GameUpdateRecord> record,
                        std::shared_ptr<std::atomic<bool>> cancel, const InstallOptions& options) {
  if (auto game_folder = places.game_folder(); !game_folder) return fail(game_folder.error());
  InstallJob job(places, std::move(record), std::move(cancel), options);
  using Phase = Status (InstallJob::*)();
  static constexpr std::array<Phase, 7> kPhases = {&InstallJob::prepare, &InstallJob::verify,      &InstallJob::fetch,
                                                   &InstallJob::place,   &InstallJob::final_check, &InstallJob::record,
                                                   &InstallJob::clean_up};
  for (Phase phase : kPhases) {
    if (auto done = (job.*phase)(); !done) {
      job.offer_as_check_would();
      return done;
    }
  }
  return {};
}

}  // namespace torvi::game
