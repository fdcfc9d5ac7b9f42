// A project root, an application-data folder and the fake launcher service (a real child
// process, tools/fake_service) with its log and fault script, for the bridge's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/layout.h"
#include "launcher/service_bridge.h"
#include "launcher/state.h"
#include "support/temp_folder.h"

namespace torvi::test_support {

class ServiceWorld {
 public:
  ServiceWorld() {
    write_text(dir_ / "project" / "config" / "remote-launcher.json", "{}");
    std::filesystem::create_directories(dir_ / "appdata");
    ::setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
    ::setenv("TORVI_FAKE_SERVICE_LOG", log_path().c_str(), 1);
    ::unsetenv("TORVI_FAKE_SERVICE_SCRIPT");
  }
  ~ServiceWorld() {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("TORVI_FAKE_SERVICE_LOG");
    ::unsetenv("TORVI_FAKE_SERVICE_SCRIPT");
  }

  // Directives for the fake service (see tools/fake_service); read when the service starts.
  void script(const std::string& text) {
    write_text(dir_ / "script.txt", text);
    ::setenv("TORVI_FAKE_SERVICE_SCRIPT", (dir_ / "script.txt").c_str(), 1);
  }

  // Points `bridge` at the fake service and the project root's places, as the setup step would.
  void attach(launcher::ServiceBridge& bridge) const {
    bridge.places = std::make_shared<const game::InstallationPlaces>(game::resolve_installation_places(root()));
    bridge.service_executable = std::filesystem::path(TORVI_FAKE_SERVICE_PATH);
  }

  std::filesystem::path root() const { return std::filesystem::canonical(dir_ / "project"); }
  std::filesystem::path app_data() const { return dir_ / "appdata"; }
  std::filesystem::path log_path() const { return dir_ / "service.log"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
    return records;
  }
  // The request lines exactly as the service read them (without their line feed).
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& record : log()) {
      if (record["event"] == "request") lines.push_back(record["line"].get<std::string>());
    }
    return lines;
  }
  int starts() const {
    int count = 0;
    for (const auto& record : log()) count += record["event"] == "start";
    return count;
  }

 private:
  TempFolder dir_;
};

}  // namespace torvi::test_support
