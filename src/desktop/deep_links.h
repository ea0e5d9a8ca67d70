#pragma once

// Links of the application's scheme (`velmodesktop`), from the launch and while running: the
// one-click apply-key link, parked in the apply-key slot until the page takes it, and the
// sign-in callback, handed to the pending browser sign-in. Also the opening of a hub
// announcement's link in the user's browser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "hub/deep_link.h"

namespace velmo::desktop {

class AppState;
class Context;

inline constexpr std::string_view kInvalidApplyKeyLink =
    "一键配置链接无效，请回到 Velmo 控制台重新点击“一键配置”。";

// Handles each link in order, independently of the others: links of other schemes (and texts
// that are no URL) are skipped; an apply-key link parks its request (replacing an older one),
// tells the page "apply-key-request" and shows the window, or, when invalid, tells the page
// "hub-auth-error" with the invalid-link text, keeps the parked request and shows the window;
// any other link of the scheme goes to the pending sign-in, which drops what is not its
// callback.
void handle_deep_links(Context& ctx, const std::vector<std::string>& links);

// Takes the parked request out of the slot.
std::optional<ApplyKeyRequest> take_apply_key_request(AppState& state);

// Opens a web link (trimmed, http or https, in its normalised form) with the user's browser:
// Invalid "链接地址无效。" when it is no absolute URL, "只能打开网页链接。" for another scheme,
// "无法打开链接：" and the opener's text when the opener fails. An opener still running after
// 10 s has handed the link over and is left running.
Result<void> open_announcement_link(Context& ctx, std::string url);

// Command body.
Result<std::optional<ApplyKeyRequest>> take_apply_key_request_command(Context& ctx,
                                                                      AppState& state);

}  // namespace velmo::desktop
