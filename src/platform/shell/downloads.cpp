#include "platform/shell/downloads.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "platform/shell/gobject_ptr.h"

namespace velmo::platform::gtk {

namespace {

namespace stdfs = std::filesystem;

void report(const std::string& what) {
  std::fprintf(stderr, "download: %s\n", what.c_str());
}

bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  return !path.empty() && stdfs::is_directory(path, ec);
}

}  // namespace

// One download from its start to its end. Its signal handlers and a pending choice share it, so
// a choice that comes after the download has ended finds it over.
struct PageDownloads::Transfer {
  PageDownloads* owner = nullptr;
  // Held until the download ends: the choice of a path may come after every other event.
  GObjectPtr<WebKitDownload> download;
  bool page_offered = false;
  bool failed = false;
  bool over = false;
  std::optional<stdfs::path> chosen;
  stdfs::path staged;
};

namespace {

using TransferRef = std::shared_ptr<PageDownloads::Transfer>;

PageDownloads::Transfer& transfer_of(void* data) {
  return **static_cast<TransferRef*>(data);
}

}  // namespace

PageDownloads::PageDownloads(PageDownloadSettings settings, std::shared_ptr<MainQueue> main,
                             std::unique_ptr<tasks::BlockingPool> writer)
    : m_settings(std::move(settings)), m_main(std::move(main)), m_writer(std::move(writer)) {
  if (m_settings.file_ops == nullptr) m_settings.file_ops = &fs::system_file_ops();
  // A process that ended during a download left its partial data here; nothing else reads it.
  std::error_code ec;
  stdfs::remove_all(m_settings.staging_dir, ec);
}

void PageDownloads::not_saved(const AppError& error, std::string_view what) const {
  report(std::string(what) + ": " + error.display());
  if (m_settings.failed) m_settings.failed(error);
}

void PageDownloads::attach(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window) {
  m_view = view;
  m_window = window;
  g_signal_connect(context, "download-started", G_CALLBACK(&PageDownloads::on_started), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&PageDownloads::on_context_menu), this);
}

// A download the context menu starts has its request on the way before "download-started"
// lets it be cancelled: another origin's file would be fetched. So the menu offers to download
// only what the page itself offers, and no item that would come to nothing.
int PageDownloads::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult* hit, void* self) {
  const auto* downloads = static_cast<const PageDownloads*>(self);
  std::vector<WebKitContextMenuItem*> refused;
  for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    const char* target = nullptr;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        target = webkit_hit_test_result_get_link_uri(hit);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        target = webkit_hit_test_result_get_image_uri(hit);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        target = webkit_hit_test_result_get_media_uri(hit);
        break;
      default:
        continue;
    }
    if (!downloads->is_page_download(target)) refused.push_back(item);
  }
  for (WebKitContextMenuItem* item : refused)
    webkit_context_menu_remove(menu, item);
  return FALSE;
}

bool PageDownloads::is_page_download(const char* uri) const {
  return uri != nullptr && is_blob_of(uri, m_settings.page_origin);
}

void PageDownloads::connect(WebKitDownload* download, const char* signal, void (*handler)(),
                            const std::shared_ptr<Transfer>& transfer) {
  g_signal_connect_data(
      download, signal, handler, new TransferRef(transfer),
      [](gpointer data, GClosure*) { delete static_cast<TransferRef*>(data); }, GConnectFlags{});
}

void PageDownloads::on_started(WebKitWebContext*, WebKitDownload* download, void* self) {
  static_cast<PageDownloads*>(self)->start(download);
}

void PageDownloads::start(WebKitDownload* download) {
  auto transfer = std::make_shared<Transfer>();
  transfer->owner = this;
  transfer->download = retain(download);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  transfer->page_offered =
      webkit_download_get_web_view(download) == m_view && is_page_download(uri);
  connect(download, "decide-destination", G_CALLBACK(&PageDownloads::on_decide_destination),
          transfer);
  connect(download, "failed", G_CALLBACK(&PageDownloads::on_failed), transfer);
  connect(download, "finished", G_CALLBACK(&PageDownloads::on_finished), transfer);
  if (!transfer->page_offered) webkit_download_cancel(download);
}

int PageDownloads::on_decide_destination(WebKitDownload* download, const char* suggested_name,
                                         void* data) {
  const TransferRef transfer = *static_cast<TransferRef*>(data);
  // Handled with no destination set, WebKit waits, rather than saving into the Downloads
  // folder on its own.
  if (!transfer->page_offered || transfer->over) {
    webkit_download_cancel(download);
    return TRUE;
  }
  PageDownloads* self = transfer->owner;
  const std::string name = plain_file_name(suggested_name != nullptr ? suggested_name : "");
  SavePathDone done = [transfer](std::optional<stdfs::path> chosen) {
    transfer->owner->decided(*transfer, std::move(chosen));
  };
  if (self->m_settings.choose) {
    self->m_settings.choose(name, std::move(done));
  } else {
    ask_where_to_save(self->m_window, self->m_settings.dialog_title, name, std::move(done));
  }
  return TRUE;
}

void PageDownloads::on_failed(WebKitDownload*, const GError* error, void* data) {
  Transfer& transfer = transfer_of(data);
  transfer.failed = true;
  if (transfer.page_offered && error != nullptr &&
      !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    transfer.owner->not_saved(AppError::io(error->message));
  }
}

// Also after a failure, which comes first.
void PageDownloads::on_finished(WebKitDownload*, void* data) {
  // Held here: letting the download go at the end may drop the handler's own share.
  const TransferRef transfer = *static_cast<TransferRef*>(data);
  transfer->owner->ended(*transfer);
}

void PageDownloads::decided(Transfer& transfer, std::optional<stdfs::path> chosen) {
  if (transfer.over || !transfer.download) return;
  WebKitDownload* download = transfer.download.get();
  if (!chosen) {
    webkit_download_cancel(download);
    return;
  }
  // Private: the data is whatever the page put into it.
  const stdfs::path& staging = m_settings.staging_dir;
  std::error_code ec;
  stdfs::create_directories(staging.parent_path(), ec);
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    const AppError error = AppError::io_errno(errno);
    webkit_download_cancel(download);
    not_saved(error, "cannot create " + staging.string());
    return;
  }
  auto id = crypto::random_bytes(16);
  if (!id.has_value()) {
    webkit_download_cancel(download);
    not_saved(id.error());
    return;
  }
  transfer.chosen = std::move(chosen);
  transfer.staged = staging / ("download-" + encoding::hex_encode(*id));
  webkit_download_set_destination(download, transfer.staged.c_str());
}

void PageDownloads::ended(Transfer& transfer) {
  transfer.over = true;
  std::optional<stdfs::path> target;
  if (!transfer.failed) target = transfer.chosen;
  const stdfs::path staged = transfer.staged;
  // Lets the download go; its handlers and their shares of the transfer go with it.
  transfer.download.reset();
  if (staged.empty()) return;
  // The move into place may copy the whole file, and the staged file goes whatever happens:
  // both on the writer's thread, so that the window answers meanwhile.
  static_cast<void>(m_writer->submit([this, staged, target] {
    if (target) {
      auto saved = fs::atomic_move(staged, *target, *m_settings.file_ops);
      if (!saved.has_value()) {
        m_main->post([this, what = "cannot save " + target->string(), error = saved.error()] {
          not_saved(error, what);
        });
      }
    }
    std::error_code ec;
    stdfs::remove(staged, ec);
  }));
}

bool is_blob_of(std::string_view uri, std::string_view origin) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  uri.remove_prefix(kBlob.size());
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

std::string plain_file_name(std::string_view suggested) {
  const size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  if (suggested.empty() || suggested == "." || suggested == "..") return "download";
  return std::string(suggested);
}

stdfs::path downloads_folder() {
  const stdfs::path home = g_get_home_dir();
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg != nullptr) {
    if (is_folder(xdg)) return xdg;
  }
  if (is_folder(home / "Downloads")) return home / "Downloads";
  return home;
}

namespace {

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  SavePathDone done = std::move(*static_cast<SavePathDone*>(data));
  std::optional<stdfs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file != nullptr) chosen = stdfs::path(file.get());
  }
  done(std::move(chosen));
  // The dialog has answered; nothing else holds it (a native dialog is no widget that a window
  // would own).
  g_object_unref(dialog);
}

}  // namespace

void ask_where_to_save(GtkWindow* parent, const std::string& title, const std::string& name,
                       SavePathDone done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new SavePathDone(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<SavePathDone*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace velmo::platform::gtk
