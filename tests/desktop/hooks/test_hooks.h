#pragma once

// The test build's one set of hooks: environment variables that redirect what the application
// otherwise takes from its compiled-in values and from the system. Linked only into the test
// build (`velmo-desktop-testable`) and the command host; the shipped program and library
// contain none of it.
//
//   VELMO_TEST_HUB_URL           the hub API ("https://127.0.0.1:<port>/api/v1/")
//   VELMO_TEST_SIGN_IN_URL       the hub's sign-in page
//   VELMO_TEST_PUBLIC_API_URL    the public model API base
//   VELMO_TEST_RELAY_URL         the relay
//   VELMO_TEST_DOWNLOAD_URL      the download host ("https://127.0.0.1:<port>")
//   VELMO_TEST_UPDATE_FEED_URL   the update feed
//   VELMO_TEST_UPDATE_KEY        the update feed's public key
//   VELMO_TEST_CA_FILE           the one CA every HTTPS client trusts (the test bed's)
//   VELMO_TEST_CONNECT_TO        hosts every HTTPS client reaches at another address, as
//                                "HOST:PORT:TO_HOST:TO_PORT" entries separated by commas
//                                ("hub.velmo.example:443:127.0.0.1:40123,..."): the
//                                application keeps its compiled-in addresses and a test bed
//                                whose certificate names those hosts answers for them; needs
//                                VELMO_TEST_CA_FILE
//   VELMO_TEST_TOOLS_DIR         a folder holding the stand-ins of the tool table by file name
//   VELMO_TEST_APPLICATIONS_DIR  the folder of installed applications
//   VELMO_TEST_CLOCK_SCALE       how many times faster than real time the clock (and with it
//                                the HTTPS clients' time limits) runs (>= 1)
//   VELMO_TEST_OPENER            a program run in place of xdg-open, with the link to open
//
// A bundle holding `Contents/Resources/testable-version` declares that version in place of the
// build's (the self-update's end to end test and the demo install such bundles): the
// self-updater compares offers with it, and the test build also shows it to the page and in
// its window's title.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/tasks.h"
#include "desktop/context.h"
#include "desktop/run.h"

namespace velmo::test_hooks {

// A clock that runs `scale` times faster than real time: every wait and time limit of the
// application passes that much sooner.
class ScaledClock final : public tasks::Clock {
 public:
  explicit ScaledClock(double scale);

  TimePoint now() const override;
  UtcTimePoint utc_now() const override;
  tasks::WaitResult sleep_until(TimePoint deadline, std::stop_token stop) override;
  tasks::WaitResult wait_until(TimePoint deadline, std::stop_token stop) override;

 private:
  TimePoint real_deadline(TimePoint deadline) const;

  double m_scale;
  TimePoint m_origin;
  UtcTimePoint m_utc_origin;
};

// The version the running program's bundle declares in `Contents/Resources/testable-version`
// (surrounding white space dropped); none without one.
std::optional<std::string> declared_version();

// Reads VELMO_TEST_CONNECT_TO's value; an entry that is not four fields with ports from 1 to
// 65535 is an error naming the variable.
Result<std::vector<http::ConnectTo>> parse_connect_to(std::string_view text);

// Puts what the environment asks for into `settings`; a value that cannot be used (a scale that
// is no number of at least 1, a route that does not parse or comes without a CA) is an error
// naming the variable.
Result<void> apply(desktop::ContextSettings& settings);

// The run options of the test build: `apply` for the context (a failure ends the process with
// its text on standard error and exit code 1).
desktop::RunOptions run_options();

}  // namespace velmo::test_hooks
