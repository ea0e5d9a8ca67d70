#pragma once

// The view's downloads. WebKit starts one for a link that names a download and for a response
// it cannot show. The page offers files only as links to blob: URLs of its own (the diagnostics
// export), so those alone are saved; every other download is cancelled before anything of it
// is written, and the view's context menu offers to download nothing else.
//
// A saved download goes where the user chooses: through the shell's stand-in when it has one,
// else GTK's save dialog in the Downloads folder. WebKit writes the data into a private staging
// folder; once complete it takes the chosen name's place in one step (fs::atomic_move), so the
// chosen path holds either what it held before or the whole download, never a part. As any
// program's save, it is a new file of the user's there: a symbolic link at the name is replaced,
// never written through, which in a shared folder could lead to another file of the user's. A
// cancelled choice, or a failed transfer, writes nothing there. A download that was not saved
// is reported, on the main thread, to whoever the shell names. Main thread only: the move into
// place, which may copy a large file, runs on a writer thread of its own, one save after the
// other, and only its failure comes back.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/tasks.h"
#include "platform/shell/main_queue.h"

typedef struct _GError GError;
typedef union _GdkEvent GdkEvent;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitHitTestResult WebKitHitTestResult;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace velmo::platform::gtk {

// Answers the chosen path once, or nullopt when the user cancels.
using SavePathDone = std::function<void(std::optional<std::filesystem::path>)>;
using ChooseSavePath = std::function<void(const std::string& suggested_name, SavePathDone done)>;

// Called on the main thread with the reason a download the page offered was not saved where
// the user chose (a cancelled choice is none).
using SaveFailed = std::function<void(const AppError&)>;

struct PageDownloadSettings {
  // The origin of the page whose blob: URLs are saved ("velmo-app://localhost").
  std::string page_origin;
  // A folder of the application's own; whatever an ended process left there is removed at once.
  std::filesystem::path staging_dir;
  // Without it, GTK's save dialog asks, under this title.
  ChooseSavePath choose;
  std::string dialog_title;
  SaveFailed failed;
  // The file layer the saves go through; the system's when none is given.
  fs::FileOps* file_ops = nullptr;
};

class PageDownloads {
 public:
  // `main` carries the writer's outcome back to the main thread; `writer` runs the saves.
  PageDownloads(PageDownloadSettings settings, std::shared_ptr<MainQueue> main,
                std::unique_ptr<tasks::BlockingPool> writer);
  PageDownloads(const PageDownloads&) = delete;
  PageDownloads& operator=(const PageDownloads&) = delete;

  // Takes the downloads of `context` from now on; those of any view but `view` are refused.
  // `window` is the save dialog's parent. All three outlive this object.
  void attach(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window);

  // Whether a navigation to `uri` is a download the page offers. The shell turns such a
  // navigation into a download rather than following it.
  bool is_page_download(const char* uri) const;

  // One download's state, from its start to its end.
  struct Transfer;

 private:
  // Each handler of a download holds a share of its transfer, dropped with the handler.
  static void connect(WebKitDownload* download, const char* signal, void (*handler)(),
                      const std::shared_ptr<Transfer>& transfer);
  static void on_started(WebKitWebContext* context, WebKitDownload* download, void* self);
  static int on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                             WebKitHitTestResult* hit, void* self);
  static int on_decide_destination(WebKitDownload* download, const char* suggested_name,
                                   void* transfer);
  static void on_failed(WebKitDownload* download, const GError* error, void* transfer);
  static void on_finished(WebKitDownload* download, void* transfer);
  void start(WebKitDownload* download);
  void decided(Transfer& transfer, std::optional<std::filesystem::path> chosen);
  void ended(Transfer& transfer);
  // Reports on the main thread: on standard error after `what`, and to the shell.
  void not_saved(const AppError& error, std::string_view what = "not saved") const;

  PageDownloadSettings m_settings;
  std::shared_ptr<MainQueue> m_main;
  WebKitWebView* m_view = nullptr;
  GtkWindow* m_window = nullptr;
  // Last: it stops, and waits for a save under way, before anything a save uses goes.
  std::unique_ptr<tasks::BlockingPool> m_writer;
};

// Whether `uri` is a blob: URL made by a document of `origin`.
bool is_blob_of(std::string_view uri, std::string_view origin);

// The name a download is offered under, reduced to a plain file name: what follows the last
// slash or backslash; "download" when nothing usable is left ("", ".", "..").
std::string plain_file_name(std::string_view suggested);

// The folder a save dialog opens in: the user's XDG Downloads folder, else `~/Downloads`, else
// the home folder, whichever exists first.
std::filesystem::path downloads_folder();

// GTK's save dialog (the desktop portal's where the session has one) titled `title`, asking for
// `name` in the Downloads folder and confirming before it replaces a file.
void ask_where_to_save(GtkWindow* parent, const std::string& title, const std::string& name,
                       SavePathDone done);

}  // namespace velmo::platform::gtk
