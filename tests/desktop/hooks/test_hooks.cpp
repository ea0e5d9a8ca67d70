#include "hooks/test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/tools.h"

namespace velmo::test_hooks {

namespace {

using std::chrono::duration_cast;

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void take(const char* name, std::string& into) {
  if (const char* value = variable(name)) into = value;
}

constexpr platform::tools::Tool kStandIns[] = {
    platform::tools::Tool::Launchctl, platform::tools::Tool::Hdiutil,
    platform::tools::Tool::Codesign,  platform::tools::Tool::PlistBuddy,
    platform::tools::Tool::Plutil,    platform::tools::Tool::Open,
};

}  // namespace

ScaledClock::ScaledClock(double scale)
    : m_scale(scale),
      m_origin(tasks::real_clock().now()),
      m_utc_origin(tasks::real_clock().utc_now()) {}

tasks::Clock::TimePoint ScaledClock::now() const {
  const auto real = tasks::real_clock().now() - m_origin;
  return m_origin + duration_cast<Duration>(real * m_scale);
}

tasks::Clock::UtcTimePoint ScaledClock::utc_now() const {
  return m_utc_origin + duration_cast<UtcTimePoint::duration>(now() - m_origin);
}

tasks::Clock::TimePoint ScaledClock::real_deadline(TimePoint deadline) const {
  if (deadline == TimePoint::max()) return deadline;
  if (deadline <= m_origin) return m_origin;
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
  if (const char* ca = variable("VELMO_TEST_CA_FILE")) settings.ca_file = ca;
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
    if (end == text || *end != '\0' || !(scale >= 1.0)) {
      return AppError::invalid("VELMO_TEST_CLOCK_SCALE must be a number of at least 1");
    }
    // Lives as long as the process, like the context that uses it.
    settings.clock = new ScaledClock(scale);
  }
  return ok();
}

desktop::RunOptions run_options() {
  desktop::RunOptions options;
  options.context = [](desktop::ContextSettings& settings) {
    if (auto applied = apply(settings); !applied.has_value()) {
      std::fprintf(stderr, "%s\n", applied.error().display().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  };
  return options;
}

}  // namespace velmo::test_hooks
