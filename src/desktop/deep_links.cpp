/*
 * Routes scheme links either to the apply-key slot or to the pending sign-in, lets the page take
 * the parked apply-key request, and opens announcement links in the browser. Links that arrive
 * before setup publishes the state are dropped whole, with nothing shown.
 */
#include "desktop/deep_links.h"

#include "core/text.h"
#include "core/url.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/tray_menu.h"
#include "hub/auth.h"

namespace velmo::desktop {

namespace {

constexpr std::string_view kApplyKeyHost = "apply-key";

}  // namespace

void handle_deep_links(Context& ctx, const std::vector<std::string>& links) {
  AppState* state = ctx.state();
  if (state == nullptr) return;
  for (const std::string& text : links) {
    const std::optional<url::Url> link = url::Url::parse(text);
    // A text that is no URL, or has another scheme, is skipped without telling the page or showing
    // the window.
    if (!link.has_value() || link->scheme() != deep_link::kScheme) continue;
    if (link->host() != kApplyKeyHost) {
      // The sign-in's answer is discarded, since the sign-in itself decides whether this link is
      // its callback.
      static_cast<void>(state->auth_state.receive_callback(*link));
      continue;
    }
    if (auto request = deep_link::parse_apply_key_link(*link, deep_link::kScheme)) {
      state->apply_key_request.put(*request);
      emit<Event::ApplyKeyRequest>(ctx.app(), nullptr);
    } else {
      emit<Event::HubAuthError>(ctx.app(), std::string(kInvalidApplyKeyLink));
    }
    static_cast<void>(show_main(ctx.app()));
  }
}

std::optional<ApplyKeyRequest> take_apply_key_request(AppState& state) {
  return state.apply_key_request.take();
}

Result<std::optional<ApplyKeyRequest>> take_apply_key_request_command(Context&, AppState& state) {
  return take_apply_key_request(state);
}

Result<void> open_announcement_link(Context& ctx, std::string url) {
  const std::optional<url::Url> parsed = url::Url::parse(text::trim(url));
  if (!parsed.has_value()) return AppError::invalid("链接地址无效。");
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return AppError::invalid("只能打开网页链接。");
  }
  // The normalised serialized form is opened rather than the trimmed input, and the wait is
  // bounded by the browser time limit.
  if (auto opened = ctx.opener().open_url(parsed->serialize(), auth::kOpenBrowserTimeLimit);
      !opened.has_value()) {
    // The opener's own words, without the wrapper's prefix.
    return AppError::invalid("无法打开链接：" + opened.error().detail());
  }
  return ok();
}

}  // namespace velmo::desktop
