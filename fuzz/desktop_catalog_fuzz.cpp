// The desktop applications' download catalogs and the checks around them. For each
// application: what the catalog reader takes reads back the same when written out again, and
// an entry that passes the checks sends the download to the download host, over https, under
// the application's path, as the HTTP transport itself reads the address it is given. Version
// comparison is a total order; the team check finds a team line wherever it stands.
//
// The whole input is the catalog; split where its first byte says, it is also two versions.

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/claude_desktop.h"
#include "desktop_apps/installer.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

std::string curl_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

// The transport hands the address to curl as text, which reads it with these flags.
void check_fetched_address(const std::string& address, const installer::Profile& profile) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  FUZZ_CHECK(url != nullptr);
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return;  // refused by the transport too: nothing is fetched
  }
  FUZZ_CHECK(text::ascii_lower(curl_part(url.get(), CURLUPART_SCHEME)) == "https");
  FUZZ_CHECK(text::ascii_lower(curl_part(url.get(), CURLUPART_HOST)) ==
             installer::download_host().host);
  FUZZ_CHECK(curl_part(url.get(), CURLUPART_PATH).starts_with(profile.url_path_prefix));
}

void check_catalog(std::string_view text, const installer::Profile& profile) {
  auto entry = installer::read_catalog(text, profile.platform_key);
  if (!entry.has_value()) {
    FUZZ_CHECK(entry.error().kind() == AppError::Kind::Json);
    return;
  }
  if (!entry->has_value()) return;
  const installer::CatalogArtifact& artifact = **entry;

  nlohmann::ordered_json written = {{"version", artifact.version}, {"url", artifact.url}};
  if (artifact.sha256) written["sha256"] = *artifact.sha256;
  if (artifact.size) written["size"] = *artifact.size;
  nlohmann::ordered_json catalog;
  catalog["platforms"][std::string(profile.platform_key)] = std::move(written);
  auto again = installer::read_catalog(catalog.dump(), profile.platform_key);
  FUZZ_CHECK(again.has_value() && again->has_value() && **again == artifact);

  if (!installer::validate_catalog_artifact(artifact, profile).has_value()) return;
  FUZZ_CHECK(artifact.sha256 && artifact.sha256->size() == 64);
  FUZZ_CHECK(artifact.size && *artifact.size >= 1 &&
             *artifact.size <= installer::kMaxInstallerBytes);
  const std::optional<std::string> address = installer::download_address(artifact.url);
  FUZZ_CHECK(address.has_value());
  check_fetched_address(*address, profile);
}

void check_versions(std::string_view a, std::string_view b) {
  using installer::compare_versions;
  const std::string_view c = "1.2.3";
  FUZZ_CHECK(compare_versions(a, b) == (0 <=> compare_versions(b, a)));
  FUZZ_CHECK(compare_versions(a, a) == 0);
  // A missing piece counts as 0, so a further 0 changes nothing and a further 1 ranks higher.
  FUZZ_CHECK(compare_versions(a, std::string(a) + ".0") == 0);
  FUZZ_CHECK(compare_versions(a, std::string(a) + ".1") < 0);
  if (compare_versions(a, c) < 0 && compare_versions(c, b) < 0)
    FUZZ_CHECK(compare_versions(a, b) < 0);
  if (compare_versions(a, c) == 0) FUZZ_CHECK(compare_versions(a, b) == compare_versions(c, b));
}

void check_team_lines(std::string_view text, std::string_view team) {
  const std::string line = "TeamIdentifier=" + std::string(team);
  const bool signed_by = installer::signed_by_team(text, team);
  if (text.find(line) == std::string_view::npos) FUZZ_CHECK(!signed_by);
  FUZZ_CHECK(installer::signed_by_team(std::string(text) + "\n" + line + "\n", team));
  if (signed_by) {
    FUZZ_CHECK(installer::signed_by_team("Identifier=x\n" + std::string(text), team));
    FUZZ_CHECK(installer::signed_by_team(std::string(text) + "\nFormat=app bundle", team));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  for (const installer::Profile* profile :
       {&chatgpt_desktop::profile(), &claude_desktop::profile()}) {
    check_catalog(input, *profile);
    check_team_lines(input, profile->team_id);
  }
  const std::size_t cut = size == 0 ? 0 : size * data[0] / 256;
  check_versions(input.substr(0, cut), input.substr(cut));
  return 0;
}
