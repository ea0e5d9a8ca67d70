#pragma once

// Signing in to the hub through the browser, and the stored session.
//
// Sign-in is the OAuth 2 authorisation-code flow with PKCE (S256). `AuthState` holds the one
// sign-in that may be pending: `begin` makes its secrets and the sign-in page URL, the sign-in
// command opens that page and waits (`wait_for_browser`), the deep-link handler hands every
// callback link to `receive_callback`, which checks it against the pending sign-in and passes a
// valid one to the waiting command over a one-shot channel. Invalid callbacks are dropped
// without a word and the wait goes on.
//
// The session lives in the credential store under one generic-password item and is reached
// only through `auth::load_session`, `auth::save_session` and `auth::clear_session`, which keep
// a process-wide copy: the store is read at most once per process, unless reading it failed.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/tasks.h"
#include "core/url.h"
#include "hub/hub.h"
#include "hub/hub_records.h"
#include "platform/keychain.h"
#include "platform/opener.h"

namespace velmo {

namespace auth {

// The hub's sign-in page; the flow's query pairs are appended to it.
inline constexpr std::string_view kSignInPageUrl = "https://hub.velmo.example/authorize";
// How long a begun sign-in accepts its callback, and how long the sign-in command waits.
inline constexpr std::chrono::seconds kSignInLifetime{600};
// How long the system opener may take to hand the sign-in page to the browser.
inline constexpr std::chrono::seconds kOpenBrowserTimeLimit{10};

// The credential-store item of the session.
inline constexpr std::string_view kSessionService = "app.velmo.desktop.hub-session";
inline constexpr std::string_view kSessionAccount = "session";

}  // namespace auth

// What a valid sign-in callback delivers. Lives only in memory: both values are secrets.
struct LoginCallback {
  std::string code;           // the authorisation code exactly as received
  std::string code_verifier;  // the verifier of the sign-in it answers

  // Trades the code for a session at the hub (the caller stores it).
  Result<HubSession> exchange(const HubClient& client) const;
};

// A begun sign-in: the page to open, and the end that receives its callback. The receiver reads
// as closed once the sign-in is cancelled or replaced by a newer one.
struct LoginStart {
  url::Url sign_in_url;
  tasks::Receiver<LoginCallback> receiver;
};

// The browser step of one sign-in, put together by the sign-in command: it opens the sign-in
// page on the blocking pool and then waits for the callback.
struct BrowserStep {
  // The page with every query pair, the caller's `lang` included.
  std::string sign_in_url;
  tasks::Receiver<LoginCallback> receiver;
  // Called once the page is open, with the text to show while the user is in the browser; the
  // sign-in command sends it as a waiting-for-browser progress record and ignores a failed send.
  std::function<void(const std::string&)> report_waiting;
  // Both must outlive the pool's job: an opener past its time limit is left running there.
  platform::Opener& opener;
  tasks::BlockingPool& blocking_pool;
};

// Whether `AuthState::receive_callback` passed a callback on.
enum class CallbackOutcome {
  Delivered,  // the waiting command received it
  Ignored,    // not a valid callback for the pending sign-in, or nobody was waiting any more
};

// The one pending browser sign-in. Its lock is held only briefly, never across a wait. The
// clock must outlive it.
class AuthState {
 public:
  // Sign-ins open `sign_in_page`, the compiled-in page unless the test build names another.
  explicit AuthState(tasks::Clock& clock = tasks::real_clock(),
                     std::string sign_in_page = std::string(auth::kSignInPageUrl));
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // Starts a sign-in, replacing (and so closing the channel of) any pending one. The URL is the
  // sign-in page with `response_type`, `client_id`, `redirect_uri`, `code_challenge`,
  // `code_challenge_method` and `state`, in that order. Fails with Auth "无法生成安全登录请求："
  // and the system's text when no random bytes can be had.
  Result<LoginStart> begin();

  // Runs the browser step under a 600 s deadline from this call, then drops whatever sign-in is
  // still pending. Gives the callback; none when the sign-in was cancelled or replaced (or
  // `stop` was triggered); Auth "无法打开 Velmo 登录网页，请重试。" when the opener could not be
  // run or failed within 10 s; Auth "登录等待超时，请重新登录。" when the deadline passed. An
  // opener still running after 10 s counts as having opened the page: it is no longer waited
  // for, and the wait for the callback goes on.
  Result<std::optional<LoginCallback>> wait_for_browser(BrowserStep step,
                                                        std::stop_token stop = {});

  // Passes a "velmodesktop://auth/callback" link on to the waiting command when it answers the
  // pending sign-in: not expired, exactly that scheme, host, path and no fragment, no query name
  // twice, the same `state`, a `code` that is not blank. Anything else is ignored and the
  // pending sign-in stays.
  CallbackOutcome receive_callback(const url::Url& link);

  // Drops the pending sign-in, which ends its wait with none; whether there was one.
  bool cancel_pending();

 private:
  struct PendingLogin {
    std::string state;
    std::string code_verifier;
    tasks::Clock::TimePoint expiry;
    tasks::Sender<LoginCallback> sender;
  };

  tasks::Clock& m_clock;
  std::string m_sign_in_page;
  std::mutex m_mutex;
  std::optional<PendingLogin> m_pending_login;
};

namespace auth {

// The `code` and `state` of a callback's form-encoded query (other names are ignored); none when
// any name occurs twice.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};
std::optional<CallbackParams> parse_callback(const url::Url& link);

// The stored session, or none: none when nothing is stored, when the store cannot be read (tried
// again on the next call) or when the stored text is not a session. Never fails.
std::optional<HubSession> load_session();

// Stores the session, replacing the stored one. Fails with Keychain "无法编码 Velmo 会话：",
// "系统凭据存储不可用：" or "无法保存 Velmo 会话：" followed by the cause; the stored session
// and what `load_session` gives are then unchanged.
Result<void> save_session(const HubSession& session);

// Deletes the stored session; a failure to delete is ignored. `load_session` gives none from
// then on.
void clear_session();

// Points the session store at another credential store (none: the system's) and forgets what
// the process-wide copy holds.
void set_keychain_for_testing(platform::Keychain* keychain);

}  // namespace auth
}  // namespace velmo
