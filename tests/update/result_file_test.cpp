/*
 * Tests the update-result file in a launcher folder. read_update_result_message returns the file's
 * message or a default, read_failed_recovery returns a failed recovery's message only for a
 * matching journal digest, and write_update_result writes the record. The fixture writes raw
 * contents into a temporary folder and reads them back, so each case shows one rule of the reader.
 */
#include "update/result_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

class ResultFile : public ::testing::Test {
 protected:
  // Writes the contents under the result file's name and reads the message back through the public
  // reader.
  std::string read_with(const std::string& contents) {
    write_text(dir_ / ".launcher-update-result.json", contents);
    return read_update_result_message(dir_);
  }
  TempFolder temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(ResultFile, MessageOrDefault) {
  const std::string def = "Check for launcher updates.";
  // No file, or no folder given at all, yields the default.
  EXPECT_EQ(read_update_result_message(dir_), def);
  EXPECT_EQ(read_update_result_message(std::nullopt), def);
  struct Case {
    std::string contents;
    std::string message;
  };
  // Only an object whose message is a string is taken. success is neither needed nor consulted,
  // escapes are decoded, and an empty message is kept. Any other shape, truncated text, an empty
  // file or a repeated member gives the default.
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
      // A member named twice is refused, whichever it is.
      {R"({"message":"first","message":"second"})", def},
      {R"({"message":"Launcher updated to 0.3.0.","success":true,"success":false})", def},
  };
  for (const auto& c : cases) EXPECT_EQ(read_with(c.contents), c.message) << c.contents;
}

TEST_F(ResultFile, SizeLimitIsInclusive) {
  std::string head = R"({"message":"ok"})";
  // Pads to exactly 4096 bytes with trailing blanks: that size is read, one more byte gives the
  // default.
  std::string exact = head + std::string(4096 - head.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(read_with(exact), "ok");
  EXPECT_EQ(read_with(exact + " "), "Check for launcher updates.");
}

TEST_F(ResultFile, FolderInsteadOfFileGivesDefault) {
  // A folder under the file's name is read as no result.
  fs::create_directories(dir_ / ".launcher-update-result.json");
  EXPECT_EQ(read_update_result_message(dir_), "Check for launcher updates.");
}

TEST_F(ResultFile, FailedRecoveryNamingAMemberTwiceIsNotTaken) {
  const std::string digest(64, 'a');
  // Left without its closing brace so a repeated member can be appended before the brace is added.
  const std::string record = R"({"journal_sha256":")" + digest + R"(","message":"Disk full","success":false)";
  write_text(dir_ / kUpdateResultFileName, record + "}");
  EXPECT_EQ(read_failed_recovery(dir_, digest), "Disk full");
  // Repeating either message or journal_sha256 makes the record unusable, even though the first
  // values would match.
  const std::string repeats[] = {R"(,"message":"Other")", R"(,"journal_sha256":")" + digest + "\""};
  for (const std::string& repeated : repeats) {
    write_text(dir_ / kUpdateResultFileName, record + repeated + "}");
    EXPECT_EQ(read_failed_recovery(dir_, digest), std::nullopt) << repeated;
  }
}

TEST_F(ResultFile, WrittenCompactWithMembersInNameOrder) {
  ASSERT_TRUE(write_update_result(dir_, true, "Launcher updated to 0.3.0."));
  // Written compact, with members sorted by name (message before success) and quotes inside the
  // message escaped.
  EXPECT_EQ(read_text(dir_ / kUpdateResultFileName), R"({"message":"Launcher updated to 0.3.0.","success":true})");
  ASSERT_TRUE(write_update_result(dir_, false, "Say \"no\""));
  EXPECT_EQ(read_text(dir_ / kUpdateResultFileName), R"({"message":"Say \"no\"","success":false})");
}

}  // namespace
}  // namespace torvi::update
