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
//   VELMO_TEST_TOOLS_DIR         a folder holding the stand-ins of the tool table by file name
//   VELMO_TEST_APPLICATIONS_DIR  the folder of installed applications
//   VELMO_TEST_CLOCK_SCALE       how many times faster than real time the clock runs (>= 1)

#include <chrono>
#include <mutex>
#include <string>

#include "core/error.h"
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

// Puts what the environment asks for into `settings`; a value that cannot be used (a scale that
// is no number of at least 1) is an error naming the variable.
Result<void> apply(desktop::ContextSettings& settings);

// The run options of the test build: `apply` for the context (a failure ends the process with
// its text on standard error and exit code 1).
desktop::RunOptions run_options();

}  // namespace velmo::test_hooks
