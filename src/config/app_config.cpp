/*
 * Builds the launcher's fixed application configuration and answers questions about it.
 * build_application_config assembles the identity, the single window, the two content security
 * policies and one capability. capability_allows reads that capability list, matching window
 * labels with the '*' matcher in the anonymous namespace. csp_with_script_hashes extends a
 * policy's script-src directive. The remaining functions give the user agent and the HTTPS client
 * settings, and the settings take shorter time-outs from the environment only when
 * build::kTestHooks is set.
 */
#include "config/app_config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace torvi::config {
namespace {

std::string join_directives(const std::vector<std::string>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Greedy match with backtracking: `star` is the last '*' seen and `mark` is the label position it
// was tried at. On a mismatch the '*' swallows one more label character and matching resumes after
// it. For pattern "m*n" against "main", the '*' first takes nothing, fails on 'a' and then on 'i',
// and succeeds once it has taken "ai".
bool label_matches(const std::string& pattern, const std::string& label) {
  // '*' matches any run of characters; everything else matches itself.
  std::size_t p = 0, l = 0, star = std::string::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

ApplicationConfig build_application_config() {
  ApplicationConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.package = {"Torvi Kalde", kVersion, "", "Torvi Kalde desktop launcher", "torvi-kalde-launcher"};

  WindowConfig w{};
  w.label = "main";
  w.url = "index.html";
  w.title = "Torvi Kalde";
  w.width = 1200;
  w.height = 760;
  w.min_width = 960;
  w.min_height = 640;
  w.centered = true;
  // The window starts hidden and without system decorations. The page moves and resizes it through
  // the three operations granted at the capability below.
  w.visible = false;
  w.decorations = false;
  w.shadow = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.maximized = w.fullscreen = false;
  w.focused = w.focusable = true;
  w.transparent = false;
  w.always_on_top = w.always_on_bottom = w.skip_taskbar = w.content_protected = false;
  w.background = {16, 16, 18, 255};
  w.drag_drop_enabled = false;
  w.scripts_enabled = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.autofill_enabled = true;
  c.windows.push_back(w);

  // connect-src admits both the "ipc:" scheme and the bridge's HTTP origin.
  const std::string bridge = std::string("ipc: ") + kCommandBridgeHttpOrigin;
  c.production_csp = join_directives(
      {"default-src 'self'", "script-src 'self'", "style-src 'self'", "img-src 'self' data:", "connect-src " + bridge,
       "font-src 'self'", "object-src 'none'", "base-uri 'none'", "frame-src 'none'", "form-action 'none'"});
  c.development_csp =
      join_directives({"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
                       "img-src 'self' data:", "connect-src " + bridge + " ws://127.0.0.1:1420 http://127.0.0.1:1420",
                       "object-src 'none'", "base-uri 'none'", "frame-src 'none'", "form-action 'none'"});

  // The only capability: window "main", local content only, and exactly the three window
  // operations.
  c.capabilities.push_back({"main-window", {"main"}, true, {kOpMinimize, kOpToggleMaximize, kOpStartDragging}});
  c.dev_url = "http://127.0.0.1:1420/";
  c.frontend_dist = "../dist";
  c.icons = {"icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  c.external_binaries = {"binaries/torvi-launcher-bridge"};
  return c;
}

// True when any one capability both matches `label` and lists `op` verbatim. A list with no
// capabilities allows nothing.
bool capability_allows(const ApplicationConfig& config, const std::string& label, const std::string& op) {
  return std::any_of(config.capabilities.begin(), config.capabilities.end(), [&](const Capability& cap) {
    bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                 [&](const std::string& pattern) { return label_matches(pattern, label); });
    return window_ok && std::find(cap.permissions.begin(), cap.permissions.end(), op) != cap.permissions.end();
  });
}

std::string csp_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes) {
  if (script_hashes.empty()) return policy;
  static constexpr std::string_view kScriptSrc = "script-src ";
  std::string out = policy;
  std::size_t start = 0;
  // Find the directive at a directive boundary, not inside another one.
  while ((start = out.find(kScriptSrc, start)) != std::string::npos) {
    // Accept a match only at the very start or right after "; ", so a name that merely ends in
    // "script-src " is skipped.
    if (start == 0 || out.compare(start - 2, 2, "; ") == 0) break;
    ++start;
  }
  // A policy without script-src is returned unchanged.
  if (start == std::string::npos) return policy;
  // The hashes go at the end of the directive, before its ';' or at the end of the text if it is
  // last. For example, "script-src 'self'; font-src 'self'" with one hash h becomes "script-src
  // 'self' h; font-src 'self'".
  std::size_t end = out.find(';', start);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (const auto& h : script_hashes) extra += " " + h;
  out.insert(end, extra);
  return out;
}

std::string launcher_user_agent() { return std::string("TORVI-KALDE-Launcher/") + kVersion; }

void take_test_timeout(const char* variable, std::chrono::milliseconds& timeout) {
  // Compiled out of builds without test hooks, so `timeout` keeps its value there.
  if constexpr (build::kTestHooks) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // The whole text must be a positive decimal, otherwise the time-out stays as it was. "250"
    // gives 250 ms, while "250ms" (end stops at 'm') and "0" are ignored.
    if (end != text && *end == '\0' && ms > 0) timeout = std::chrono::milliseconds(ms);
  }
}

http::ClientSettings launcher_http_settings() {
  auto settings = http::ClientSettings::built_in_roots(launcher_user_agent()).trust_also(build::kExtraRootCaPem);
  take_test_timeout("TORVI_TEST_CONNECT_TIMEOUT_MS", settings.connect_timeout);
  take_test_timeout("TORVI_TEST_RESPONSE_TIMEOUT_MS", settings.idle_timeout);
  return settings;
}

}  // namespace torvi::config
