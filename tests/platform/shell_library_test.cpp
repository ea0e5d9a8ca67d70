#include "platform/shell_library.h"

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

TEST(ShellLibraryTest, RefusesWhatIsNotTheShellsLibrary) {
  testing::TempDir dir;
  const std::string other = loaded_library("libstdc++");
  ASSERT_FALSE(other.empty());
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::string_view says;
  };
  const Case cases[] = {
      // A bare name would be looked up along LD_LIBRARY_PATH, which anyone starting the
      // program can set.
      {"a name without a folder", kShellLibraryFile, "not absolute"},
      {"a missing file", dir.path() / kShellLibraryFile, "cannot load the window library"},
      {"another library", other, "does not belong to this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_shell_library(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().display().find(c.says), std::string::npos) << loaded.error().display();
  }
}

}  // namespace
}  // namespace velmo::platform
