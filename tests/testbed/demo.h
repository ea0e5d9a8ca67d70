#pragma once

// A demo account on a test bed, for trying the application by hand (scripts/run --testbed) and
// for the tests of its real window: the hub with a signed-in user, API keys, announcements (one
// that pops up), public settings that name this bed as the model API and the relay, a relay that
// pairs computers, a hub that keeps the agent credential it is given, the model API for key
// tests, and the hub's sign-in page, which signs the user in at once and sends the browser back
// to the application with a code.

#include <string_view>

#include "testbed/testbed.h"

namespace velmo::testbed {

// The path of the sign-in page on the bed.
inline constexpr std::string_view kDemoSignInPath = "/authorize";

// Installs every route of the demo. The application reaches each service at the bed's own
// address (the test hooks' VELMO_TEST_* variables), so the bed needs no other host names.
void serve_demo(TestBed& bed);

}  // namespace velmo::testbed
