#pragma once

// The application handle: what native code may ask of the desktop webview shell from any
// thread (events to the page, the windows, tray icons, exit and restart). The GTK shell
// implements it; code above the platform layer and its tests see only this interface.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "platform/shell_commands.h"

namespace velmo::platform {

// `System` follows the desktop's appearance.
enum class WindowTheme { System, Light, Dark };

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};
struct TraySeparator {};
using TrayMenuEntry = std::variant<TrayMenuItem, TraySeparator>;
using TrayMenu = std::vector<TrayMenuEntry>;

// An icon as raw 8-bit RGBA pixels, row by row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  RgbaImage icon;
  TrayMenu menu;
  // Called on the main thread with the identifier of the chosen menu item.
  std::function<void(std::string_view item_id)> on_menu_item;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page. Events sent from one thread arrive in
  // the order sent; an event the page cannot take is dropped.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Window operations by label. They run on the main thread; a call from another thread waits
  // for it. An unknown label is an error.
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> set_window_theme(std::string_view label, WindowTheme theme) = 0;

  // Tray icons by identifier. A menu is always replaced as a whole. An icon that no tray host
  // shows (or a session without a bus) is not an error: the icon simply stays invisible.
  virtual Result<void> add_tray(TraySpec spec) = 0;
  virtual Result<void> set_tray_menu(std::string_view tray_id, TrayMenu menu) = 0;
  virtual bool has_tray(std::string_view tray_id) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Replaces the process by a new start of the same executable with the same arguments, less
  // the deep links it was opened with: those have been handled once already.
  // Returns only when that fails.
  virtual Result<void> restart() = 0;
};

}  // namespace velmo::platform
