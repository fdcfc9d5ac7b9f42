// A fixture for tests against the development update service: a test CA and a signing key made
// once per suite, a temporary folder, services started in folders of their own below it, and
// settings that make a client trust them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/sign_envelope/signing.h"
#include "config/app_config.h"
#include "support/dev_service.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"

namespace torvi::test_support {

class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki(make_test_pki());
    pair_ = new signing::KeyPair(signing::make_keypair());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pair_;
  }

  // Each start gets a fresh folder, so the logs of a service started again stay apart.
  std::unique_ptr<DevService> start_service(std::vector<std::string> arguments) {
    ++starts_;
    return std::make_unique<DevService>(temp_ / ("service" + std::to_string(starts_)), *pki_, std::move(arguments));
  }

  // Points `settings` (any settings with an update key and a client) at the test CA and key, with
  // timeouts short enough that a stalled service fails a test instead of hanging it.
  template <class Settings>
  static void trust_services(Settings& settings) {
    settings.update_public_key = pair_->public_text();
    settings.client.root_certificates = pki_->ca_pem;
    settings.client.connect_timeout = std::chrono::seconds(5);
    settings.client.idle_timeout = std::chrono::seconds(2);
    settings.client.user_agent = config::launcher_user_agent();
  }

  static TestPki* pki_;
  static signing::KeyPair* pair_;
  TempFolder temp_;

 private:
  int starts_ = 0;
};

inline TestPki* UpdateServiceTest::pki_ = nullptr;
inline signing::KeyPair* UpdateServiceTest::pair_ = nullptr;

}  // namespace torvi::test_support
