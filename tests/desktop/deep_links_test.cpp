/*
 * Tests the desktop's deep-link handling and its opening of announcement links. A valid apply-key
 * link is parked in the shared state, announced to the page as an "apply-key-request" payload, and
 * shows the window. A malformed apply-key link posts an error on "hub-auth-error" and shows the
 * window, but it keeps any request already parked. Links that are not apply-key links leave no
 * observation at all. Announcement links reach the fixture's opener in a normalised form, or they
 * fail with a fixed message.
 */
#include "desktop/deep_links.h"

#include <gtest/gtest.h>

#include "desktop_test_support.h"

namespace velmo {
namespace {

using platform::Json;
using testing::DesktopFixture;

// This is the exact text expected on "hub-auth-error" for each malformed apply-key link.
constexpr const char* kInvalid = "一键配置链接无效，请回到 Velmo 控制台重新点击“一键配置”。";

// Counts the observations whose "window" field is "show"; observations without that field default
// to "" and are not counted.
std::size_t shows(const testing::HeadlessShell& shell) {
  std::size_t n = 0;
  for (const Json& o : shell.observations()) {
    if (o.value("window", "") == "show") ++n;
  }
  return n;
}

TEST(DeepLinksTest, AValidApplyKeyLinkIsParkedAnnouncedAndShowsTheWindow) {
  DesktopFixture f;
  desktop::handle_deep_links(*f.ctx, {"velmodesktop://apply-key?key_id=12&client=codex"});
  // The announcement carries a null payload, so the request itself stays in the state until it is
  // taken.
  EXPECT_EQ(f.shell.payloads("apply-key-request"), std::vector<Json>{nullptr});
  EXPECT_EQ(shows(f.shell), 1u);
  // Taking the request through the command returns the parked request and clears it, so the plain
  // take below finds nothing.
  EXPECT_EQ(VELMO_MUST(desktop::take_apply_key_request_command(*f.ctx, f.state())),
            (ApplyKeyRequest{12, ApplyKeyClient::Codex}));
  EXPECT_EQ(desktop::take_apply_key_request(f.state()), std::nullopt);
}

TEST(DeepLinksTest, TheNewestValidRequestWinsAndInvalidLinksKeepIt) {
  DesktopFixture f;
  // Query parameters may come in any order. The second link replaces the first, and each one is
  // announced.
  desktop::handle_deep_links(*f.ctx, {"velmodesktop://apply-key?key_id=1&client=codex",
                                      "velmodesktop://apply-key?client=claude&key_id=2"});
  EXPECT_EQ(f.shell.payloads("apply-key-request").size(), 2u);

  // Each link fails for its own reason: a zero key_id, no client, an unknown client, or a repeated
  // key_id.
  const char* invalid[] = {
      "velmodesktop://apply-key?key_id=0&client=codex",
      "velmodesktop://apply-key?key_id=3",
      "velmodesktop://apply-key?key_id=3&client=gpt",
      "velmodesktop://apply-key?key_id=3&key_id=4&client=codex",
  };
  for (const char* link : invalid) {
    SCOPED_TRACE(link);
    // Measured per link, so each invalid link must add exactly one show.
    const std::size_t before = shows(f.shell);
    desktop::handle_deep_links(*f.ctx, {link});
    EXPECT_EQ(f.shell.payloads("hub-auth-error").back(), kInvalid);
    EXPECT_EQ(shows(f.shell), before + 1);
  }
  EXPECT_EQ(desktop::take_apply_key_request(f.state()),
            (ApplyKeyRequest{2, ApplyKeyClient::Claude}));
}

TEST(DeepLinksTest, LinksThatAreNotApplyKeyLinksNeitherParkNorShow) {
  DesktopFixture f;
  desktop::handle_deep_links(*f.ctx, {
                                         // Another host in other letter case goes to the sign-in,
                                         // which drops it.
                                         "velmodesktop://Apply-Key?key_id=1&client=codex",
                                         "https://apply-key?key_id=1&client=codex",
                                         "velmodesktop://auth/callback?code=c&state=s",
                                         "not a link",
                                     });
  EXPECT_TRUE(f.shell.observations().empty());
  EXPECT_EQ(desktop::take_apply_key_request(f.state()), std::nullopt);
}

TEST(DeepLinksTest, AnnouncementLinksOpenInTheirNormalisedForm) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> opened;
    std::string error;
  };
  // Blanks around the URL, including U+3000 and a newline, are trimmed, and inner blanks become
  // %20. Scheme and host are lowercased, and an empty path becomes "/". Only http and https open.
  const Case cases[] = {
      {"blanks around and inside", " \u3000https://example.com/a b?x=1 \n",
       "https://example.com/a%20b?x=1", ""},
      {"capitals and no path", "HTTPS://EXAMPLE.COM", "https://example.com/", ""},
      {"plain http", "http://example.com/x", "http://example.com/x", ""},
      {"mail link", "mailto:a@example.com", std::nullopt, "只能打开网页链接。"},
      {"no absolute URL", "example.com/x", std::nullopt, "链接地址无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps opener.urls() to this case's URL alone.
    DesktopFixture f;
    auto opened = desktop::open_announcement_link(*f.ctx, c.url);
    if (c.opened) {
      ASSERT_OK(opened);
      EXPECT_EQ(f.opener.urls(), std::vector<std::string>{*c.opened});
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), c.error);
      EXPECT_TRUE(f.opener.urls().empty());
    }
  }
}

TEST(DeepLinksTest, AFailingOpenerIsReportedInItsOwnWords) {
  DesktopFixture f;
  // The failing opener's own message follows the fixed prefix in the displayed error.
  f.opener.fail(AppError::io("xdg-open exited with 4"));
  auto opened = desktop::open_announcement_link(*f.ctx, "https://example.com");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "无法打开链接：xdg-open exited with 4");
}

}  // namespace
}  // namespace velmo
