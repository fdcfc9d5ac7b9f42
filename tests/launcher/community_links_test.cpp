/*
 * Checks that open_community_link maps exactly four kind names to the matching address of a
 * CommunityLinks set and hands that address to an injected opener. Recorder captures each address
 * passed to the opener and returns a preset Status, so tests see both what was opened and how a
 * refusal is reported.
 */
#include "launcher/community_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace torvi;
using namespace torvi::launcher;

namespace {

// Each kind has a distinct address, so a mix-up between kinds shows as a wrong recorded address.
const CommunityLinks kLinks{"https://example.test/", "https://social.test/page", "https://social.test/groups/g",
                            "https://cdn.example.test/android/Game.apk"};

struct Recorder {
  std::vector<std::string> opened;
  Status answer;
  // The lambda captures this, so the Recorder must outlive every use of the opener it returns.
  LinkOpener opener() {
    return [this](const std::string& uri) {
      opened.push_back(uri);
      return answer;
    };
  }
};

TEST(CommunityLinks, EachKindOpensItsAddress) {
  const std::pair<const char*, std::string> cases[] = {
      {"website", kLinks.website}, {"page", kLinks.page}, {"group", kLinks.group}, {"android", kLinks.android}};
  for (const auto& [kind, address] : cases) {
    Recorder recorder;
    EXPECT_TRUE(open_community_link(kind, recorder.opener(), kLinks)) << kind;
    EXPECT_EQ(recorder.opened, std::vector<std::string>{address}) << kind;
  }
}

// Matching is exact: case, surrounding whitespace, a trailing newline or an embedded NUL all give
// the unknown-link error and leave the opener uncalled.
TEST(CommunityLinks, OtherTextsOpenNothing) {
  for (const char* kind : {"Website", "web", "", "website ", " page", "ANDROID", "group\n"}) {
    Recorder recorder;
    EXPECT_EQ(open_community_link(kind, recorder.opener(), kLinks).error(), "Unknown community link.") << kind;
    EXPECT_TRUE(recorder.opened.empty()) << kind;
  }
  Recorder recorder;
  EXPECT_EQ(open_community_link(std::string_view("page\0", 5), recorder.opener(), kLinks).error(),
            "Unknown community link.");
}

// The opener's own error text is replaced by one fixed sentence.
TEST(CommunityLinks, RefusedOpenIsOneSentence) {
  Recorder recorder;
  recorder.answer = fail("No application is registered as handling this file");
  EXPECT_EQ(open_community_link("group", recorder.opener(), kLinks).error(),
            "Your default browser could not open this link.");
}

// The built-in set must use https for every address and point the android link at an .apk under an
// /android/ path.
TEST(CommunityLinks, ConfiguredAddressesAreHttpsAndAndroidIsAnApk) {
  const CommunityLinks& links = configured_community_links();
  for (const std::string* address : {&links.website, &links.page, &links.group, &links.android}) {
    EXPECT_TRUE(address->starts_with("https://")) << *address;
  }
  EXPECT_NE(links.android.find("/android/"), std::string::npos);
  EXPECT_TRUE(links.android.ends_with(".apk"));
}

}  // namespace
