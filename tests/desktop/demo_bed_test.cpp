// The demo account's bed as the test build meets it: the application keeps its compiled-in
// addresses, its clients are routed to the bed (ContextSettings::connect_to, set by the test
// hooks), and the bed's certificate names the hosts. Each demo key then answers its tests as
// its status says.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/account_commands.h"
#include "desktop/commands/keys_commands.h"
#include "desktop_test_support.h"
#include "hub/auth.h"
#include "testbed/demo.h"

namespace velmo {
namespace {

using testing::DesktopFixture;

testbed::TestBed start_demo_bed() {
  testbed::Options options;
  options.host_names.assign(testbed::kDemoHosts.begin(), testbed::kDemoHosts.end());
  testbed::TestBed bed = VELMO_MUST(testbed::TestBed::start(std::move(options)));
  testbed::serve_demo(bed, {.refused_images = false, .image_piece_delay = {}});
  return bed;
}

// The compiled-in addresses, with every demo host reached at the bed.
desktop::ContextSettings routed_to(const testbed::TestBed& bed) {
  desktop::ContextSettings settings;
  settings.ca_file = bed.ca_file();
  for (std::string_view host : testbed::kDemoHosts)
    settings.connect_to.push_back({std::string(host), 443, "127.0.0.1", bed.port()});
  return settings;
}

class DemoBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.ctx->addresses(), desktop::Addresses::compiled_in());
    ASSERT_OK(auth::save_session({"demo-access-token", "demo-refresh-token", 3600}));
  }

  testbed::TestBed m_bed = start_demo_bed();
  DesktopFixture f{testing::Publish::State, routed_to(m_bed)};
};

TEST_F(DemoBedTest, TheHubIsReachedUnderItsOwnNameAndNamesTheProductionModelApi) {
  Result<KeyList> list = desktop::list_api_keys(*f.ctx, f.state());
  ASSERT_OK(list);
  EXPECT_EQ(list->api_base_url, "https://api.velmo.example/v1");
  EXPECT_EQ(list->keys.size(), 4u);
  bool asked = false;
  for (const testbed::LoggedRequest& request : m_bed.requests()) {
    if (request.path != "/api/v1/keys") continue;
    asked = true;
    EXPECT_EQ(request.header("Host"), "hub.velmo.example");
  }
  EXPECT_TRUE(asked);
}

TEST_F(DemoBedTest, EachKeyAnswersItsTestsAsItsStatusSays) {
  constexpr std::string_view kExpired = "Key 无效或已停用：This key expired on 2024-01-01.";
  constexpr std::string_view kUsedUp = "请求过多或额度已用完：This key has used all of its quota.";
  struct Case {
    std::string_view key_name;
    KeyTestTarget target;
    // The error of the model list, or none when it lists the target's models.
    std::optional<std::string_view> models_error;
    // The test's failure text, or none when it passes.
    std::optional<std::string_view> test_error;
  };
  const Case cases[] = {
      {"MacBook", KeyTestTarget::Codex, std::nullopt, std::nullopt},
      {"Studio", KeyTestTarget::Claude, std::nullopt, std::nullopt},
      {"Team", KeyTestTarget::Codex, std::nullopt, kUsedUp},
      {"Team", KeyTestTarget::Claude, std::nullopt, kUsedUp},
      {"Old laptop", KeyTestTarget::Codex, kExpired, kExpired},
      {"Old laptop", KeyTestTarget::Claude, kExpired, kExpired},
  };
  const KeyList list = VELMO_MUST(desktop::list_api_keys(*f.ctx, f.state()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_name) + " for " + std::string(key_test::target_name(c.target)));
    const ApiKey* key = nullptr;
    for (const ApiKey& listed : list.keys) {
      if (listed.name == c.key_name) key = &listed;
    }
    ASSERT_NE(key, nullptr);

    Result<std::vector<std::string>> models =
        desktop::key_models(*f.ctx, *key, list.api_base_url, c.target);
    if (c.models_error) {
      ASSERT_FALSE(models.has_value());
      EXPECT_EQ(models.error().display(), *c.models_error);
    } else {
      ASSERT_OK(models);
      ASSERT_FALSE(models->empty());
    }
    const std::string model = c.target == KeyTestTarget::Claude ? "claude-sonnet-4" : "gpt-5";
    Result<KeyTestReport> report =
        desktop::test_api_key(*f.ctx, *key, list.api_base_url, c.target, model);
    ASSERT_OK(report);
    EXPECT_EQ(report->ok, !c.test_error.has_value()) << report->detail;
    if (c.test_error) {
      EXPECT_EQ(report->detail, *c.test_error);
    } else {
      EXPECT_TRUE(report->detail.starts_with("连接正常 · ")) << report->detail;
    }
  }
}

}  // namespace
}  // namespace velmo
