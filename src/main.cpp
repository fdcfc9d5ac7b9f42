// Process entry: tells the update-worker and launcher roles apart, lets an interrupted update be
// handed off first, then builds the window shell and runs it on the main thread.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "config/app_config.h"
#include "config/embedded_files.h"
#include "launcher/setup.h"
#include "platform/paths.h"
#include "platform/startup_store.h"
#include "platform/thread.h"
#include "shell/failure_message.h"
#include "shell/shell.h"
#include "update/interrupted_update.h"
#include "update/worker.h"

namespace {

constexpr std::size_t kConfigThreadStack = 8388608;
constexpr int kConfigBuildFailed = 101;
constexpr int kStartFailed = 1;
constexpr int kHandOffFailed = 1;

// The configuration is built on a thread of its own with a large stack, as the shell expects.
std::optional<int> build_config_on_thread(std::optional<torvi::config::ApplicationConfig>& config) {
  auto built = torvi::platform::run_on_thread_with_stack(kConfigThreadStack, [&config] {
    try {
      config = torvi::config::build_application_config();
    } catch (const std::exception&) {
      config.reset();
    }
  });
  if (!built) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return kStartFailed;
  }
  if (!config) {
    std::cerr << "The launcher configuration could not be built.\n";
    return kConfigBuildFailed;
  }
  return std::nullopt;
}

// "--automation" comes from the WebDriver that starts the launcher. A launcher started again by
// its update worker gets only "--updated", so test builds also take the environment, which the
// worker passes on, to let a test read the restarted launcher's page.
bool automation_asked(const std::vector<std::string>& args) {
  if constexpr (!torvi::build::kAllowAutomation) return false;
  if (torvi::launcher::has_argument(args, "--automation")) return true;
  if constexpr (torvi::build::kTestHooks) {
    const char* asked = std::getenv("TORVI_TEST_AUTOMATION");
    return asked != nullptr && std::string_view(asked) == "1";
  }
  return false;
}

// An interrupted update goes to a recovery worker before anything else; a launcher that a failed
// recovery worker started only tells that failure. Nothing when the launcher starts normally; else
// the exit code to end with, once a failure has been shown to the player.
std::optional<int> hand_off_or_report(const std::vector<std::string>& args) {
  const auto mode = torvi::update::is_recovery_failure_report(args) ? torvi::update::HandOffMode::tell_failed_recovery
                                                                    : torvi::update::HandOffMode::recover;
  auto handed = torvi::update::hand_off_interrupted_update(mode);
  if (handed) {
    if (*handed == torvi::update::HandOff::no_journal) return std::nullopt;
    return 0;
  }
  std::cerr << handed.error().reason << std::endl;
  if (handed.error().tell_player) {
    torvi::shell::show_failure_message(torvi::shell::kFailureTitle,
                                       torvi::update::hand_off_failure_message(handed.error().reason));
  }
  return kHandOffFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (torvi::update::is_update_worker(args)) return torvi::update::run_update_worker(args);
  if (auto handed_off = hand_off_or_report(args)) return *handed_off;

  std::optional<torvi::config::ApplicationConfig> config;
  if (auto failed = build_config_on_thread(config)) return *failed;
  torvi::config::EmbeddedFileTable files(torvi::config::embedded_web_data());
  files.setup();

  torvi::shell::ShellOptions options;
  options.launcher = {args, [] { return torvi::platform::current_executable(); },
                      torvi::platform::autostart_store(config->identifier, config->product_name)};
  options.automation = automation_asked(args);

  auto code = torvi::shell::run_shell(*config, files, std::move(options));
  if (!code) {
    // The window has gone with the shell: the message window tells a player who did not start the
    // launcher from a terminal.
    torvi::shell::tell_failure("Could not start the Torvi Kalde desktop window: " + code.error());
    return kStartFailed;
  }
  return *code;
}
