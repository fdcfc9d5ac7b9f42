// A development update service on loopback publishing launcher releases signed with a test key,
// with two small executables to publish and settings that point the launcher at the service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../tools/sign_envelope/launcher_release.h"
#include "support/update_service_fixture.h"
#include "update/manifest.h"

namespace torvi::test_support {

class LauncherServiceTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    write_text(temp_ / "build" / "Launcher.exe", executable(3 * 65536 + 1234, 1));
    write_text(temp_ / "build" / "torvi-launcher-bridge.exe", executable(70000, 2));
  }

  // An ELF-headed file of `size` bytes whose content depends on `variant`.
  static std::string executable(std::size_t size, int variant) {
    std::string data = std::string(
        "\x7f"
        "ELF",
        4);
    data.resize(size);
    for (std::size_t i = 4; i < size; ++i) data[i] = static_cast<char>((i * 7 + variant) ^ (i >> 9));
    return data;
  }

  std::filesystem::path published() const { return temp_ / "published"; }
  std::filesystem::path built(const std::string& name) const { return temp_ / "build" / name; }

  signing::LauncherRelease release(const std::string& version, const std::string& notes = "") const {
    return signing::launcher_release(version, notes.empty() ? "Notes of " + version + "." : notes,
                                     built("Launcher.exe"), built("torvi-launcher-bridge.exe"));
  }
  // Publishes `release` as the service's current launcher release.
  std::string publish(const signing::LauncherRelease& release) const {
    return signing::publish_launcher_release(release, *pair_, published());
  }

  std::unique_ptr<DevService> start(std::vector<std::string> extra = {}) {
    std::filesystem::create_directories(published());
    std::vector<std::string> args = {"--published", published().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto service = start_service(std::move(args));
    settings_.document_url =
        "https://127.0.0.1:" + std::to_string(service->docs_port()) + "/desktop-updates/launcher.json";
    settings_.download_base = "https://127.0.0.1:" + std::to_string(service->cdn_port()) + "/windows/launcher";
    trust_services(settings_);
    return service;
  }

  // Lines of the service's log that name `part`.
  static std::vector<std::string> log_lines(const DevService& service, const std::string& part) {
    std::vector<std::string> lines;
    for (auto& line : service.log()) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  update::LauncherUpdateSettings settings_;
};

}  // namespace torvi::test_support
