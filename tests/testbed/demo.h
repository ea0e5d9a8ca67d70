#pragma once

// A demo account on a test bed, for trying the application by hand (scripts/run --testbed) and
// for the tests of its real window. The bed answers for the application's compiled-in hosts
// (kDemoHosts; the test hooks route them to the bed), so the application runs with its own
// addresses and writes them into configurations as it would for a real account:
// - the hub with a signed-in user, API keys of every status, announcements (one that pops up),
//   public settings naming the production model API and relay, and a hub that keeps the agent
//   credential it is given; its sign-in page signs the user in at once and sends the browser
//   back to the application with a code;
// - the relay, which pairs computers;
// - the public model API for key tests, which answers each demo key as its status says;
// - the download host with both desktop catalogs and their installer images, signed as the
//   application's checks expect and sent in pieces so the download's progress shows.
// The update feed is the demo computer's (demo_computer.sh): its package is the built bundle.

#include <array>
#include <chrono>
#include <string_view>

#include "testbed/testbed.h"

namespace velmo::testbed {

// The hosts of the application's compiled-in addresses: the bed's certificate names them.
inline constexpr std::array<std::string_view, 4> kDemoHosts = {
    "hub.velmo.example", "api.velmo.example", "relay.velmo.example", "download.velmo.example"};

// The path of the sign-in page on the bed.
inline constexpr std::string_view kDemoSignInPath = "/authorize";

// The versions the demo's download catalogs offer.
inline constexpr std::string_view kDemoChatgptVersion = "1.2025.2";
inline constexpr std::string_view kDemoClaudeVersion = "0.14.1";

struct DemoOptions {
  // Each installer image carries one flipped byte inside its application, after signing: the
  // catalogs name the images as served, so downloads pass and the signature check refuses them.
  bool refused_images = false;
  // Waited before each piece of an installer image.
  std::chrono::milliseconds image_piece_delay{50};
};

// Installs every route of the demo.
void serve_demo(TestBed& bed, const DemoOptions& options = {});

}  // namespace velmo::testbed
