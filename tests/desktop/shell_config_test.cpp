#include <gtest/gtest.h>

#include "desktop/app_config.h"
#include "desktop/application.h"

namespace velmo::desktop {
namespace {

// A released program loads the embedded page only and opens no inspector, whatever its
// environment says; the debug configuration is the development build.
TEST(ShellConfig, OnlyTheDevelopmentBuildLoadsTheDevelopmentServerOrTakesAnInspector) {
  const platform::ShellConfig config = shell_config(app_config(), "/nonexistent/data");
#ifdef NDEBUG
  EXPECT_FALSE(config.dev_url.has_value());
  EXPECT_FALSE(config.inspector_from_environment);
  EXPECT_FALSE(config.developer_tools);
#else
  EXPECT_EQ(config.dev_url, "http://localhost:1420");
  EXPECT_TRUE(config.inspector_from_environment);
  EXPECT_TRUE(config.developer_tools);
#endif
  // The page's downloads go through the system's save dialog.
  EXPECT_FALSE(config.choose_download_path);
  EXPECT_EQ(config.data_dir, "/nonexistent/data/webview");
}

}  // namespace
}  // namespace velmo::desktop
