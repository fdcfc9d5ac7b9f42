#include "platform/opener.h"

#include <gtest/gtest.h>

#include "launcher/community_links.h"

using namespace torvi;

namespace {

// No desktop has a handler for this scheme, so GIO refuses to open it.
TEST(Opener, AnAddressWithoutAHandlerIsRefused) {
  EXPECT_FALSE(platform::open_with_default_handler("torvi-unhandled-test://example.test/"));
  launcher::CommunityLinks links{"torvi-unhandled-test://site/", "", "", ""};
  EXPECT_EQ(launcher::open_community_link("website", platform::open_with_default_handler, links).error(),
            "Your default browser could not open this link.");
}

}  // namespace
