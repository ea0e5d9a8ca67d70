#include "platform/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "platform/shell/gobject_ptr.h"

namespace velmo::platform::gtk {

namespace {

constexpr const char* kItemIdKey = "velmo-tray-item-id";

// Writes the icon as a PNG named after the tray and gives its path, which the indicator hands
// to the tray host (or to its own fallback icon) as the icon's name.
Result<std::string> write_icon(const RgbaImage& icon, const std::string& tray_id,
                               const std::filesystem::path& dir) {
  const auto expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != expected) {
    return AppError::invalid("the tray icon is not " + std::to_string(icon.width) + " x " +
                             std::to_string(icon.height) + " RGBA pixels");
  }
  auto pixbuf =
      adopt(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr));
  const std::string name = "tray-" + tray_id;
  const auto path = dir / (name + ".png");
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return AppError::io("cannot write the tray icon: " + std::string(error->message));
  }
  return path.string();
}

}  // namespace

struct Tray::Impl {
  TraySpec spec;
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && self->spec.on_menu_item) self->spec.on_menu_item(id);
  }

  GObjectPtr<GtkWidget> build_menu(const TrayMenu& entries) {
    // Owned from the start, so a replaced menu is freed once the indicator lets go of it too.
    auto owned = adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    GtkWidget* shell = owned.get();
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<TrayMenuItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(item->label.c_str());
        gtk_widget_set_sensitive(widget, item->enabled ? TRUE : FALSE);
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item->id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      } else {
        widget = gtk_separator_menu_item_new();
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return owned;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Tray::~Tray() {
  if (m_impl->indicator) {
    app_indicator_set_status(m_impl->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  }
}

Result<std::unique_ptr<Tray>> Tray::create(TraySpec spec, const std::filesystem::path& icon_dir) {
  const auto icon_path = VELMO_TRY(write_icon(spec.icon, spec.id, icon_dir));
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  // The indicator registers with the tray host over the session bus in the background; with
  // no host or no bus it stays unregistered, which is not an error for us. The icon goes by
  // its full path, not by a name in an icon theme path: with a theme path set, the
  // indicator's fallback icon (used while no tray host answers) was seen reading past the end
  // of the theme's search path under AddressSanitizer.
  impl->indicator = adopt(app_indicator_new(impl->spec.id.c_str(), icon_path.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!impl->indicator) return AppError::invalid("cannot create the tray icon");
  app_indicator_set_title(impl->indicator.get(), impl->spec.tooltip.c_str());
  app_indicator_set_status(impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::unique_ptr<Tray>(new Tray(std::move(impl)));
  VELMO_TRY(tray->set_menu(tray->m_impl->spec.menu));
  return tray;
}

const std::string& Tray::id() const {
  return m_impl->spec.id;
}

Result<void> Tray::set_menu(const TrayMenu& menu) {
  auto built = m_impl->build_menu(menu);
  app_indicator_set_menu(m_impl->indicator.get(), GTK_MENU(built.get()));
  m_impl->menu = std::move(built);
  return ok();
}

bool Tray::activate_for_testing(std::string_view item_id) {
  if (!m_impl->menu) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(m_impl->menu.get()));
  bool found = false;
  for (GList* it = children; it != nullptr && !found; it = it->next) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), kItemIdKey));
    if (id != nullptr && item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
      found = true;
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace velmo::platform::gtk
