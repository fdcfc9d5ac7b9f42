/*
 * Downloads a newer launcher release into a fresh stage folder and checks each staged file.
 * download_launcher_release fetches and checks the manifest and publishes the version and total
 * size in the shared record. It then creates the stage, writes the signed body into it, and
 * downloads each file in manifest order through download_artifact. download_artifact streams
 * blocks into the file, publishes progress, flushes and calls verify_staged_artifact. The stage
 * path is returned only once both files pass; on failure the stage and anything in it stay.
 */
#include "update/stage.h"

#include <array>
#include <system_error>

#include "common/files.h"
#include "platform/process.h"
#include "platform/profile.h"

namespace torvi::update {
namespace {

constexpr const char* kAlreadyCurrent = "The launcher is already up to date.";
constexpr const char* kFolderNotWritable =
    "This launcher folder is not writable. Move it to a folder you own and retry.";
constexpr const char* kDownloadFailed = "The update download failed. Your installed files are unchanged.";
constexpr const char* kInvalidFile = "The CDN returned an invalid update file.";
constexpr const char* kInterrupted = "The update download was interrupted. Try again.";
constexpr const char* kTooMuch = "The CDN returned too much update data.";
constexpr const char* kCannotSave = "Could not save the update. Check free disk space.";

// Each read from the response fills at most this many bytes before they are written and progress
// is published.
constexpr std::size_t kBlockBytes = 65536;

// One file of the release into the stage: fetched whole, never more than its size written,
// flushed, then verified.
Status download_artifact(http::Client& client, const std::string& url, const std::filesystem::path& target,
                         const Artifact& artifact, std::uint64_t done_before, std::uint64_t total,
                         LauncherUpdateRecord& record) {
  auto response = client.get(url);
  if (!response) return fail(kDownloadFailed);
  if ((*response)->status() != 200) return fail(kInvalidFile);
  // A length announced by the server that differs from the manifest's size fails before any file
  // is created; a response without one is checked by counting.
  if (auto length = (*response)->exact_length(); length && *length != artifact.size) return fail(kInvalidFile);

  auto file = FileWriter::create(target, static_cast<unsigned>(platform::kExecutableMode));
  if (!file) return fail(file.error());

  std::array<char, kBlockBytes> block;
  std::uint64_t count = 0;
  for (;;) {
    auto read = (*response)->read(block);
    if (!read) return fail(kInterrupted);
    if (*read == 0) break;
    count += *read;
    // The count is checked before writing, so the file never holds more than the manifest's size:
    // with a size of 2048, a 2049-byte body fails on the block that crosses it.
    if (count > artifact.size) return fail(kTooMuch);
    if (!file->write(std::string_view(block.data(), *read))) return fail(kCannotSave);
    // done_before carries the earlier files' bytes, so progress runs over both files: after a
    // first file of 5000 bytes, 100 bytes into the second shows 5100.
    record.update([&](LauncherUpdateStatus& s) {
      s.downloaded = done_before + count;
      s.total = total;
    });
  }
  if (auto flushed = file->flush(); !flushed) return flushed;
  // A body that ended early shows here as a size mismatch.
  if (auto verified = verify_staged_artifact(target, artifact); !verified) return verified;
  return file->close();
}

// A new stage folder in ".launcher-updates", which is made when missing.
Result<std::filesystem::path> create_stage(const std::filesystem::path& launcher_folder) {
  if (auto regular = require_regular_folder(launcher_folder); !regular) return fail(regular.error());
  const std::filesystem::path updates_folder = launcher_folder / kLauncherUpdatesFolder;
  {
    std::error_code error;
    // create_directories reports no error when the folder is already there, so only a real failure
    // is told as an unwritable folder.
    std::filesystem::create_directories(updates_folder, error);
    if (error) return fail(kFolderNotWritable);
  }
  // On the launcher folder's mount, as the update worker requires (resolve_update_stage): a
  // folder mounted there is refused before anything is downloaded into it.
  if (auto regular = require_regular_folder_on_parent_mount(updates_folder); !regular) return fail(regular.error());

  // Time and process id together name the stage: 5 ns after the epoch in process 42 gives "5-42".
  const std::filesystem::path stage =
      updates_folder / stage_name(std::chrono::system_clock::now(), platform::current_process_id());
  {
    std::error_code error;
    // A folder of that name already there is a failure too: every job gets a stage of its own.
    if (!std::filesystem::create_directory(stage, error) && !error) return fail(system_error_text(ErrorKind::exists));
    if (error) return fail(system_error_text(error.value()));
  }
  return stage;
}

}  // namespace

Status verify_staged_artifact(const std::filesystem::path& path, const Artifact& artifact) {
  std::error_code error;
  // The size is checked first, so a wrong length fails before the whole file is hashed.
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  if (error) return fail(system_error_text(error.value()));
  const std::string mismatch = artifact.name + " failed verification. Nothing was installed.";
  if (length != artifact.size) return fail(mismatch);
  auto digest = sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  if (*digest != artifact.sha256) return fail(mismatch);
  // Only as many bytes as the executable header are read and compared.
  auto head = read_file_prefix(path, platform::kExecutableMagic.size());
  if (!head) return fail(head.error());
  if (*head != platform::kExecutableMagic) return fail(platform::kNotExecutableMessage);
  return {};
}

std::string stage_name(std::chrono::system_clock::time_point now, std::uint64_t process_id) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Without this, the cast would wrap a negative count into a huge number.
  const std::uint64_t count = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
  return std::to_string(count) + "-" + std::to_string(process_id);
}

Result<std::filesystem::path> download_launcher_release(const std::filesystem::path& launcher_folder,
                                                        std::shared_ptr<LauncherUpdateRecord> record,
                                                        const LauncherUpdateSettings& settings) {
  auto fetched = fetch_launcher_manifest(settings);
  if (!fetched) return fail(fetched.error());
  const Release& release = fetched->release;
  auto newer = is_newer_release(release.version);
  if (!newer) return fail(newer.error());
  // An equal or older release ends the job before any folder is made or any byte is downloaded.
  if (!*newer) return fail(kAlreadyCurrent);

  const std::uint64_t total = release.total_size();
  record->update([&](LauncherUpdateStatus& s) {
    s.available_version = release.version;
    s.downloaded = 0;
    s.total = total;
  });

  auto stage = create_stage(launcher_folder);
  if (!stage) return fail(stage.error());
  // The manifest is written before any download, so a stage holding files also holds the signed
  // manifest they were checked against.
  if (auto written = write_file_durably(*stage / kStagedManifestName, fetched->body); !written) {
    return fail(written.error());
  }

  auto client = http::build_http_client(settings.client);
  if (!client) return fail(client.error());
  std::uint64_t done = 0;
  for (const Artifact& artifact : release.files) {
    // The digest is part of the path, so each file's address is tied to its content.
    const std::string url =
        settings.download_base + "/releases/" + release.version + "/" + artifact.sha256 + "/" + artifact.name;
    if (auto staged = download_artifact(**client, url, *stage / artifact.name, artifact, done, total, *record);
        !staged) {
      return fail(staged.error());
    }
    // The manifest size advances the offset; download_artifact has already verified that the
    // counted bytes equal it.
    done += artifact.size;
  }
  return *stage;
}

}  // namespace torvi::update
