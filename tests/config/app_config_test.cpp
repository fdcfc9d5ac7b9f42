/*
 * Pins the launcher's fixed configuration. That covers the user agent built from the current
 * version, HTTP settings that begin with the built-in roots, the production content security
 * policy and how script hashes are inserted into it, the single main window's size and flags, and
 * the capability list that allows three window operations to the main window only.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include "support/version.h"

namespace torvi::config {
namespace {

TEST(LauncherHttpSettings, CarryTheProductUserAgentAndTheBuiltInRoots) {
  EXPECT_EQ(launcher_user_agent(), "TORVI-KALDE-Launcher/" + test_support::kCurrentVersion);
  const http::ClientSettings settings = launcher_http_settings();
  EXPECT_EQ(settings.user_agent, launcher_user_agent());
  EXPECT_TRUE(settings.root_certificates.starts_with(http::built_in_root_certificates()));
}

TEST(ApplicationConfig, PolicyAndCapability) {
  auto config = build_application_config();
  EXPECT_EQ(config.production_csp,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'; form-action 'none'");
  // The hashes go right after 'self' in script-src and leave the other directives in place; only
  // the first 66 characters are compared.
  EXPECT_EQ(csp_with_script_hashes(config.production_csp, {"'sha256-a'", "'sha256-b'"}).substr(0, 66),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style");
  EXPECT_EQ(config.development_csp.find("font-src"), std::string::npos);
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.title, "Torvi Kalde");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1200, 760));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(960, 640));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  for (const char* op : {"window.minimize", "window.toggle_maximize", "window.start_dragging"}) {
    EXPECT_TRUE(capability_allows(config, "main", op)) << op;
    // Any other window label gets none of these operations.
    EXPECT_FALSE(capability_allows(config, "other", op)) << op;
  }
  for (const char* op :
       {"window.close", "window.hide", "window.internal_toggle_maximize", "app.exit", "tray.new", ""}) {
    // Related names, other scopes and the empty string are refused even for main.
    EXPECT_FALSE(capability_allows(config, "main", op)) << op;
  }
}

}  // namespace
}  // namespace torvi::config
