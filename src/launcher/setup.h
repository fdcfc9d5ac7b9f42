// The setup step: finds the project root and the service executable, resolves the installation's
// places, creates the managed state in the launcher context, honours "--quit", sets up the tray
// and shows the window, or with "--background" keeps it hidden when the tray icon leads to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/context.h"
#include "platform/result.h"
#include "platform/startup_store.h"

namespace torvi::launcher {

inline constexpr const char* kProjectMarker = "config/remote-launcher.json";
inline constexpr const char* kMissingServiceMessage = "The launcher service is missing. Run Build-Launcher.ps1.";

// True when `path`, followed through links, is a regular file.
bool is_file(const std::filesystem::path& path);

Result<std::filesystem::path> find_project_root(const std::vector<std::string>& args,
                                                const std::filesystem::path& executable_folder);
Result<std::filesystem::path> find_service_executable(const std::filesystem::path& executable_folder,
                                                      const Result<std::filesystem::path>& resource_folder);

bool has_argument(const std::vector<std::string>& args, std::string_view arg);

struct SetupInputs {
  std::vector<std::string> args;  // program first
  std::function<Result<std::filesystem::path>()> current_executable;
  // Where the start-up entry is kept.
  std::shared_ptr<platform::StartupStore> startup_store;
};

// Fills `context` as it goes (main thread, before the shell hands on anything that reads it): on
// a failure or at "--quit" it holds what was made until then.
Status setup_launcher(App& app, LauncherContext& context, const SetupInputs& inputs);

}  // namespace torvi::launcher
