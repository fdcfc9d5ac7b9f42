// The public JSON parsing suite, run through the strict reader.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "support/temp_folder.h"

namespace torvi {
namespace {

namespace fs = std::filesystem;

// The suite lives beside the repository: <repo>/../shared/vectors.
fs::path suite_folder() {
#ifdef TORVI_VECTORS_DIR
  const fs::path vectors = TORVI_VECTORS_DIR;
#else
  const fs::path vectors =
      fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shared" / "vectors";
#endif
  return vectors / "json-test-suite" / "test_parsing";
}

struct Sample {
  std::string name;
  std::string bytes;
};

std::vector<Sample> samples(char kind) {
  std::vector<Sample> out;
  const fs::path folder = suite_folder();
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != kind || name[1] != '_') continue;
    out.push_back({name, test_support::read_text(entry.path())});
  }
  std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
  return out;
}

const JsonReadOptions kOptions{.max_bytes = 1 << 24};

class JsonSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(suite_folder())) GTEST_SKIP() << "no JSON test suite at " << suite_folder();
  }
};

TEST_F(JsonSuite, EveryMustRefuseCaseIsRefused) {
  const auto cases = samples('n');
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto value = read_json(c.bytes, kOptions);
    EXPECT_FALSE(value) << c.name << " was accepted as " << write_json_sorted(*value);
  }
}

TEST_F(JsonSuite, MustAcceptCasesAreAcceptedUnlessTheyBreakOurStricterRules) {
  // Valid JSON that names a member twice.
  const std::set<std::string> refused_by_design = {
      "y_object_duplicated_key.json",
      "y_object_duplicated_key_and_value.json",
  };
  const auto cases = samples('y');
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto value = read_json(c.bytes, kOptions);
    if (refused_by_design.contains(c.name)) {
      EXPECT_FALSE(value) << c.name;
    } else {
      EXPECT_TRUE(value) << c.name << ": " << value.error();
      if (value) {
        EXPECT_TRUE(is_valid_utf8(write_json_sorted(*value))) << c.name;
      }
    }
  }
}

TEST_F(JsonSuite, ImplementationDefinedCasesNeverBreakOurRules) {
  const auto cases = samples('i');
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto value = read_json(c.bytes, kOptions);
    // Text that is not UTF-8 (invalid bytes, UTF-16) and a byte-order mark are
    // always refused, and so is nesting beyond the limit.
    if (!is_valid_utf8(c.bytes) || c.bytes.starts_with("\xEF\xBB\xBF") ||
        c.name == "i_structure_500_nested_arrays.json") {
      EXPECT_FALSE(value) << c.name;
    }
    // Whatever is accepted writes back as valid UTF-8 and reads again.
    if (value) {
      const std::string written = write_json_sorted(*value);
      EXPECT_TRUE(is_valid_utf8(written)) << c.name;
      EXPECT_TRUE(read_json(written, kOptions)) << c.name;
    }
  }
}

}  // namespace
}  // namespace torvi
