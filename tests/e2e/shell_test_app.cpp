// A test build of the application: the application's own start (desktop::run), serving the
// smoke test's page and registering the few commands the smoke test needs. These commands
// exist only in this executable, never in the release binary.
//
// With VELMO_TEST_PAGE=app it serves the application's own embedded page instead, under its
// completed policy, with a document-start script that reports how that page fares; with
// VELMO_TEST_DEV_URL as well, the window takes that page from the server at that address, as a
// development build takes it from its development server.
//
// With VELMO_TEST_DOWNLOAD_DIR set, the page's downloads are saved into that folder in place of
// the save dialog (a name starting "cancel" is cancelled, as a user would), each question logged
// as "download-asked <name>"; without it the shell's own save dialog asks. Each flush of a save
// is logged as "download-sync {"mainThread": <bool>}"; while the FIFO named by
// VELMO_TEST_DOWNLOAD_HOLD exists, a save waits there (logged as "download-held true") until
// the test writes into it; writing "fail" fails that flush, as a full disk would.
//
// A later launch with --test-foreign-document has the window show a document of another origin,
// on the road WebKit takes for an error page, which no navigation policy decides; one with
// --test-foreign-check logs what that document heard of the bridge's events.
//
// Each observation goes to the file named by VELMO_TEST_LOG as one line, "<name> <json>".

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "desktop/application.h"
#include "desktop/run.h"
#include "desktop/tray_menu.h"

namespace {

using namespace velmo;
using platform::Json;

void log_line(const std::string& name, const Json& value) {
  const char* path = std::getenv("VELMO_TEST_LOG");
  const std::string line = name + " " + platform::dump_json(value) + "\n";
  int fd = path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : 2;
  if (fd < 0) return;
  // One write per line, so lines from different threads never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  if (fd != 2) ::close(fd);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "'sha256-<Base64>'" of the bytes, as a policy names a script.
std::string script_digest(const std::string& bytes) {
  return "'sha256-" + encoding::base64_encode(crypto::sha256(bytes)) + "'";
}

// Serves the smoke test's page in place of the application's.
void use_smoke_page(platform::ShellConfig& config) {
  // The test document carries its own policy: scripts only from the origin and by digest, so
  // its inline script must be blocked.
  const std::filesystem::path dir = VELMO_E2E_DIR;
  auto document = std::make_shared<std::string>(read_text(dir / "smoke_page.html"));
  auto script = std::make_shared<std::string>(read_text(dir / "smoke_page.js"));
  auto policy = std::make_shared<std::string>("default-src 'self'; script-src 'self' " +
                                              script_digest(*script) + "; style-src 'self'");
  config.serve_page = [document, script,
                       policy](std::string_view path) -> std::optional<platform::ServedResource> {
    if (path == "/" || path == "/index.html") {
      return platform::ServedResource{*document, "text/html", *policy};
    }
    if (path == "/smoke.js") return platform::ServedResource{*script, "text/javascript", {}};
    // A document the view cannot show, which WebKit would save as a download.
    if (path == "/refused.bin") {
      return platform::ServedResource{"refused", "application/octet-stream", {}};
    }
    return std::nullopt;
  };
}

// Runs before the page's own scripts. Once the document is parsed (before its module bundle
// runs) the splash must carry the styles of the document's nonced style element and the early
// theme script must have set the theme; once loaded, the bundle must have replaced the splash
// with the application, and nothing may have been refused by the policy on the way.
constexpr const char* kAppPageProbe = R"JS((() => {
  const ipc = window.__VELMO_IPC__;
  if (!ipc) return;
  const report = (name, value) => ipc.invoke("test_report", { name, value });
  const violations = [];
  document.addEventListener("securitypolicyviolation",
      (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
  document.addEventListener("readystatechange", () => {
    if (document.readyState !== "interactive") return;
    const splash = document.getElementById("boot-splash");
    report("app-page-parsed", {
      theme: document.documentElement.getAttribute("data-theme"),
      splashStyled: splash !== null && getComputedStyle(splash).position === "fixed",
    });
  });
  window.addEventListener("load", () => {
    const end = Date.now() + 10000;
    const check = () => {
      const root = document.getElementById("root");
      const rendered = document.getElementById("boot-splash") === null && root !== null &&
          root.childElementCount > 0;
      if (!rendered && Date.now() < end) {
        setTimeout(check, 50);
        return;
      }
      report("app-page", { rendered, violations, origin: location.origin });
    };
    check();
  });
})();
)JS";

bool app_page_wanted() {
  const char* page = std::getenv("VELMO_TEST_PAGE");
  return page != nullptr && std::string_view(page) == "app";
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  for (const auto& a : args) {
    if (a == arg) return true;
  }
  return false;
}

// The argument after `arg`, when there is one.
std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view arg) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == arg) return args[i + 1];
  }
  return std::nullopt;
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Stands in for the save dialog.
void choose_from_test_folder(platform::ShellConfig& config) {
  const char* dir = variable("VELMO_TEST_DOWNLOAD_DIR");
  if (dir == nullptr) return;
  config.choose_download_path =
      [folder = std::filesystem::path(dir)](
          const std::string& name, std::function<void(std::optional<std::filesystem::path>)> done) {
        log_line("download-asked", name);
        if (name.starts_with("cancel")) {
          done(std::nullopt);
        } else {
          done(folder / name);
        }
      };
}

// The file layer of the shell's saves: tells which thread flushes them, and holds one where the
// test asks, so that the test can see the window answer while a save is under way.
class WatchedSaves final : public fs::FileOps {
 public:
  explicit WatchedSaves(std::thread::id main) : m_main(main) {}

  Result<void> sync(int fd) override {
    log_line("download-sync", Json{{"mainThread", std::this_thread::get_id() == m_main}});
    const char* hold = variable("VELMO_TEST_DOWNLOAD_HOLD");
    struct ::stat st {};
    if (hold != nullptr && ::stat(hold, &st) == 0 && S_ISFIFO(st.st_mode)) {
      log_line("download-held", true);
      // Opening waits for the test to open it for writing; reading, for the test to close it.
      std::string word;
      if (int fifo = ::open(hold, O_RDONLY | O_CLOEXEC); fifo >= 0) {
        char byte = 0;
        while (::read(fifo, &byte, 1) > 0)
          word.push_back(byte);
        ::close(fifo);
      }
      if (word == "fail") return AppError::io_errno(ENOSPC);
    }
    return FileOps::sync(fd);
  }

 private:
  std::thread::id m_main;
};

// The window's view, as the shell built it.
WebKitWebView* window_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* entry = windows; entry != nullptr && view == nullptr; entry = entry->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(entry->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// A document that is not the page: it listens through the bridge, which the shell puts into
// every document of the main frame, for the events the test sends, and writes down each one
// that reaches it.
constexpr const char* kForeignDocument = R"HTML(<!doctype html>
<meta charset="utf-8">
<title>Not the page</title>
<p>A document of another origin.</p>
<script>
  window.heard = [];
  const ipc = window.__VELMO_IPC__;
  if (ipc) {
    for (const name of ["test-ping", "download-failed"])
      ipc.listen(name, (event) => window.heard.push(event.event));
  }
</script>
)HTML";
constexpr const char* kForeignUri = "https://elsewhere.invalid/";

void on_foreign_document_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(
      view, reinterpret_cast<gpointer>(&on_foreign_document_loaded), nullptr);
  const char* uri = webkit_web_view_get_uri(view);
  log_line("foreign-document-shown", std::string(uri != nullptr ? uri : ""));
}

// Shows the foreign document as WebKit shows an error page: substituted for an address that
// could not be reached, which goes past the view's navigation policy.
void show_foreign_document() {
  WebKitWebView* view = window_view();
  if (view == nullptr) {
    log_line("foreign-document-shown", nullptr);
    return;
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_foreign_document_loaded), nullptr);
  webkit_web_view_load_alternate_html(view, kForeignDocument, kForeignUri, kForeignUri);
}

// Logs where the view is and what it heard. The script goes to the view after every event
// script the shell sent before this launch, and the view runs them in order.
void check_foreign_document() {
  WebKitWebView* view = window_view();
  if (view == nullptr) {
    log_line("foreign-document", nullptr);
    return;
  }
  static constexpr std::string_view kReport =
      "JSON.stringify({href: location.href, bridge: typeof window.__VELMO_IPC__ === 'object', "
      "heard: window.heard === undefined ? null : window.heard})";
  webkit_web_view_evaluate_javascript(
      view, kReport.data(), static_cast<gssize>(kReport.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          log_line("foreign-document", std::string(error != nullptr ? error->message : "?"));
          g_clear_error(&error);
          return;
        }
        char* text = jsc_value_to_string(value);
        log_line("foreign-document", Json::parse(text, nullptr, false));
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

void register_test_commands(platform::DesktopShell& shell) {
  auto& commands = shell.commands();
  commands.register_command("test_report", [](const platform::CommandCall& call) -> Result<Json> {
    log_line(call.args().value("name", std::string("unnamed")), call.args().value("value", Json()));
    return Json(nullptr);
  });
  commands.register_command("test_echo", [](const platform::CommandCall& call) -> Result<Json> {
    return call.args().value("value", Json());
  });
  commands.register_command("test_fail", [](const platform::CommandCall&) -> Result<Json> {
    return AppError::hub("测试失败：“引号”…");
  });
  commands.register_async_command(
      "test_emit_from_worker", [&shell](platform::CommandCall call, platform::CommandReply reply) {
        const std::string event = call.args().value("event", std::string("test-tick"));
        const int count = call.args().value("count", 0);
        std::thread([&shell, event, count, reply = std::move(reply)]() mutable {
          for (int i = 0; i < count; ++i)
            shell.emit(event, i);
          reply.resolve(count);
        }).detach();
      });
  commands.register_async_command(
      "test_channel", [](platform::CommandCall call, platform::CommandReply reply) {
        auto channel = call.channel("progress");
        if (!channel.has_value()) {
          reply.fail(channel.error());
          return;
        }
        const int count = call.args().value("count", 0);
        std::thread([channel = *channel, count, reply = std::move(reply)]() mutable {
          for (int i = 0; i < count; ++i)
            channel.send({{"step", i}});
          reply.resolve("done");
        }).detach();
      });
  commands.register_command("test_tray", [&shell](const platform::CommandCall&) -> Result<Json> {
    VELMO_TRY(shell.set_tray_menu(
        "main-tray", {platform::TrayMenuItem{"alpha", "Alpha"}, platform::TraySeparator{},
                      platform::TrayMenuItem{"beta", "Beta"}}));
    const bool beta = shell.activate_tray_item_for_testing("main-tray", "beta");
    const bool old_item = shell.activate_tray_item_for_testing("main-tray", "show");
    return Json{{"hasTray", shell.has_tray("main-tray")},
                {"activatedBeta", beta},
                {"oldMenuItemGone", !old_item}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool app_page = app_page_wanted();
  desktop::RunOptions options;
  options.application_library = VELMO_APPLICATION_LIBRARY;
  options.configure = [app_page](platform::ShellConfig& config) {
    // The page this test asks for, whichever configuration it was built in.
    config.dev_url.reset();
    if (app_page) {
      config.extra_scripts = {kAppPageProbe};
      if (const char* dev_url = variable("VELMO_TEST_DEV_URL")) config.dev_url = dev_url;
    } else {
      use_smoke_page(config);
    }
    choose_from_test_folder(config);
    static WatchedSaves saves(std::this_thread::get_id());
    config.download_file_ops = &saves;
  };
  options.attach = [&args](platform::DesktopShell& shell) {
    log_line("started", Json{{"pid", ::getpid()}, {"args", args}});
    register_test_commands(shell);
    // Each handler reports what reached it, then does what the application does.
    shell.on_close_requested([&shell](std::string_view label) {
      log_line("close-requested", std::string(label));
      return desktop::on_close_requested(shell, label);
    });
    shell.on_second_instance([&shell](const platform::LaunchRequest& launch) {
      log_line("second-instance", launch.args);
      if (has_arg(launch.args, "--test-restart")) {
        shell.emit("test-restart", nullptr);
      } else if (has_arg(launch.args, "--test-ping")) {
        shell.emit("test-ping", nullptr);
      } else if (auto name = arg_after(launch.args, "--test-download")) {
        shell.emit("test-download", *name);
      } else if (auto link = arg_after(launch.args, "--test-download-refused")) {
        shell.emit("test-download-refused", *link);
      } else if (has_arg(launch.args, "--test-foreign-document")) {
        show_foreign_document();
      } else if (has_arg(launch.args, "--test-foreign-check")) {
        check_foreign_document();
      } else if (has_arg(launch.args, "--test-quit")) {
        shell.exit(0);
      } else {
        desktop::on_second_instance(shell, launch);
      }
    });
    shell.on_open_urls([&shell](const std::vector<std::string>& urls) {
      log_line("open-urls", urls);
      static_cast<void>(desktop::show_main(shell));
    });
    log_line("launch-urls", shell.launch_urls());
  };
  options.setup = [](platform::AppHandle& handle) -> Result<void> {
    const auto& app = desktop::app_config();
    platform::TraySpec tray;
    tray.id = "main-tray";
    tray.tooltip = "Velmo Desktop";
    tray.icon = platform::RgbaImage{app.icon.width, app.icon.height, app.icon.rgba};
    tray.menu = {platform::TrayMenuItem{"show", "Open Velmo Desktop"}, platform::TraySeparator{},
                 platform::TrayMenuItem{"quit", "Quit"}};
    tray.on_menu_item = [](std::string_view id) { log_line("tray-item", std::string(id)); };
    VELMO_TRY(handle.add_tray(std::move(tray)));
    log_line("setup", true);
    return ok();
  };
  return desktop::run(args, std::move(options));
}
