#include "update/launcher_update_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace torvi::update;

namespace {

class ResultFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvi-result-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read_with(const std::string& contents) {
    std::ofstream(dir_ / ".launcher-update-result.json", std::ios::binary | std::ios::trunc) << contents;
    return read_update_result_message(dir_);
  }
  fs::path dir_;
};

TEST_F(ResultFile, MessageOrDefault) {
  const std::string def = "Check for launcher updates.";
  EXPECT_EQ(read_update_result_message(dir_), def);
  EXPECT_EQ(read_update_result_message(std::nullopt), def);
  struct Case {
    std::string contents;
    std::string message;
  };
  const Case cases[] = {
      {R"({"success":true,"message":"Launcher updated to 0.3.0."})", "Launcher updated to 0.3.0."},
      {R"({"success":false,"message":"Launcher updated to 0.3.0."})", "Launcher updated to 0.3.0."},
      {R"( {"message":""} )", ""},
      {R"({"message":"caf\u00e9 \"x\""})", "caf\xc3\xa9 \"x\""},
      {R"(["message"])", def},
      {R"({"message":3})", def},
      {R"({"message":null})", def},
      {R"({"message":{}})", def},
      {R"({"message":"x")", def},
      {"", def},
  };
  for (const auto& c : cases) EXPECT_EQ(read_with(c.contents), c.message) << c.contents;
}

TEST_F(ResultFile, SizeLimitIsInclusive) {
  std::string head = R"({"message":"ok"})";
  std::string exact = head + std::string(4096 - head.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(read_with(exact), "ok");
  EXPECT_EQ(read_with(exact + " "), "Check for launcher updates.");
}

TEST_F(ResultFile, FolderInsteadOfFileGivesDefault) {
  fs::create_directories(dir_ / ".launcher-update-result.json");
  EXPECT_EQ(read_update_result_message(dir_), "Check for launcher updates.");
}

TEST(LauncherUpdateStatus, InitialRecord) {
  auto updates = create_updates("Check for launcher updates.");
  EXPECT_EQ(launcher_update_status(*updates),
            R"({"current_version":"0.2.8","available_version":null,"notes":"","phase":"idle","message":"Check for launcher updates.","downloaded":0,"total":0})");
  // The outcome of the last update is sent as the message and nothing more.
  EXPECT_EQ(launcher_update_status(*create_updates("Launcher updated to 0.2.9.")),
            R"({"current_version":"0.2.8","available_version":null,"notes":"","phase":"idle","message":"Launcher updated to 0.2.9.","downloaded":0,"total":0})");
}

}  // namespace
