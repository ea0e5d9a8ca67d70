#include "desktop/commands/desktop_app_commands.h"

#include <mutex>
#include <string>
#include <utility>

#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/claude_desktop.h"

namespace velmo::desktop {

namespace {

// A download first clears what an ended run left under the partial file's name, then writes
// its image there, checks it and opens it. Two runs of one application at once would take each
// other's file, so the image opened could be another than the one whose bytes were checked:
// each application's downloads run one after the other. A waiting call holds a task worker,
// and the task pool grows for it.
std::mutex g_chatgpt_download;
std::mutex g_claude_download;

}  // namespace

Result<ChatGPTDesktopStatus> check_chatgpt_desktop(Context&) {
  return ChatGPTDesktopStatus(VELMO_TRY(chatgpt_desktop::status()));
}

Result<ChatGPTDesktopStatus> download_chatgpt_desktop(Context& ctx) {
  platform::AppHandle& app = ctx.app();
  const std::scoped_lock one_at_a_time(g_chatgpt_download);
  return ChatGPTDesktopStatus(VELMO_TRY(chatgpt_desktop::download_and_open(
      [&app](const installer::DownloadProgress& progress) {
        emit<Event::ChatgptDesktopDownloadProgress>(app, progress);
      },
      [&app](const std::string& message) {
        emit<Event::ChatgptDesktopInstallProgress>(app, RuntimeProgress{message});
      })));
}

Result<ClaudeDesktopStatus> check_claude_desktop(Context&) {
  return ClaudeDesktopStatus(VELMO_TRY(claude_desktop::status()));
}

Result<ClaudeDesktopStatus> download_claude_desktop(Context& ctx) {
  platform::AppHandle& app = ctx.app();
  const std::scoped_lock one_at_a_time(g_claude_download);
  return ClaudeDesktopStatus(
      VELMO_TRY(claude_desktop::download_and_open([&app](const installer::DownloadProgress& p) {
        emit<Event::ClaudeDesktopDownloadProgress>(app, p);
      })));
}

}  // namespace velmo::desktop
