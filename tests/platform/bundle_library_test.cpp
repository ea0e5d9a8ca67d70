#include "platform/bundle_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_support.h"

namespace velmo::platform {
namespace {

// A shared library this process has loaded already, by its absolute path.
std::string loaded_library(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) {
      return line.substr(slash);
    }
  }
  return {};
}

struct TestEntry {
  static constexpr const char* kSymbol = "velmo_test_entry";
  static constexpr unsigned kRevision = 7;
  unsigned revision;
  int answer;
};

TEST(BundleLibraryTest, LoadsTheEntryOfItsRevision) {
  auto entry = load_library_entry<TestEntry>(VELMO_TEST_ENTRY_LIBRARY);
  ASSERT_OK(entry);
  EXPECT_EQ((*entry)->answer, 42);
}

TEST(BundleLibraryTest, RefusesWhatIsNotTheProgramsLibrary) {
  testing::TempDir dir;
  const std::string other = loaded_library("libstdc++");
  ASSERT_FALSE(other.empty());
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    unsigned revision;
    std::string_view says;
  };
  const Case cases[] = {
      // A bare name would be looked up along LD_LIBRARY_PATH, which anyone starting the
      // program can set.
      {"a name without a folder", "libvelmo-test.so", 7, "not absolute"},
      {"a missing file", dir.path() / "libvelmo-test.so", 7, "cannot load a bundle library"},
      {"another library", other, 7, "does not belong to this program"},
      // A library left from another build of the program.
      {"another revision", VELMO_TEST_ENTRY_LIBRARY, 8, "does not belong to this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_library_entry(c.path, TestEntry::kSymbol, c.revision);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().display().find(c.says), std::string::npos) << loaded.error().display();
  }
}

}  // namespace
}  // namespace velmo::platform
