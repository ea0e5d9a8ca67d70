#pragma once

// The download host on a test bed: the ChatGPT and Claude catalogs and the installer images
// they name, delivered in the ways a real host or network can deliver them.
//
// Clients reach the host under its own name, "https://download.velmo.example/...", routed to
// the bed (client_options()), so the application's check that an installer lives on the
// download host runs unchanged. The bed must be started with bed_options().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

class DownloadHostFake {
 public:
  static constexpr std::string_view kHost = "download.velmo.example";
  static constexpr std::string_view kOrigin = "https://download.velmo.example";

  enum class App { ChatGPT, Claude };

  // One catalog entry as the host publishes it; a missing digest or size is left out.
  struct Entry {
    std::string version;
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
  };

  // How an image travels.
  enum class Delivery {
    WithLength,     // one body with its Content-Length
    WithoutLength,  // chunked, no Content-Length
    CutMidway,      // Content-Length, half the body, then the connection drops
  };

  static Options bed_options();

  // The bed must outlive the fake.
  explicit DownloadHostFake(TestBed& bed) : m_bed(bed) {}

  // Reaches kHost on port 443 at the bed, trusting only the bed's CA.
  http::ClientOptions client_options() const;

  // kOrigin followed by `path`.
  static std::string url(std::string_view path);
  // "/codex/latest.json" or "/claude/latest.json".
  static std::string_view catalog_path(App app);
  // "darwin-aarch64" or "darwin-universal".
  static std::string_view platform_key(App app);
  // Where `publish` puts an app's image: "/codex/ChatGPT-<version>.dmg",
  // "/claude/Claude-<version>.dmg".
  static std::string image_path(App app, std::string_view version);

  // A catalog document naming `entry` under `platform`.
  static std::string catalog_json(std::string_view platform, const Entry& entry);

  // The app's catalog answers `answer` from now on.
  void serve_catalog(App app, Answer answer);
  // The app's catalog names `entry` for the app's platform.
  void serve_catalog(App app, const Entry& entry);

  // `path` answers with `image` of `content_type`, delivered as asked.
  void serve_image(std::string_view path, std::string image, Delivery delivery,
                   std::string_view content_type = "application/x-apple-diskimage");

  // Serves `image` at the app's image path and a catalog naming it with its true digest and
  // size; returns that entry.
  Entry publish(App app, std::string_view version, std::string image,
                Delivery delivery = Delivery::WithLength);

  // The requests that reached `path`, oldest first.
  std::vector<LoggedRequest> requests(std::string_view path) const;

 private:
  TestBed& m_bed;
};

}  // namespace velmo::testbed
