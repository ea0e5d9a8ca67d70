#pragma once

// A tray icon (Ayatana AppIndicator) with a menu that is always replaced as a whole. Main
// thread only. Without a tray host, or without a session bus at all, the icon is simply not
// shown: nothing fails and nothing crashes.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/shell_app.h"

namespace velmo::platform::gtk {

class Tray {
 public:
  // `icon_dir` is a private folder where the icon's image file is written for the tray host.
  static Result<std::unique_ptr<Tray>> create(TraySpec spec, const std::filesystem::path& icon_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;
  Result<void> set_menu(const TrayMenu& menu);

  // Activates the current menu's item as a click would; false when there is no such item.
  bool activate_for_testing(std::string_view item_id);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::platform::gtk
