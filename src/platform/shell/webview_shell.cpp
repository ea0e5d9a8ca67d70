#include "platform/shell/webview_shell.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/tasks.h"
#include "platform/own_executable.h"
#include "platform/process_table.h"
#include "platform/shell/bridge_post.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/downloads.h"
#include "platform/shell/gobject_ptr.h"
#include "platform/shell/main_queue.h"
#include "platform/shell/tray.h"
#include "platform/shell_rows.h"

namespace velmo::platform {

namespace {

using gtk::adopt;
using gtk::GObjectPtr;

// A document of `origin`, and nothing that merely starts with its name
// ("velmo-app://localhost.example/").
bool is_of_origin(const char* uri, std::string_view origin) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  if (!text.starts_with(origin)) return false;
  text.remove_prefix(origin.size());
  return text.empty() || text.front() == '/';
}

// The origin of an "http://host:port" address with or without its final slash.
std::string origin_of(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  const auto expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected) return nullptr;
  // The pixbuf copies the pixels so that it does not depend on the image's lifetime.
  auto* copy = static_cast<guchar*>(g_memdup2(image.pixels.data(), image.pixels.size()));
  return adopt(gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
      [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr));
}

// Holds the page's pending answer until it is sent on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(gtk::retain(context)) {}
  ~PendingReply() { webkit_script_message_reply_unref(m_reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) {
    auto value = adopt(jsc_value_new_string(m_context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(m_reply, value.get());
  }

 private:
  WebKitScriptMessageReply* m_reply;
  GObjectPtr<JSCContext> m_context;
};

}  // namespace

struct WebviewShell::Impl {
  WebviewShell* owner = nullptr;
  ShellConfig config;
  std::optional<SingleInstance> instance;
  std::vector<std::string> args;
  std::string executable;
  std::shared_ptr<gtk::MainQueue> queue;
  CommandRegistry commands;
  // The shell's own scheme, or a development build's page server.
  std::string page_origin;
  std::optional<gtk::PageDownloads> downloads;

  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;    // owned by GTK's list of toplevels
  WebKitWebView* view = nullptr;  // owned by the window
  // Known to the bridge in the main frame alone; it marks that frame's command messages.
  std::string frame_key;
  // Counts committed documents; a progress channel belongs to the document that opened it.
  std::uint64_t page_generation = 0;
  gboolean system_prefers_dark = FALSE;

  std::function<CloseAction(std::string_view)> close_handler;
  std::function<void(const LaunchRequest&)> second_instance_handler;
  std::function<void(const std::vector<std::string>&)> open_urls_handler;
  std::map<std::string, std::unique_ptr<gtk::Tray>, std::less<>> trays;
  int exit_code = 0;

  ~Impl() {
    // Nothing posted may run past this point, and the launch listener must stop before the
    // handlers it reaches go away.
    queue->close();
    instance.reset();
    trays.clear();
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
  }

  Result<void> build(const std::string& start_uri);
  void register_shell_commands();

  bool is_page_uri(const char* uri) const { return is_of_origin(uri, page_origin); }

  // The page reaches the shell's own commands only as far as its window's permissions go.
  Result<void> check_permission(const CommandCall& call) const {
    const auto& label = config.window.label;
    if (config.may_call_shell_command && config.may_call_shell_command(label, call.name())) {
      return ok();
    }
    return AppError::invalid(shell_text::not_permitted(call.name(), label));
  }

  Result<GtkWindow*> find_window(std::string_view label) {
    if (window == nullptr || label != config.window.label) {
      return AppError::invalid("no window labelled " + std::string(label));
    }
    return GTK_WINDOW(window);
  }

  Result<void> on_window(std::string_view label, void (*op)(GtkWindow*)) {
    return queue->call<void>([this, label = std::string(label), op]() -> Result<void> {
      auto* target = VELMO_TRY(find_window(label));
      op(target);
      return ok();
    });
  }

  void run_script(const std::string& script) {
    if (view == nullptr) return;
    // With no callback WebKit would swallow script errors silently; here they are read and
    // dropped on purpose, since an event the page cannot take is not an error.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* raw = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw);
          gtk::GErrorPtr error(raw);
          if (value != nullptr) g_object_unref(value);
        },
        nullptr);
  }

  // Runs an event's script only while the view shows a document of the page's origin: events
  // carry what only the application's own page may learn.
  void tell_page(const std::string& script) {
    if (view != nullptr && is_page_uri(webkit_web_view_get_uri(view))) run_script(script);
  }

  // One of the shell's own events, for the page in the main frame.
  template <typename Payload>
  void tell_page(const ShellEvent<Payload>& event, const Payload& payload) {
    tell_page(event_script(event.name, Json(payload)));
  }

  ChannelSender open_channel(std::uint64_t id) {
    const std::uint64_t generation = page_generation;
    auto q = queue;
    return ChannelSender([this, q, generation, id](const Json& message) {
      q->post([this, generation, script = channel_script(id, message)] {
        if (generation == page_generation) run_script(script);
      });
    });
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto pending = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(value));
    auto q = queue;
    // The sink hands its only reference to the main thread, so the WebKit reply is always
    // released there.
    CommandReply::Sink sink = [q, pending](CommandAnswer answer) mutable {
      q->post([held = std::move(pending), envelope = answer_envelope(answer)] {
        held->send(envelope);
      });
    };
    // The bridge posts {frame: <key>, message: <JSON text>}. The signal does not say which frame
    // posted, and a same-origin child frame reaches this handler through its own
    // window.webkit; only the main frame's bridge knows the key. The message is read only once
    // the key has been checked.
    const bool from_page = view != nullptr && is_page_uri(webkit_web_view_get_uri(view));
    gtk::GCharPtr key;
    if (from_page) key = gtk::post_frame_key(value, frame_key.size());
    auto message =
        read_bridge_post(from_page, key ? std::optional<std::string_view>(key.get()) : std::nullopt,
                         frame_key, [value]() -> std::optional<std::string> {
                           auto text = adopt(jsc_value_object_get_property(value, "message"));
                           if (!text || !jsc_value_is_string(text.get())) return std::nullopt;
                           gtk::GCharPtr body(jsc_value_to_string(text.get()));
                           return std::string(body.get());
                         });
    if (!message.has_value()) {
      CommandReply("", std::move(sink)).fail(message.error());
      return;
    }
    CommandReply reply(message->name, std::move(sink));
    CommandCall call(std::move(message->name), std::move(message->args),
                     [this](std::uint64_t id) { return open_channel(id); });
    commands.dispatch(std::move(call), std::move(reply));
  }

  void serve(WebKitURISchemeRequest* request) {
    std::optional<ServedResource> served;
    if (is_of_origin(webkit_uri_scheme_request_get_uri(request), kPageOrigin) &&
        config.serve_page) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      served = config.serve_page(path != nullptr && path[0] != '\0' ? path : "/");
    }
    const std::string body = served ? std::move(served->body) : std::string();
    auto bytes = g_bytes_new(body.data(), body.size());
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response =
        adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served) {
      webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
      webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
      soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
      if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
      }
    } else {
      webkit_uri_scheme_response_set_status(response.get(), 404, nullptr);
      webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    }
    // Takes ownership of the headers.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void route_launch(const LaunchRequest& launch) {
    auto urls = deep_link_urls(launch.args, config.deep_link_scheme);
    if (!urls.empty()) {
      if (open_urls_handler) open_urls_handler(urls);
    } else if (second_instance_handler) {
      second_instance_handler(launch);
    }
  }

  Result<void> exec_again() {
    std::vector<char*> argv;
    argv.push_back(executable.data());
    // The links this process was opened with have been handled; the new start must not handle
    // them a second time (an apply-key request would come back after every update).
    for (auto& arg : args) {
      if (!is_deep_link(arg, config.deep_link_scheme)) argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The lock and socket of the instance guard close on exec already; so does everything
    // else from here, so the new image starts with nothing of this one but its arguments.
    // An older kernel without CLOSE_RANGE_CLOEXEC leaves GTK's own descriptors, which mark
    // themselves close-on-exec anyway.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Without the variables set for the toolkit, which the new start sets again: found in its
    // environment, they would pass for the user's own and reach every program it starts.
    auto environment = process::Environment::inherit().resolve(environ);
    if (!environment.has_value()) return environment.error();
    std::vector<char*> envp;
    for (auto& entry : *environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(executable.c_str(), argv.data(), envp.data());
    return AppError::io("cannot restart " + executable + ": " + std::strerror(errno));
  }

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto action =
        self->close_handler ? self->close_handler(self->config.window.label) : CloseAction::Close;
    return action == CloseAction::Prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    // The last (and only) window is gone: the loop has nothing left to show.
    gtk_main_quit();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Impl*>(data)->page_generation;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Every frame's navigation passes here, so no frame can hold another origin's content.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->is_page_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else if (self->downloads && self->downloads->is_page_download(uri)) {
          // A file the page offers is saved, never shown in place of the page.
          webkit_policy_decision_download(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        break;
    }
    return FALSE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->handle_message(value, reply);
    return TRUE;
  }
};

Result<void> WebviewShell::Impl::build(const std::string& start_uri) {
  // Persistent storage (local storage among it) lives in the data folder.
  const std::string data_dir = config.data_dir.string();
  const std::string cache_dir = (config.data_dir / "cache").string();
  auto manager = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve(request);
      },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context.get());
  // Secure: a secure context like https. CORS-enabled: module scripts load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  downloads.emplace(
      gtk::PageDownloadSettings{
          .page_origin = page_origin,
          .staging_dir = config.data_dir / "downloads",
          .choose = config.choose_download_path,
          .dialog_title = config.product_name,
          .failed = [this](const AppError& error) { tell_page(kDownloadFailed, error.display()); },
          .file_ops = config.download_file_ops},
      queue, VELMO_TRY(tasks::BlockingPool::create(1)));

  content = adopt(webkit_user_content_manager_new());
  std::vector<std::string> scripts{gtk::bridge_script(frame_key)};
  scripts.insert(scripts.end(), config.extra_scripts.begin(), config.extra_scripts.end());
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), gtk::kMessageHandler, nullptr)) {
    return AppError::invalid("cannot register the page's command handler");
  }
  const std::string signal =
      std::string("script-message-with-reply-received::") + gtk::kMessageHandler;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), this);

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(),
                                              config.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // The page has no 3D, video or heavy animation, so it draws in the web process's memory:
  // no GL context in either process, a faster start, and less memory (software GL alone is
  // tens of MiB per process).
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  if (config.make_view) {
    view = config.make_view(context.get(), content.get(), settings.get());
    if (view == nullptr) return AppError::invalid("cannot make the window's view");
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", content.get(), "settings",
                                        settings.get(), nullptr));
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  // Loading starts the network and web processes: first, so that they start while the window
  // is being built. The page's requests and commands are answered from the main loop, which
  // runs only once everything below is in place.
  webkit_web_view_load_uri(view, start_uri.c_str());

  const auto& spec = config.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (config.window_icon) {
    if (auto icon = pixbuf_of(*config.window_icon)) gtk_window_set_default_icon(icon.get());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  downloads->attach(context.get(), view, GTK_WINDOW(window));

  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               &system_prefers_dark, nullptr);
  register_shell_commands();

  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) {
    gtk_widget_show(window);
    if (spec.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return ok();
}

void WebviewShell::Impl::register_shell_commands() {
  // The page lives in the one window, so the calling window is that one.
  auto target = std::make_shared<ShellCommandTarget>(
      ShellCommandTarget{*owner, config.version, config.window.label});
  platform::register_shell_commands(
      commands, std::move(target),
      [this](const CommandCall& call) -> Result<void> { return check_permission(call); });
}

WebviewShell::WebviewShell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
  m_impl->owner = this;
}

WebviewShell::~WebviewShell() = default;

namespace {

// Variables that open the view or the window to an inspector from outside: WebKit's remote
// inspector serves a loopback port on which any local program can run script in the page, and
// with it every command; GTK_DEBUG=interactive opens GTK's inspector.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER", "GTK_DEBUG"};

// Settings the toolkit and the web view read only from the environment, made before either
// starts. A choice made in the environment is left alone; a setting made here is kept from the
// programs the application starts for the user (a browser, an installer), which would otherwise
// take it over. The inspector's variables are removed unless the build allows them; nothing the
// application starts gets them either.
void set_toolkit_environment(const ShellConfig& config) {
  if (!config.inspector_from_environment) {
    for (const char* name : kInspectorVariables)
      g_unsetenv(name);
  }

  struct Setting {
    const char* name;
    const char* value;
  };
  static constexpr Setting kSettings[] = {
      // The view draws without compositing (see build), so GTK needs no GL: without this it
      // sets up GLX to choose its visuals before anything else, which delays the web process's
      // start and keeps a GL driver in memory.
      {"GDK_GL", "disable"},
      // Without compositing no frame is shared as a DMA-BUF, yet probing for it (a GBM device,
      // the formats of the display) runs before the network process starts: about 90 ms of
      // every start.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // The monitor reads the system's memory figures every second, and each web process
      // measures its own every 30 s: most of what the application costs while it sits in the
      // tray. The page is one small document whose memory the engine collects on its own.
      {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
  };
  for (const Setting& setting : kSettings) {
    if (g_getenv(setting.name) != nullptr) continue;
    g_setenv(setting.name, setting.value, TRUE);
    process::withhold_from_children(setting.name);
  }
}

// The process's children: at its start, those of the image a restart in place replaced.
std::vector<pid_t> own_children() {
  // A fresh start has none, which the system tells without a look at every process.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return {};
  return platform::children_of(::getpid());
}

// Reaps, as each ends, the children that the image of this process before a restart in place
// left: nothing of this image waits for them, so each would stay a zombie for the process's
// whole life. Runs before the process starts any child of its own, so none of those is taken
// from the code that waits for it.
void reap_earlier_images_children() {
  for (const pid_t pid : own_children()) {
    g_child_watch_add(
        pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
  }
}

}  // namespace

Result<std::unique_ptr<WebviewShell>> WebviewShell::create(ShellConfig config,
                                                           SingleInstance instance,
                                                           std::vector<std::string> args) {
  if (!instance.primary()) return AppError::invalid("the shell needs the primary instance");
  reap_earlier_images_children();
  std::string executable = VELMO_TRY(platform::own_executable()).string();
  set_toolkit_environment(config);
  if (!gtk_init_check(nullptr, nullptr)) {
    return AppError::invalid("cannot open the display (is DISPLAY set?)");
  }
  auto impl = std::make_unique<Impl>();
  impl->page_origin = config.dev_url ? origin_of(*config.dev_url) : std::string(kPageOrigin);
  const std::string start_uri = impl->page_origin + "/index.html";
  impl->config = std::move(config);
  impl->instance.emplace(std::move(instance));
  impl->args = std::move(args);
  impl->executable = std::move(executable);
  impl->frame_key = encoding::hex_encode(VELMO_TRY(crypto::random_bytes(32)));
  impl->queue = gtk::MainQueue::create();
  auto shell = std::unique_ptr<WebviewShell>(new WebviewShell(std::move(impl)));
  VELMO_TRY(shell->m_impl->build(start_uri));
  return shell;
}

CommandRegistry& WebviewShell::commands() {
  return m_impl->commands;
}

void WebviewShell::on_close_requested(std::function<CloseAction(std::string_view)> handler) {
  m_impl->close_handler = std::move(handler);
}

void WebviewShell::on_second_instance(std::function<void(const LaunchRequest&)> handler) {
  m_impl->second_instance_handler = std::move(handler);
}

void WebviewShell::on_open_urls(std::function<void(const std::vector<std::string>&)> handler) {
  m_impl->open_urls_handler = std::move(handler);
}

std::vector<std::string> WebviewShell::launch_urls() const {
  return deep_link_urls(m_impl->args, m_impl->config.deep_link_scheme);
}

Result<std::filesystem::path> WebviewShell::resource_dir() const {
  // Any object of this file tells the loader which file the shell's code came from.
  static const char anchor = 0;
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
    return AppError::io("cannot find the application's resource folder");
  }
  std::error_code ec;
  const auto code_file = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) return AppError::io(ec);
  return code_file.parent_path().parent_path() / "Resources";
}

int WebviewShell::run(std::function<Result<void>(AppHandle&)> setup) {
  auto* impl = m_impl.get();
  if (setup) {
    impl->queue->post([impl, setup = std::move(setup)] {
      auto done = setup(*impl->owner);
      if (!done.has_value()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().display().c_str());
        impl->exit_code = 1;
        gtk_main_quit();
      }
    });
  }
  // Later launches are taken only now, so that none reaches a handler before setup has run.
  auto q = impl->queue;
  auto listening = impl->instance->listen([q, impl](LaunchRequest launch) {
    q->post([impl, launch = std::move(launch)] { impl->route_launch(launch); });
  });
  if (!listening.has_value()) {
    std::fprintf(stderr, "%s\n", listening.error().display().c_str());
    return 1;
  }
  gtk_main();
  impl->queue->close();
  // The process ends right after the loop without tearing the shell down: the instance guard
  // is let go here, so a later launch that is being answered gets its answer first, and a new
  // start may take over at once.
  impl->instance.reset();
  return impl->exit_code;
}

void WebviewShell::emit(std::string_view event, const Json& payload) {
  // The script is built on the calling thread; the main thread only runs it.
  m_impl->queue->post(
      [impl = m_impl.get(), script = event_script(event, payload)] { impl->tell_page(script); });
}

Result<void> WebviewShell::show_window(std::string_view label) {
  return m_impl->on_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> WebviewShell::unminimize_window(std::string_view label) {
  return m_impl->on_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Result<void> WebviewShell::focus_window(std::string_view label) {
  return m_impl->on_window(label, [](GtkWindow* w) { gtk_window_present(w); });
}

Result<void> WebviewShell::hide_window(std::string_view label) {
  return m_impl->on_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Result<void> WebviewShell::set_window_theme(std::string_view label, WindowTheme theme) {
  auto* impl = m_impl.get();
  return impl->queue->call<void>([impl, label = std::string(label), theme]() -> Result<void> {
    if (auto found = impl->find_window(label); !found.has_value()) return found.error();
    // The view takes its colour scheme (prefers-color-scheme) from this setting.
    gboolean dark = theme == WindowTheme::Dark    ? TRUE
                    : theme == WindowTheme::Light ? FALSE
                                                  : impl->system_prefers_dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return ok();
  });
}

Result<void> WebviewShell::add_tray(TraySpec spec) {
  auto* impl = m_impl.get();
  return impl->queue->call<void>([impl, spec = std::move(spec)]() mutable -> Result<void> {
    if (impl->trays.contains(spec.id)) {
      return AppError::invalid("a tray icon " + spec.id + " exists already");
    }
    auto tray = VELMO_TRY(gtk::Tray::create(std::move(spec), impl->instance->dir()));
    impl->trays.emplace(tray->id(), std::move(tray));
    return ok();
  });
}

Result<void> WebviewShell::set_tray_menu(std::string_view tray_id, TrayMenu menu) {
  auto* impl = m_impl.get();
  return impl->queue->call<void>(
      [impl, id = std::string(tray_id), menu = std::move(menu)]() -> Result<void> {
        auto it = impl->trays.find(id);
        if (it == impl->trays.end()) return AppError::invalid("no tray icon " + id);
        return it->second->set_menu(menu);
      });
}

bool WebviewShell::has_tray(std::string_view tray_id) {
  auto* impl = m_impl.get();
  auto found = impl->queue->call<void>([impl, id = std::string(tray_id)]() -> Result<void> {
    if (!impl->trays.contains(id)) return AppError::invalid("no tray icon " + id);
    return ok();
  });
  return found.has_value();
}

bool WebviewShell::activate_tray_item_for_testing(std::string_view tray_id,
                                                  std::string_view item_id) {
  auto it = m_impl->trays.find(tray_id);
  return it != m_impl->trays.end() && it->second->activate_for_testing(item_id);
}

void WebviewShell::exit(int code) {
  m_impl->queue->post([impl = m_impl.get(), code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
}

Result<void> WebviewShell::restart() {
  auto* impl = m_impl.get();
  return impl->queue->call<void>([impl]() -> Result<void> { return impl->exec_again(); });
}

}  // namespace velmo::platform
