/*
 * Builds the download host's routes on a shared TestBed. publish hashes an image and measures it,
 * serves the image at its app path, then serves a catalog naming it, so the catalog's digest and
 * size match the bytes served. serve_image turns a Delivery into an Answer, and requests filters
 * the bed's request log by path. Every URL uses kOrigin, not the bed's loopback address, so
 * clients reach it only through client_options and a bed started with bed_options.
 */
#include "testbed/download_host_fake.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/crypto.h"
#include "core/encoding.h"

namespace velmo::testbed {
namespace {

// Pieces of a chunked image: small enough that a test image arrives in several.
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

// kHost must be among the bed's certificate names, or TLS to "download.velmo.example" fails name
// verification.
Options DownloadHostFake::bed_options() {
  Options options;
  options.host_names.emplace_back(kHost);
  return options;
}

http::ClientOptions DownloadHostFake::client_options() const {
  http::ClientOptions options;
  options.ca_file = m_bed.ca_file();
  // Routes kHost:443 to the bed's loopback port, so the URL keeps its host name and the
  // certificate is checked against kHost.
  options.connect_to.push_back({std::string(kHost), 443, "127.0.0.1", m_bed.port()});
  return options;
}

std::string DownloadHostFake::url(std::string_view path) {
  return std::string(kOrigin) + std::string(path);
}

std::string_view DownloadHostFake::catalog_path(App app) {
  // Any app other than ChatGPT takes the Claude path, as do the two helpers below.
  return app == App::ChatGPT ? "/codex/latest.json" : "/claude/latest.json";
}

std::string_view DownloadHostFake::platform_key(App app) {
  return app == App::ChatGPT ? "darwin-aarch64" : "darwin-universal";
}

std::string DownloadHostFake::image_path(App app, std::string_view version) {
  return app == App::ChatGPT ? "/codex/ChatGPT-" + std::string(version) + ".dmg"
                             : "/claude/Claude-" + std::string(version) + ".dmg";
}

std::string DownloadHostFake::catalog_json(std::string_view platform, const Entry& entry) {
  // ordered_json keeps the keys in insertion order: version, url, then sha256 and size when
  // present.
  nlohmann::ordered_json artifact = {{"version", entry.version}, {"url", entry.url}};
  if (entry.sha256) artifact["sha256"] = *entry.sha256;
  if (entry.size) artifact["size"] = *entry.size;
  // A fixed timestamp keeps the catalog text the same on every run.
  nlohmann::ordered_json document = {{"generated_at", "2025-01-01T00:00:00Z"}};
  document["platforms"][std::string(platform)] = std::move(artifact);
  return document.dump();
}

void DownloadHostFake::serve_catalog(App app, Answer answer) {
  m_bed.answer("GET", std::string(catalog_path(app)), std::move(answer));
}

void DownloadHostFake::serve_catalog(App app, const Entry& entry) {
  serve_catalog(app, Answer::json(catalog_json(platform_key(app), entry)));
}

void DownloadHostFake::serve_image(std::string_view path, std::string image, Delivery delivery,
                                   std::string_view content_type) {
  Answer answer = Answer::text(200).header("Content-Type", std::string(content_type));
  switch (delivery) {
    case Delivery::WithLength:
      answer.body = std::move(image);
      break;
    case Delivery::WithoutLength: {
      std::vector<Chunk> chunks;
      // Splits into kChunk-sized pieces: a 40 KiB image gives 16384, 16384 and 8192 bytes; an
      // empty image gives no chunks.
      for (std::size_t at = 0; at < image.size(); at += kChunk)
        chunks.emplace_back(image.substr(at, kChunk));
      answer.streamed(std::move(chunks));
      break;
    }
    case Delivery::CutMidway:
      answer.body = std::move(image);
      answer.cut_at(Cut::MidBody);
      break;
  }
  m_bed.answer("GET", std::string(path), std::move(answer));
}

DownloadHostFake::Entry DownloadHostFake::publish(App app, std::string_view version,
                                                  std::string image, Delivery delivery) {
  const std::string path = image_path(app, version);
  Entry entry;
  entry.version = std::string(version);
  entry.url = url(path);
  // Digest and size are taken before the image is moved into serve_image below.
  entry.sha256 = encoding::hex_encode(crypto::sha256(image));
  entry.size = image.size();
  serve_image(path, std::move(image), delivery);
  serve_catalog(app, entry);
  return entry;
}

std::vector<LoggedRequest> DownloadHostFake::requests(std::string_view path) const {
  std::vector<LoggedRequest> matching;
  for (LoggedRequest& request : m_bed.requests()) {
    // Matches the exact path under any method.
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace velmo::testbed
