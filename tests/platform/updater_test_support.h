#pragma once

// The updater against the download host of a loopback test bed, trusting the tests' minisign
// key, with the bundle and the download folder in a private temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/minisign_test_support.h"
#include "platform/updater.h"
#include "support/test_support.h"
#include "testbed/testbed.h"
#include "testbed/update_feed_fake.h"

namespace velmo::updater_test {

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : m_bed(VELMO_MUST(testbed::TestBed::start(testbed::DownloadHostFake::bed_options()))),
        m_feed(m_bed) {}

  updater::Settings settings() const {
    updater::Settings s;
    s.feed_url = testbed::UpdateFeedFake::feed_url();
    s.public_key =
        encoding::base64_encode(encoding::as_bytes(minisign_test::test_public_key_file()));
    s.current_version = "0.2.6";
    s.bundle = bundle();
    s.download_dir = download_dir();
    s.transport = m_feed.client_options();
    return s;
  }

  std::unique_ptr<updater::Updater> make_updater() const {
    return VELMO_MUST(updater::Updater::create(settings()));
  }

  std::filesystem::path bundle() const {
    return m_dir.path() / "Applications" / "Velmo Desktop.app";
  }
  std::filesystem::path download_dir() const { return m_dir.path() / "data" / "updater"; }

  // The signature file minisign writes for `bytes` with `key` ("test" or "other").
  std::string sign(const std::string& bytes, const std::string& key = "test") const {
    const auto path = m_dir.path() / "to-sign";
    testing::write_all(path, bytes);
    return VELMO_MUST(minisign_test::sign(path, minisign_test::Form::Prehashed, key));
  }

  testing::TempDir m_dir;
  testbed::TestBed m_bed;
  testbed::UpdateFeedFake m_feed;
};

}  // namespace velmo::updater_test
