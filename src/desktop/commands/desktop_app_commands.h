#pragma once

// The commands of the ChatGPT and Claude desktop applications: each one's check, and each one's
// download with its progress events. None takes an application lock.

#include "core/error.h"
#include "desktop/page_records.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/claude_desktop.h"

namespace velmo::desktop {

class Context;

// The catalog's offer and the installed version; any catalog failure is the answer's error.
Result<ChatGPTDesktopStatus> check_chatgpt_desktop(Context& ctx);

// Downloads, verifies and opens the catalog's installer, sending each written chunk as
// "chatgpt-desktop-download-progress" and the verification step as
// "chatgpt-desktop-install-progress". One ChatGPT download runs at a time: a call made while
// another runs waits for it to end, then runs in full.
Result<ChatGPTDesktopStatus> download_chatgpt_desktop(Context& ctx);

// The installed version and the catalog's offer; a catalog that cannot be read is reported in
// the answer's detail.
Result<ClaudeDesktopStatus> check_claude_desktop(Context& ctx);

// As the ChatGPT download, with "claude-desktop-download-progress" and no verification event.
Result<ClaudeDesktopStatus> download_claude_desktop(Context& ctx);

}  // namespace velmo::desktop
