#pragma once

// The self-updater's feed and packages on the download host of a test bed (see
// DownloadHostFake, whose bed options and client routing it shares).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "testbed/download_host_fake.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

class UpdateFeedFake {
 public:
  static constexpr std::string_view kFeedPath = "/desktop/updater/latest.json";

  using Delivery = DownloadHostFake::Delivery;

  // One "platforms" entry; a missing field is left out.
  struct Platform {
    std::string key;
    std::optional<std::string> url;
    std::optional<std::string> signature;
  };

  struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::vector<Platform> platforms;
  };

  // The bed must be started with DownloadHostFake::bed_options() and outlive the fake.
  explicit UpdateFeedFake(TestBed& bed) : m_host(bed), m_bed(bed) {}

  // The feed's address as the application names it.
  static std::string feed_url();
  // Where `publish` puts a version's package:
  // "/desktop/updater/Velmo-Desktop-<version>.app.tar.gz".
  static std::string package_path(std::string_view version);
  static std::string feed_json(const Release& release);

  http::ClientOptions client_options() const { return m_host.client_options(); }

  void serve_feed(Answer answer);
  void serve_feed(const Release& release);
  void serve_package(std::string_view path, std::string package, Delivery delivery);

  // Serves `package` at its version's path and a feed offering it under `platform_key`, with
  // the standard Base64 of `signature_file` as its signature; returns the release.
  Release publish(std::string_view version, std::string package, std::string_view signature_file,
                  Delivery delivery = Delivery::WithLength,
                  std::string platform_key = "darwin-aarch64-app");

  std::vector<LoggedRequest> requests(std::string_view path) const { return m_host.requests(path); }

 private:
  DownloadHostFake m_host;
  TestBed& m_bed;
};

}  // namespace velmo::testbed
