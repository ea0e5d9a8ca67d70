/*
 * Builds the self-updater's feed document and serves it, with its packages, on a shared test bed.
 * feed_json turns a Release into JSON, serve_feed makes that the feed route's standing GET answer,
 * and publish serves a package, then a feed pointing at it.
 */
#include "testbed/update_feed_fake.h"

#include <nlohmann/json.hpp>

#include "core/encoding.h"

namespace velmo::testbed {

std::string UpdateFeedFake::feed_url() {
  return DownloadHostFake::url(kFeedPath);
}

std::string UpdateFeedFake::package_path(std::string_view version) {
  return "/desktop/updater/Velmo-Desktop-" + std::string(version) + ".app.tar.gz";
}

std::string UpdateFeedFake::feed_json(const Release& release) {
  // ordered_json keeps insertion order, so the dump lists version, notes, pub_date, then
  // platforms.
  nlohmann::ordered_json document = {{"version", release.version}};
  if (release.notes) document["notes"] = *release.notes;
  if (release.pub_date) document["pub_date"] = *release.pub_date;
  // Set even with no platforms, so an empty release still carries "platforms": {}.
  document["platforms"] = nlohmann::ordered_json::object();
  for (const Platform& platform : release.platforms) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (platform.signature) entry["signature"] = *platform.signature;
    if (platform.url) entry["url"] = *platform.url;
    // Two platforms with one key leave only the later entry.
    document["platforms"][platform.key] = std::move(entry);
  }
  return document.dump();
}

// Replaces any earlier standing feed answer.
void UpdateFeedFake::serve_feed(Answer answer) {
  m_bed.answer("GET", std::string(kFeedPath), std::move(answer));
}

void UpdateFeedFake::serve_feed(const Release& release) {
  serve_feed(Answer::json(feed_json(release)));
}

void UpdateFeedFake::serve_package(std::string_view path, std::string package, Delivery delivery) {
  m_host.serve_image(path, std::move(package), delivery, "application/gzip");
}

UpdateFeedFake::Release UpdateFeedFake::publish(std::string_view version, std::string package,
                                                std::string_view signature_file, Delivery delivery,
                                                std::string platform_key) {
  const std::string path = package_path(version);
  serve_package(path, std::move(package), delivery);
  Release release;
  release.version = std::string(version);
  release.notes = "Fixes and improvements.";
  release.pub_date = "2025-06-01T08:00:00Z";
  // The entry's URL is the package path on the download host.
  release.platforms.push_back({std::move(platform_key), DownloadHostFake::url(path),
                               encoding::base64_encode(encoding::as_bytes(signature_file))});
  serve_feed(release);
  return release;
}

}  // namespace velmo::testbed
