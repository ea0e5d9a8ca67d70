/*
 * Specializes the page's `Names` and `Fields` templates for the hub, installer, service and
 * language types. A `Names` specialization gives an enumeration its page name, its list of values
 * and the text of each value, taken from the owning module's own naming function. A `Fields`
 * specialization gives a record its page name and ties each page field name to a member.
 */
#pragma once

// The application's records and enumerations as the page sees them, for the modules whose
// own headers do not declare their page form (platform/page_types.h explains field lists and
// name lists). The desktop module's own records sit beside their types (overview.h, events.h,
// agent_records.h).

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/ui_language.h"
#include "desktop_apps/installer.h"
#include "hub/deep_link.h"
#include "hub/hub_records.h"
#include "platform/page_types.h"
#include "runtime/service.h"

namespace velmo::page {

// The values are built as `Language(...)` from its constants, and each one's page text is its
// `code()`.
template <>
struct Names<Language> {
  static constexpr std::string_view kName = "Language";
  static constexpr std::array kValues{Language(Language::Zh), Language(Language::ZhHant),
                                      Language(Language::En)};
  static std::string_view text(Language language) { return language.code(); }
};

// The client's text comes from the deep-link module, so the page and deep links name a client the
// same way.
template <>
struct Names<ApplyKeyClient> {
  static constexpr std::string_view kName = "ApplyKeyClient";
  static constexpr std::array kValues{ApplyKeyClient::Claude, ApplyKeyClient::Codex};
  static std::string_view text(ApplyKeyClient client) {
    return deep_link::apply_key_client_text(client);
  }
};

// "client" holds an `ApplyKeyClient`, which takes its names from the `Names` specialization above.
template <>
struct Fields<ApplyKeyRequest> {
  static constexpr std::string_view kName = "ApplyKeyRequest";
  static constexpr std::tuple kFields{
      field("keyId", &ApplyKeyRequest::key_id),
      field("client", &ApplyKeyRequest::client),
  };
};

// Two members are listed with `defaulted` rather than `field`. Two are listed under a braced pair
// of names, a camel-case and a snake-case spelling.
template <>
struct Fields<ApiKey> {
  static constexpr std::string_view kName = "ApiKey";
  static constexpr std::tuple kFields{
      field("id", &ApiKey::id),
      field("key", &ApiKey::key),
      field("name", &ApiKey::name),
      field("status", &ApiKey::status),
      defaulted("quota", &ApiKey::quota),
      defaulted({"quotaUsed", "quota_used"}, &ApiKey::quota_used),
      field({"expiresAt", "expires_at"}, &ApiKey::expires_at),
  };
};

// "keys" holds `ApiKey` records, which take their field names from the list above.
template <>
struct Fields<KeyList> {
  static constexpr std::string_view kName = "KeyList";
  static constexpr std::tuple kFields{
      field("keys", &KeyList::keys),
      field("apiBaseUrl", &KeyList::api_base_url),
  };
};

template <>
struct Fields<AccountProfile> {
  static constexpr std::string_view kName = "AccountProfile";
  static constexpr std::tuple kFields{
      field("name", &AccountProfile::name),
      field("avatar", &AccountProfile::avatar),
      field("balance", &AccountProfile::balance),
      field("creditsRate", &AccountProfile::credits_rate),
  };
};

template <>
struct Fields<Announcement> {
  static constexpr std::string_view kName = "Announcement";
  static constexpr std::tuple kFields{
      field("id", &Announcement::id),
      field("title", &Announcement::title),
      field("content", &Announcement::content),
      field("notifyMode", &Announcement::notify_mode),
      field("createdAt", &Announcement::created_at),
      field("readAt", &Announcement::read_at),
  };
};

// Only "downloaded" and "total" are listed.
template <>
struct Fields<installer::DownloadProgress> {
  static constexpr std::string_view kName = "DownloadProgress";
  static constexpr std::tuple kFields{
      field("downloaded", &installer::DownloadProgress::downloaded),
      field("total", &installer::DownloadProgress::total),
  };
};

// ChatGPT Desktop's status is always read against the catalog; Claude Desktop's may not be. The
// page knows each application's record and states by its own name.
template <>
struct Names<installer::CatalogState> {
  using S = installer::CatalogState;
  // The page name is "ChatGPTDesktopState" rather than the type's own name. Its three values leave
  // out `Installed`, which the Claude state below has.
  static constexpr std::string_view kName = "ChatGPTDesktopState";
  static constexpr std::array kValues{S::NotInstalled, S::UpdateAvailable, S::Latest};
  static std::string_view text(S state) { return installer::catalog_state_name(state); }
};

template <>
struct Names<installer::InstallState> {
  using S = installer::InstallState;
  // The page calls this type "ClaudeDesktopState" and lists four values, `Installed` among them.
  static constexpr std::string_view kName = "ClaudeDesktopState";
  static constexpr std::array kValues{S::NotInstalled, S::UpdateAvailable, S::Latest, S::Installed};
  static std::string_view text(S state) { return installer::install_state_name(state); }
};

// The field list matches the Claude record below in names and order, so the page reads both
// records through the same eight fields.
template <>
struct Fields<installer::CatalogStatus> {
  using S = installer::CatalogStatus;
  static constexpr std::string_view kName = "ChatGPTDesktopStatus";
  static constexpr std::tuple kFields{
      field("platform", &S::platform),
      field("installed", &S::installed),
      field("installedVersion", &S::installed_version),
      field("latestVersion", &S::latest_version),
      field("updateAvailable", &S::update_available),
      field("state", &S::state),
      field("detail", &S::detail),
      field("downloadUrl", &S::download_url),
  };
};

template <>
struct Fields<installer::AppStatus> {
  using S = installer::AppStatus;
  static constexpr std::string_view kName = "ClaudeDesktopStatus";
  static constexpr std::tuple kFields{
      field("platform", &S::platform),
      field("installed", &S::installed),
      field("installedVersion", &S::installed_version),
      field("latestVersion", &S::latest_version),
      field("updateAvailable", &S::update_available),
      field("state", &S::state),
      field("detail", &S::detail),
      field("downloadUrl", &S::download_url),
  };
};

// "actions" is the list of steps the plan would take, under the page name "ServicePlan".
template <>
struct Fields<ServicePlan> {
  static constexpr std::string_view kName = "ServicePlan";
  static constexpr std::tuple kFields{
      field("taskName", &ServicePlan::task_name),
      field("runtimeExecutable", &ServicePlan::runtime_executable),
      field("isolatedCodexHome", &ServicePlan::isolated_codex_home),
      field("isolatedSqliteHome", &ServicePlan::isolated_sqlite_home),
      field("relayUrl", &ServicePlan::relay_url),
      field("actions", &ServicePlan::actions),
  };
};

}  // namespace velmo::page
