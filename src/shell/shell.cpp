// Builds the shell: a second start is delivered to the running launcher before it touches the
// display; the first opens the display, creates the window and runs the event loop.
#include "shell/shell.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "build_settings.h"
#include "config/app_config.h"
#include "platform/single_instance.h"
#include "shell/failure_message.h"
#include "shell/shell_app.h"

namespace torvi::shell {
namespace {

constexpr int kSetupFailed = 1;

std::string current_folder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

}  // namespace

Result<int> run_shell(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
                      ShellOptions options) {
  // A second start is delivered before it touches the display.
  auto folder = platform::single_instance_folder(config.identifier);
  if (!folder) return fail(folder.error());
  auto claim = platform::claim_single_instance(*folder, config.identifier,
                                               platform::SecondStart{options.launcher.args, current_folder()});
  if (!claim) return fail(claim.error());
  if (!claim->guard) return 0;

  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return fail(display ? std::string("cannot open display: ") + display
                        : std::string("cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
  }

  bool automation = false;
  if constexpr (build::kAllowAutomation) {
    automation = options.automation;
    for (const auto& arg : options.launcher.args) automation = automation || arg == "--automation";
  }

  auto app = std::make_unique<ShellApp>(config, files, std::move(options.launcher), automation);
  Result<int> ended = kSetupFailed;
  std::optional<std::string> setup_failure;
  if (auto created = app->create_window(); !created) {
    setup_failure = created.error();
  } else {
    ended = app->run(std::move(claim->guard));
    setup_failure = app->setup_failure();
  }
  app.reset();  // the window and the tray go before a message shows
  if (!setup_failure) return ended;
  tell_failure("The Torvi Kalde launcher could not be set up: " + *setup_failure);
  return kSetupFailed;
}

}  // namespace torvi::shell
