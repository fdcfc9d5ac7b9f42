// The four community links: each kind the page may ask for and the address it opens.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_entry.h"
#include "platform/result.h"

namespace torvi::launcher {

struct CommunityLinks {
  std::string website;
  std::string page;
  std::string group;
  std::string android;
};

// The addresses this build was configured with.
const CommunityLinks& configured_community_links();

using LinkOpener = std::function<Status(const std::string& uri)>;

// Opens the address of `kind` ("website", "page", "group", "android", matched exactly) with
// `open`. Unknown kinds open nothing.
Status open_community_link(std::string_view kind, const LinkOpener& open,
                           const CommunityLinks& links = configured_community_links());

// The table entry of `open_community_link`, inline, opening with the desktop's default handler.
std::vector<CommandEntry> community_link_commands();

}  // namespace torvi::launcher
