#include "hub/auth.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "hub/deep_link.h"

namespace velmo {
namespace {

constexpr std::string_view kCallbackHost = "auth";
constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kChallengeMethod = "S256";
constexpr std::size_t kSecretBytes = 32;

constexpr std::string_view kOpenFailedText = "无法打开 Velmo 登录网页，请重试。";
constexpr std::string_view kWaitTimedOutText = "登录等待超时，请重新登录。";
constexpr std::string_view kWaitingText = "请在浏览器中登录并授权，然后返回 Velmo Desktop。";

std::string base64url(std::span<const std::uint8_t> bytes) {
  return encoding::base64_encode(bytes, encoding::Base64Alphabet::UrlSafe,
                                 encoding::Base64Padding::Unpadded);
}

// 32 random bytes as 43 URL-safe characters.
Result<std::string> random_secret() {
  std::array<std::uint8_t, kSecretBytes> bytes{};
  Result<void> filled = crypto::random_bytes(bytes);
  if (!filled.has_value())
    return AppError::auth("无法生成安全登录请求：" + filled.error().detail());
  return base64url(bytes);
}

// What the browser step ends with before the pending sign-in is dropped.
Result<std::optional<LoginCallback>> run_browser_step(BrowserStep step, tasks::Clock& clock,
                                                      tasks::Clock::TimePoint deadline,
                                                      const std::stop_token& stop) {
  platform::Opener& opener = step.opener;
  tasks::TaskHandle<Result<void>> opening =
      step.blocking_pool.submit([&opener, url = step.sign_in_url] {
        return opener.open_url(url, auth::kOpenBrowserTimeLimit);
      });
  const tasks::Clock::TimePoint open_deadline =
      std::min(clock.now() + auth::kOpenBrowserTimeLimit, deadline);
  auto opened = opening.recv_until(clock, open_deadline, stop);
  if (!opened.has_value()) {
    switch (opened.error()) {
      case tasks::RecvError::Stopped:
        return std::optional<LoginCallback>();
      case tasks::RecvError::TimedOut:
        if (clock.now() >= deadline) return AppError::auth(std::string(kWaitTimedOutText));
        // An opener still running at its limit has reported no failure: without a desktop it
        // is the browser showing the page, for as long as the user keeps it open. Giving up
        // here would refuse the callback of a sign-in the user is completing, so the page
        // counts as open and the wait goes on.
        break;
      case tasks::RecvError::Closed:
        return AppError::auth(std::string(kOpenFailedText));
    }
  } else if (!opened->has_value()) {
    return AppError::auth(std::string(kOpenFailedText));
  }

  if (step.report_waiting) step.report_waiting(std::string(kWaitingText));

  auto received = step.receiver.recv_until(clock, deadline, stop);
  if (received.has_value()) return std::optional<LoginCallback>(std::move(*received));
  switch (received.error()) {
    case tasks::RecvError::TimedOut:
      return AppError::auth(std::string(kWaitTimedOutText));
    case tasks::RecvError::Closed:
    case tasks::RecvError::Stopped:
      break;
  }
  return std::optional<LoginCallback>();
}

// ---------------------------------------------------------------------------------------------
// Session store

struct SessionCache {
  // Whether `cached_session` is authoritative; once set it stays set.
  bool loaded = false;
  std::optional<HubSession> cached_session;
};

struct SessionCacheCell {
  std::mutex mutex;
  SessionCache cache;
};

// Created on first use, so no static initialiser can reach it before it exists.
SessionCacheCell& session_cache() {
  static SessionCacheCell SESSION_CACHE;
  return SESSION_CACHE;
}

std::atomic<platform::Keychain*> g_keychain_for_testing{nullptr};

platform::Keychain& session_keychain() {
  platform::Keychain* keychain = g_keychain_for_testing.load();
  return keychain != nullptr ? *keychain : platform::system_keychain();
}

// A failure of the store itself, as opposed to a missing or unreadable item.
struct StoreUnavailable {};

std::expected<std::optional<HubSession>, StoreUnavailable> load_session_from_store() {
  auto entry = session_keychain().open_entry(auth::kSessionService, auth::kSessionAccount);
  if (!entry.has_value()) return std::unexpected(StoreUnavailable{});
  auto password = (*entry)->get_password();
  if (!password.has_value()) return std::unexpected(StoreUnavailable{});
  if (!password->has_value()) return std::optional<HubSession>();
  auto session = hub_records::read_hub_session(**password);
  if (!session.has_value()) return std::optional<HubSession>();
  return std::optional<HubSession>(std::move(*session));
}

}  // namespace

Result<HubSession> LoginCallback::exchange(const HubClient& client) const {
  return client.exchange_authorization(code, code_verifier);
}

// ---------------------------------------------------------------------------------------------
// AuthState

AuthState::AuthState(tasks::Clock& clock, std::string sign_in_page)
    : m_clock(clock), m_sign_in_page(std::move(sign_in_page)) {}

Result<LoginStart> AuthState::begin() {
  auto [sender, receiver] = tasks::oneshot<LoginCallback>();
  std::string state = VELMO_TRY(random_secret());
  std::string code_verifier = VELMO_TRY(random_secret());
  const tasks::Clock::TimePoint expiry = m_clock.now() + auth::kSignInLifetime;
  const std::string challenge = base64url(crypto::sha256(code_verifier));

  std::optional<url::Url> sign_in_url = url::Url::parse(m_sign_in_page);
  if (!sign_in_url) return AppError::invalid("Velmo 登录地址无效。");
  sign_in_url->append_query_pair("response_type", "code");
  sign_in_url->append_query_pair("client_id", hub::kClientId);
  sign_in_url->append_query_pair("redirect_uri", hub::kRedirectUri);
  sign_in_url->append_query_pair("code_challenge", challenge);
  sign_in_url->append_query_pair("code_challenge_method", kChallengeMethod);
  sign_in_url->append_query_pair("state", state);

  std::optional<PendingLogin> replaced;
  {
    std::scoped_lock lock(m_mutex);
    replaced = std::exchange(
        m_pending_login,
        PendingLogin{std::move(state), std::move(code_verifier), expiry, std::move(sender)});
  }
  // `replaced` goes out of scope here, outside the lock: its sender closes the older channel.
  return LoginStart{std::move(*sign_in_url), std::move(receiver)};
}

Result<std::optional<LoginCallback>> AuthState::wait_for_browser(BrowserStep step,
                                                                 std::stop_token stop) {
  const tasks::Clock::TimePoint deadline = m_clock.now() + auth::kSignInLifetime;
  Result<std::optional<LoginCallback>> outcome =
      run_browser_step(std::move(step), m_clock, deadline, stop);
  // No pending sign-in outlives its command, however the step ended.
  static_cast<void>(cancel_pending());
  return outcome;
}

CallbackOutcome AuthState::receive_callback(const url::Url& link) {
  PendingLogin pending;
  std::string code;
  {
    std::scoped_lock lock(m_mutex);
    if (!m_pending_login) return CallbackOutcome::Ignored;
    if (m_clock.now() >= m_pending_login->expiry) return CallbackOutcome::Ignored;
    if (link.scheme() != deep_link::kScheme ||
        link.host() != std::optional<std::string>(kCallbackHost) || link.path() != kCallbackPath ||
        link.fragment().has_value())
      return CallbackOutcome::Ignored;
    std::optional<auth::CallbackParams> params = auth::parse_callback(link);
    if (!params) return CallbackOutcome::Ignored;
    // Byte for byte: the state is a secret that only the sign-in page we opened can echo.
    if (!params->state || *params->state != m_pending_login->state) return CallbackOutcome::Ignored;
    if (!params->code || text::trim(*params->code).empty()) return CallbackOutcome::Ignored;
    pending = std::move(*m_pending_login);
    m_pending_login.reset();
    code = std::move(*params->code);
  }
  // The sign-in is used up even when nobody waits for it any more.
  if (!pending.sender.send(LoginCallback{std::move(code), std::move(pending.code_verifier)}))
    return CallbackOutcome::Ignored;
  return CallbackOutcome::Delivered;
}

bool AuthState::cancel_pending() {
  std::optional<PendingLogin> taken;
  {
    std::scoped_lock lock(m_mutex);
    taken = std::exchange(m_pending_login, std::nullopt);
  }
  // Dropped here, outside the lock: its sender closes the channel the command waits on.
  return taken.has_value();
}

// ---------------------------------------------------------------------------------------------
// auth

namespace auth {

std::optional<CallbackParams> parse_callback(const url::Url& link) {
  url::FormPairs pairs = link.query_pairs();
  if (pairs.has_repeated_name()) return std::nullopt;
  CallbackParams params;
  params.code = pairs.first("code");
  params.state = pairs.first("state");
  return params;
}

std::optional<HubSession> load_session() {
  SessionCacheCell& cell = session_cache();
  std::scoped_lock lock(cell.mutex);
  if (cell.cache.loaded) return cell.cache.cached_session;
  auto loaded = load_session_from_store();
  if (!loaded) return std::nullopt;
  cell.cache.loaded = true;
  cell.cache.cached_session = *loaded;
  return std::move(*loaded);
}

Result<void> save_session(const HubSession& session) {
  Result<std::string> text = hub_records::write_hub_session(session);
  if (!text.has_value()) return AppError::keychain("无法编码 Velmo 会话：" + text.error().detail());
  // Written without the cache lock, so readers are not held up by the store.
  auto entry = session_keychain().open_entry(kSessionService, kSessionAccount);
  if (!entry.has_value())
    return AppError::keychain("系统凭据存储不可用：" + entry.error().detail());
  Result<void> stored = (*entry)->set_password(*text);
  if (!stored.has_value())
    return AppError::keychain("无法保存 Velmo 会话：" + stored.error().detail());

  SessionCacheCell& cell = session_cache();
  std::scoped_lock lock(cell.mutex);
  cell.cache.loaded = true;
  cell.cache.cached_session = session;
  return ok();
}

void clear_session() {
  auto entry = session_keychain().open_entry(kSessionService, kSessionAccount);
  if (entry.has_value()) static_cast<void>((*entry)->delete_password());

  SessionCacheCell& cell = session_cache();
  std::scoped_lock lock(cell.mutex);
  cell.cache.loaded = true;
  cell.cache.cached_session.reset();
}

void set_keychain_for_testing(platform::Keychain* keychain) {
  SessionCacheCell& cell = session_cache();
  std::scoped_lock lock(cell.mutex);
  g_keychain_for_testing.store(keychain);
  cell.cache = SessionCache{};
}

}  // namespace auth
}  // namespace velmo
