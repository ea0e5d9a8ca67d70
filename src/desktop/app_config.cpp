/*
 * Builds the desktop shell's one configuration: product and package identity, the main window, the
 * deep-link scheme, the content security policy, the development server, the icon, the updater and
 * what the page may ask of the shell. While building it, the code checks the development URL and
 * the window labels and parses the version. app_config builds this configuration once, on first
 * use, and hands out the same object afterwards. page_may_call grants a request only when both the
 * window label and the "group:command" name appear in the permission lists that granted_commands
 * fills.
 */
#include "desktop/app_config.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "desktop/embedded_assets.h"

namespace velmo::desktop {

namespace {

constexpr std::string_view kProductName = "Velmo Desktop";
// The project version of the build (CMake's, like the page's).
constexpr std::string_view kVersion = VELMO_VERSION;
// Stored in every build but only loaded when kDevelopmentBuild is true. check_dev_url must accept
// this value at startup.
constexpr std::string_view kDevUrl = "http://localhost:1420";

// The shell's second command endpoint: a plain-http origin on a reserved localhost name.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

// Base64 of the minisign public-key file of the update-signing key.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0QxRTY5NDc5NTA4QjcxQQpSV1FhdHdpVlIya2Vm"
    "WTVmR3lvNTkvT2VIYVNTVEZxekVwZGh0bldFZTJSTnczUnhXcG13ZVBlLwo=";

// The debug configuration is the development build: the page from the development server and
// the web inspector. A release build has neither.
#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
// The same flag drives two settings, window.developer_tools and config.load_dev_url, so they
// always change together.
constexpr bool kDevelopmentBuild = true;
#endif

// What core:default, core:window:allow-set-theme, updater:default and process:allow-restart
// resolve to. No command that moves, resizes, shows, hides, closes or retitles a window is here,
// and no deep-link command: links reach the page only through the native side.
std::vector<std::string> granted_commands() {
  // Writing each prefix once keeps the table short; the loop below adds the prefix to every
  // command name.
  struct Group {
    std::string_view name;
    std::vector<std::string_view> commands;
  };
  const Group groups[] = {
      {"app",
       {"name", "identifier", "version", "bundle_type", "shell_version",
        "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu",
        "set_as_help_menu",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_title", "set_tooltip", "set_visible", "set_temp_dir_path",
        "set_show_menu_on_left_click", "set_icon_position"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
      {"webview", {"get_all_webviews", "position", "size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "is_content_protected",
        "is_visible_on_all_workspaces",
        "title",
        "theme",
        "internal_toggle_maximize",
        "set_theme"}},
  };
  // Flattens the table so that each entry becomes "group:command". For example, "window" and
  // "set_theme" give "window:set_theme", which is the exact string page_may_call compares against.
  std::vector<std::string> out;
  for (const auto& group : groups) {
    for (auto command : group.commands) {
      out.push_back(std::string(group.name) + ":" + std::string(command));
    }
  }
  return out;
}

// Allows only ASCII letters, digits, '-' and '_'.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// An empty label is refused. "main" passes, while "main window" fails because of the space.
Result<void> check_window_label(std::string_view label) {
  if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) {
    return AppError::invalid("invalid window label: " + std::string(label));
  }
  return ok();
}

// The development server address must be a plain http origin with a host and a port.
Result<void> check_dev_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  auto fail = [&] {
    return AppError::invalid("invalid development server URL: " + std::string(url));
  };
  if (!url.starts_with(kScheme)) return fail();
  std::string_view authority = url.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  // The last ':' separates host from port. No colon means no port, and a colon at position 0 means
  // an empty host, as in ":1420"; both are refused.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail();
  std::string_view host = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  // The host may hold only lower-case letters, digits, '-' and '.'. An upper-case name or a
  // bracketed IPv6 address is therefore refused.
  for (char c : host) {
    bool valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!valid) return fail();
  }
  unsigned port = 0;
  // The whole port text must be consumed: "1420/x" stops at '/' and fails, and an empty port fails
  // in from_chars. Zero and values above 65535 are refused, while "1420" passes.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return fail();
  }
  return ok();
}

}  // namespace

Result<AppConfig> build_app_context() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kAppIdentifier;

  config.package.name = kProductName;
  // The build version must also parse as a semantic version; if it does not, that error is what
  // this function returns.
  config.package.version = VELMO_TRY(parse_semantic_version(kVersion));
  config.package.authors = "Velmo";
  config.package.description = "Velmo Desktop for Windows and macOS";
  config.package.package_name = "velmo-desktop";

  WindowConfig& window = config.window;
  window.label = "main";
  // For example, a version "1.2.3" gives the title "Velmo Desktop v1.2.3".
  window.title = std::string(kProductName) + " v" + std::string(kVersion);
  window.width = 720;
  window.height = 540;
  // The minimum size, 620×460, stays below the opening size of 720×540, so the window opens
  // resizable in both directions.
  window.min_width = 620;
  window.min_height = 460;
  window.center = true;
  window.visible = true;
  window.focus = true;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.decorations = true;
  window.shadow = true;
  window.url = "index.html";
  window.scripts_enabled = true;
  window.developer_tools = kDevelopmentBuild;

  config.deep_link_scheme = "velmodesktop";
  config.content_security_policy = kContentSecurityPolicy;
  // The constant is checked here even in a release build, so a malformed address fails at startup
  // in every build.
  VELMO_TRY(check_dev_url(kDevUrl));
  config.dev_url = kDevUrl;
  config.load_dev_url = kDevelopmentBuild;

  const embedded::Icon icon = embedded::window_icon();
  config.icon.width = icon.width;
  config.icon.height = icon.height;
  // The pixels are copied into a vector that the configuration owns, rather than the configuration
  // pointing into the embedded asset.
  config.icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());

  config.updater.endpoints = {std::string(kUpdateFeedUrl)};
  config.updater.public_key = kUpdaterPublicKey;
  config.updater.windows_install_mode = "passive";

  PagePermissions& permissions = config.permissions;
  permissions.capability = "main-window";
  permissions.description = "What the page in the main window may ask of the shell";
  permissions.windows = {"main"};
  // Each window the capability names must pass check_window_label before it is granted anything.
  for (const auto& label : permissions.windows)
    VELMO_TRY(check_window_label(label));
  // These permission names are only recorded. The concrete commands that page_may_call checks come
  // from granted_commands.
  permissions.permissions = {"core:default", "core:window:allow-set-theme", "updater:default",
                             "process:allow-restart"};
  permissions.commands = granted_commands();
  return config;
}

const AppConfig& app_config() {
  // A function-local static is built on the first call, with thread-safe initialisation guaranteed
  // by the language, and every later call returns the same object.
  static const AppConfig config = VELMO_MUST(build_app_context());
  return config;
}

bool page_may_call(const PagePermissions& permissions, std::string_view window_label,
                   std::string_view command) {
  // Both lookups use exact string equality and a linear search. "Main" or "Window:title" would be
  // refused, and a permitted command is still refused from a window that is not listed.
  bool window_allowed = std::find(permissions.windows.begin(), permissions.windows.end(),
                                  window_label) != permissions.windows.end();
  return window_allowed && std::find(permissions.commands.begin(), permissions.commands.end(),
                                     command) != permissions.commands.end();
}

}  // namespace velmo::desktop
