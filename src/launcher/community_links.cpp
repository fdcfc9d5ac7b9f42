/*
 * Maps a link kind from the page to one of four configured addresses and opens that address. The
 * opener and the links are parameters; the command passes the desktop's default handler and relies
 * on the build's addresses as the default.
 */
#include "launcher/community_links.h"

#include "build_settings.h"
#include "platform/opener.h"

namespace torvi::launcher {

const CommunityLinks& configured_community_links() {
  // The build's addresses are copied into strings once, on first use.
  static const CommunityLinks links{build::kLinkWebsite, build::kLinkPage, build::kLinkGroup, build::kLinkAndroid};
  return links;
}

Status open_community_link(std::string_view kind, const LinkOpener& open, const CommunityLinks& links) {
  const std::string* address = nullptr;
  // Any kind outside the four, including a difference only in case, is refused before the opener
  // is called.
  if (kind == "website") {
    address = &links.website;
  } else if (kind == "page") {
    address = &links.page;
  } else if (kind == "group") {
    address = &links.group;
  } else if (kind == "android") {
    address = &links.android;
  } else {
    return fail("Unknown community link.");
  }
  // The reason stays with the system; the page gets one sentence.
  if (!open(*address)) return fail("Your default browser could not open this link.");
  return {};
}

std::vector<CommandEntry> community_link_commands() {
  return {
      {"open_community_link",
       true,
       {{"link", ArgType::string}},
       [](App&, const LauncherContext&, const nlohmann::json& args) -> Result<std::string> {
         // Runs inline on the calling thread; success answers JSON null, and a failure answers one
         // of the two sentences above.
         if (auto opened = open_community_link(string_arg(args, "link"), platform::open_with_default_handler);
             !opened) {
           return fail(opened.error());
         }
         return std::string(kNullAnswer);
       }},
  };
}

}  // namespace torvi::launcher
