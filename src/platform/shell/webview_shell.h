#pragma once

// The desktop webview shell on Linux: one GTK window with a WebKitGTK view showing the page
// from memory on a secure custom scheme, the road for commands, events and progress channels
// (shell_commands.h), an interceptable close, tray icons, the single-instance guard with deep
// links, and process restart.
//
// Only the page of the page's origin (the shell's own, or a development build's page server),
// in the window's main frame, reaches the commands: every navigation away from that origin and
// every new window is refused.
//
// The page's downloads (a link to one of its own blob: URLs) are saved where the user chooses,
// written whole or not at all, off the main thread; one that is not saved is told to the page
// with the shell's "download-failed" event (platform/shell_rows.h). Every other download the
// view might start is refused.
//
// A restart in place keeps the process, and with it the children of the image it replaces (the
// web view's processes), which nothing of the new image knows: the shell reaps them as they
// end. So the shell must be created before the process starts any child of its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell/downloads.h"
#include "platform/shell_app.h"
#include "platform/shell_commands.h"
#include "platform/single_instance.h"

// The WebKitGTK types of ShellConfig::make_view, declared as WebKitGTK declares them, so that
// this header needs none of WebKitGTK's.
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;

namespace velmo::platform {

// The page is served from `kPageOrigin`; the window loads `kPageOrigin` + "/index.html" (a
// development build: ShellConfig::dev_url).
inline constexpr std::string_view kPageScheme = "velmo-app";
inline constexpr std::string_view kPageOrigin = "velmo-app://localhost";

// The shell serves its own commands for the page (platform/shell_rows.h), each answered only
// when ShellConfig::may_call_shell_command grants it to the calling window.

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
};

// One response of the page's origin. The policy, when present, goes out as the response's
// Content-Security-Policy header.
struct ServedResource {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

// Called on the main thread for every request of the page's origin with the path (leading
// "/"); nullopt answers 404.
using PageServer = std::function<std::optional<ServedResource>(std::string_view path)>;

struct ShellConfig {
  std::string identifier;
  // The application's name as the user knows it ("Velmo Desktop"): the title of the shell's own
  // dialogs.
  std::string product_name;
  std::string version;
  WindowSpec window;
  std::string deep_link_scheme;
  PageServer serve_page;
  // The windows' default icon, when there is one.
  std::optional<RgbaImage> window_icon;
  // Whether the page in a window may call one of the shell's own commands; without it none
  // may.
  std::function<bool(std::string_view window_label, std::string_view command)>
      may_call_shell_command;
  // The view's persistent storage (local storage among it).
  std::filesystem::path data_dir;
  // The web inspector.
  bool developer_tools = false;
  // Whether WebKit's remote inspector may be started from the environment
  // (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER) and GTK's inspector with GTK_DEBUG:
  // development and test builds only (a test build's WebDriver reaches the view that way).
  // Without it the shell removes those variables before the web context exists, so neither an
  // inspector nor a program the application starts ever sees them.
  bool inspector_from_environment = false;
  // A development build's page server ("http://localhost:1420"): the window loads its document
  // in place of the shell's own scheme, and its origin is the page's origin, the one whose page
  // reaches the commands. A release build never sets it.
  std::optional<std::string> dev_url;
  // Where a download that the page offers is saved. Called on the main thread with the file
  // name the page suggests (a plain name); `done`, called once on the main thread and possibly
  // later, takes the chosen path, or nullopt when the user cancels. Without it the shell asks
  // with GTK's save dialog (the desktop portal's, where the session has one), opening in the
  // user's Downloads folder. Test builds stand in for the dialog with a folder.
  gtk::ChooseSavePath choose_download_path;
  // Test builds only: the file layer a saved download goes through, in place of the system's.
  fs::FileOps* download_file_ops = nullptr;
  // Extra scripts run at the start of every document after the bridge. Test and benchmark
  // builds only; the application passes none.
  std::vector<std::string> extra_scripts;
  // Test builds only: builds the window's view from the web context, content manager and
  // settings the shell prepared, in place of the shell's own plain view (a test build's
  // WebDriver needs a view constructed for automation). Returns a new view, as
  // webkit_web_view_new does; the application passes none.
  std::function<WebKitWebView*(WebKitWebContext*, WebKitUserContentManager*, WebKitSettings*)>
      make_view;
};

enum class CloseAction { Close, Prevent };

// The shell as the code that starts it sees it. Only the bundle library that the running
// instance loads (platform/bundle_library.h) links the shell; the code that starts it, the
// application's handlers and the tests' hooks ask everything of it through this interface.
class DesktopShell : public AppHandle {
 public:
  // The page's commands. Register before run(), from any thread.
  virtual CommandRegistry& commands() = 0;

  // Decides on a window's close request (main thread). Without a handler a window closes, and
  // the loop ends with code 0 when the last one has.
  virtual void on_close_requested(std::function<CloseAction(std::string_view label)> handler) = 0;
  // A later launch without links of the deep-link scheme (main thread).
  virtual void on_second_instance(std::function<void(const LaunchRequest&)> handler) = 0;
  // The links of the deep-link scheme among a later launch's arguments (main thread).
  virtual void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) = 0;
  // The links of the deep-link scheme this process was started with.
  virtual std::vector<std::string> launch_urls() const = 0;
  // The bundle's resource folder, `Contents/Resources`.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // Runs the event loop until exit(); returns the exit code. `setup`, when given, runs once on
  // the main thread as soon as the loop runs; when it fails the shell writes "Failed to setup
  // app: " and the error's display text to standard error and returns 1.
  virtual int run(std::function<Result<void>(AppHandle&)> setup) = 0;

  // Activates a tray menu item as a click would (main thread); false when there is none.
  virtual bool activate_tray_item_for_testing(std::string_view tray_id,
                                              std::string_view item_id) = 0;
};

class WebviewShell final : public DesktopShell {
 public:
  // Initialises GTK (an error without a display), creates the window of `config.window`, and
  // starts loading the page. `instance` must be the primary instance; the shell listens for
  // later launches through it. `args` are the process's arguments without the program name.
  static Result<std::unique_ptr<WebviewShell>> create(ShellConfig config, SingleInstance instance,
                                                      std::vector<std::string> args);
  ~WebviewShell() override;

  // DesktopShell.
  CommandRegistry& commands() override;
  void on_close_requested(std::function<CloseAction(std::string_view label)> handler) override;
  void on_second_instance(std::function<void(const LaunchRequest&)> handler) override;
  void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) override;
  std::vector<std::string> launch_urls() const override;
  // Beside the folder of the shell's own code: the application library's `Frameworks` (or the
  // executable's `MacOS`, when the shell is linked into one).
  Result<std::filesystem::path> resource_dir() const override;
  int run(std::function<Result<void>(AppHandle&)> setup) override;
  bool activate_tray_item_for_testing(std::string_view tray_id, std::string_view item_id) override;

  // AppHandle.
  void emit(std::string_view event, const Json& payload) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> set_window_theme(std::string_view label, WindowTheme theme) override;
  Result<void> add_tray(TraySpec spec) override;
  Result<void> set_tray_menu(std::string_view tray_id, TrayMenu menu) override;
  bool has_tray(std::string_view tray_id) override;
  void exit(int code) override;
  Result<void> restart() override;

 private:
  struct Impl;
  explicit WebviewShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::platform
