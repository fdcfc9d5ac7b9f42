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

TEST(ClientSettings, TrustAlsoAppendsOnItsOwnLine) {
  http::ClientSettings settings;
  settings.root_certificates = "A";
  settings.trust_also("").trust_also("B\n").trust_also("C");
  EXPECT_EQ(settings.root_certificates, "A\nB\nC");
}

}  // namespace
}  // namespace torvi::config
