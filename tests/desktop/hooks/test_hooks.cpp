#include "hooks/test_hooks.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "core/fs.h"
#include "core/text.h"
#include "platform/bundle_library.h"
#include "platform/tools.h"

namespace velmo::test_hooks {

namespace {

using std::chrono::duration_cast;

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one are both treated as absent.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void take(const char* name, std::string& into) {
  // Leaves into unchanged when the variable is absent, keeping the compiled-in value.
  if (const char* value = variable(name)) into = value;
}

// Only these six tools are redirected by VELMO_TEST_TOOLS_DIR; others keep their paths.
constexpr platform::tools::Tool kStandIns[] = {
    platform::tools::Tool::Launchctl, platform::tools::Tool::Hdiutil,
    platform::tools::Tool::Codesign,  platform::tools::Tool::PlistBuddy,
    platform::tools::Tool::Plutil,    platform::tools::Tool::Open,
};

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits forming 1 to 65535: "8080" gives 8080, while "", "0", "65536"
  // and "80x" give none.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> declared_version() {
  const auto bundle = platform::own_bundle();
  if (!bundle.has_value()) return std::nullopt;
  auto text = fs::read_file(*bundle / "Contents" / "Resources" / "testable-version");
  // An unreadable file and a blank one both count as no declaration.
  if (!text.has_value()) return std::nullopt;
  const std::string_view version = text::trim(*text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

Result<std::vector<http::ConnectTo>> parse_connect_to(std::string_view text) {
  const auto refused = [] {
    return AppError::invalid(
        "VELMO_TEST_CONNECT_TO must be HOST:PORT:TO_HOST:TO_PORT entries separated by commas");
  };
  std::vector<http::ConnectTo> routes;
  // Entries are split at commas. A trailing comma ends the loop without an empty entry, an empty
  // entry elsewhere has no colons and is refused, and empty text yields no routes.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::array<std::string_view, 4> fields;
    std::string_view rest = entry;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t colon = i + 1 < fields.size() ? rest.find(':') : std::string_view::npos;
      if (i + 1 < fields.size() && colon == std::string_view::npos) return refused();
      fields[i] = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    const auto port = port_number(fields[1]);
    const auto to_port = port_number(fields[3]);
    if (fields[0].empty() || fields[2].empty() || !port || !to_port ||
        fields[3].find(':') != std::string_view::npos) {
      return refused();
    }
    routes.push_back({std::string(fields[0]), *port, std::string(fields[2]), *to_port});
  }
  return routes;
}

ScaledClock::ScaledClock(double scale)
    : m_scale(scale),
      m_origin(tasks::real_clock().now()),
      m_utc_origin(tasks::real_clock().utc_now()) {}

tasks::Clock::TimePoint ScaledClock::now() const {
  // Elapsed real time is multiplied by the scale: with scale 10, two real seconds after
  // construction now() reads twenty seconds past the origin.
  const auto real = tasks::real_clock().now() - m_origin;
  return m_origin + duration_cast<Duration>(real * m_scale);
}

tasks::Clock::UtcTimePoint ScaledClock::utc_now() const {
  // UTC advances by the same scaled elapsed time from the UTC origin taken at construction.
  return m_utc_origin + duration_cast<UtcTimePoint::duration>(now() - m_origin);
}

tasks::Clock::TimePoint ScaledClock::real_deadline(TimePoint deadline) const {
  // The maximum time point means no deadline and passes through unscaled.
  if (deadline == TimePoint::max()) return deadline;
  // A deadline at or before the origin is already due, so it maps to the origin, a real time
  // already past.
  if (deadline <= m_origin) return m_origin;
  // The inverse of now(): with scale 10, a deadline thirty clock seconds after the origin becomes
  // three real seconds after it.
  return m_origin + duration_cast<Duration>((deadline - m_origin) / m_scale);
}

tasks::WaitResult ScaledClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  return tasks::real_clock().sleep_until(real_deadline(deadline), std::move(stop));
}

tasks::WaitResult ScaledClock::wait_until(TimePoint deadline, std::stop_token stop) {
  return tasks::real_clock().wait_until(real_deadline(deadline), std::move(stop));
}

Result<void> apply(desktop::ContextSettings& settings) {
  desktop::Addresses& a = settings.addresses;
  take("VELMO_TEST_HUB_URL", a.hub_api);
  take("VELMO_TEST_SIGN_IN_URL", a.sign_in_page);
  take("VELMO_TEST_PUBLIC_API_URL", a.public_api);
  take("VELMO_TEST_RELAY_URL", a.relay);
  take("VELMO_TEST_DOWNLOAD_URL", a.download_host);
  take("VELMO_TEST_UPDATE_FEED_URL", a.update_feed);
  if (const char* key = variable("VELMO_TEST_UPDATE_KEY")) settings.update_key = key;
  // Always assigned, so a bundle without a declaration leaves version empty.
  settings.version = declared_version();
  if (const char* ca = variable("VELMO_TEST_CA_FILE")) settings.ca_file = ca;
  if (const char* routes = variable("VELMO_TEST_CONNECT_TO")) {
    // Without the bed's CA the routed hosts would be checked against the system's store, and
    // the clients that keep the compiled-in addresses would not be built with the routes.
    if (!settings.ca_file)
      return AppError::invalid("VELMO_TEST_CONNECT_TO needs VELMO_TEST_CA_FILE");
    settings.connect_to = VELMO_TRY(parse_connect_to(routes));
  }
  if (const char* dir = variable("VELMO_TEST_TOOLS_DIR")) {
    for (auto tool : kStandIns) {
      settings.tools[tool] = std::filesystem::path(dir) /
                             std::filesystem::path(platform::tools::mac_path(tool)).filename();
    }
  }
  if (const char* root = variable("VELMO_TEST_APPLICATIONS_DIR")) {
    settings.applications_root = root;
  }
  if (const char* text = variable("VELMO_TEST_CLOCK_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    // strtod must consume the whole value, and !(scale >= 1.0) also refuses NaN: "2.5" is
    // accepted, "0.5" and "3x" are refused.
    if (end == text || *end != '\0' || !(scale >= 1.0)) {
      return AppError::invalid("VELMO_TEST_CLOCK_SCALE must be a number of at least 1");
    }
    // Lives as long as the process, like the context that uses it.
    settings.clock = new ScaledClock(scale);
    settings.time_scale = scale;
  }
  // The context builds the opener: one built here would start its program with this
  // executable's own copy of the process runner, which knows nothing of what the application
  // library withholds from children.
  if (const char* opener = variable("VELMO_TEST_OPENER")) settings.opener_program = opener;
  return ok();
}

desktop::RunOptions run_options() {
  desktop::RunOptions options;
  options.context = [](desktop::ContextSettings& settings) {
    if (auto applied = apply(settings); !applied.has_value()) {
      std::fprintf(stderr, "%s\n", applied.error().display().c_str());
      std::fflush(stderr);
      // _Exit runs no exit handlers and flushes no streams, hence the explicit flush of the
      // message first.
      std::_Exit(1);
    }
  };
  return options;
}

}  // namespace velmo::test_hooks
