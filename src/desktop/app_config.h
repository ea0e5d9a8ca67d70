#pragma once

// The application's compiled-in shell configuration: product and package information, the one
// window, the page's content security policy, the deep-link and self-updater settings, the
// window icon and the shell commands the page may call. Nothing here is read from a file or the
// environment; changing a value means shipping a new build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/semver.h"
#include "platform/shell_app.h"

namespace velmo::desktop {

// The application's identifier. The program's start uses it alone (the single-instance guard's
// folder), without building the rest of the context.
inline constexpr std::string_view kAppIdentifier = "app.velmo.desktop";

// The self-updater's feed on the download host.
inline constexpr std::string_view kUpdateFeedUrl =
    "https://download.velmo.example/desktop/updater/latest.json";

using semver::parse_semantic_version;
using semver::SemanticVersion;

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = false;
  bool focus = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool decorations = false;
  bool shadow = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // The page document the window opens, from the application's own origin.
  std::string url;
  // The window follows the system until the page sets a theme.
  platform::WindowTheme theme = platform::WindowTheme::System;
  std::optional<std::string> background_color;
  // Webview: not private, so the page's local storage persists.
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool scripts_enabled = false;
  // The web inspector: never in a release build.
  bool developer_tools = false;
};

// The window icon: raw RGBA pixels, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Standard Base64 of a minisign public-key file (comment line with the key id, key line).
  std::string public_key;
  std::string windows_install_mode;
};

// The shell commands the page may call, and in which windows. The application's own commands
// are not subject to it.
struct PagePermissions {
  std::string capability;
  std::string description;
  std::vector<std::string> windows;      // window labels
  std::vector<std::string> permissions;  // the granted sets
  std::vector<std::string> commands;     // what the sets resolve to, "group:command"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string deep_link_scheme;
  PackageInfo package;
  // Without its script directive: the shell completes it for every served document.
  std::string content_security_policy;
  // The development server's address: a development build (the debug configuration) loads the
  // page from here instead of the embedded table, and answers the page's commands for its
  // origin. A release build never loads it.
  std::string dev_url;
  bool load_dev_url = false;
  WindowIcon icon;
  UpdaterConfig updater;
  PagePermissions permissions;
};

// Builds the context from the compiled-in values, parsing the version, the development server
// address and the window labels. The application runs it first, on its context thread, so that
// a value that does not parse ends start-up before anything else of it exists.
Result<AppConfig> build_app_context();

// The process's context, built by the first call. Aborts if the compiled-in values are broken,
// which build_app_context() has already reported by the time anything else asks.
const AppConfig& app_config();

// Whether the page in window `window_label` may call the shell command `command`.
bool page_may_call(const PagePermissions& permissions, std::string_view window_label,
                   std::string_view command);

}  // namespace velmo::desktop
