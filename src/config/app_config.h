// The launcher's application configuration: identity, the one window, the page's content
// security policies and the capability that grants the page three window operations.
// Everything here is fixed at build time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "build_settings.h"
#include "common/http.h"

namespace torvi::config {

inline constexpr const char* kProductName = "Torvi Kalde";
inline constexpr const char* kVersion = build::kVersion;
inline constexpr const char* kIdentifier = "com.torvikalde.launcher";
// The launcher's executable and the companion launcher service's beside it.
inline constexpr const char* kLauncherFileName = "Launcher.exe";
inline constexpr const char* kServiceFileName = "torvi-launcher-bridge.exe";

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the application's own page, a path of the embedded file table without "/"
  std::string title;
  int width, height;
  int min_width, min_height;
  bool centered;
  bool visible;
  bool decorations;
  bool shadow;
  bool resizable, maximizable, minimizable, closable;
  bool maximized, fullscreen;
  bool focused, focusable;
  bool transparent;
  bool always_on_top, always_on_bottom, skip_taskbar, content_protected;
  Rgba background;
  bool drag_drop_enabled;
  bool scripts_enabled;
  bool incognito;
  bool zoom_hotkeys_enabled;
  bool browser_extensions_enabled;
  bool use_https_scheme;
  bool autofill_enabled;
};

// One capability: which shell operations the page may use in which windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window label patterns ('*' wildcard)
  bool local_content_only;
  std::vector<std::string> permissions;  // shell operation names
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string production_csp;
  std::string development_csp;
  std::vector<Capability> capabilities;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

// The shell operations the page's capability grants.
inline constexpr const char* kOpMinimize = "window.minimize";
inline constexpr const char* kOpToggleMaximize = "window.toggle_maximize";
inline constexpr const char* kOpStartDragging = "window.start_dragging";

// The origin under which the page reaches the command bridge over HTTP.
inline constexpr const char* kCommandBridgeHttpOrigin = "http://ipc.localhost";

ApplicationConfig build_application_config();

// Whether the capabilities of `config` let window `label` use shell operation `op`.
bool capability_allows(const ApplicationConfig& config, const std::string& label, const std::string& op);

// The production policy with `script_hashes` added to its script sources.
std::string csp_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes);

// A test build's time-out from the environment variable `variable` (whole milliseconds, more
// than 0), so end-to-end tests of what takes long run in seconds; a release build never reads it.
void take_test_timeout(const char* variable, std::chrono::milliseconds& timeout);

// "TORVI-KALDE-Launcher/" and the product version.
std::string launcher_user_agent();
// The HTTPS client settings of the launcher: the built-in roots, the build's extra root if any,
// and the launcher's user agent. A test build takes shorter time-outs from
// TORVI_TEST_CONNECT_TIMEOUT_MS and TORVI_TEST_RESPONSE_TIMEOUT_MS.
http::ClientSettings launcher_http_settings();

}  // namespace torvi::config
