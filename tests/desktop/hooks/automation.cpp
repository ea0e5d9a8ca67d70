#include "hooks/automation.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

namespace velmo::test_hooks {

namespace {

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  // The driver asks the session for a browsing context to drive; it gets the window's view,
  // never a new one.
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), view);
}

WebKitWebView* make_automated_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                   WebKitSettings* settings) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // WebKitGTK's driver takes its screenshots from the compositor: a view that draws without one
  // never answers them. The driven view gets a fresh view's policy back (real_window.sh leaves
  // GL to GTK for the same reason); the shipped window keeps drawing without compositing.
  {
    WebKitSettings* fresh = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(
        settings, webkit_settings_get_hardware_acceleration_policy(fresh));
    g_object_unref(fresh);
  }
  // WebKit hands an automation session only a view constructed as controlled by automation.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", TRUE, nullptr));
  // The view lives as long as the window, which lives as long as the process.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  return view;
}

}  // namespace

void allow_automation_if_asked(platform::ShellConfig& config) {
  const char* asked = std::getenv("VELMO_TEST_AUTOMATION");
  if (asked == nullptr || std::string_view(asked) != "1") return;
  config.make_view = make_automated_view;
}

}  // namespace velmo::test_hooks
