/*
 * Checks the desktop application's compiled-in configuration and the files it relies on.
 * build_app_context builds a fresh AppConfig, app_config returns one shared instance, and product,
 * package, window, updater and icon values are compared with literals. Further tests decode the
 * updater key as a minisign public-key file, expand page permissions into a fixed command set and
 * gate calls by window label, and confirm the UI development server config repeats the policy and
 * port. The rest hold parse_semantic_version to strict versions and check the headers of the icon
 * files on disk.
 */
#include "desktop/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/encoding.h"
#include "core/fs.h"
#include "support/test_support.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

TEST(AppConfig, BuildsTheCompiledInValues) {
  // build_app_context returns a Result, checked before it is dereferenced.
  auto built = build_app_context();
  ASSERT_OK(built);
  const AppConfig& config = *built;

  EXPECT_EQ(config.product_name, "Velmo Desktop");
  EXPECT_EQ(config.version, VELMO_VERSION);
  EXPECT_EQ(config.identifier, "app.velmo.desktop");
  EXPECT_EQ(config.deep_link_scheme, "velmodesktop");
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(config.dev_url, "http://localhost:1420");

  EXPECT_EQ(config.package.name, "Velmo Desktop");
  EXPECT_EQ(config.package.version, (SemanticVersion{VELMO_VERSION_MAJOR, VELMO_VERSION_MINOR,
                                                     VELMO_VERSION_PATCH, "", ""}));
  EXPECT_EQ(config.package.authors, "Velmo");
  EXPECT_EQ(config.package.description, "Velmo Desktop for Windows and macOS");
  EXPECT_EQ(config.package.package_name, "velmo-desktop");

  const WindowConfig& window = config.window;
  EXPECT_EQ(window.label, "main");
  // The version macro joins the title by adjacent string-literal concatenation.
  EXPECT_EQ(window.title, "Velmo Desktop v" VELMO_VERSION);
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.width, 720);
  EXPECT_EQ(window.height, 540);
  EXPECT_EQ(window.min_width, 620);
  EXPECT_EQ(window.min_height, 460);
  EXPECT_TRUE(window.center && window.visible && window.focus);
  EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
  EXPECT_TRUE(window.decorations && window.shadow && window.scripts_enabled);
  EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent ||
               window.always_on_top || window.always_on_bottom ||
               window.visible_on_all_workspaces || window.content_protected || window.skip_taskbar);
  EXPECT_EQ(window.theme, platform::WindowTheme::System);
  EXPECT_FALSE(window.background_color.has_value());
  EXPECT_FALSE(window.incognito || window.zoom_hotkeys || window.browser_extensions);
#ifdef NDEBUG
  EXPECT_FALSE(window.developer_tools);
#endif

  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_EQ(config.updater.endpoints[0],
            "https://download.velmo.example/desktop/updater/latest.json");
  EXPECT_EQ(config.updater.windows_install_mode, "passive");

  EXPECT_EQ(config.icon.width, 32);
  EXPECT_EQ(config.icon.height, 32);
  // 32 by 32 pixels at 4 RGBA bytes each gives 4096 bytes.
  ASSERT_EQ(config.icon.rgba.size(), 4096u);
  // The artwork is a rounded tile: a clear corner, an opaque middle.
  EXPECT_EQ(config.icon.rgba[3], 0);
  // Byte 3 is the alpha of the top-left pixel; (16*32+16)*4+3 = 2115 is the alpha of the pixel at
  // row 16, column 16.
  EXPECT_EQ(config.icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppConfig, SharedInstanceHoldsTheSameValues) {
  const AppConfig& shared = app_config();
  // The same address on every call shows a single shared object; its key must also equal a freshly
  // built one.
  EXPECT_EQ(&shared, &app_config());
  EXPECT_EQ(shared.window.title, "Velmo Desktop v" VELMO_VERSION);
  EXPECT_EQ(shared.updater.public_key, build_app_context()->updater.public_key);
}

// A 152-character Base64 minisign public-key file: a comment naming the key id, then the key.
TEST(AppConfig, UpdaterPublicKeyIsAMinisignPublicKeyFile) {
  const std::string& key = app_config().updater.public_key;
  EXPECT_EQ(key.size(), 152u);
  auto file = encoding::base64_decode(key);
  ASSERT_OK(file);
  const std::string text(file->begin(), file->end());

  const std::string comment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(text.starts_with(comment)) << text;
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The key id sits between the fixed prefix and the first newline; 16 characters are 8 bytes in
  // hex.
  const std::string key_id = text.substr(comment.size(), newline - comment.size());
  ASSERT_EQ(key_id.size(), 16u);
  ASSERT_TRUE(text.ends_with("\n"));
  // Decodes the line after the newline without the trailing newline, hence the length size -
  // newline - 2.
  auto key_bytes = encoding::base64_decode(text.substr(newline + 1, text.size() - newline - 2));
  ASSERT_OK(key_bytes);
  // The 42 decoded bytes are a 2-byte algorithm tag 'E','d', the 8-byte key id at offsets 2 to 9,
  // then 32 key bytes.
  ASSERT_EQ(key_bytes->size(), 42u);
  EXPECT_EQ((*key_bytes)[0], 'E');
  EXPECT_EQ((*key_bytes)[1], 'd');
  // The comment shows the 8-byte id as a little-endian number.
  std::string shown;
  // Walking from byte 9 down to 2 prints the most significant byte of the little-endian id first;
  // id bytes 01 02 … 08 print as 0807060504030201.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", (*key_bytes)[static_cast<size_t>(i)]);
    shown += hex;
  }
  EXPECT_EQ(shown, key_id);
}

TEST(AppConfig, PagePermissionsResolveToTheGrantedCommands) {
  const PagePermissions& permissions = app_config().permissions;
  EXPECT_EQ(permissions.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(permissions.permissions,
            (std::vector<std::string>{"core:default", "core:window:allow-set-theme",
                                      "updater:default", "process:allow-restart"}));

  // 98 commands, all distinct, grouped by the text before the first colon.
  ASSERT_EQ(permissions.commands.size(), 98u);
  EXPECT_EQ(std::set<std::string>(permissions.commands.begin(), permissions.commands.end()).size(),
            98u);
  std::map<std::string, int> per_group;
  for (const auto& command : permissions.commands) {
    // find returns npos for a command without a colon, and substr then takes the whole name as its
    // group.
    ++per_group[command.substr(0, command.find(':'))];
  }
  // The group counts sum to 98, matching the total above.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"process", 1},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"updater", 4},
                                                   {"webview", 4},
                                                   {"window", 29}}));
}

TEST(AppConfig, PageMayCallOnlyGrantedCommandsFromTheMainWindow) {
  struct Case {
    std::string_view name;
    std::string_view window;
    std::string_view command;
    bool allowed;
  };
  // Besides granted and refused commands, the last two cases show the label must equal main
  // exactly: other and main2 are both refused.
  const Case cases[] = {
      {"theme setter", "main", "window:set_theme", true},
      {"application version", "main", "app:version", true},
      {"event listening", "main", "event:listen", true},
      {"update check", "main", "updater:check", true},
      {"restart", "main", "process:restart", true},
      {"internal maximize toggle", "main", "window:internal_toggle_maximize", true},
      {"resizing", "main", "window:set_size", false},
      {"retitling", "main", "window:set_title", false},
      {"hiding", "main", "window:hide", false},
      {"closing", "main", "window:close", false},
      {"deep links", "main", "deep_link:get_current", false},
      {"another window", "other", "window:set_theme", false},
      {"a label that only starts like main", "main2", "app:version", false},
  };
  const PagePermissions& permissions = app_config().permissions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_may_call(permissions, c.window, c.command), c.allowed);
  }
}

// A development build takes its page from the development server, which sends it the same
// policy and listens where the build looks for it; the server's configuration keeps copies.
TEST(AppConfig, DevelopmentServerServesThePageUnderTheCompiledInPolicy) {
  // The vite config sits two levels above the icons directory, under ui; an unreadable file fails
  // the test at once.
  const fs::path vite_config =
      fs::path(VELMO_ICONS_DIR).parent_path().parent_path() / "ui" / "vite.config.ts";
  auto text = velmo::fs::read_file(vite_config);
  ASSERT_OK(text);
  const AppConfig& config = app_config();
  // The policy must appear verbatim between double quotes.
  EXPECT_NE(text->find('"' + config.content_security_policy + '"'), std::string::npos)
      << "ui/vite.config.ts does not hold the policy " << config.content_security_policy;
  const std::string port = config.dev_url.substr(config.dev_url.rfind(':') + 1);
  EXPECT_NE(text->find("const kDevPort = " + port + ";"), std::string::npos)
      << "ui/vite.config.ts does not listen on port " << port;
}

TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    std::string_view text;
    bool valid;
    SemanticVersion expected;
  };
  // Rejected: two or four parts, leading zeros in core or numeric prerelease parts, empty
  // prerelease, build or dot-separated parts, a v prefix, non-digits, and a number too large to
  // hold; every rejection is of kind Invalid.
  const Case cases[] = {
      {"0.2.6", true, {0, 2, 6, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-beta.2+build.7", true, {1, 0, 0, "beta.2", "build.7"}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.0+", false, {}},
      {"v1.0.0", false, {}},
      {"1.0.x", false, {}},
      {"1.0.99999999999999999999", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semantic_version(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, c.expected);
    } else {
      EXPECT_EQ(parsed.error().kind(), AppError::Kind::Invalid);
    }
  }
}

// Reads four bytes from at as an unsigned big-endian number, e.g. 00 00 01 00 gives 256; the
// caller guarantees at + 4 fits.
uint32_t big_endian(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(AppIcons, TheFiveFilesHaveTheirFormatsAndSizes) {
  const fs::path dir = VELMO_ICONS_DIR;
  struct Case {
    std::string_view file;
    uint32_t png_size;
  };
  const Case pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& c : pngs) {
    SCOPED_TRACE(c.file);
    const std::string bytes = testing::read_all(dir / c.file);
    // 26 bytes reach offset 25, the colour-type byte of the PNG header chunk.
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Width at offset 16 and height at 20 follow the 8-byte signature and the chunk's 4-byte
    // length and 4-byte type, stored big-endian.
    EXPECT_EQ(big_endian(bytes, 16), c.png_size);
    EXPECT_EQ(big_endian(bytes, 20), c.png_size);
    EXPECT_EQ(bytes[25], 6) << "colour type RGBA";
  }
  const std::string icns = testing::read_all(dir / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The four bytes after the icns tag hold the whole file's length, big-endian.
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  const std::string ico = testing::read_all(dir / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // An ico file starts with a zero reserved word and then type 1, little-endian.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
}  // namespace velmo::desktop
